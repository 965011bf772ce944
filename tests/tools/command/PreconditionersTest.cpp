// The preconditioner the command takes for a sparse B without --precond.
#include "tools/command/Preconditioners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/BlasThreads.h"
#include "tools/system/IsolatedLibrary.h"

namespace KESTREL::tools {
namespace {

// The 7-point Dirichlet Laplacian of a side³ grid (side 1 in z: the 5-point one of a square).
SparseMatrix MeshLaplacian(std::int64_t side, std::int64_t depth) {
  std::vector<SparseEntry> entries;
  const auto at = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
    return (k * side + j) * side + i;
  };
  for (std::int64_t k = 0; k < depth; ++k) {
    for (std::int64_t j = 0; j < side; ++j) {
      for (std::int64_t i = 0; i < side; ++i) {
        const std::int64_t a = at(i, j, k);
        entries.push_back({a, a, depth > 1 ? 6.0 : 4.0});
        if (i + 1 < side) entries.push_back({at(i + 1, j, k), a, -1.0});
        if (j + 1 < side) entries.push_back({at(i, j + 1, k), a, -1.0});
        if (k + 1 < depth) entries.push_back({at(i, j, k + 1), a, -1.0});
      }
    }
  }
  return FromEntries(static_cast<std::size_t>(side * side * depth), entries, true);
}

// The Laplacian (+ 0.01 I) of a random graph whose nodes each join `links` random others.
SparseMatrix RandomGraphLaplacian(std::int64_t n, int links, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<std::int64_t> node(0, n - 1);
  std::set<std::pair<std::int64_t, std::int64_t>> edges;
  for (std::int64_t a = 0; a < n; ++a) {
    for (int l = 0; l < links; ++l) {
      const std::int64_t b = node(generator);
      if (b != a) edges.insert({std::max(a, b), std::min(a, b)});
    }
  }
  std::vector<double> degree(static_cast<std::size_t>(n), 0.01);
  std::vector<SparseEntry> entries;
  for (const auto& [a, b] : edges) {
    entries.push_back({a, b, -1.0});
    degree[static_cast<std::size_t>(a)] += 1;
    degree[static_cast<std::size_t>(b)] += 1;
  }
  for (std::int64_t a = 0; a < n; ++a)
    entries.push_back({a, a, degree[static_cast<std::size_t>(a)]});
  return FromEntries(static_cast<std::size_t>(n), entries, true);
}

TEST(DefaultPreconditioner, FollowsTheFillAndTheStencilOfB) {
  const SparseMatrix grid = MeshLaplacian(60, 1);
  const SparseMatrix cube = MeshLaplacian(40, 40);
  const SparseMatrix graph = RandomGraphLaplacian(3000, 8, 2);
  const std::vector<double> positive = {3, 2, 1};
  const struct {
    const char* what;
    const SparseMatrix* B;
    std::vector<double> D;
    std::string expected;
  } cases[] = {
      {"dense B", nullptr, positive, "none"},
      {"a D that is not positive", &grid, {1, -1}, "none"},
      {"a 2-D mesh: little fill", &grid, positive, "cholesky"},
      {"a 3-D mesh: much fill, a 7-point stencil", &cube, positive,
       DeepBindAvailable() ? "amg" : "jacobi"},
      {"a random graph: much fill, 17 entries per row", &graph, positive, "jacobi"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(DefaultPreconditioner(c.B, c.D, &why), c.expected) << c.what << ": " << why;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// ‖grad f(X)‖ for f(X) = tr(XᵀBXD) on the Stiefel manifold, X orthonormal: the Frobenius norm
// of 2BXD − X·sym(Xᵀ·2BXD).
double BrockettGradientNorm(const SparseMatrix& B, const std::vector<double>& X,
                            const std::vector<double>& D) {
  const std::size_t n = B.n, p = D.size();
  std::vector<double> E(n * p);
  for (std::size_t j = 0; j < p; ++j) {
    B.Multiply(X.data() + j * n, E.data() + j * n);
    for (std::size_t i = 0; i < n; ++i) E[i + j * n] *= 2 * D[j];
  }
  std::vector<double> S(p * p, 0.0);
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < p; ++b) {
      for (std::size_t i = 0; i < n; ++i) S[a + b * p] += X[i + a * n] * E[i + b * n];
    }
  }
  double squares = 0;
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      double g = E[i + j * n];
      for (std::size_t k = 0; k < p; ++k) g -= X[i + k * n] * 0.5 * (S[k + j * p] + S[j + k * p]);
      squares += g * g;
    }
  }
  return std::sqrt(squares);
}

