/*
 * Cuts the steady clock's time to whole milliseconds and keeps the low 32 bits, so only
 * differences carry meaning.
 */
#include "utilities/Timer.h"

#include <chrono>

namespace KESTREL {

std::uint32_t TickCount() {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

}  // namespace KESTREL
