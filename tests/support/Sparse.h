// Small sparse matrices in compressed columns for the tests, built without Kestrel's code: from
// a dense matrix, or the five-point Laplacian of a grid.
#ifndef KESTREL_TESTS_SUPPORT_SPARSE_H
#define KESTREL_TESTS_SUPPORT_SPARSE_H

#include <cstdint>
#include <vector>

#include "support/Dense.h"

namespace KESTREL::testing {

struct SparseColumns {
  std::int64_t rows = 0, cols = 0;
  std::vector<std::int64_t> jc{0};  // cols + 1 column starts
  std::vector<std::int64_t> ir;     // row indices, increasing within each column
  std::vector<double> values;

  std::int64_t Entries() const { return static_cast<std::int64_t>(ir.size()); }
  Dense ToDense() const;
};

// The nonzero entries of a (exact zeros are not stored).
SparseColumns SparseFromDense(const Dense& a);

// The five-point Laplacian of a k×k grid (Dirichlet boundary), plus shift on the diagonal:
// order k², 4 + shift on the diagonal and −1 for each grid neighbour.
SparseColumns GridLaplacian(std::int64_t k, double shift = 0.0);

// A random symmetric n×n matrix with about `per_column` off-diagonal entries in each column,
// every diagonal entry stored.
SparseColumns RandomSparseSymmetric(std::int64_t n, std::int64_t per_column, unsigned seed);

}  // namespace KESTREL::testing

#endif  // KESTREL_TESTS_SUPPORT_SPARSE_H
