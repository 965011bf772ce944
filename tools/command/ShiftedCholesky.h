// The command's preconditioners for a sparse B: --precond jacobi, the diagonal of B − σI, and
// --precond cholesky, a sparse Cholesky
// factorisation of K = B − σI by CHOLMOD (Debian's libcholmod3, loaded in a namespace of its
// own), whose solves the module's preconditioned solvers use (docs/preconditioning.md).
//
// σ is the caller's, or by default just below Gershgorin's lower bound of the spectrum, which
// makes K positive definite for every B; for the Laplacians of meshes and graphs that bound is
// the smallest eigenvalue's own floor (0), so the preconditioner is close to shift-and-invert.
#ifndef KESTREL_TOOLS_COMMAND_SHIFTEDCHOLESKY_H
#define KESTREL_TOOLS_COMMAND_SHIFTEDCHOLESKY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tools/data/SparseMatrix.h"

namespace KESTREL::tools {

// Below Gershgorin's bound min_i (B_ii − Σ_{j≠i} |B_ij|) by this fraction of max_i |B_ii| (or by
// this much when B's diagonal is 0), so that K is positive definite with a margin. A small one:
// where Gershgorin's bound is the smallest eigenvalue (the Laplacians of meshes and graphs) K is
// then close to shift-and-invert at it; on a 300×300 grid 1e-6 takes RTRNewton half the Hessian
// actions that 1e-3 takes (81 against 150).
constexpr double kShiftMargin = 1e-6;

// The default σ for B.
double DefaultShift(const SparseMatrix& B);

// --precond jacobi: Y = diag(B − σI)⁻¹R. A UsageError when an entry of diag(B) − σ is not
// positive (σ not below the diagonal).
std::function<void(const double* R, std::int64_t m, double* Y)> JacobiSolve(const SparseMatrix& B,
                                                                            double sigma);

// The entries CHOLMOD's ordering predicts for the factor of B − σI (its analysis alone, no
// factorisation); nullopt when CHOLMOD cannot be loaded or cannot analyse B.
std::optional<double> PredictedFactorEntries(const SparseMatrix& B);

// The fewest columns of a block one thread of a threaded solve takes: each thread reads the
// whole factor, so the threads share the columns only where that reading is shared by several.
constexpr std::int64_t kColumnsPerThread = 2;

class ShiftedCholesky {
 public:
  // Factorises B − σI; a UsageError when CHOLMOD cannot be loaded, runs out of memory, or finds
  // B − σI not positive definite (σ is then not below the spectrum).
  ShiftedCholesky(const SparseMatrix& B, double sigma);
  ~ShiftedCholesky();
  ShiftedCholesky(const ShiftedCholesky&) = delete;
  ShiftedCholesky& operator=(const ShiftedCholesky&) = delete;

  // Y = (B − σI)⁻¹R for an n-by-m column-major R.
  void Solve(const double* R, std::int64_t m, double* Y) const;

  double Shift() const { return sigma_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  double sigma_;
};

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_SHIFTEDCHOLESKY_H
