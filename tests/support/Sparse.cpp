/*
 * Builds matrices in compressed columns and expands them to dense form. Column j occupies
 * positions jc[j] up to, but not including, jc[j + 1] of ir and values. The dense conversion and
 * the grid Laplacian append entries directly in that order, while the random matrix collects them
 * in an ordered map that FromEntries then compresses.
 */
#include "support/Sparse.h"

#include <map>
#include <random>
#include <utility>

namespace KESTREL::testing {
namespace {

// Compressed columns from entries keyed by (column, row), which orders them as stored.
SparseColumns FromEntries(std::int64_t n,
                          const std::map<std::pair<std::int64_t, std::int64_t>, double>& entries) {
  SparseColumns s;
  s.rows = s.cols = n;
  s.jc.assign(static_cast<std::size_t>(n + 1), 0);
  for (const auto& [position, value] : entries) {
    s.ir.push_back(position.second);
    s.values.push_back(value);
    // Column j is counted in slot j + 1, so that the running sum below turns counts into starts.
    // Columns with 2, 0 and 1 entries give {0, 2, 0, 1} and then {0, 2, 2, 3}.
    ++s.jc[static_cast<std::size_t>(position.first + 1)];
  }
  for (std::int64_t j = 0; j < n; ++j) {
    s.jc[static_cast<std::size_t>(j + 1)] += s.jc[static_cast<std::size_t>(j)];
  }
  return s;
}

}  // namespace

Dense SparseColumns::ToDense() const {
  Dense a(rows, cols);
  for (std::int64_t j = 0; j < cols; ++j) {
    for (std::int64_t k = jc[static_cast<std::size_t>(j)]; k < jc[static_cast<std::size_t>(j + 1)];
         ++k) {
      a(ir[static_cast<std::size_t>(k)], j) = values[static_cast<std::size_t>(k)];
    }
  }
  return a;
}

SparseColumns SparseFromDense(const Dense& a) {
  SparseColumns s;
  s.rows = a.rows;
  s.cols = a.cols;
  s.jc.clear();
  s.jc.push_back(0);
  for (std::int64_t j = 0; j < a.cols; ++j) {
    for (std::int64_t i = 0; i < a.rows; ++i) {
      if (a(i, j) == 0.0) continue;
      s.ir.push_back(i);
      s.values.push_back(a(i, j));
    }
    // The number of entries so far is both the end of this column and the start of the next, so an
    // empty column repeats the previous value.
    s.jc.push_back(s.Entries());
  }
  return s;
}

SparseColumns GridLaplacian(std::int64_t k, double shift) {
  const std::int64_t n = k * k;
  SparseColumns s;
  s.rows = s.cols = n;
  s.jc.clear();
  s.jc.push_back(0);
  // Five per column is an upper bound, since boundary points lack neighbours: a 3×3 grid stores 33
  // entries, not 45.
  s.ir.reserve(static_cast<std::size_t>(5 * n));
  s.values.reserve(static_cast<std::size_t>(5 * n));
  // Column c = x + k·y: its neighbours in increasing index order.
  for (std::int64_t y = 0; y < k; ++y) {
    for (std::int64_t x = 0; x < k; ++x) {
      const std::int64_t c = x + k * y;
      const auto add = [&](std::int64_t row, double value) {
        s.ir.push_back(row);
        s.values.push_back(value);
      };
      // This order of calls keeps the rows increasing. With k = 3 the centre, column 4, gets rows
      // 1, 3, 4, 5, 7, and the corner, column 0, gets 0, 1, 3.
      if (y > 0) add(c - k, -1.0);
      if (x > 0) add(c - 1, -1.0);
      add(c, 4.0 + shift);
      if (x + 1 < k) add(c + 1, -1.0);
      if (y + 1 < k) add(c + k, -1.0);
      s.jc.push_back(s.Entries());
    }
  }
  return s;
}

SparseColumns RandomSparseSymmetric(std::int64_t n, std::int64_t per_column, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<std::int64_t> row(0, n - 1);
  std::map<std::pair<std::int64_t, std::int64_t>, double> entries;
  for (std::int64_t j = 0; j < n; ++j) {
    entries[{j, j}] = normal(generator);
    // Each draw is stored in two columns, so half as many draws give about per_column entries; an
    // odd count rounds down, 5 giving 2 draws.
    for (std::int64_t e = 0; e < per_column / 2; ++e) {
      const std::int64_t i = row(generator);
      const double v = normal(generator);
      // A repeated position overwrites both mirrored entries together, so symmetry holds but the
      // column gets fewer entries. A draw with i equal to j replaces the diagonal value.
      entries[{j, i}] = v;
      entries[{i, j}] = v;
    }
  }
  return FromEntries(n, entries);
}

}  // namespace KESTREL::testing
