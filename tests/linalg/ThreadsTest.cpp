#include "linalg/Threads.h"

#include <gtest/gtest.h>

#include "support/BlasThreads.h"

namespace KESTREL {
namespace {

TEST(ThreadRule, OneThreadForSmallProblemsAndSeveralForLargeOnes) {
  const struct {
    std::int64_t n;
    std::int64_t p;
    int hardware;
    int expected;
  } cases[] = {
      // Below the crossover of each p: one thread, however many CPUs.
      {100, 1, 15, 1},
      {699, 1, 15, 1},
      {299, 2, 15, 1},
      {299, 10, 15, 1},
      {699, 11, 15, 1},
      {699, 50, 15, 1},
      {699, 100, 15, 1},
      // From the crossover on: several, capped where more stopped paying.
      {700, 1, 15, 8},
      {300, 2, 15, 8},
      {300, 10, 15, 8},
      {700, 11, 15, 8},
      {700, 100, 15, 8},
      {4000, 10, 15, 8},
      {20000, 20000, 64, 8},
      // Two or three threads pay only for larger n; four or more follow the first figures.
      {300, 5, 2, 1},
      {699, 10, 3, 1},
      {700, 10, 3, 3},
      {999, 50, 2, 1},
      {1000, 50, 2, 2},
      {300, 5, 4, 4},
      {700, 50, 6, 6},
      // Never more than the machine has, and at least one even for a nonsensical count.
      {4000, 10, 1, 1},
      {4000, 10, 0, 1},
      {4000, 10, -3, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChosenThreads(c.n, c.p, c.hardware), c.expected)
        << "n " << c.n << ", p " << c.p << ", " << c.hardware << " CPUs";
  }
}

// Whatever the figures, a larger B never gets fewer threads, and the count stays in [1, CPUs].
TEST(ThreadRule, GrowsWithNAndStaysWithinTheMachine) {
  for (const int hardware : {1, 2, 3, 8, 15, 128}) {
    for (const std::int64_t p : {1, 2, 5, 10, 11, 49, 50, 51, 500}) {
      int previous = 1;
      for (std::int64_t n = p; n <= 20000; n += 37) {
        const int threads = ChosenThreads(n, p, hardware);
        EXPECT_GE(threads, previous) << "n " << n << ", p " << p << ", " << hardware << " CPUs";
        EXPECT_GE(threads, 1);
        EXPECT_LE(threads, hardware);
        previous = threads;
      }
    }
  }
}

// One rule for every host: within a solve the kernels take the rule's count under the BLAS's
// count at the solve's start, while the BLAS itself runs on one thread; outside one (or when the
// BLAS is set lower) the BLAS's count, which the solve's end puts back.
TEST(ThreadRule, WithinASolveTheRuleDecidesUnderTheBlassCount) {
  BlasThreads blas;
  if (!blas.Set(4)) GTEST_SKIP() << "the BLAS's thread count cannot be set here";
  EXPECT_EQ(KernelThreads(), 4);
  {
    const SolveThreads small(100, 5);
    EXPECT_EQ(KernelThreads(), 1);
    EXPECT_EQ(BlasThreadCount(), 1);
    {
      const SolveThreads large(4000, 10);  // a nested call: its own problem, then back
      EXPECT_EQ(KernelThreads(), std::min(4, ChosenThreads(4000, 10, HardwareThreads())));
      EXPECT_EQ(BlasThreadCount(), 1);
    }
    EXPECT_EQ(KernelThreads(), 1);
    EXPECT_EQ(BlasThreadCount(), 1);
  }
  EXPECT_EQ(KernelThreads(), 4);
  EXPECT_EQ(BlasThreadCount(), 4);
  ASSERT_TRUE(blas.Set(1));
  const SolveThreads large(4000, 10);
  EXPECT_EQ(KernelThreads(), 1);
}

}  // namespace
}  // namespace KESTREL
