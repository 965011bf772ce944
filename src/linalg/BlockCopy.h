// Copies of large blocks of doubles on several threads.
//
// One thread copies far slower than the machine's memory can go: the n×p copies of a solve
// with a large sparse B took a tenth of the run on a single thread. A large block is cut into
// contiguous slices copied at the same time on the worker pool. A copy is exact however it is
// cut, so no result depends on the thread count.
#ifndef KESTREL_LINALG_BLOCKCOPY_H
#define KESTREL_LINALG_BLOCKCOPY_H

#include <cstdint>

#include "linalg/Threads.h"

namespace KESTREL {

// From kThreadedCopyMinLength doubles on (linalg/Threads.h) a copy is cut into slices of at least
// kCopySliceMinLength.

// The threads CopyBlock uses for `length` doubles when it may use max_threads: one for a short
// block, and one inside a task of the worker pool, which cannot start a run of its own.
int CopyThreads(std::int64_t length, int max_threads);

// to[0, length) = from[0, length) with CopyThreads(length, KernelThreads()) threads. The two
// ranges must not overlap.
void CopyBlock(const double* from, double* to, std::int64_t length);

// The same cut into exactly `threads` slices, whatever the length (one inside a pool task).
void CopyInSlices(const double* from, double* to, std::int64_t length, int threads);

}  // namespace KESTREL

#endif  // KESTREL_LINALG_BLOCKCOPY_H
