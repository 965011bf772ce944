#include "tools/command/Preconditioners.h"

#include <algorithm>
#include <cmath>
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

namespace {

// Column norms of the n-by-p block at Y.
std::vector<double> ColumnNorms(const double* Y, BlasInt n, BlasInt p) {
  std::vector<double> norms(static_cast<std::size_t>(p));
  const BlasInt one = 1;
  for (BlasInt j = 0; j < p; ++j) {
    norms[static_cast<std::size_t>(j)] = std::sqrt(ddot_(&n, Y + j * n, &one, Y + j * n, &one));
  }
  return norms;
}

// Y ← Y − Q·(QᵀY) twice (classical Gram–Schmidt with its second pass), Q n-by-k orthonormal.
void ProjectOut(const double* Q, BlasInt n, BlasInt k, double* Y, BlasInt p) {
  std::vector<double> C(static_cast<std::size_t>(k) * static_cast<std::size_t>(p));
  const double one = 1.0, zero = 0.0, minus = -1.0;
  for (int pass = 0; pass < 2; ++pass) {
    dgemm_("T", "N", &k, &p, &n, &one, Q, &n, Y, &n, &zero, C.data(), &k, 1, 1);
    dgemm_("N", "N", &n, &p, &k, &minus, Q, &n, C.data(), &k, &one, Y, &n, 1, 1);
  }
}

// A block of the Krylov space that has lost this fraction of a column's norm to the blocks
// before it adds nothing they do not span (to rounding): the space stops there.
constexpr double kKrylovBreakdown = 1e-8;

// The p smallest Ritz vectors of B in the first k columns of the basis Q (n-by-·, orthonormal)
// whose projected matrix is G = QᵀBQ (leading dimension ldg), in the order D pairs them (the
// largest d with the smallest), and the norm of the cost's gradient there.
struct RitzStart {
  std::vector<double> X;
  double gradnorm = INFINITY;
};

RitzStart RitzVectors(const SparseMatrix& B, const std::vector<double>& Q, std::size_t k,
                      const std::vector<double>& G, std::size_t ldg, const std::vector<double>& D) {
  const std::size_t n = B.n, p = D.size();
  const auto bn = static_cast<BlasInt>(n), bp = static_cast<BlasInt>(p),
             bk = static_cast<BlasInt>(k);
  std::vector<double> V(k * k);
  for (std::size_t j = 0; j < k; ++j) std::copy_n(G.data() + j * ldg, k, V.data() + j * k);
  std::vector<double> ritz(k);
  BlasInt info = 0, query = -1;
  double size = 0;
  dsyev_("V", "L", &bk, V.data(), &bk, ritz.data(), &size, &query, &info, 1, 1);
  BlasInt lwork = std::max<BlasInt>(static_cast<BlasInt>(size), 3 * bk);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "L", &bk, V.data(), &bk, ritz.data(), work.data(), &lwork, &info, 1, 1);
  RitzStart start;
  if (info != 0) return start;
  // The k-th largest d takes the k-th smallest Ritz vector.
  std::vector<std::size_t> order(p);
  for (std::size_t j = 0; j < p; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&D](std::size_t a, std::size_t b) { return D[a] > D[b]; });
  std::vector<double> W(k * p), theta(p);
  for (std::size_t c = 0; c < p; ++c) {
    std::copy_n(V.data() + c * k, k, W.data() + order[c] * k);
    theta[order[c]] = ritz[c];
  }
  start.X.resize(n * p);
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &bn, &bp, &bk, &one, Q.data(), &bn, W.data(), &bk, &zero, start.X.data(), &bn, 1,
         1);
  // At Ritz vectors XᵀBX = Θ, so the gradient 2(BXD − X·sym(XᵀBXD)) is 2(BX − XΘ)D.
  std::vector<double> residual(n);
  double squares = 0;
  for (std::size_t j = 0; j < p; ++j) {
    const double* x = start.X.data() + j * n;
    B.Multiply(x, residual.data());
    double column = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = residual[i] - theta[j] * x[i];
      column += r * r;
    }
    squares += D[j] * D[j] * column;
  }
  start.gradnorm = 2 * std::sqrt(squares);
  return start;
}

}  // namespace

