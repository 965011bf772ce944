#include "tools/command/Preconditioners.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "linalg/BlasLapack.h"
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

// Bytes per entry of the factor at its peak: CHOLMOD's (a value and a 64-bit row index) and
// Kestrel's copy (a value and a 32-bit one) side by side while the copy is made.
constexpr double kFactorBytesPerEntry = 28.0;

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

namespace {

// X ← the Q factor of X (n-by-p, column-major).
void Orthonormalise(std::vector<double>& X, BlasInt n, BlasInt p) {
  std::vector<double> tau(static_cast<std::size_t>(p));
  BlasInt info = 0, query = -1;
  double size = 0;
  dgeqrf_(&n, &p, X.data(), &n, tau.data(), &size, &query, &info);
  BlasInt lwork = std::max<BlasInt>(static_cast<BlasInt>(size), p);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgeqrf_(&n, &p, X.data(), &n, tau.data(), work.data(), &lwork, &info);
  if (info == 0) dorgqr_(&n, &p, &p, X.data(), &n, tau.data(), work.data(), &lwork, &info);
  if (info != 0) {
    throw std::runtime_error("the QR factorisation of the warm start failed with info " +
                             std::to_string(info));
  }
}

}  // namespace

void WarmStart(const SparseMatrix& B, const BlockSolve& solve, const std::vector<double>& D,
               int steps, std::vector<double>& X) {
  const std::size_t n = B.n, p = D.size();
  const auto bn = static_cast<BlasInt>(n), bp = static_cast<BlasInt>(p);
  std::vector<double> Y(n * p);
  for (int step = 0; step < steps; ++step) {
    solve(X.data(), static_cast<std::int64_t>(p), Y.data());
    X.swap(Y);
    Orthonormalise(X, bn, bp);
  }
  // Rayleigh–Ritz: G = XᵀBX, its eigenvectors V (ascending), X ← X·V with the columns in D's order.
  for (std::size_t j = 0; j < p; ++j) B.Multiply(X.data() + j * n, Y.data() + j * n);
  std::vector<double> G(p * p), ritz(p);
  const double one = 1.0, zero = 0.0;
  dgemm_("T", "N", &bp, &bp, &bn, &one, X.data(), &bn, Y.data(), &bn, &zero, G.data(), &bp, 1, 1);
  BlasInt info = 0, query = -1;
  double size = 0;
  dsyev_("V", "L", &bp, G.data(), &bp, ritz.data(), &size, &query, &info, 1, 1);
  BlasInt lwork = std::max<BlasInt>(static_cast<BlasInt>(size), 3 * bp);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &bp, G.data(), &bp, ritz.data(), work.data(), &lwork, &info, 1, 1);
  if (info != 0) return;  // the subspace is kept without the rotation
  // The k-th largest d takes the k-th smallest Ritz vector.
  std::vector<std::size_t> order(p);
  for (std::size_t j = 0; j < p; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&D](std::size_t a, std::size_t b) { return D[a] > D[b]; });
  std::vector<double> V(p * p);
  for (std::size_t k = 0; k < p; ++k) {
    std::copy_n(G.data() + k * p, p, V.data() + order[k] * p);
  }
  dgemm_("N", "N", &bn, &bp, &bp, &one, X.data(), &bn, V.data(), &bp, &zero, Y.data(), &bn, 1, 1);
  X.swap(Y);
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
