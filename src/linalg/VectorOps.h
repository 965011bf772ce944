// Element-wise operations on long vectors (the tangent vectors of a solve with a large sparse B,
// 10^7 entries and more), in one pass and on the worker pool's threads.
//
// The BLAS does r = s1·e + s2·v as a copy, a scaling and an update: three passes over memory,
// the copy on one thread. From kLongVectorLength entries these functions take one pass (a tenth
// off an RTRNewton solve at n = 10^4 on one thread), and from 2·kVectorEntriesPerThread they
// split it into contiguous slices over KernelThreads() (linalg/Threads.h). Each entry is computed
// alone, so the result does not depend on the thread count; it may differ from the BLAS sequence by
// the rounding of one multiply-add.
#ifndef KESTREL_LINALG_VECTOROPS_H
#define KESTREL_LINALG_VECTOROPS_H

#include <cstdint>
#include <functional>

#include "linalg/Threads.h"

namespace KESTREL {

// Vectors from this many entries (256 KiB) take the functions below; shorter ones keep the BLAS
// and its bits (the problems of kestrel_fingerprint stay below).
constexpr std::int64_t kLongVectorLength = std::int64_t{1} << 15;

inline bool IsLongVector(std::int64_t length) { return length >= kLongVectorLength; }

// Runs slice(begin, end) over contiguous slices of [0, length), at most one per
// kVectorEntriesPerThread entries and KernelThreads() in all; the calling thread takes the first.
// slice must not throw.
void ForEachSlice(std::int64_t length,
                  const std::function<void(std::int64_t begin, std::int64_t end)>& slice);

// r = s1·e + s2·v, each entry as fma(s2, v, s1·e) where the processor has FMA (s2·v + s1·e
// otherwise). A zero factor drops its term (as a BLAS scaling by zero does). r may be e or v (or
// both).
void LongCombination(std::int64_t length, double s1, const double* e, double s2, const double* v,
                     double* r);
// r = s·e; r may be e.
void LongScale(std::int64_t length, double s, const double* e, double* r);

// Entries per block of LongDot: each block is summed alone, then the block sums in order.
constexpr std::int64_t kDotBlockLength = std::int64_t{1} << 12;

// Σ x_i·y_i, in an order that the thread count does not change: each block of
// kDotBlockLength entries in four running sums ((s0 + s1) + (s2 + s3)), then the blocks' sums
// one after the other; the blocks are shared out over KernelThreads().
double LongDot(std::int64_t length, const double* x, const double* y);

}  // namespace KESTREL

#endif  // KESTREL_LINALG_VECTOROPS_H
