// The command's preconditioners for a sparse B (--precond), and the one it takes by default.
//
// Each approximates the inverse of K = B − σI, σ below the smallest eigenvalues (D > 0 asks for
// them); the module builds the tangent-space preconditioner from its solves
// (docs/preconditioning.md). By default (--precond auto) the command chooses, before the solve:
//   cholesky  when CHOLMOD's ordering predicts a factor of at most kCholeskyFill entries per entry
//             of B, within a quarter of the available memory: exact, and the fastest on 2-D
//             meshes and other graphs that factor with little fill;
//   amg       otherwise, for a B of at most kMeshStencil entries per row (the stencils of 2-D and
//             3-D meshes), where a multigrid cycle does not depend on the mesh size;
//   jacobi    otherwise (denser graphs, whose multigrid hierarchies are costly, and which a
//             diagonal of uneven degrees already helps);
//   none      for a dense B, or a D with an entry that is not positive.
#ifndef KESTREL_TOOLS_COMMAND_PRECONDITIONERS_H
#define KESTREL_TOOLS_COMMAND_PRECONDITIONERS_H

#include <functional>
#include <string>
#include <vector>

#include "tools/data/SparseMatrix.h"

namespace KESTREL::tools {

inline constexpr double kCholeskyFill = 25.0;
inline constexpr double kMeshStencil = 8.0;

// Y = K⁻¹R (approximately) for an n-by-m column-major R.
using BlockSolve = std::function<void(const double* R, std::int64_t m, double* Y)>;

// What --precond auto takes for this B (null: a dense one) and D, by the rule above; why says in
// a few words what decided it, for the user.
std::string DefaultPreconditioner(const SparseMatrix* B, const std::vector<double>& D,
                                  std::string* why);

// The most blocks of the warm start of a drawn start point under a preconditioner (--warm-start).
inline constexpr int kWarmStartSteps = 10;

// The warm start stops once the cost's gradient at its Ritz vectors is this fraction of that at
// the drawn start: the solve's relative criterion (GRAD_F_0, 1e-6 by default) then asks for a
// gradient 10⁻¹⁰ of the drawn start's, a cost accurate to about 10⁻¹² on meshes and graphs.
inline constexpr double kWarmStartReach = 1e-4;

// The least fraction of the drawn start's gradient the warm start and then a solve with a
// relative criterion should ask for together: rounding lets a solve reach about 3.5e-16 on the
// 316×316 grid (2.7e-14 absolute; the floor rises with n and with B's condition), and a solve
// asked for less than its floor runs to its iteration limit (seen: 289 iterations for 1e-6 from
// a start of 3.6e-10). So with a relative tolerance t the warm start stops at
// max(kWarmStartReach, kSolveFloor / t) of the drawn start's gradient.
inline constexpr double kSolveFloor = 1e-12;

// A block that takes the gradient down by less than this factor ends the warm start.
inline constexpr double kWarmStartGain = 0.5;

// The warm start: a block Krylov space of the preconditioner, span{X, M·X, …, M^s·X} (M ≈ K⁻¹),
// grown a block at a time, and at each size the Rayleigh–Ritz vectors of B in it, the p
// smallest, ordered as the minimiser pairs them with D (the largest d with the smallest Ritz
// value). It stops after `steps` blocks, at its reach (above), after a block that gains less than
// kWarmStartGain, or where the space stops growing; X (n-by-p, column-major) becomes the kept Ritz
// vectors, orthonormal. With M the exact shift-and-invert solve the space holds polynomials of M in
// X, which reach the wanted eigenvectors far faster than M^s·X alone (subspace iteration).
// relativeTolerance is the solve's tolerance when its criterion is relative to the start's
// gradient (GRAD_F_0), else 0. Returns the blocks kept.
int WarmStart(const SparseMatrix& B, const BlockSolve& solve, const std::vector<double>& D,
              int steps, double relativeTolerance, std::vector<double>& X);

// The solve of the named preconditioner ("cholesky", "amg" or "jacobi") on B − σI; a
// UsageError when it cannot be made (the messages of each).
BlockSolve MakePreconditioner(const std::string& name, const SparseMatrix& B, double sigma);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_PRECONDITIONERS_H
