#include "tools/command/ShiftedCholesky.h"

#include <suitesparse/cholmod.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "linalg/Threads.h"
#include "linalg/WorkerPool.h"
#include "tools/data/ByteSize.h"
#include "tools/data/ModuleData.h"
#include "tools/system/IsolatedLibrary.h"

namespace KESTREL::tools {
namespace {

constexpr IsolatedLibrary kCholmod{"libcholmod.so.3", "libcholmod3", "--precond cholesky"};

// CHOLMOD's functions for an analysis and a factorisation, from its own namespace.
struct Functions {
  int (*start)(cholmod_common*) = IsolatedFunction<int (*)(cholmod_common*)>(kCholmod,
                                                                             "cholmod_l_start");
  int (*finish)(cholmod_common*) = IsolatedFunction<int (*)(cholmod_common*)>(kCholmod,
                                                                              "cholmod_l_finish");
  cholmod_factor* (*analyze)(cholmod_sparse*, cholmod_common*) =
      IsolatedFunction<cholmod_factor* (*)(cholmod_sparse*, cholmod_common*)>(kCholmod,
                                                                              "cholmod_l_analyze");
  int (*factorize_p)(cholmod_sparse*, double*, SuiteSparse_long*, std::size_t, cholmod_factor*,
                     cholmod_common*) =
      IsolatedFunction<int (*)(cholmod_sparse*, double*, SuiteSparse_long*, std::size_t,
                               cholmod_factor*, cholmod_common*)>(kCholmod,
                                                                  "cholmod_l_factorize_p");
  int (*free_factor)(cholmod_factor**, cholmod_common*) =
      IsolatedFunction<int (*)(cholmod_factor**, cholmod_common*)>(kCholmod,
                                                                   "cholmod_l_free_factor");
};

const Functions& Cholmod() {
  static const Functions functions;
  return functions;
}

// A CHOLMOD workspace and the factor made in it, both freed however the scope is left.
struct CholmodSession {
  const Functions& f = Cholmod();
  cholmod_common common{};
  cholmod_factor* factor = nullptr;

  CholmodSession() {
    f.start(&common);
    common.print = 0;
    common.supernodal = CHOLMOD_SIMPLICIAL;
  }
  ~CholmodSession() {
    if (factor != nullptr) f.free_factor(&factor, &common);
    f.finish(&common);
  }
  CholmodSession(const CholmodSession&) = delete;
  CholmodSession& operator=(const CholmodSession&) = delete;
};

}  // namespace

// The factor L of P·(B − σI)·Pᵀ = L·Lᵀ, copied out of CHOLMOD's simplicial factor: compressed
// columns, the diagonal first in each, row indices of the narrowest type that holds n (they are
// a third of the bytes each solve reads).
template <typename Index>
struct PackedFactor {
  std::vector<std::int64_t> starts;  // n + 1
  std::vector<Index> rows;
  std::vector<double> values;
};

struct ShiftedCholesky::State {
  std::int64_t n = 0;
  std::vector<std::int64_t> permutation;  // row k of L is row permutation[k] of B
  PackedFactor<std::uint32_t> narrow;     // when n < 2^32
  PackedFactor<std::int64_t> wide;        // otherwise

