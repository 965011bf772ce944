/*
 * Computes dot products, scalings and two-term combinations of long vectors in a single pass,
 * shared out over the worker pool. The element-wise operations go through ForEachSlice, whose
 * slices each write only their own entries of the result. LongDot instead shares out fixed-size
 * blocks and adds their sums on the calling thread once the run has ended, which keeps the order
 * of summation apart from the thread count.
 */
#include "linalg/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "linalg/CpuFeatures.h"
#include "linalg/Threads.h"
#include "linalg/WorkerPool.h"

namespace KESTREL {
namespace {

// The entries [begin, end) of r = s1·e + s2·v with both factors non-zero. Without FMA hardware
// std::fma is a slow library routine, so the portable loop rounds the second product too.
void CombinePortable(std::int64_t begin, std::int64_t end, double s1, const double* e, double s2,
                     const double* v, double* r) {
  for (std::int64_t i = begin; i < end; ++i) r[i] = s2 * v[i] + s1 * e[i];
}

#ifdef KESTREL_HAVE_AVX2_PATH
KESTREL_BEGIN_AVX2_FUNCTIONS
void CombineAvx2(std::int64_t begin, std::int64_t end, double s1, const double* e, double s2,
                 const double* v, double* r) {
  const __m256d a = _mm256_set1_pd(s1), b = _mm256_set1_pd(s2);
  std::int64_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const __m256d scaled = _mm256_mul_pd(a, _mm256_loadu_pd(e + i));
    // Both inputs of a group are loaded before its store, so r may be e or v.
    _mm256_storeu_pd(r + i, _mm256_fmadd_pd(b, _mm256_loadu_pd(v + i), scaled));
  }
  // The last entries, at most three, are fused in the same operand order as the groups of four, so
  // both round alike.
  for (; i < end; ++i) r[i] = std::fma(s2, v[i], s1 * e[i]);
}
KESTREL_END_AVX2_FUNCTIONS
#endif

void Combine(std::int64_t begin, std::int64_t end, double s1, const double* e, double s2,
             const double* v, double* r) {
#ifdef KESTREL_HAVE_AVX2_PATH
  if (CpuHasAvx2Fma()) {
    CombineAvx2(begin, end, s1, e, s2, v, r);
    return;
  }
#endif
  CombinePortable(begin, end, s1, e, s2, v, r);
}

// The sum of x_i·y_i over one block, in four running sums.
double BlockDot(const double* x, const double* y, std::int64_t length) {
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    for (int k = 0; k < 4; ++k) sums[k] += x[i + k] * y[i + k];
  }
  // The tail goes into the first sum: with length 6, sums[0] takes entries 0, 4 and 5.
  for (; i < length; ++i) sums[0] += x[i] * y[i];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

}  // namespace

double LongDot(std::int64_t length, const double* x, const double* y) {
  if (length <= 0) return 0.0;
  // Rounded up, so 2^15 + 1 entries make nine blocks, the last with one entry.
  const std::int64_t blocks = (length + kDotBlockLength - 1) / kDotBlockLength;
  std::vector<double> partial(static_cast<std::size_t>(blocks));
  // 2^18 / 2^12 = 64 blocks, so a second thread joins only from 128 blocks on.
  const std::int64_t blocksPerThread =
      std::max<std::int64_t>(1, kVectorEntriesPerThread / kDotBlockLength);
  const int threads = static_cast<int>(
      std::min<std::int64_t>(KernelThreads(), std::max<std::int64_t>(1, blocks / blocksPerThread)));
  // The range counts blocks, not entries, hence an alignment of 1: 130 blocks on two threads split
  // 65 and 65, where the default of 8 would give 72 and 58.
  WorkerPool::RunSlices(
      blocks, threads,
      [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t b = first; b < last; ++b) {
          const std::int64_t begin = b * kDotBlockLength;
          partial[static_cast<std::size_t>(b)] =
              BlockDot(x + begin, y + begin, std::min(kDotBlockLength, length - begin));
        }
      },
      1);
  double total = 0.0;
  for (const double sum : partial) total += sum;
  return total;
}

void ForEachSlice(std::int64_t length,
                  const std::function<void(std::int64_t begin, std::int64_t end)>& slice) {
  // Rounded down: 2^19 - 1 entries still run on one thread, 2^19 may use two.
  const std::int64_t wanted = std::max<std::int64_t>(1, length / kVectorEntriesPerThread);
  const int threads = static_cast<int>(std::min<std::int64_t>(KernelThreads(), wanted));
  WorkerPool::RunSlices(length, threads, slice);
}

void LongCombination(std::int64_t length, double s1, const double* e, double s2, const double* v,
                     double* r) {
  // If both factors are zero, this branch passes s2 = 0 on and LongScale fills r with zeros.
  if (s1 == 0.0) {
    LongScale(length, s2, v, r);
  } else if (s2 == 0.0) {
    LongScale(length, s1, e, r);
  } else {
    ForEachSlice(length, [&](std::int64_t begin, std::int64_t end) {
      Combine(begin, end, s1, e, s2, v, r);
    });
  }
}

void LongScale(std::int64_t length, double s, const double* e, double* r) {
  ForEachSlice(length, [&](std::int64_t begin, std::int64_t end) {
    // Filling leaves e unread; multiplying would turn its infinities and NaNs into NaN.
    if (s == 0.0) {
      std::fill(r + begin, r + end, 0.0);
    } else {
      for (std::int64_t i = begin; i < end; ++i) r[i] = s * e[i];
    }
  });
}

}  // namespace KESTREL
