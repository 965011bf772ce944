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

// The warm start from a random point on a 2-D grid with the exact shift-and-invert solve: an
// orthonormal X whose Rayleigh quotients are close to the smallest eigenvalues (closed form), in
// the order D asks for (the largest d with the smallest).
TEST(WarmStart, ApproachesTheWantedEigenvectorsInTheOrderOfD) {
  constexpr std::int64_t kSide = 30;
  constexpr std::size_t p = 3;
  constexpr double kOrthonormality = 1e-12;
  // After three steps from a random start (whose Rayleigh quotients are near 4, a hundred times
  // the wanted ones): λ2 = λ3 on a square grid, and λ4 is close, so the subspace is still
  // settling (errors of 0.2 %, 2 % and 10 % here).
  constexpr double kRitzRelTol = 0.2;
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
  std::vector<double> X(n * p);
  for (double& x : X) x = normal(generator);
  const std::vector<double> D = {1.0, 3.0, 2.0};  // column 2 wants the smallest eigenvalue
  WarmStart(B, MakePreconditioner("cholesky", B, -1e-6), D, 3, X);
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
  // Ritz values, so in the order of D exactly.
  EXPECT_LE(rayleighs[1], rayleighs[2]);
  EXPECT_LE(rayleighs[2], rayleighs[0]);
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
