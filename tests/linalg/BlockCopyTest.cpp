// Copies of blocks in slices: every entry bit for bit and nothing past the end, for lengths
// around the thresholds and slice bounds, and the thread rule, which keeps one thread inside a
// task of the worker pool.
#include "linalg/BlockCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "linalg/WorkerPool.h"

namespace KESTREL {
namespace {

// Distinct bit patterns, signed zeros and a NaN among them: a copy must keep every bit.
std::vector<double> Source(std::int64_t length) {
  std::vector<double> values(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) values[static_cast<std::size_t>(i)] = 0.5 * i - 3.25;
  if (length > 2) {
    values[1] = -0.0;
    values[2] = std::numeric_limits<double>::quiet_NaN();
  }
  return values;
}

constexpr double kSentinel = 12345.0;

// Copies `length` entries with `threads` slices (0: CopyBlock's own rule) into a target one
// entry longer, and checks the copy and the untouched entry past it.
void ExpectExactCopy(std::int64_t length, int threads) {
  const std::vector<double> from = Source(length);
  std::vector<double> to(static_cast<std::size_t>(length) + 1, kSentinel);
  if (threads == 0) {
    CopyBlock(from.data(), to.data(), length);
  } else {
    CopyInSlices(from.data(), to.data(), length, threads);
  }
  // memcmp takes no null pointer, which an empty source's data may be.
  if (length > 0) {
    EXPECT_EQ(
        std::memcmp(from.data(), to.data(), sizeof(double) * static_cast<std::size_t>(length)), 0);
  }
  EXPECT_EQ(to.back(), kSentinel);
}

TEST(BlockCopy, CopiesEveryEntryAndNothingMoreAroundTheThresholds) {
  const std::int64_t lengths[] = {0,
                                  1,
                                  7,
                                  kCopySliceMinLength + 3,
                                  kThreadedCopyMinLength - 1,
                                  kThreadedCopyMinLength,
                                  kThreadedCopyMinLength + 1,
                                  kThreadedCopyMinLength + 13,
                                  3 * kThreadedCopyMinLength + 5};
  const int threadCounts[] = {0, 1, 2, 3, 8, 13};
  for (const std::int64_t length : lengths) {
    for (const int threads : threadCounts) {
      SCOPED_TRACE("length " + std::to_string(length) + ", threads " + std::to_string(threads));
      ExpectExactCopy(length, threads);
    }
  }
}

TEST(BlockCopy, ThreadRule) {
  const struct {
    std::int64_t length;
    int maxThreads;
    int expected;
  } cases[] = {
      {kThreadedCopyMinLength - 1, 8, 1},  // short: one thread
      {kThreadedCopyMinLength, 1, 1},      // one allowed
      {kThreadedCopyMinLength, 0, 1},      // a count below one means one
      {kThreadedCopyMinLength, 4, 4},      // as many as allowed
      {kThreadedCopyMinLength, 64, static_cast<int>(kThreadedCopyMinLength / kCopySliceMinLength)},
      {100 * kCopySliceMinLength, 64, 64},  // slices never below the minimum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", max " + std::to_string(c.maxThreads));
    EXPECT_EQ(CopyThreads(c.length, c.maxThreads), c.expected);
  }
}

TEST(BlockCopy, InsideAPoolTaskACopyStaysOnItsThread) {
  // A copy that started a run of its own from inside a task would wait for the run it is part
  // of; it must use its own thread and finish.
  const std::int64_t length = 2 * kThreadedCopyMinLength + 1;
  const std::vector<double> from = Source(length);
  std::vector<std::vector<double>> to(2, std::vector<double>(static_cast<std::size_t>(length)));
  int threadsSeen[2] = {0, 0};
  WorkerPool::Instance().Run(2, [&](int t) {
    threadsSeen[t] = CopyThreads(length, 8);
    CopyInSlices(from.data(), to[static_cast<std::size_t>(t)].data(), length, 8);
  });
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(threadsSeen[t], 1);
    EXPECT_EQ(std::memcmp(to[static_cast<std::size_t>(t)].data(), from.data(),
                          sizeof(double) * from.size()),
              0)
        << "task " << t;
  }
  EXPECT_FALSE(WorkerPool::InsideTask());
  EXPECT_EQ(CopyThreads(length, 8), 8);
}

}  // namespace
}  // namespace KESTREL
