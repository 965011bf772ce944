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

// Steps of the warm start of a drawn start point under a preconditioner (--warm-start).
inline constexpr int kWarmStartSteps = 3;

// The warm start: `steps` steps of subspace iteration with the preconditioner, X ← orth(M·X),
// then a Rayleigh–Ritz step that orders X's columns as the minimiser pairs them with D (the
// largest d with the smallest Ritz value). From a random start each step damps the components
// along the far end of B's spectrum by the ratio of the spectrum's spread to the wanted
// eigenvalues' distance from σ, which the outer iterations would otherwise spend steps on. X is
// n-by-p, column-major, orthonormal on return.
void WarmStart(const SparseMatrix& B, const BlockSolve& solve, const std::vector<double>& D,
               int steps, std::vector<double>& X);

// The solve of the named preconditioner ("cholesky", "amg" or "jacobi") on B − σI; a
// UsageError when it cannot be made (the messages of each).
BlockSolve MakePreconditioner(const std::string& name, const SparseMatrix& B, double sigma);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_PRECONDITIONERS_H
