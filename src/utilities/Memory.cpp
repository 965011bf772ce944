/*
 * Answers whether a block may be requested and passes failures on to an installed handler.
 * BlockBytes and AllocationAllowed are the checks made before an allocation, and
 * ReportAllocationFailure is called after one has failed. The handler and the test limit are
 * process-wide, and their setters return the old value for restoring.
 */
#include "utilities/Memory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace KESTREL {
namespace {

AllocationFailureHandler g_failure_handler = nullptr;
std::size_t g_allocation_limit = 0;  // 0: none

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
  // A wrapped product would look like a small valid size: with a 64-bit size_t, 2^61 elements of 8
  // bytes would wrap to 0.
  if (__builtin_mul_overflow(static_cast<std::size_t>(count), elementSize, &bytes) ||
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
  std::FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return std::nullopt;
  std::optional<std::uint64_t> available;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long kibibytes = 0;
    // Lines with another label convert nothing, so the loop moves on; if no line matches, the
    // result stays empty.
    if (std::sscanf(line, "MemAvailable: %llu kB", &kibibytes) == 1) {
      available = static_cast<std::uint64_t>(kibibytes) * 1024;
      break;
    }
  }
  std::fclose(file);
  return available;
#else
  return std::nullopt;
#endif
}

}  // namespace KESTREL