  // Y = K⁻¹R for columns c0 … c1 − 1 of the n-by-m R and Y (column-major, leading dimension n).
  void SolveColumns(const double* R, std::int64_t c0, std::int64_t c1, double* Y) const;
};

double DefaultShift(const SparseMatrix& B) {
  double bound = INFINITY;
  double largestDiagonal = 0.0;
  for (std::size_t j = 0; j < B.n; ++j) {
    double diagonal = 0.0, others = 0.0;
    for (std::int64_t k = B.column_starts[j]; k < B.column_starts[j + 1]; ++k) {
      const auto i = static_cast<std::size_t>(B.rows[static_cast<std::size_t>(k)]);
      const double value = B.values[static_cast<std::size_t>(k)];
      if (i == j) {
        diagonal = value;
      } else {
        others += std::fabs(value);  // B is symmetric: a column's sum is its row's
      }
    }
    bound = std::min(bound, diagonal - others);
    largestDiagonal = std::max(largestDiagonal, std::fabs(diagonal));
  }
  return bound - kShiftMargin * (largestDiagonal > 0 ? largestDiagonal : 1.0);
}

std::function<void(const double* R, std::int64_t m, double* Y)> JacobiSolve(const SparseMatrix& B,
                                                                            double sigma) {
  auto inverse = std::make_shared<std::vector<double>>(B.n);
  for (std::size_t j = 0; j < B.n; ++j) {
    double diagonal = 0.0;
    for (std::int64_t k = B.column_starts[j]; k < B.column_starts[j + 1]; ++k) {
      if (static_cast<std::size_t>(B.rows[static_cast<std::size_t>(k)]) == j) {
        diagonal = B.values[static_cast<std::size_t>(k)];
      }
    }
    if (!(diagonal - sigma > 0)) {
      throw UsageError("--precond jacobi: B(" + std::to_string(j + 1) + "," +
                       std::to_string(j + 1) + ") - sigma is not positive (sigma = " +
                       std::to_string(sigma) + "); give a smaller --shift");
    }
    (*inverse)[j] = 1.0 / (diagonal - sigma);
  }
  return [inverse](const double* R, std::int64_t m, double* Y) {
    const std::size_t n = inverse->size();
    for (std::int64_t c = 0; c < m; ++c) {
      for (std::size_t i = 0; i < n; ++i) {
        Y[i + static_cast<std::size_t>(c) * n] =
            R[i + static_cast<std::size_t>(c) * n] * (*inverse)[i];
      }
    }
  };
}

namespace {

// B as CHOLMOD reads it in place: compressed columns, 64-bit indices, symmetric with its lower
// triangle used (both are stored).
cholmod_sparse CholmodView(const SparseMatrix& B) {
  cholmod_sparse A{};
  A.nrow = B.n;
  A.ncol = B.n;
  A.nzmax = B.values.size();
  A.p = const_cast<std::int64_t*>(B.column_starts.data());
  A.i = const_cast<std::int64_t*>(B.rows.data());
  A.x = const_cast<double*>(B.values.data());
  A.stype = -1;
  A.itype = CHOLMOD_LONG;
  A.xtype = CHOLMOD_REAL;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = 1;
  A.packed = 1;
  return A;
}

}  // namespace

std::optional<double> PredictedFactorEntries(const SparseMatrix& B) {
  try {
    CholmodSession cholmod;
    // AMD alone: CHOLMOD's default goes on to METIS where AMD's fill is high, which on a random
    // graph of 10^5 nodes took 9 % of a whole solve just to decide. AMD's count is an upper
    // bound of what the factorisation's own choice then gets.
    cholmod.common.nmethods = 1;
    cholmod.common.method[0].ordering = CHOLMOD_AMD;
    cholmod_sparse A = CholmodView(B);
    cholmod.factor = cholmod.f.analyze(&A, &cholmod.common);
    if (cholmod.factor == nullptr) return std::nullopt;
    return cholmod.common.lnz;
  } catch (const UsageError&) {
    return std::nullopt;  // CHOLMOD cannot be loaded
  }
}

namespace {

template <typename Index>
void CopyFactor(const cholmod_factor& L, PackedFactor<Index>& into) {
  const auto* p = static_cast<const SuiteSparse_long*>(L.p);
  const auto* counts = static_cast<const SuiteSparse_long*>(L.nz);
  const auto* i = static_cast<const SuiteSparse_long*>(L.i);
  const auto* x = static_cast<const double*>(L.x);
  const auto n = static_cast<std::size_t>(L.n);
  into.starts.resize(n + 1);
  std::size_t entries = 0;
  for (std::size_t j = 0; j < n; ++j) {
    into.starts[j] = static_cast<std::int64_t>(entries);
    entries += static_cast<std::size_t>(counts[j]);
  }
  into.starts[n] = static_cast<std::int64_t>(entries);
  into.rows.resize(entries);
  into.values.resize(entries);
  for (std::size_t j = 0; j < n; ++j) {
    // A simplicial factor's columns may have room between them: counts[j] entries from p[j].
    const auto from = static_cast<std::size_t>(p[j]);
    const auto to = static_cast<std::size_t>(into.starts[j]);
    for (std::size_t k = 0; k < static_cast<std::size_t>(counts[j]); ++k) {
      into.rows[to + k] = static_cast<Index>(i[from + k]);
      into.values[to + k] = x[from + k];
    }
  }
}

// The most columns one pass over the factor carries: their entries of a row stay together.
constexpr std::int64_t kMaxWidth = 16;

// W = L⁻ᵀ·L⁻¹·W for W n-by-Width, row-major (row k is W + k·Width). Each column's arithmetic is
// the same whatever else the pass carries, so a solve has the same bits however its columns are
// grouped, and on every processor: these plain loops over the columns were 4 % faster on
// the 316×316 grid than multiply-adds on AVX2 vectors of four columns (a masked last one), as
// the substitutions wait on memory, not on arithmetic.
template <int Width, typename Index>
void Substitute(const PackedFactor<Index>& L, std::int64_t n, double* W) {
  const std::int64_t* starts = L.starts.data();
  const Index* rows = L.rows.data();
  const double* values = L.values.data();
  // L·y = w, by columns: row j is final once the columns before it have been subtracted.
  for (std::int64_t j = 0; j < n; ++j) {
    double* w = W + j * Width;
    const double diagonal = values[starts[j]];
    for (int c = 0; c < Width; ++c) w[c] /= diagonal;
    for (std::int64_t k = starts[j] + 1; k < starts[j + 1]; ++k) {
      double* below = W + static_cast<std::int64_t>(rows[k]) * Width;
      const double l = values[k];
      for (int c = 0; c < Width; ++c) below[c] -= l * w[c];
    }
  }
  // Lᵀ·z = y, by rows of Lᵀ (columns of L), from the last.
  for (std::int64_t j = n - 1; j >= 0; --j) {
    double* w = W + j * Width;
    double s[Width];
    for (int c = 0; c < Width; ++c) s[c] = w[c];
    for (std::int64_t k = starts[j] + 1; k < starts[j + 1]; ++k) {
      const double* below = W + static_cast<std::int64_t>(rows[k]) * Width;
      const double l = values[k];
      for (int c = 0; c < Width; ++c) s[c] -= l * below[c];
    }
    const double diagonal = values[starts[j]];
    for (int c = 0; c < Width; ++c) w[c] = s[c] / diagonal;
  }
}

template <typename Index>
using Substitution = void (*)(const PackedFactor<Index>&, std::int64_t, double*);

template <typename Index, int... Width>
Substitution<Index> SubstitutionFor(std::int64_t width, std::integer_sequence<int, Width...>) {
  static const Substitution<Index> table[] = {&Substitute<Width + 1, Index>...};
  return table[width - 1];
}

// Columns c0 … c1 − 1 (at most kMaxWidth) through one pass over L, permuted into a row-major
// block and back.
template <typename Index>
void SolveBlock(const PackedFactor<Index>& L, const std::vector<std::int64_t>& permutation,
                const double* R, std::int64_t c0, std::int64_t c1, double* Y) {
  const auto n = static_cast<std::int64_t>(permutation.size());
  const std::int64_t width = c1 - c0;
  // The calling thread's block, kept between solves: a fresh one every preconditioner
  // application would be cleared (a pass over n·width entries) and faulted in again.
  thread_local std::vector<double> workspace;
  if (workspace.size() < static_cast<std::size_t>(n * width)) {
    workspace.resize(static_cast<std::size_t>(n * width));
  }
  double* const W = workspace.data();
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t row = permutation[static_cast<std::size_t>(k)];
    for (std::int64_t c = 0; c < width; ++c) W[k * width + c] = R[row + (c0 + c) * n];
  }
  SubstitutionFor<Index>(width, std::make_integer_sequence<int, kMaxWidth>{})(L, n, W);
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t row = permutation[static_cast<std::size_t>(k)];
    for (std::int64_t c = 0; c < width; ++c) Y[row + (c0 + c) * n] = W[k * width + c];
  }
}

}  // namespace

