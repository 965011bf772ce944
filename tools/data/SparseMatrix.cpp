/*
 * Builds a square sparse matrix in compressed columns from loose entries, multiplies it by
 * vectors, looks up single entries, expands it to dense and checks its symmetry. FromEntries
 * establishes the sorted, duplicate-free columns that At's binary search relies on, and
 * FirstAsymmetry in turn calls At for every mirror it compares. Multiply takes symmetry for
 * granted and does not test it, so RequireSymmetric has to run on untrusted input first.
 */
#include "tools/data/SparseMatrix.h"

#include <algorithm>
#include <cmath>

#include "linalg/SparseProduct.h"
#include "linalg/SymmetricProduct.h"
#include "problems/brockett/Symmetry.h"

namespace KESTREL::tools {

void SparseMatrix::Multiply(const double* x, double* y) const {
  // The module's own product (threaded with the BLAS's thread count): B is symmetric with both
  // triangles stored, as that product takes it.
  const CompressedColumns<std::int64_t> columns{static_cast<std::int64_t>(n), column_starts.data(),
                                                rows.data(), values.data()};
  // The workspace is a mutable member, so this const method still writes to the object.
  SparseSymmetricTimes(columns, x, 1, y, BlasThreadCount(), workspace_);
}

double SparseMatrix::At(std::size_t i, std::size_t j) const {
  const auto begin = rows.begin() + column_starts[j];
  const auto end = rows.begin() + column_starts[j + 1];
  // Needs the column's rows in increasing order; an empty column gives begin == end and so 0.
  const auto found = std::lower_bound(begin, end, static_cast<std::int64_t>(i));
  return found != end && *found == static_cast<std::int64_t>(i)
             ? values[static_cast<std::size_t>(found - rows.begin())]
             : 0.0;
}

DenseMatrix SparseMatrix::ToDense() const {
  DenseMatrix dense(n, n, std::vector<double>(n * n, 0.0));
  for (std::size_t j = 0; j < n; ++j) {
    for (std::int64_t k = column_starts[j]; k < column_starts[j + 1]; ++k) {
      dense(static_cast<std::size_t>(rows[static_cast<std::size_t>(k)]), j) =
          values[static_cast<std::size_t>(k)];
    }
  }
  return dense;
}

SparseMatrix FromEntries(std::size_t n, std::vector<SparseEntry> entries, bool mirror) {
  if (mirror) {
    // The count is fixed before the loop because each mirror is appended to the same vector;
    // visiting the mirrors too would add entries without end.
    const std::size_t given = entries.size();
    for (std::size_t k = 0; k < given; ++k) {
      const SparseEntry entry = entries[k];
      if (entry.row != entry.column) entries.push_back({entry.column, entry.row, entry.value});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const SparseEntry& a, const SparseEntry& b) {
    return a.column != b.column ? a.column < b.column : a.row < b.row;
  });
  SparseMatrix matrix;
  matrix.n = n;
  matrix.column_starts.assign(n + 1, 0);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const SparseEntry& entry = entries[k];
    if (k > 0 && entry.row == entries[k - 1].row && entry.column == entries[k - 1].column) {
      // Sorting made duplicates adjacent, so the last stored value is theirs even in a run of
      // three or more.
      matrix.values.back() += entry.value;  // a duplicate adds to the entry before it
      continue;
    }
    matrix.rows.push_back(entry.row);
    matrix.values.push_back(entry.value);
    // Counts column j in slot j + 1, so that the running sum below turns counts into starts.
    ++matrix.column_starts[static_cast<std::size_t>(entry.column) + 1];
  }
  // With n = 3 and entries in columns 0, 0 and 2, the counts 0 2 0 1 become the starts 0 2 2 3,
  // and column 1 is empty.
  for (std::size_t j = 0; j < n; ++j) matrix.column_starts[j + 1] += matrix.column_starts[j];
  return matrix;
}

std::optional<std::pair<std::size_t, std::size_t>> FirstAsymmetry(const SparseMatrix& B) {
  std::vector<double> diagonal(B.n);
  for (std::size_t k = 0; k < B.n; ++k) diagonal[k] = std::fabs(B.At(k, k));
  const auto mismatched = [&](std::size_t i, std::size_t j, double value) {
    return PairMismatched(value, B.At(j, i), diagonal[i], diagonal[j]);
  };
  for (std::size_t j = 0; j < B.n; ++j) {
    for (std::int64_t k = B.column_starts[j]; k < B.column_starts[j + 1]; ++k) {
      const auto i = static_cast<std::size_t>(B.rows[static_cast<std::size_t>(k)]);
      if (i > j && mismatched(i, j, B.values[static_cast<std::size_t>(k)])) return std::pair(i, j);
    }
    // An entry (j, i) above the diagonal whose mirror (i, j) is not stored.
    for (std::int64_t k = B.column_starts[j]; k < B.column_starts[j + 1]; ++k) {
      const auto i = static_cast<std::size_t>(B.rows[static_cast<std::size_t>(k)]);
      // Swapped on return, so the larger index comes first here too.
      if (i < j && mismatched(i, j, B.values[static_cast<std::size_t>(k)])) return std::pair(j, i);
    }
  }
  return std::nullopt;
}

void RequireSymmetric(const SparseMatrix& B, const std::string& what) {
  const auto pair = FirstAsymmetry(B);
  if (!pair) return;
  // Messages count from 1: the pair (2, 0) is reported as B(3,1).
  const std::string i = std::to_string(pair->first + 1);
  const std::string j = std::to_string(pair->second + 1);
  throw UsageError(what + ": B must be symmetric, but B(" + i + "," + j + ") differs from B(" + j +
                   "," + i +
                   "); store (B + B')/2, or only one triangle in a file declared "
                   "symmetric");
}

double SparseBytes(double n, double entries) {
  // For n = 3 and 3 entries this is 4 * 8 + 3 * 16 = 80 bytes; doubles keep huge sizes from
  // wrapping around.
  return (n + 1) * sizeof(std::int64_t) + entries * (sizeof(std::int64_t) + sizeof(double));
}

}  // namespace KESTREL::tools
