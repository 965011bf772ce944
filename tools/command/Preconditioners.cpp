#include "tools/command/Preconditioners.h"

#include <cstdio>
#include <memory>

#include "tools/command/AlgebraicMultigrid.h"
#include "tools/command/ShiftedCholesky.h"
#include "tools/system/IsolatedLibrary.h"
#include "utilities/Memory.h"

namespace KESTREL::tools {
namespace {

std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Bytes of a simplicial factor with this many entries (a value and a row index each).
constexpr double kFactorBytesPerEntry = 16.0;

}  // namespace

std::string DefaultPreconditioner(const SparseMatrix* B, const std::vector<double>& D,
                                  std::string* why) {
  if (B == nullptr) {
    *why = "B is dense";
    return "none";
  }
  for (const double d : D) {
    if (!(d > 0)) {
      *why = "D has an entry that is not positive";
      return "none";
    }
  }
  const double entries = static_cast<double>(B->NonZeros());
  if (const std::optional<double> factor = PredictedFactorEntries(*B)) {
    const std::optional<std::uint64_t> available = AvailableMemoryBytes();
    const bool fits =
        !available || *factor * kFactorBytesPerEntry <= 0.25 * static_cast<double>(*available);
    if (*factor <= kCholeskyFill * entries && fits) {
      *why = "its factor has " + Fixed(*factor / entries) + " entries per entry of B";
      return "cholesky";
    }
    *why = "its factor would have " + Fixed(*factor / entries) + " entries per entry of B";
    if (!fits) *why += ", more than a quarter of the available memory";
  } else {
    *why = "CHOLMOD cannot be loaded";
  }
  const double perRow = entries / static_cast<double>(B->n);
  *why += "; " + Fixed(perRow) + " entries per row";
  return perRow <= kMeshStencil && DeepBindAvailable() ? "amg" : "jacobi";
}

BlockSolve MakePreconditioner(const std::string& name, const SparseMatrix& B, double sigma) {
  // Each factorisation or hierarchy is made here, once, and kept by the solve for as long as the
  // solve is kept.
  if (name == "cholesky") {
    auto cholesky = std::make_shared<const ShiftedCholesky>(B, sigma);
    return [cholesky](const double* R, std::int64_t m, double* Y) { cholesky->Solve(R, m, Y); };
  }
  if (name == "amg") {
    auto multigrid = std::make_shared<const AlgebraicMultigrid>(B, sigma);
    return [multigrid](const double* R, std::int64_t m, double* Y) { multigrid->Solve(R, m, Y); };
  }
  return JacobiSolve(B, sigma);
}

}  // namespace KESTREL::tools
