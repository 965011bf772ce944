#include "tools/command/ShiftedCholesky.h"

#include <suitesparse/cholmod.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "linalg/Threads.h"
#include "linalg/WorkerPool.h"
#include "tools/data/ByteSize.h"
#include "tools/data/ModuleData.h"
#include "tools/system/IsolatedLibrary.h"

namespace KESTREL::tools {
namespace {

constexpr IsolatedLibrary kCholmod{"libcholmod.so.3", "libcholmod3", "--precond cholesky"};

// CHOLMOD's functions for a factorisation and its solves, from its own namespace.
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
  cholmod_dense* (*solve)(int, cholmod_factor*, cholmod_dense*, cholmod_common*) =
      IsolatedFunction<cholmod_dense* (*)(int, cholmod_factor*, cholmod_dense*, cholmod_common*)>(
          kCholmod, "cholmod_l_solve");
  int (*free_factor)(cholmod_factor**, cholmod_common*) =
      IsolatedFunction<int (*)(cholmod_factor**, cholmod_common*)>(kCholmod,
                                                                   "cholmod_l_free_factor");
  int (*free_dense)(cholmod_dense**, cholmod_common*) =
      IsolatedFunction<int (*)(cholmod_dense**, cholmod_common*)>(kCholmod, "cholmod_l_free_dense");
};

const Functions& Cholmod() {
  static const Functions functions;
  return functions;
}

}  // namespace

struct ShiftedCholesky::State {
  cholmod_common common{};
  cholmod_factor* factor = nullptr;
  std::int64_t n = 0;
  // One CHOLMOD workspace for each further thread of a threaded solve, made at its first use.
  std::vector<std::unique_ptr<cholmod_common>> workers;

  // Y = K⁻¹R for m columns with the workspace common.
  void SolveColumns(cholmod_common& with, const double* R, std::int64_t m, double* Y) const;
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
    const Functions& f = Cholmod();
    cholmod_common common{};
    f.start(&common);
    common.print = 0;
    common.supernodal = CHOLMOD_SIMPLICIAL;
    // AMD alone: CHOLMOD's default goes on to METIS where AMD's fill is high, which on a random
    // graph of 10^5 nodes took 9 % of a whole solve just to decide. AMD's count is an upper
    // bound of what the factorisation's own choice then gets.
    common.nmethods = 1;
    common.method[0].ordering = CHOLMOD_AMD;
    cholmod_sparse A = CholmodView(B);
    cholmod_factor* factor = f.analyze(&A, &common);
    std::optional<double> entries;
    if (factor != nullptr) {
      entries = common.lnz;
      f.free_factor(&factor, &common);
    }
    f.finish(&common);
    return entries;
  } catch (const UsageError&) {
    return std::nullopt;  // CHOLMOD cannot be loaded
  }
}

ShiftedCholesky::ShiftedCholesky(const SparseMatrix& B, double sigma)
    : state_(std::make_unique<State>()), sigma_(sigma) {
  const Functions& f = Cholmod();
  state_->n = static_cast<std::int64_t>(B.n);
  f.start(&state_->common);
  state_->common.print = 0;
  // The simplicial LLᵀ: an LDLᵀ (CHOLMOD's default for small sparse matrices) would factorise an
  // indefinite B − σI without a word, and K must be positive definite. (Not the supernodal one:
  // its OpenMP runtime, loaded in the library's own namespace, shares this process's threads and
  // corrupted their thread-specific data.)
  state_->common.supernodal = CHOLMOD_SIMPLICIAL;
  state_->common.final_ll = 1;
  // Nested dissection (METIS) rather than CHOLMOD's default, AMD: on a 316×316 grid its factor
  // has 18 % fewer entries and the solve takes 15 % less time; on the 1000×1000 grid, 8 threads,
  // the whole run 48.5 s against 65.1 s. CHOLMOD falls back to its default below where METIS is
  // not there.
  state_->common.nmethods = 1;
  state_->common.method[0].ordering = CHOLMOD_METIS;
  cholmod_sparse A = CholmodView(B);
  state_->factor = f.analyze(&A, &state_->common);
  if (state_->factor == nullptr && state_->common.status == CHOLMOD_NOT_INSTALLED) {
    state_->common.nmethods = 0;
    state_->common.status = CHOLMOD_OK;
    state_->factor = f.analyze(&A, &state_->common);
  }
  double beta[2] = {-sigma, 0.0};  // factorises A + beta·I
  const bool factored = state_->factor != nullptr &&
                        f.factorize_p(&A, beta, nullptr, 0, state_->factor, &state_->common) != 0;
  const int status = factored && state_->factor->minor < state_->factor->n ? CHOLMOD_NOT_POSDEF
                                                                           : state_->common.status;
  if (!factored || status != CHOLMOD_OK) {
    const std::string what =
        status == CHOLMOD_OUT_OF_MEMORY
            ? "ran out of memory factorising B - sigma*I; free memory or drop --precond"
        : status == CHOLMOD_NOT_POSDEF
            ? "found B - sigma*I not positive definite (sigma = " + std::to_string(sigma) +
                  " is not below the spectrum of B); give a smaller --shift"
            : "could not factorise B - sigma*I (CHOLMOD status " + std::to_string(status) + ")";
    if (state_->factor != nullptr) f.free_factor(&state_->factor, &state_->common);
    f.finish(&state_->common);
    throw UsageError("--precond cholesky: CHOLMOD " + what);
  }
}

