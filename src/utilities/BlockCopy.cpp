/*
 * Copies blocks of doubles, splitting long ones over the worker pool. CopyBlock asks CopyThreads
 * for a thread count and passes it to CopyInSlices, which uses a single BLAS copy for one thread
 * and a memcpy per slice otherwise.
 */
#include "utilities/BlockCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "utilities/BlasLapack.h"
#include "utilities/SymmetricProduct.h"
#include "utilities/WorkerPool.h"

namespace KESTREL {
namespace {

// Slice bounds are multiples of a cache line of doubles, so that no two threads write into one
// line.
constexpr std::int64_t kSliceAlignment = 8;

void CopyOnOneThread(const double* from, double* to, std::int64_t length) {
  // The BLAS routine takes its arguments by address, hence the named length and stride.
  const BlasInt n = static_cast<BlasInt>(length);
  const BlasInt unit = 1;
  dcopy_(&n, from, &unit, to, &unit);
}

}  // namespace

int CopyThreads(std::int64_t length, int max_threads) {
  if (length < kThreadedCopyMinLength || max_threads <= 1 || WorkerPool::InsideTask()) return 1;
  // Dividing by the minimum slice length keeps threads from being started for tiny shares.
  return static_cast<int>(std::min<std::int64_t>(max_threads, length / kCopySliceMinLength));
}

void CopyInSlices(const double* from, double* to, std::int64_t length, int threads) {
  if (length <= 0) return;
  if (threads <= 1 || WorkerPool::InsideTask()) {
    CopyOnOneThread(from, to, length);
    return;
  }
  const std::int64_t share = (length + threads - 1) / threads;
  // Length 100 on 3 threads gives share 34, rounded up to 40: slices 0–40, 40–80 and 80–100.
  const std::int64_t slice = (share + kSliceAlignment - 1) / kSliceAlignment * kSliceAlignment;
  WorkerPool::Instance().Run(threads, [&](int t) {
    const std::int64_t begin = std::min(length, slice * t);
    const std::int64_t end = std::min(length, begin + slice);
    // Rounding up can leave late threads nothing: length 10 on 4 threads uses slices of 8, so
    // threads 2 and 3 get empty ranges.
    if (end > begin) {
      std::memcpy(to + begin, from + begin, static_cast<std::size_t>(end - begin) * sizeof(double));
    }
  });
}

void CopyBlock(const double* from, double* to, std::int64_t length) {
  CopyInSlices(from, to, length, CopyThreads(length, BlasThreadCount()));
}

}  // namespace KESTREL
