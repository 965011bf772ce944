/*
 * Checks that the sizes of op(A), op(B) and Y agree, then hands the product to dgemm, which works
 * directly on the views' storage.
 */
#include "linalg/MatrixProduct.h"

#include <iostream>

#include "linalg/BlasLapack.h"
#include "utilities/Console.h"

namespace KESTREL {

MatrixView::~MatrixView() {
  // An owning view releases its data even when it has no rows or columns: nothing else would.
  if (OwnsData) delete[] Data;
}

void MatrixProduct(double alpha, const MatrixView& A, bool transpose_a, const MatrixView& B,
                   bool transpose_b, double beta, const MatrixView& Y) {
  // Sizes after the optional transposes: a 3 x 5 A with transpose_a set gives a_rows 5 and a_inner
  // 3, so op(B) must have 3 rows.
  const std::int64_t a_rows = transpose_a ? A.Cols : A.Rows;
  const std::int64_t a_inner = transpose_a ? A.Rows : A.Cols;
  const std::int64_t b_inner = transpose_b ? B.Cols : B.Rows;
  const std::int64_t b_cols = transpose_b ? B.Rows : B.Cols;
  if (a_inner != b_inner) {
    StandardOutput() << "GEMM: the sizes of two matrices do not match!" << std::endl;
    return;
  }
  // dgemm receives m, n and ldc but not Y's own column count, so it could not notice a mismatch
  // itself.
  if (Y.Rows != a_rows || Y.Cols != b_cols) {
    StandardOutput() << "GEMM: the result matrix is " << Y.Rows << " x " << Y.Cols
                     << " but the product is " << a_rows << " x " << b_cols
                     << "; give the result the product's size." << std::endl;
    return;
  }
  const BlasInt m = static_cast<BlasInt>(a_rows);
  const BlasInt n = static_cast<BlasInt>(b_cols);
  const BlasInt k = static_cast<BlasInt>(a_inner);
  // Leading dimensions describe the arrays as stored, so the transpose flags do not change them.
  const BlasInt lda = static_cast<BlasInt>(A.LeadingDim);
  const BlasInt ldb = static_cast<BlasInt>(B.LeadingDim);
  const BlasInt ldc = static_cast<BlasInt>(Y.LeadingDim);
  const char* op_a = transpose_a ? "t" : "n";
  const char* op_b = transpose_b ? "t" : "n";
  // With beta 0 dgemm sets Y without reading it, so Y may start uninitialised.
  dgemm_(op_a, op_b, &m, &n, &k, &alpha, A.Data, &lda, B.Data, &ldb, &beta, Y.Data, &ldc,
         kBlasCharLen, kBlasCharLen);
}

}  // namespace KESTREL
