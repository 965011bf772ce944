// The millisecond tick counter the solvers time themselves with.
#ifndef KESTREL_UTILITIES_TIMER_H
#define KESTREL_UTILITIES_TIMER_H

#include <cstdint>

namespace KESTREL {

// Milliseconds of a monotonic clock, taken modulo 2^32 (it wraps after about 49.7 days).
std::uint32_t TickCount();

// Milliseconds from start to end, the difference taken modulo 2^32 so that a wrap in between
// still gives the true duration (as long as it is under 2^32 ms).
inline std::uint32_t TicksBetween(std::uint32_t start, std::uint32_t end) { return end - start; }

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_TIMER_H
