// --precond amg: one V-cycle of algebraic multigrid on K = B − σI, by the BoomerAMG solver of
// Debian's hypre (libhypre-2.26.0, loaded at run time; docs/preconditioning.md says why this
// library), applied to each column of a block of residuals.
//
// The cycle is symmetric (hybrid symmetric Gauss–Seidel on every level, an exact solve on the
// coarsest) and starts from zero, so Y = M·R with M a fixed symmetric positive-definite
// approximation of K⁻¹, as the preconditioned solvers need. Setting up the hierarchy costs a few
// products with B; a cycle costs about as many again, whatever the size of the mesh.
//
// Debian's hypre is built on Open MPI: the first AlgebraicMultigrid of a process starts MPI as a
// single process (no mpiexec is needed), and the process finishes it at exit.
#ifndef KESTREL_TOOLS_COMMAND_ALGEBRAICMULTIGRID_H
#define KESTREL_TOOLS_COMMAND_ALGEBRAICMULTIGRID_H

#include <cstdint>
#include <memory>

#include "tools/data/SparseMatrix.h"

namespace KESTREL::tools {

// Finishes hypre and the MPI the first AlgebraicMultigrid started, if any, before an end that
// skips the process's exit handlers (the end by a signal): Open MPI removes its session files
// then. No AlgebraicMultigrid may be used afterwards.
void FinishMultigridSession();

class AlgebraicMultigrid {
 public:
  // Builds the hierarchy of B − σI; a UsageError when hypre cannot be loaded, when n is beyond
  // its 32-bit indices, or when a diagonal entry of B − σI is not positive (σ not below B's
  // diagonal, so not below its spectrum).
  AlgebraicMultigrid(const SparseMatrix& B, double sigma);
  ~AlgebraicMultigrid();
  AlgebraicMultigrid(const AlgebraicMultigrid&) = delete;
  AlgebraicMultigrid& operator=(const AlgebraicMultigrid&) = delete;

  // Y = M·R for an n-by-m column-major R, one cycle per column. Not for two threads at once.
  void Solve(const double* R, std::int64_t m, double* Y) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_ALGEBRAICMULTIGRID_H
