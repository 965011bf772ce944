#include "gateway/SparseArgument.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "problems/brockett/Symmetry.h"

namespace KESTREL {
namespace {

// The host's index as an unsigned number: under Octave the index type is signed, and a negative
// index then becomes a huge one, which the range checks refuse like any other out of range.
std::uint64_t U(mwIndex k) { return static_cast<std::uint64_t>(k); }

std::string Text(std::uint64_t k) { return std::to_string(k); }

CallError Damaged(const char* name, const std::string& what) {
  return Fail("kestrel:gateway:sparseStorage", std::string("The sparse storage of ") + name +
                                                   " is damaged: " + what + ". Build " + name +
                                                   " with sparse(...), which stores it correctly.");
}

// The column starts, before any of them is used to read an entry.
CallError CheckColumnStarts(const mwIndex* jc, std::uint64_t columns, std::uint64_t room,
                            const char* name) {
  if (U(jc[0]) != 0) {
    return Damaged(
        name, "its first column starts at entry " + Text(U(jc[0]) + 1) + " instead of entry 1");
  }
  for (std::uint64_t j = 0; j < columns; ++j) {
    if (U(jc[j + 1]) < U(jc[j])) {
      return Damaged(name, "the start of column " + Text(j + 2) + " comes before the start of " +
                               "column " + Text(j + 1));
    }
  }
  if (U(jc[columns]) > room) {
    return Damaged(name, "its columns hold " + Text(U(jc[columns])) +
                             " entries, more than the room for " + Text(room) + " it has");
  }
  return CallError{};
}

}  // namespace

CallError CheckSparseStorage(const mxArray* a, const char* name, double* largest) {
  const mwIndex* jc = mxGetJc(a);
  const mwIndex* ir = mxGetIr(a);
  const double* values = mxGetPr(a);
  if (jc == nullptr || ir == nullptr || values == nullptr) {
    return Damaged(name, "the host gives no index or value arrays for it");
  }
  const std::uint64_t rows = mxGetM(a), columns = mxGetN(a);
  const CallError starts =
      CheckColumnStarts(jc, columns, static_cast<std::uint64_t>(mxGetNzmax(a)), name);
  if (starts.failed()) return starts;
  double magnitude = 0.0;
  for (std::uint64_t j = 0; j < columns; ++j) {
    const std::uint64_t k0 = U(jc[j]), k1 = U(jc[j + 1]);
    for (std::uint64_t k = k0; k < k1; ++k) {
      const std::uint64_t i = U(ir[k]);
      if (i >= rows) {
        return Damaged(name, "entry " + Text(k + 1) + " (in column " + Text(j + 1) +
                                 ") has row index " + Text(i + 1) + ", outside its " + Text(rows) +
                                 " rows");
      }
      if (k > k0 && i <= U(ir[k - 1])) {
        return Damaged(name, "the entries of column " + Text(j + 1) +
                                 " are not in strictly increasing row order (row " + Text(i + 1) +
                                 " follows row " + Text(U(ir[k - 1]) + 1) + ")");
      }
      if (!std::isfinite(values[k])) return NonFiniteAt(name, i + j * rows + 1);
      magnitude = std::max(magnitude, std::fabs(values[k]));
    }
  }
  *largest = magnitude;
  return CallError{};
}

namespace {

// The pairs of a square sparse B walked once: each lower entry B(i, j), i > j, meets its partner
// B(j, i) through a cursor into column i, which takes that column's upper entries in row order
// as the walk goes through the columns j in order. An upper entry the cursor passes over has no
// lower partner. Time and memory of order nnz + n.
class SparsePairs {
 public:
  SparsePairs(const mxArray* B, double tolerance)
      : n_(mxGetN(B)),
        jc_(mxGetJc(B)),
        ir_(mxGetIr(B)),
        values_(mxGetPr(B)),
        tolerance_(tolerance),
        diagonal_(n_, 0.0),
        cursor_(n_) {
    for (std::uint64_t j = 0; j < n_; ++j) {
      cursor_[j] = U(jc_[j]);
      for (std::uint64_t k = U(jc_[j]); k < U(jc_[j + 1]); ++k) {
        if (U(ir_[k]) == j) diagonal_[j] = std::fabs(values_[k]);
      }
    }
  }

  // Finds the first mismatched pair (lower position, in column order); false when none.
  bool FirstMismatch(std::uint64_t* row, std::uint64_t* column) {
    for (std::uint64_t j = 0; j < n_; ++j) {
      for (std::uint64_t k = U(jc_[j]); k < U(jc_[j + 1]); ++k) {
        const std::uint64_t i = U(ir_[k]);
        if (i > j) Match(i, j, values_[k]);
      }
    }
    // What the cursors have not reached is upper entries whose partners were never stored.
    for (std::uint64_t i = 0; i < n_; ++i) SkipUnmatched(i, i);
    *row = row_;
    *column = column_;
    return found_;
  }

 private:
  void Match(std::uint64_t i, std::uint64_t j, double lower) {
    SkipUnmatched(i, j);
    double upper = 0.0;
    std::uint64_t& c = cursor_[i];
    if (c < U(jc_[i + 1]) && U(ir_[c]) == j) upper = values_[c++];
    Compare(i, j, lower, upper);
  }

  // Passes over the upper entries of column i above row `below`: B(r, i) with no B(i, r).
  void SkipUnmatched(std::uint64_t i, std::uint64_t below) {
    std::uint64_t& c = cursor_[i];
    for (; c < U(jc_[i + 1]) && U(ir_[c]) < below; ++c) Compare(i, U(ir_[c]), 0.0, values_[c]);
  }

  void Compare(std::uint64_t i, std::uint64_t j, double lower, double upper) {
    if (!PairMismatched(lower, upper, diagonal_[i], diagonal_[j], tolerance_)) return;
    if (!found_ || j < column_ || (j == column_ && i < row_)) {
      found_ = true;
      row_ = i;
      column_ = j;
    }
  }

  std::uint64_t n_;
  const mwIndex* jc_;
  const mwIndex* ir_;
  const double* values_;
  double tolerance_;
  std::vector<double> diagonal_;
  std::vector<std::uint64_t> cursor_;
  bool found_ = false;
  std::uint64_t row_ = 0, column_ = 0;
};

}  // namespace

CallError CheckSparseSymmetry(const mxArray* B, double tolerance) {
  SparsePairs pairs(B, tolerance);
  std::uint64_t i = 0, j = 0;
  if (!pairs.FirstMismatch(&i, &j)) return CallError{};
  return Fail("kestrel:gateway:notSymmetric", "B must be symmetric: B(" + Text(i + 1) + "," +
                                                  Text(j + 1) + ") differs from B(" + Text(j + 1) +
                                                  "," + Text(i + 1) + "); pass (B + B')/2.");
}

std::shared_ptr<const SymmetricOperator> SparseOperatorOf(const mxArray* B) {
  CompressedColumns<mwIndex> columns;
  columns.n = static_cast<std::int64_t>(mxGetN(B));
  columns.jc = mxGetJc(B);
  columns.ir = mxGetIr(B);
  columns.values = mxGetPr(B);
  return std::make_shared<SparseSymmetricOperator<mwIndex>>(columns);
}

}  // namespace KESTREL