int WarmStart(const SparseMatrix& B, const BlockSolve& solve, const std::vector<double>& D,
              int steps, double relativeTolerance, std::vector<double>& X) {
  const std::size_t n = B.n, p = D.size();
  const auto bn = static_cast<BlasInt>(n), bp = static_cast<BlasInt>(p);
  // An orthonormal basis Q of span{X, M·X, …, M^s·X}, block by block, within n columns, and
  // G = QᵀBQ as it grows.
  const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(steps) + 1, n / p);
  const std::size_t width = blocks * p;
  std::vector<double> Q(n * width), G(width * width), block(n * p);
  std::copy(X.begin(), X.end(), Q.begin());
  Orthonormalise(Q, bn, bp);  // the first n·p entries only: the leading block
  const auto extendG = [&](std::size_t b) {
    const double* newest = Q.data() + b * n * p;
    for (std::size_t j = 0; j < p; ++j) B.Multiply(newest + j * n, block.data() + j * n);
    const auto rows = static_cast<BlasInt>((b + 1) * p), ldg = static_cast<BlasInt>(width);
    const double one = 1.0, zero = 0.0;
    dgemm_("T", "N", &rows, &bp, &bn, &one, Q.data(), &bn, block.data(), &bn, &zero,
           G.data() + b * p * width, &ldg, 1, 1);
    for (std::size_t c = b * p; c < (b + 1) * p; ++c) {  // the mirrored row block
      for (std::size_t r = 0; r < b * p; ++r) G[c + r * width] = G[r + c * width];
    }
  };
  extendG(0);
  RitzStart best = RitzVectors(B, Q, p, G, width, D);
  const double reference = best.gradnorm;
  // The reach: kWarmStartReach of the drawn start's gradient, or higher where the solve's own
  // relative tolerance would then ask for less than kSolveFloor of it. The block that crosses it
  // is kept, so the start may pass it by one block's gain.
  const double floor = relativeTolerance > 0 ? kSolveFloor / relativeTolerance : 0.0;
  const double reach = std::max(kWarmStartReach, floor) * reference;
  int kept = 0;
  for (std::size_t b = 1; b < blocks && !(best.gradnorm <= reach); ++b) {
    solve(Q.data() + (b - 1) * n * p, static_cast<std::int64_t>(p), block.data());
    const std::vector<double> before = ColumnNorms(block.data(), bn, bp);
    ProjectOut(Q.data(), bn, static_cast<BlasInt>(b * p), block.data(), bp);
    const std::vector<double> after = ColumnNorms(block.data(), bn, bp);
    bool grows = true;
    for (std::size_t j = 0; j < p; ++j) grows = grows && after[j] > kKrylovBreakdown * before[j];
    if (!grows) break;
    Orthonormalise(block, bn, bp);
    std::copy(block.begin(), block.end(), Q.begin() + static_cast<std::ptrdiff_t>(b * n * p));
    extendG(b);
    RitzStart next = RitzVectors(B, Q, (b + 1) * p, G, width, D);
    // A block that gains less than kWarmStartGain (M far from K⁻¹, as Jacobi's on a graph) ends
    // the warm start: more blocks cost solves that the outer iterations spend better.
    const bool slowing = !(next.gradnorm <= kWarmStartGain * best.gradnorm);
    if (next.gradnorm < best.gradnorm) {
      best = std::move(next);
      kept = static_cast<int>(b);
    }
    if (slowing) break;
  }
  if (best.X.empty()) {  // no Rayleigh–Ritz: the leading block, orthonormal
    std::copy_n(Q.begin(), n * p, X.begin());
  } else {
    X = std::move(best.X);
  }
  return kept;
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
