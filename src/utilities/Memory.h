// Memory for Kestrel's large blocks: the storage of points, vectors and operators, the
// histories and the limited-memory pairs.
//
// A block that cannot be had is reported to the installed failure handler by the code that
// asked for it. Without a handler nothing else happens and that code takes its documented way
// out (a SmartSpace without a block, a run without histories, a method that does not start).
// The gateway installs a handler that ends the call with a clear error instead, by unwinding,
// so that nothing reads a block that does not exist and the host sees a failure, not results.
#ifndef KESTREL_UTILITIES_MEMORY_H
#define KESTREL_UTILITIES_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "utilities/ScopedHook.h"

namespace KESTREL {

// Receives the byte size of the block that could not be allocated. It may return (the caller
// then goes its own way) or unwind.
using AllocationFailureHandler = void (*)(std::size_t bytes);

// Installs handler for the calling thread (each thread has its own: the call running on it)
// and returns the previous one; null removes it.
AllocationFailureHandler SetAllocationFailureHandler(AllocationFailureHandler handler);

// Tells the installed handler, if any, that a block of `bytes` could not be allocated.
void ReportAllocationFailure(std::size_t bytes);
// The same for a size computed in floating point, which may exceed every size (SIZE_MAX then).
void ReportAllocationFailure(double bytes);

// Installs a handler for the lifetime of the guard.
using ScopedAllocationFailureHandler =
    ScopedHook<AllocationFailureHandler, SetAllocationFailureHandler>;

// The byte size of count elements of elementSize bytes; none when count is negative or the size
// exceeds what one allocation can have.
std::optional<std::size_t> BlockBytes(std::int64_t count, std::size_t elementSize);

// Whether an allocation of `bytes` may be tried (false beyond the test limit below).
bool AllocationAllowed(std::size_t bytes);

// For tests: every block of more than `bytes` asked for through TryNewArray on the calling
// thread fails as if memory were short; 0 lifts the limit. Returns the previous limit.
std::size_t SetAllocationLimit(std::size_t bytes);

// new T[count] (default-initialised), or null when count is negative, too large for one
// allocation, beyond the test limit, or when memory is short. Reports nothing: the caller does,
// with ReportAllocationFailure, once it has said what failed.
template <typename T>
T* TryNewArray(std::int64_t count) {
  const std::optional<std::size_t> bytes = BlockBytes(count, sizeof(T));
  if (!bytes || !AllocationAllowed(*bytes)) return nullptr;
  return new (std::nothrow) T[static_cast<std::size_t>(count)];
}

// The memory the operating system can give this process now without swapping: on Linux the
// smaller of MemAvailable (/proc/meminfo) and the room left under the process's address-space
// and data limits (ulimit -v, -d); none where it cannot tell.
std::optional<std::uint64_t> AvailableMemoryBytes();

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_MEMORY_H
