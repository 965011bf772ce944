/*
 * Turns byte counts into short text and decides whether a block may be requested.
 */
#include "tools/ByteSize.h"

#include <cstdio>

namespace KESTREL::tools {

std::string ByteSizeText(double bytes) {
  const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int unit = 0;
  // Stops at EiB, the last unit; 1536 becomes 1.5 KiB.
  while (bytes >= 1024 && unit < 6) {
    bytes /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.3g %s", bytes, units[unit]);
  return text;
}

// Unknown memory permits any size.
bool MayAllocate(double bytes, std::optional<std::uint64_t> available) {
  return !available || bytes <= kAlwaysTriedBytes || bytes <= static_cast<double>(*available);
}

}  // namespace KESTREL::tools
