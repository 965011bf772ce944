/*
 * Checks the long-vector routines on inputs just past the length kLongVectorLength, so that
 * slices, vector widths and a leftover tail all take part. Inputs come from seeded generators, and
 * results are compared either with a long double reference within a rounding bound or exactly,
 * where the arithmetic allows no difference. NaN serves as a marker for entries that were never
 * written or should never have been read. The threaded tests set the BLAS's thread count before
 * each call and skip when it cannot be set.
 */
#include "linalg/VectorOps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/BlasThreads.h"

namespace KESTREL {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// A long vector with a tail that no slice boundary or vector width divides.
constexpr std::int64_t kLength = kLongVectorLength + 4 * kVectorEntriesPerThread + 7;

// The same seed gives the same vector, so each test uses different seeds for operands that must
// differ.
std::vector<double> Normal(std::int64_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(static_cast<std::size_t>(length));
  for (double& x : v) x = normal(generator);
  return v;
}

// s1·e + s2·v within the rounding of one product and one multiply-add.
void ExpectCombination(double s1, const std::vector<double>& e, double s2,
                       const std::vector<double>& v, const std::vector<double>& r) {
  for (std::size_t i = 0; i < r.size(); ++i) {
    const long double a = static_cast<long double>(s1) * e[i];
    const long double b = static_cast<long double>(s2) * v[i];
    // The bound scales with |a| + |b|, not |a + b|, so cancellation between the terms does not
    // make it too tight. With s1 = 0.75, s2 = -1.5 and both entries 1, it is 2·ε·2.25 = 4.5·ε.
    const double bound = 2.0 * kEps * static_cast<double>(std::fabs(a) + std::fabs(b));
    ASSERT_NEAR(r[i], static_cast<double>(a + b), bound) << "entry " << i;
  }
}

TEST(LongVectorOps, CombinationIsExactToRoundingForEveryAliasing) {
  const double s1 = 0.75, s2 = -1.5;
  const std::vector<double> e = Normal(kLength, 1), v = Normal(kLength, 2);
  std::vector<double> r(e.size(), kNaN);
  LongCombination(kLength, s1, e.data(), s2, v.data(), r.data());
  ExpectCombination(s1, e, s2, v, r);

  std::vector<double> onE = e;  // r is e
  LongCombination(kLength, s1, onE.data(), s2, v.data(), onE.data());
  EXPECT_EQ(onE, r);
  std::vector<double> onV = v;  // r is v
  LongCombination(kLength, s1, e.data(), s2, onV.data(), onV.data());
  EXPECT_EQ(onV, r);
  // The expected value is formed from e, because the call overwrites its own inputs.
  std::vector<double> all = e;  // r, e and v are one vector: (s1 + s2)·e
  LongCombination(kLength, s1, all.data(), s2, all.data(), all.data());
  ExpectCombination(s1, e, s2, e, all);
}

TEST(LongVectorOps, AZeroFactorDropsItsTermAsABlasScalingDoes) {
  // 0·NaN is NaN, so a term that was multiplied rather than dropped would spoil every entry.
  const std::vector<double> e(static_cast<std::size_t>(kLength), kNaN), v = Normal(kLength, 3);
  std::vector<double> r(e.size());
  LongCombination(kLength, 0.0, e.data(), 2.0, v.data(), r.data());
  for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], 2.0 * v[i]) << "entry " << i;
  LongCombination(kLength, 2.0, v.data(), 0.0, e.data(), r.data());
  for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], 2.0 * v[i]) << "entry " << i;
  // r still holds 2·v here, so the zeros below must come from this call.
  LongScale(kLength, 0.0, e.data(), r.data());
  for (double x : r) ASSERT_EQ(x, 0.0);
}

TEST(LongVectorOps, ScaleIsExactByAPowerOfTwo) {
  const std::vector<double> e = Normal(kLength, 4);
  std::vector<double> r = e;
  LongScale(kLength, -0.5, r.data(), r.data());  // in place; a power of two scales exactly
  for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i], -0.5 * e[i]) << "entry " << i;
}

// Each entry is computed alone: any thread count gives the same bits.
TEST(LongVectorOps, ResultsDoNotDependOnTheThreadCount) {
  BlasThreads blas;
  const std::vector<double> e = Normal(kLength, 5), v = Normal(kLength, 6);
  std::vector<double> first;
  for (const int threads : {1, 3, 8}) {
    if (!blas.Set(threads)) GTEST_SKIP() << "the BLAS's thread count cannot be set here";
    std::vector<double> r(e.size(), kNaN);
    LongCombination(kLength, 1.25, e.data(), 0.3, v.data(), r.data());
    // The one-thread run comes first and becomes the reference. A NaN left in any entry also fails
    // the comparison, since NaN equals nothing.
    if (first.empty()) {
      first = r;
    } else {
      EXPECT_EQ(r, first) << threads << " threads";
    }
  }
}

TEST(LongVectorOps, SlicesCoverEveryEntryOnce) {
  BlasThreads blas;
  if (!blas.Set(5)) GTEST_SKIP() << "the BLAS's thread count cannot be set here";
  // Plain ints suffice while slices are disjoint, as each entry then has one writer; a gap leaves
  // a 0.
  std::vector<int> visits(static_cast<std::size_t>(kLength), 0);
  ForEachSlice(kLength, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) ++visits[static_cast<std::size_t>(i)];
  });
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i], 1) << "entry " << i;
}

}  // namespace
}  // namespace KESTREL