ShiftedCholesky::~ShiftedCholesky() {
  const Functions& f = Cholmod();
  for (const std::unique_ptr<cholmod_common>& worker : state_->workers) f.finish(worker.get());
  if (state_->factor != nullptr) f.free_factor(&state_->factor, &state_->common);
  f.finish(&state_->common);
}

void ShiftedCholesky::Solve(const double* R, std::int64_t m, double* Y) const {
  // The groups of columns are solved apart, each in the same operations whichever thread takes
  // it, so the result has the same bits at any thread count.
  const std::int64_t groups = (m + kColumnsPerSolve - 1) / kColumnsPerSolve;
  const int threads = static_cast<int>(std::min<std::int64_t>(KernelThreads(), groups));
  const auto n = static_cast<std::size_t>(state_->n);
  // Groups of kColumnsPerSolve columns, each one call: CHOLMOD's arithmetic for a column depends
  // on how many columns a call has.
  const auto solveGroups = [&](cholmod_common& with, std::int64_t first, std::int64_t last) {
    for (std::int64_t g = first; g < last; ++g) {
      const std::int64_t begin = g * kColumnsPerSolve;
      const std::int64_t end = std::min(m, begin + kColumnsPerSolve);
      state_->SolveColumns(with, R + static_cast<std::size_t>(begin) * n, end - begin,
                           Y + static_cast<std::size_t>(begin) * n);
    }
  };
  if (threads <= 1 || WorkerPool::InsideTask()) {
    solveGroups(state_->common, 0, groups);
    return;
  }
  const Functions& f = Cholmod();
  while (static_cast<int>(state_->workers.size()) < threads - 1) {
    auto worker = std::make_unique<cholmod_common>();
    f.start(worker.get());
    worker->print = 0;
    state_->workers.push_back(std::move(worker));
  }
  WorkerPool::Instance().Run(threads, [&](int t) {
    cholmod_common& with =
        t == 0 ? state_->common : *state_->workers[static_cast<std::size_t>(t - 1)];
    solveGroups(with, groups * t / threads, groups * (t + 1) / threads);
  });
}

void ShiftedCholesky::State::SolveColumns(cholmod_common& with, const double* R, std::int64_t m,
                                          double* Y) const {
  if (m <= 0) return;
  const Functions& f = Cholmod();
  cholmod_dense right{};
  right.nrow = static_cast<std::size_t>(n);
  right.ncol = static_cast<std::size_t>(m);
  right.nzmax = right.nrow * right.ncol;
  right.d = right.nrow;
  right.x = const_cast<double*>(R);
  right.xtype = CHOLMOD_REAL;
  right.dtype = CHOLMOD_DOUBLE;
  cholmod_dense* solution = f.solve(CHOLMOD_A, factor, &right, &with);
  if (solution == nullptr) {
    // Out of memory for the solution: no preconditioning for this block, as K = I would give.
    std::memcpy(Y, R, sizeof(double) * right.nzmax);
    return;
  }
  std::memcpy(Y, solution->x, sizeof(double) * right.nzmax);
  f.free_dense(&solution, &with);
}

}  // namespace KESTREL::tools
