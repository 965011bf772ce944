// kestrel_brockett('start', n, p, seed): the random start a front end uses when the caller gives
// none. It must be a point of St(p, n), the same for a seed in every call, made of the reference
// generator's draws, and leave the caller's generator where it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gateway/HostApi.h"
#include "support/ModuleCall.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::CallGateway;
using testing::CallOutcome;
using testing::Scalar;

// X^T X = I entrywise to this: Householder QR loses a few units of rounding per column.
constexpr double kOrthonormalityTolerance = 1e-13;
// The first column against its recomputation: two roundings of a normalised vector apart.
constexpr double kFirstColumnTolerance = 1e-14;

CallOutcome Start(double n, double p, double seed, int nlhs = 1) {
  const host::ArrayPtr start(mxCreateString("start"));
  const host::ArrayPtr rows = Scalar(n), cols = Scalar(p), s = Scalar(seed);
  return CallGateway({start.get(), rows.get(), cols.get(), s.get()}, nlhs);
}

std::vector<double> Values(const mxArray* a) {
  return std::vector<double>(mxGetPr(a), mxGetPr(a) + mxGetNumberOfElements(a));
}

// The first n normal variates of a seed, from the standard library's MT19937 and the variate's
// formula rather than Kestrel's generator.
std::vector<double> ReferenceNormals(std::uint32_t seed, std::size_t n) {
  std::mt19937 words(seed);
  std::vector<double> normals(n);
  for (double& value : normals) {
    const double u1 = words() * 0x1p-32;
    const double u2 = words() * 0x1p-32;
    value = std::cos(2.0 * M_PI * (1.0 - u2)) * std::sqrt(-2.0 * std::log1p(-u1));
  }
  return normals;
}

TEST(StartPoint, IsTheSeedsOrthonormalisedDrawsAndTheSameEveryCall) {
  struct Case {
    std::size_t n, p;
    std::uint32_t seed;
  };
  for (const Case c : {Case{6, 2, 1}, Case{9, 9, 0}, Case{40, 3, 4294967295u}, Case{1, 1, 7}}) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", p = " + std::to_string(c.p) +
                 ", seed = " + std::to_string(c.seed));
    const CallOutcome first = Start(c.n, c.p, c.seed);
    ASSERT_TRUE(first.result.ok) << first.result.error_message;
    const mxArray* x = first.outputs[0].get();
    ASSERT_EQ(mxGetM(x), c.n);
    ASSERT_EQ(mxGetN(x), c.p);
    EXPECT_EQ(first.console + first.out, "");
    const std::vector<double> values = Values(x);
    for (std::size_t k = 0; k < c.p; ++k) {
      for (std::size_t l = 0; l < c.p; ++l) {
        double dot = 0;
        for (std::size_t i = 0; i < c.n; ++i) dot += values[i + k * c.n] * values[i + l * c.n];
        EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, kOrthonormalityTolerance) << k << ", " << l;
      }
    }
    // Q's first column is G's first column normalised, up to the sign LAPACK chooses.
    const std::vector<double> g = ReferenceNormals(c.seed, c.n);
    double norm = 0;
    for (const double value : g) norm += value * value;
    norm = std::sqrt(norm);
    const double sign = values[0] * g[0] > 0 ? 1.0 : -1.0;
    for (std::size_t i = 0; i < c.n; ++i) {
      EXPECT_NEAR(values[i], sign * g[i] / norm, kFirstColumnTolerance) << "row " << i;
    }
    const CallOutcome again = Start(c.n, c.p, c.seed);
    ASSERT_TRUE(again.result.ok);
    EXPECT_EQ(Values(again.outputs[0].get()), values);
    const CallOutcome other = Start(c.n, c.p, c.seed ^ 1u);
    ASSERT_TRUE(other.result.ok);
    if (c.n > 1) {
      EXPECT_NE(Values(other.outputs[0].get()), values);
    }
  }
}

TEST(StartPoint, LeavesTheCallersGeneratorWhereItWas) {
  SeedRandom(123);
  const std::uint32_t expected = [] {
    const RandomState saved = SaveRandomState();
    const std::uint32_t word = NextRandomWord();
    RestoreRandomState(saved);
    return word;
  }();
  ASSERT_TRUE(Start(5, 2, 9).result.ok);
  EXPECT_EQ(NextRandomWord(), expected);
}

TEST(StartPoint, RefusesWhatIsNoStart) {
  const host::ArrayPtr start(mxCreateString("start")), five = Scalar(5), two = Scalar(2);
  const CallOutcome alone = CallGateway({start.get()}, 1);
  EXPECT_EQ(alone.result.error_id, "kestrel:gateway:argumentCount");
  const CallOutcome short_ = CallGateway({start.get(), five.get(), two.get()}, 1);
  EXPECT_EQ(short_.result.error_id, "kestrel:gateway:argumentCount");
  EXPECT_NE(short_.result.error_message.find("the call gave 2"), std::string::npos)
      << short_.result.error_message;
  EXPECT_EQ(Start(5, 2, 1, 2).result.error_id, "kestrel:gateway:argumentCount");

  struct Case {
    double n, p, seed;
    const char* named;  // the argument the message must be about
  };
  const double nan = std::nan("");
  for (const Case c :
       {Case{0, 1, 1, "n must"}, Case{2.5, 1, 1, "n must"}, Case{nan, 1, 1, "n must"},
        Case{-3, 1, 1, "n must"}, Case{5, 6, 1, "p must"}, Case{5, 0, 1, "p must"},
        Case{5, 1.5, 1, "p must"}, Case{5, 2, -1, "seed must"},
        Case{5, 2, 4294967296.0, "seed must"}, Case{5, 2, 0.5, "seed must"}}) {
    const CallOutcome refused = Start(c.n, c.p, c.seed);
    EXPECT_EQ(refused.result.error_id, "kestrel:gateway:badStart")
        << c.n << ", " << c.p << ", " << c.seed;
    EXPECT_NE(refused.result.error_message.find(c.named), std::string::npos)
        << refused.result.error_message;
  }
  // A number given as text or as two numbers is no whole number.
  const host::ArrayPtr text(mxCreateString("5")), pair(mxCreateDoubleMatrix(1, 2, mxREAL));
  for (const mxArray* rows : {text.get(), pair.get()}) {
    const CallOutcome refused = CallGateway({start.get(), rows, two.get(), two.get()}, 1);
    EXPECT_EQ(refused.result.error_id, "kestrel:gateway:badStart");
  }
}

}  // namespace
}  // namespace KESTREL
