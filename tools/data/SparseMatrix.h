// A sparse symmetric B in compressed-column form, as the kestrel command reads it from a Matrix
// Market file or a sparse MAT-file variable: both triangles stored, the rows of each column in
// increasing order and no entry twice, so that a product with B is one pass over its entries.
#ifndef KESTREL_TOOLS_DATA_SPARSEMATRIX_H
#define KESTREL_TOOLS_DATA_SPARSEMATRIX_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/data/ModuleData.h"

namespace KESTREL::tools {

struct SparseMatrix {
  std::size_t n = 0;
  // Column j holds the entries column_starts[j] .. column_starts[j + 1] - 1 (n + 1 values).
  std::vector<std::int64_t> column_starts;
  std::vector<std::int64_t> rows;
  std::vector<double> values;

  std::size_t NonZeros() const { return values.size(); }
  // y = B x for n-long x and y. Not for two threads at once on one matrix (it keeps a
  // workspace between products).
  void Multiply(const double* x, double* y) const;
  // The entry (i, j), 0 when it is not stored.
  double At(std::size_t i, std::size_t j) const;
  // B as a dense n-by-n matrix (for small B only: the caller checks its size).
  DenseMatrix ToDense() const;

 private:
  mutable std::vector<double> workspace_;
};

// One stored entry: row, column (both from 0) and value.
struct SparseEntry {
  std::int64_t row = 0;
  std::int64_t column = 0;
  double value = 0;
};

// The matrix of n-by-n entries, duplicates summed; with mirror each off-diagonal entry also
// stands for its transpose (a file that stores one triangle of a symmetric matrix). The entries
// must lie within the matrix (the readers check that first).
SparseMatrix FromEntries(std::size_t n, std::vector<SparseEntry> entries, bool mirror);

// A pair (i, j), i > j, where B(i, j) differs from B(j, i) by more than the module's symmetry
// rule allows (problems/brockett/Symmetry.h), the first in column order among the stored entries of
// the lower triangle (then of the upper one); none for a symmetric B.
std::optional<std::pair<std::size_t, std::size_t>> FirstAsymmetry(const SparseMatrix& B);

// A UsageError naming the first asymmetric pair, as the module refuses a dense B that is not
// symmetric; what names the file.
void RequireSymmetric(const SparseMatrix& B, const std::string& what);

// The bytes of the compressed-column arrays of an n-by-n matrix with entries stored entries.
double SparseBytes(double n, double entries);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_DATA_SPARSEMATRIX_H
