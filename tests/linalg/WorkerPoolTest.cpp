#include "linalg/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace KESTREL {
namespace {

// Every task runs once, each on a thread of its own: here all of them wait at one barrier,
// which only tasks running at the same time can pass.
TEST(WorkerPool, RunsEveryTaskOnceAndAllAtTheSameTime) {
  for (const int count : {1, 2, 5, 8}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    std::atomic<int> arrived{0};
    std::atomic<bool> inside{true};
    WorkerPool::Instance().Run(count, [&](int index) {
      inside = inside && WorkerPool::InsideTask();
      ++runs[static_cast<std::size_t>(index)];
      ++arrived;
      while (arrived.load() < count) std::this_thread::yield();
    });
    for (int k = 0; k < count; ++k) EXPECT_EQ(runs[static_cast<std::size_t>(k)], 1) << k;
    EXPECT_TRUE(inside);
    EXPECT_FALSE(WorkerPool::InsideTask());
  }
}

// A task that throws ends only itself: the run waits for the others (which still use what the
// caller's frame holds), then the caller gets the exception, and the pool serves the next run.
TEST(WorkerPool, AThrowingTaskWaitsForTheOthersThenRethrows) {
  constexpr int kCount = 4;
  for (const int thrower : {0, 2}) {
    SCOPED_TRACE(thrower == 0 ? "the caller's task" : "a worker's task");
    std::atomic<int> finished{0};
    try {
      WorkerPool::Instance().Run(kCount, [&](int index) {
        if (index == thrower) throw std::runtime_error("task failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++finished;
      });
      ADD_FAILURE() << "no exception reached the caller";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "task failed");
      EXPECT_EQ(finished.load(), kCount - 1);
    }
    std::atomic<int> next{0};
    WorkerPool::Instance().Run(kCount, [&](int) { ++next; });
    EXPECT_EQ(next.load(), kCount);
  }
}

// The slices cover [0, length) once, in order, with bounds on multiples of align; inside a task
// (or for one thread) the whole range runs inline.
TEST(WorkerPool, SlicesCoverTheRangeOnceOnAlignedBounds) {
  const struct {
    std::int64_t length;
    int threads;
    std::int64_t align;
  } cases[] = {{0, 4, 8}, {1, 4, 8}, {7, 3, 8}, {64, 8, 8}, {1000, 3, 8}, {1001, 7, 1}, {5, 1, 8}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.length));
    std::atomic<bool> aligned{true};
    WorkerPool::RunSlices(
        c.length, c.threads,
        [&](std::int64_t begin, std::int64_t end) {
          aligned = aligned && begin % c.align == 0 && (end % c.align == 0 || end == c.length);
          for (std::int64_t i = begin; i < end; ++i) ++hits[static_cast<std::size_t>(i)];
        },
        c.align);
    for (std::int64_t i = 0; i < c.length; ++i) {
      EXPECT_EQ(hits[static_cast<std::size_t>(i)], 1) << "length " << c.length << ", index " << i;
    }
    EXPECT_TRUE(aligned) << "length " << c.length;
  }
  std::atomic<int> inline_slices{0};
  WorkerPool::Instance().Run(2, [&](int) {
    WorkerPool::RunSlices(100, 4, [&](std::int64_t begin, std::int64_t end) {
      if (begin == 0 && end == 100) ++inline_slices;
    });
  });
  EXPECT_EQ(inline_slices.load(), 2);
}

}  // namespace
}  // namespace KESTREL
