#include "tools/command/DefaultProblem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifolds/stiefel/RandomPoint.h"
#include "utilities/Random.h"

namespace KESTREL::tools {
namespace {

TEST(DefaultProblem, FollowsTheRecipeDrawForDraw) {
  const std::size_t n = 7;
  const std::size_t p = 3;
  const std::uint32_t seed = 42;
  const ModuleInput input = MakeDefaultProblem(n, p, seed);

  // The draws the recipe names: A column by column, then G.
  SeedRandom(seed);
  DenseMatrix a{n, n, std::vector<double>(n * n)};
  for (double& value : a.values) value = NextNormal();
  DenseMatrix g{n, p, std::vector<double>(n * p)};
  for (double& value : g.values) value = NextNormal();

  ASSERT_EQ(input.B.rows, n);
  ASSERT_EQ(input.B.cols, n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(input.B(i, j), (a(i, j) + a(j, i)) / 2);
  }
  ASSERT_EQ(input.D.rows, p);
  ASSERT_EQ(input.D.cols, 1u);
  EXPECT_EQ(input.D.values, (std::vector<double>{3, 2, 1}));

  // X is orthonormal and its first column is the first column of G, normalised (up to sign).
  ASSERT_EQ(input.X.rows, n);
  ASSERT_EQ(input.X.cols, p);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t l = 0; l < p; ++l) {
      double dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += input.X(i, k) * input.X(i, l);
      EXPECT_NEAR(dot, k == l ? 1 : 0, 1e-14);
    }
  }
  double norm = 0;
  for (std::size_t i = 0; i < n; ++i) norm += g(i, 0) * g(i, 0);
  norm = std::sqrt(norm);
  const double sign = input.X(0, 0) * g(0, 0) > 0 ? 1 : -1;
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(input.X(i, 0), sign * g(i, 0) / norm, 1e-14);
}

TEST(DefaultProblem, IsDeterministicPerSeed) {
  const ModuleInput first = MakeDefaultProblem(30, 4, 5);
  const ModuleInput again = MakeDefaultProblem(30, 4, 5);
  const ModuleInput other = MakeDefaultProblem(30, 4, 6);
  EXPECT_EQ(first.B.values, again.B.values);
  EXPECT_EQ(first.X.values, again.X.values);
  EXPECT_NE(first.B.values, other.B.values);
  EXPECT_NE(first.X.values, other.X.values);
}

// The library's random start (the module's 'start' call) is built as the default problem builds
// its X0, so the command could take it from there: drawn after A, the two are the same numbers.
TEST(DefaultProblem, StartIsTheLibrarysRandomStiefelPoint) {
  const std::size_t n = 12;
  const std::size_t p = 4;
  const std::uint32_t seed = 3;
  const ModuleInput input = MakeDefaultProblem(n, p, seed);
  SeedRandom(seed);
  for (std::size_t k = 0; k < n * n; ++k) NextNormal();
  std::vector<double> x(n * p);
  ASSERT_EQ(DrawStiefelPoint(x.data(), n, p), 0);
  EXPECT_EQ(x, input.X.values);
}

TEST(DefaultProblem, RefusesSizesThatAreNoStiefelManifold) {
  for (const auto& [n, p] : {std::pair<std::int64_t, std::int64_t>{5, 7}, {5, 0}, {0, 0}}) {
    EXPECT_THROW(MakeDefaultProblem(n, p, 1), UsageError) << n << ", " << p;
  }
}

// The check before the default problem is built counts its largest moment: building B from A
// holds both n-by-n matrices at once (and the draws for X), so n = 20000 and p = 1 needs
// 2 * 20000^2 + 20000 values, not just B's.
TEST(DefaultProblem, IsRefusedBeforeBuildingWhenItCannotFit) {
  const std::uint64_t wide_peak = (2ull * 20000 * 20000 + 20000) * 8;
  const std::uint64_t square_peak = (20000ull * 20000 + 7 * 20000ull * 20000) * 8;
  struct Case {
    std::int64_t n;
    std::int64_t p;
    std::optional<std::uint64_t> available;
    bool refused;
  };
  const Case cases[] = {
      {20000, 1, wide_peak, false},
      {20000, 1, wide_peak - 1, true},
      {20000, 20000, square_peak, false},
      {20000, 20000, square_peak - 1, true},
      {200, 8, 1u << 30, false},
      {200, 8, 0, false},  // a figure of none in a container at its limit: a small run is tried
      {20000, 20000, std::nullopt, false},  // no figure to go by: the module still checks
      {5, 6, 1, false},                     // no manifold: MakeDefaultProblem says so
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.p));
    if (!c.refused) {
      EXPECT_NO_THROW(CheckDefaultProblemFits(c.n, c.p, c.available));
      continue;
    }
    try {
      CheckDefaultProblemFits(c.n, c.p, c.available);
      ADD_FAILURE() << "not refused";
    } catch (const UsageError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("--n " + std::to_string(c.n) + " and --p " + std::to_string(c.p)),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("this machine has available; choose a smaller --n or --p"),
                std::string::npos)
          << message;
    }
  }
}

}  // namespace
}  // namespace KESTREL::tools
