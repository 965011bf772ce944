// Dense matrix product Y = alpha·op(A)·op(B) + beta·Y through BLAS dgemm, with a size check.
#ifndef KESTREL_LINALG_MATRIXPRODUCT_H
#define KESTREL_LINALG_MATRIXPRODUCT_H

#include <cstdint>

namespace KESTREL {

// A view of a column-major double matrix: entry (i, j) is Data[i + j·LeadingDim]. A view that
// owns its data frees it with delete[] when destroyed; views are therefore not copyable.
class MatrixView {
 public:
  MatrixView(double* data, std::int64_t rows, std::int64_t cols, std::int64_t leading_dim,
             bool owns_data = false)
      : Data(data), Rows(rows), Cols(cols), LeadingDim(leading_dim), OwnsData(owns_data) {}
  // A non-owning view of read-only data; MatrixProduct never writes A or B.
  MatrixView(const double* data, std::int64_t rows, std::int64_t cols, std::int64_t leading_dim)
      : MatrixView(const_cast<double*>(data), rows, cols, leading_dim, false) {}
  ~MatrixView();
  MatrixView(const MatrixView&) = delete;
  MatrixView& operator=(const MatrixView&) = delete;

  double* Data;
  std::int64_t Rows;
  std::int64_t Cols;
  std::int64_t LeadingDim;
  bool OwnsData;
};

// Y = alpha·op(A)·op(B) + beta·Y, op(M) = Mᵀ when its flag is set. When the inner dimensions of
// op(A) and op(B) differ, prints "GEMM: the sizes of two matrices do not match!" on the
// standard output stream; when Y is not op(A)-rows by op(B)-columns, prints a message saying so.
// In both cases Y is left untouched, since the product would read or write outside the views.
void MatrixProduct(double alpha, const MatrixView& A, bool transpose_a, const MatrixView& B,
                   bool transpose_b, double beta, const MatrixView& Y);

}  // namespace KESTREL

#endif  // KESTREL_LINALG_MATRIXPRODUCT_H
