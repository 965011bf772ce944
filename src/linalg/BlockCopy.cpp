/*
 * Copies doubles either with one dcopy call or with a memcpy per slice on the worker pool;
 * CopyBlock gets its thread count from CopyThreads and passes it to CopyInSlices, which does the
 * work.
 */
#include "linalg/BlockCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "linalg/BlasLapack.h"
#include "linalg/Threads.h"
#include "linalg/WorkerPool.h"

namespace KESTREL {
namespace {

void CopyOnOneThread(const double* from, double* to, std::int64_t length) {
  const BlasInt n = static_cast<BlasInt>(length);
  const BlasInt unit = 1;
  dcopy_(&n, from, &unit, to, &unit);
}

}  // namespace

int CopyThreads(std::int64_t length, int max_threads) {
  if (length < kThreadedCopyMinLength || max_threads <= 1 || WorkerPool::InsideTask()) return 1;
  // Rounds down, so an even cut leaves no slice under the minimum: 3.5 minimum slices with
  // max_threads 8 give 3.
  return static_cast<int>(std::min<std::int64_t>(max_threads, length / kCopySliceMinLength));
}

void CopyInSlices(const double* from, double* to, std::int64_t length, int threads) {
  if (length <= 0) return;
  // Tested again here because a caller may choose its own thread count without asking CopyThreads.
  if (threads <= 1 || WorkerPool::InsideTask()) {
    CopyOnOneThread(from, to, length);
    return;
  }
  WorkerPool::RunSlices(length, threads, [&](std::int64_t begin, std::int64_t end) {
    std::memcpy(to + begin, from + begin, static_cast<std::size_t>(end - begin) * sizeof(double));
  });
}

void CopyBlock(const double* from, double* to, std::int64_t length) {
  CopyInSlices(from, to, length, CopyThreads(length, KernelThreads()));
}

}  // namespace KESTREL