// The warm start from a random point on a 2-D grid with the exact shift-and-invert solve: an
// orthonormal X whose Rayleigh quotients are the smallest eigenvalues (closed form), in the order
// D asks for (the largest d with the smallest), and whose gradient is the reach's fraction of the
// drawn start's. Asked for a tight relative tolerance, it stops early enough to leave that
// solve room above rounding.
TEST(WarmStart, ReachesTheWantedEigenvectorsInTheOrderOfDAndLeavesTheSolveRoom) {
  constexpr std::int64_t kSide = 30;
  constexpr std::size_t p = 3;
  constexpr double kOrthonormality = 1e-12;
  // A gradient 1e-4 of the drawn start's: the Ritz values' errors are of its square (5e-6 here
  // for λ2 = λ3, which λ4 follows closely; 0.2 after three steps of subspace iteration).
  constexpr double kRitzRelTol = 1e-5;
  const SparseMatrix B = MeshLaplacian(kSide, 1);
  const std::size_t n = B.n;
  std::vector<double> lambda;
  for (std::int64_t i = 1; i <= kSide; ++i) {
    for (std::int64_t j = 1; j <= kSide; ++j) {
      const double h = M_PI / static_cast<double>(kSide + 1);
      lambda.push_back(4 - 2 * std::cos(static_cast<double>(i) * h) -
                       2 * std::cos(static_cast<double>(j) * h));
    }
  }
  std::sort(lambda.begin(), lambda.end());
  std::mt19937 generator(9);
  std::normal_distribution<double> normal;
  std::vector<double> drawn(n * p);
  for (double& x : drawn) x = normal(generator);
  for (std::size_t j = 0; j < p; ++j) {  // orthonormal, by Gram–Schmidt
    for (std::size_t k = 0; k < j; ++k) {
      double dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += drawn[i + j * n] * drawn[i + k * n];
      for (std::size_t i = 0; i < n; ++i) drawn[i + j * n] -= dot * drawn[i + k * n];
    }
    double norm = 0;
    for (std::size_t i = 0; i < n; ++i) norm += drawn[i + j * n] * drawn[i + j * n];
    for (std::size_t i = 0; i < n; ++i) drawn[i + j * n] /= std::sqrt(norm);
  }
  const std::vector<double> D = {1.0, 3.0, 2.0};  // column 2 wants the smallest eigenvalue
  const double start = BrockettGradientNorm(B, drawn, D);
  const BlockSolve solve = MakePreconditioner("cholesky", B, -1e-6);

  std::vector<double> X = drawn;
  const int blocks = WarmStart(B, solve, D, kWarmStartSteps, 1e-6, X);
  EXPECT_GE(blocks, 1);
  EXPECT_LE(BrockettGradientNorm(B, X, D), 10 * kWarmStartReach * start);
  std::vector<double> BX(n), rayleighs;
  const std::size_t wanted[] = {2, 0, 1};  // the rank of each column's eigenvalue
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b < p; ++b) {
      double dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += X[i + a * n] * X[i + b * n];
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, kOrthonormality) << a << ", " << b;
    }
    B.Multiply(X.data() + a * n, BX.data());
    double rayleigh = 0;
    for (std::size_t i = 0; i < n; ++i) rayleigh += X[i + a * n] * BX[i];
    EXPECT_NEAR(rayleigh, lambda[wanted[a]], kRitzRelTol * lambda[wanted[a]]) << "column " << a;
    rayleighs.push_back(rayleigh);
  }
  EXPECT_LE(rayleighs[1], rayleighs[2]);
  EXPECT_LE(rayleighs[2], rayleighs[0]);

  // Tolerance 1e-10: it stops at the first block below 1e-12 / 1e-10 = 1e-2 of the start's
  // gradient, sooner than for 1e-6.
  std::vector<double> early = drawn;
  EXPECT_LT(WarmStart(B, solve, D, kWarmStartSteps, 1e-10, early), blocks);
  EXPECT_LE(BrockettGradientNorm(B, early, D), 10 * (kSolveFloor / 1e-10) * start);
}

// The factorisation's solves of a block are shared among the threads by columns: the same bits
// at 1, 3 and 8 threads, and each column K⁻¹r to rounding (K·y = r).
TEST(ShiftedCholeskySolve, GivesTheSameBitsAtAnyThreadCount) {
  constexpr std::size_t m = 10;
  constexpr double kResidualTolerance = 1e-10;
  const SparseMatrix B = MeshLaplacian(40, 1);
  const std::size_t n = B.n;
  const BlockSolve solve = MakePreconditioner("cholesky", B, -0.01);
  std::mt19937 generator(4);
  std::normal_distribution<double> normal;
  std::vector<double> R(n * m);
  for (double& r : R) r = normal(generator);
  std::vector<double> first;
  BlasThreads blas;
  for (const int threads : {1, 3, 8}) {
    if (!blas.Set(threads)) GTEST_SKIP() << "the BLAS's thread count cannot be set here";
    std::vector<double> Y(n * m);
    solve(R.data(), static_cast<std::int64_t>(m), Y.data());
    if (first.empty()) {
      first = Y;
      std::vector<double> KY(n);
      for (std::size_t c = 0; c < m; ++c) {
        B.Multiply(Y.data() + c * n, KY.data());
        double residual = 0, norm = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const double r = R[i + c * n];
          residual = std::max(residual, std::fabs(KY[i] + 0.01 * Y[i + c * n] - r));
          norm = std::max(norm, std::fabs(r));
        }
        EXPECT_LT(residual, kResidualTolerance * norm) << "column " << c;
      }
    }
    EXPECT_EQ(std::memcmp(Y.data(), first.data(), sizeof(double) * Y.size()), 0)
        << threads << " threads";
  }
}

}  // namespace
}  // namespace KESTREL::tools
