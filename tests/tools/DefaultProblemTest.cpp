/*
 * Checks the generated default problem against a replay of its random draws. The first test
 * reseeds the generator, repeats the draws in the same order and compares B, D and X with what
 * they give; the others compare whole problems across seeds and try sizes that must be refused.
 * The replay depends on the generator's shared state, so nothing else may draw between SeedRandom
 * and the last NextNormal.
 */
#include "tools/DefaultProblem.h"

#include <gtest/gtest.h>

#include <cmath>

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
    // Equality is exact because both sides add and halve the same two draws.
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
  // Orthonormalising may return a column or its negative, so the sign is read from the first entry
  // and then applied to the whole column.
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

TEST(DefaultProblem, RefusesSizesThatAreNoStiefelManifold) {
  // The pairs break 1 <= p <= n from both ends: p above n, p zero, and both zero.
  for (const auto& [n, p] : {std::pair<std::int64_t, std::int64_t>{5, 7}, {5, 0}, {0, 0}}) {
    EXPECT_THROW(MakeDefaultProblem(n, p, 1), UsageError) << n << ", " << p;
  }
}

}  // namespace
}  // namespace KESTREL::tools
