#include "utilities/Memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "utilities/CheckedArithmetic.h"

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace KESTREL {
namespace {

// The hooks of the call running on this thread: calls on two threads have their own.
thread_local AllocationFailureHandler g_failure_handler = nullptr;
thread_local std::size_t g_allocation_limit = 0;  // 0: none

#if defined(__linux__)
std::optional<std::uint64_t> Smaller(std::optional<std::uint64_t> a,
                                     std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The figure of the line starting with key in a /proc file of "key: value kB" lines, in bytes.
std::optional<std::uint64_t> ReadKibibytes(const char* path, const char* key) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return std::nullopt;
  std::optional<std::uint64_t> bytes;
  const std::size_t length = std::strlen(key);
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kibibytes = 0;
    if (std::strncmp(line, key, length) == 0 &&
        std::sscanf(line + length, " %llu kB", &kibibytes) == 1) {
      bytes = static_cast<std::uint64_t>(kibibytes) * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

// The room left under the address-space and data limits (ulimit -v, ulimit -d), as batch systems
// set them: beyond it an allocation fails whatever memory the machine has free.
std::optional<std::uint64_t> RoomUnderProcessLimits() {
  std::optional<std::uint64_t> room;
  const struct {
    int resource;
    const char* used;  // what the kernel counts against it
  } limits[] = {{RLIMIT_AS, "VmSize:"}, {RLIMIT_DATA, "VmData:"}};
  for (const auto& limit : limits) {
    rlimit value{};
    if (getrlimit(limit.resource, &value) != 0 || value.rlim_cur == RLIM_INFINITY) continue;
    const std::uint64_t cap = value.rlim_cur;
    const std::uint64_t used = ReadKibibytes("/proc/self/status", limit.used).value_or(0);
    room = Smaller(room, used < cap ? cap - used : 0);
  }
  return room;
}

#endif

}  // namespace

AllocationFailureHandler SetAllocationFailureHandler(AllocationFailureHandler handler) {
  const AllocationFailureHandler previous = g_failure_handler;
  g_failure_handler = handler;
  return previous;
}

void ReportAllocationFailure(std::size_t bytes) {
  if (g_failure_handler != nullptr) g_failure_handler(bytes);
}

std::optional<std::size_t> BlockBytes(std::int64_t count, std::size_t elementSize) {
  if (count < 0) return std::nullopt;
  // operator new[] refuses sizes beyond PTRDIFF_MAX; say so before asking it.
  std::size_t bytes = 0;
  if (MultiplyOverflows(static_cast<std::size_t>(count), elementSize, &bytes) ||
      bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return std::nullopt;
  }
  return bytes;
}

void ReportAllocationFailure(double bytes) {
  // Converting a double beyond the range of size_t is undefined, so it saturates. SIZE_MAX itself
  // rounds up to a power of two as a double, hence the strict comparison; NaN also fails it and
  // gives SIZE_MAX.
  ReportAllocationFailure(bytes < static_cast<double>(SIZE_MAX) ? static_cast<std::size_t>(bytes)
                                                                : SIZE_MAX);
}

bool AllocationAllowed(std::size_t bytes) {
  return g_allocation_limit == 0 || bytes <= g_allocation_limit;
}

std::size_t SetAllocationLimit(std::size_t bytes) {
  const std::size_t previous = g_allocation_limit;
  g_allocation_limit = bytes;
  return previous;
}

std::optional<std::uint64_t> AvailableMemoryBytes() {
#if defined(__linux__)
  return Smaller(ReadKibibytes("/proc/meminfo", "MemAvailable:"), RoomUnderProcessLimits());
#else
  return std::nullopt;
#endif
}

}  // namespace KESTREL
