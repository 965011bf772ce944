/*
 * Checks the generator word for word against std::mt19937, then the variates derived from those
 * words. The stream is state shared by all the draw functions, so each test that draws seeds it
 * first and advances its own reference in step. The scaling limits are tested on given words,
 * without touching the stream.
 */
#include "utilities/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace KESTREL {
namespace {

// More than three refills of the 624-word state, so both refill boundaries are crossed.
constexpr int kWordsToCompare = 2000;

TEST(Random, FirstWordAfterDefaultSeedIsTheReferenceValue) {
  SeedRandom(5489);
  EXPECT_EQ(NextRandomWord(), 3499211612u);
}

TEST(Random, SequenceMatchesStandardMersenneTwister) {
  for (std::uint32_t seed : {0u, 1u, 5489u, 4294967295u}) {
    std::mt19937 reference(seed);
    SeedRandom(seed);
    for (int i = 0; i < kWordsToCompare; ++i) {
      ASSERT_EQ(NextRandomWord(), reference()) << "seed " << seed << ", word " << i;
    }
  }
}

TEST(Random, UniformVariatesAreTheWordsScaled) {
  std::mt19937 reference(0);
  SeedRandom(0);
  for (int i = 0; i < 100; ++i) {
    // The draws alternate, so each must take exactly one word to stay level with the reference.
    EXPECT_EQ(NextUniformOpen(), reference() * 0x1p-32);
    EXPECT_EQ(NextUniformClosed(), reference() / 4294967295.0);
  }
}

TEST(Random, OnlyTheClosedVariateReachesOne) {
  EXPECT_EQ(UniformClosedFromWord(0xffffffffu), 1.0);
  EXPECT_LT(UniformOpenFromWord(0xffffffffu), 1.0);
  EXPECT_EQ(UniformOpenFromWord(0), 0.0);
  EXPECT_EQ(UniformClosedFromWord(0), 0.0);
}

TEST(Random, NormalVariateConsumesTwoWords) {
  constexpr int kNormals = 700;  // crosses a refill
  std::mt19937 reference(0);
  SeedRandom(0);
  for (int i = 0; i < kNormals; ++i) {
    const double u1 = reference() * 0x1p-32;
    const double u2 = reference() * 0x1p-32;
    // u1 is at most 1 - 2^-32, so the logarithm stays finite: about -22.18, which caps the root
    // near 6.66.
    const double expected = std::cos(2.0 * M_PI * (1.0 - u2)) * std::sqrt(-2.0 * std::log1p(-u1));
    ASSERT_NEAR(NextNormal(), expected, 1e-12 * (1.0 + std::fabs(expected))) << i;
  }
  // An extra draw, or a second normal kept for later, would leave the streams out of step here.
  EXPECT_EQ(NextRandomWord(), reference());
}

TEST(Random, NormalVariatesHaveStandardMoments) {
  constexpr int kSamples = 200000;
  // Five standard errors of the sample mean (1/sqrt(N)) and of the sample variance
  // (sqrt(2/N)) for a standard normal.
  const double kMeanTol = 5.0 / std::sqrt(kSamples);
  const double kVarianceTol = 5.0 * std::sqrt(2.0 / kSamples);
  SeedRandom(0);
  double sum = 0.0, sumSquares = 0.0;
  for (int i = 0; i < kSamples; ++i) {
    const double g = NextNormal();
    ASSERT_TRUE(std::isfinite(g));
    sum += g;
    sumSquares += g * g;
  }
  const double mean = sum / kSamples;
  EXPECT_NEAR(mean, 0.0, kMeanTol);
  // The tolerance is 5·sqrt(1e-5), about 0.0158.
  EXPECT_NEAR(sumSquares / kSamples - mean * mean, 1.0, kVarianceTol);
}

}  // namespace
}  // namespace KESTREL