ShiftedCholesky::ShiftedCholesky(const SparseMatrix& B, double sigma)
    : state_(std::make_unique<State>()), sigma_(sigma) {
  CholmodSession cholmod;
  cholmod_common& common = cholmod.common;
  state_->n = static_cast<std::int64_t>(B.n);
  // The simplicial LLᵀ: an LDLᵀ (CHOLMOD's default for small sparse matrices) would factorise an
  // indefinite B − σI without a word, and K must be positive definite. (Not the supernodal one:
  // its OpenMP runtime, loaded in the library's own namespace, shares this process's threads and
  // corrupted their thread-specific data.)
  common.final_ll = 1;
  // Nested dissection (METIS) rather than CHOLMOD's default, AMD: on a 316×316 grid its factor
  // has 18 % fewer entries and the solve takes 15 % less time; on the 1000×1000 grid, 8 threads,
  // the whole run 48.5 s against 65.1 s. CHOLMOD falls back to its default below where METIS is
  // not there.
  common.nmethods = 1;
  common.method[0].ordering = CHOLMOD_METIS;
  cholmod_sparse A = CholmodView(B);
  cholmod.factor = cholmod.f.analyze(&A, &common);
  if (cholmod.factor == nullptr && common.status == CHOLMOD_NOT_INSTALLED) {
    common.nmethods = 0;
    common.status = CHOLMOD_OK;
    cholmod.factor = cholmod.f.analyze(&A, &common);
  }
  cholmod_factor* const factor = cholmod.factor;
  double beta[2] = {-sigma, 0.0};  // factorises A + beta·I
  const bool factored =
      factor != nullptr && cholmod.f.factorize_p(&A, beta, nullptr, 0, factor, &common) != 0;
  const int status = factored && factor->minor < factor->n ? CHOLMOD_NOT_POSDEF : common.status;
  if (!factored || status != CHOLMOD_OK) {
    const std::string what =
        status == CHOLMOD_OUT_OF_MEMORY
            ? "ran out of memory factorising B - sigma*I; free memory or drop --precond"
        : status == CHOLMOD_NOT_POSDEF
            ? "found B - sigma*I not positive definite (sigma = " + std::to_string(sigma) +
                  " is not below the spectrum of B); give a smaller --shift"
            : "could not factorise B - sigma*I (CHOLMOD status " + std::to_string(status) + ")";
    throw UsageError("--precond cholesky: CHOLMOD " + what);
  }
  // The solves are Kestrel's own, on a copy (CHOLMOD's factor is freed on return): CHOLMOD's
  // solve carries at most four columns through the factor in a pass, and its arithmetic for a
  // column depends on how many.
  const auto* perm = static_cast<const SuiteSparse_long*>(factor->Perm);
  state_->permutation.assign(perm, perm + factor->n);
  if (B.n < (std::size_t{1} << 32)) {
    CopyFactor(*factor, state_->narrow);
  } else {
    CopyFactor(*factor, state_->wide);
  }
}

