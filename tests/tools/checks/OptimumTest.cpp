#include "tools/checks/Optimum.h"

#include <gtest/gtest.h>

#include <cmath>

namespace KESTREL::tools {
namespace {

// B = Q diag(3, -1, 2, 5) Q^T for a rotation Q, so its eigenvalues are known exactly.
DenseMatrix RotatedDiagonal() {
  const double c = std::cos(0.3);
  const double s = std::sin(0.3);
  const double q[4][4] = {{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, c, -s}, {0, 0, s, c}};
  const double lambda[4] = {3, -1, 2, 5};
  DenseMatrix b{4, 4, std::vector<double>(16)};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t k = 0; k < 4; ++k) b(i, j) += q[i][k] * lambda[k] * q[j][k];
    }
  }
  return b;
}

TEST(Optimum, PairsDPaddedWithZerosInDecreasingOrderWithTheEigenvaluesIncreasing) {
  const DenseMatrix b = RotatedDiagonal();
  // Eigenvalues ascending: -1, 2, 3, 5. Negative entries of D meet the largest eigenvalues;
  // the n - p zeros of the padding sit between the positive and the negative entries.
  const struct {
    std::vector<double> d;
    double optimum;
  } cases[] = {
      {{1, 3, 2}, 3 * -1 + 2 * 2 + 1 * 3},
      {{0.5}, -0.5},
      {{4, 3, 2, 1}, -4 + 6 + 6 + 5},
      {{2, 2}, 2 * -1 + 2 * 2},
      {{3, -1}, 3 * -1 + 0 * 2 + 0 * 3 + -1 * 5},
      {{3, 0}, 3 * -1},
      {{-1, -2}, 0 * -1 + 0 * 2 + -1 * 3 + -2 * 5},
      {{0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    const ExactOptimum optimum = BrockettOptimum(b, DenseMatrix{c.d.size(), 1, c.d});
    ASSERT_TRUE(optimum.value.has_value()) << optimum.reason;
    EXPECT_NEAR(*optimum.value, c.optimum, 1e-13);
  }
  const ExactOptimum none = BrockettOptimum(b, DenseMatrix{2, 1, {3, NAN}});
  EXPECT_FALSE(none.value.has_value());
  EXPECT_NE(none.reason.find("not a finite number"), std::string::npos) << none.reason;
}

TEST(Optimum, FeasibilityIsTheFrobeniusDistanceOfTheGramMatrixFromTheIdentity) {
  // Columns (1, 0, 0) and (0, 2, 0): X^T X - I = diag(0, 3).
  EXPECT_DOUBLE_EQ(Feasibility({1, 0, 0, 0, 2, 0}, 3, 2), 3);
  const double c = std::cos(1.0);
  const double s = std::sin(1.0);
  EXPECT_LT(Feasibility({c, s, 0, -s, c, 0}, 3, 2), 1e-15);
}

TEST(Optimum, RelativeErrorFallsBackToTheAbsoluteOneAtAZeroOptimum) {
  EXPECT_NEAR(RelativeError(-9.9, -10), 0.01, 1e-15);
  EXPECT_DOUBLE_EQ(RelativeError(1e-9, 0), 1e-9);
}

}  // namespace
}  // namespace KESTREL::tools
