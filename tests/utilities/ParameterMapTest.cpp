/*
 * Pins how parameter values become integers, cut toward zero and clamped to the int64 range with
 * NaN as 0, and the order in which a ParameterMap iterates. The boolean test follows the same cut,
 * so 0.7 counts as false.
 */
#include "utilities/ParameterMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace KESTREL {
namespace {

TEST(ParameterMap, TruncationGoesTowardZeroAndSaturates) {
  // kMax is 2^63 - 1, which no double holds, so the input 2^63 must clamp.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::int64_t truncated;
  } cases[] = {
      {0.0, 0},
      {0.7, 0},
      {-0.7, 0},
      {2.9, 2},
      {-2.9, -2},
      {500.0, 500},
      {1e300, kMax},
      {-1e300, kMin},
      {inf, kMax},
      {-inf, kMin},
      {std::nan(""), 0},
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInteger(c.value), c.truncated) << c.value;
}

TEST(ParameterMap, BooleanIsTruncatedValueNotZero) {
  EXPECT_FALSE(TruncatedIsNonZero(0.7));
  EXPECT_FALSE(TruncatedIsNonZero(-0.99));
  EXPECT_FALSE(TruncatedIsNonZero(std::nan("")));
  EXPECT_TRUE(TruncatedIsNonZero(1.0));
  EXPECT_TRUE(TruncatedIsNonZero(-2.0));
}

TEST(ParameterMap, KeysAreOrderedByteWise) {
  const ParameterMap params = {{"b", 1}, {"B", 2}, {"a", 3}, {"_x", 4}};
  std::string order;
  for (const auto& entry : params) order += entry.first;
  // As bytes, B (0x42) < _ (0x5f) < a (0x61) < b (0x62); a case-blind order would fail.
  EXPECT_EQ(order, "B_xab");
}

}  // namespace
}  // namespace KESTREL