ShiftedCholesky::~ShiftedCholesky() = default;

void ShiftedCholesky::Solve(const double* R, std::int64_t m, double* Y) const {
  if (m <= 0) return;
  // Threads take contiguous groups of columns; each group goes through the factor in passes of
  // at most kMaxWidth columns. A column's arithmetic does not depend on its group or pass, so
  // the result has the same bits at any thread count. Each group reads the whole factor, so a
  // thread takes at least kColumnsPerThread columns.
  const std::int64_t groups =
      std::max<std::int64_t>(1, std::min<std::int64_t>(KernelThreads(), m / kColumnsPerThread));
  const auto solveGroup = [&](std::int64_t g) {
    const std::int64_t begin = m * g / groups, end = m * (g + 1) / groups;
    state_->SolveColumns(R, begin, end, Y);
  };
  if (groups <= 1 || WorkerPool::InsideTask()) {
    for (std::int64_t g = 0; g < groups; ++g) solveGroup(g);
    return;
  }
  WorkerPool::Instance().Run(static_cast<int>(groups), [&](int g) { solveGroup(g); });
}

void ShiftedCholesky::State::SolveColumns(const double* R, std::int64_t c0, std::int64_t c1,
                                          double* Y) const {
  for (std::int64_t begin = c0; begin < c1; begin += kMaxWidth) {
    const std::int64_t end = std::min(c1, begin + kMaxWidth);
    if (wide.starts.empty()) {
      SolveBlock(narrow, permutation, R, begin, end, Y);
    } else {
      SolveBlock(wide, permutation, R, begin, end, Y);
    }
  }
}

}  // namespace KESTREL::tools
