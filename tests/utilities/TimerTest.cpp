/*
 * Checks that the tick counter advances in milliseconds and that differences survive its 32-bit
 * wrap.
 */
#include "utilities/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace KESTREL {
namespace {

TEST(Timer, TicksAreMillisecondsOfAMonotonicClock) {
  constexpr std::uint32_t kSleepMs = 30;
  const std::uint32_t start = TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMs));
  const std::uint32_t elapsed = TicksBetween(start, TickCount());
  EXPECT_GE(elapsed, kSleepMs);
  EXPECT_LT(elapsed, 60u * 1000u);  // a millisecond clock, not a microsecond one
}

TEST(Timer, DifferencesAreTakenModulo2To32) {
  // 16 ticks up to the wrap and 16 after it make 0x20; a signed or widened difference would not.
  EXPECT_EQ(TicksBetween(0xfffffff0u, 0x10u), 0x20u);
  EXPECT_EQ(TicksBetween(5u, 5u), 0u);
  EXPECT_EQ(TicksBetween(0u, 0xffffffffu), 0xffffffffu);
}

}  // namespace
}  // namespace KESTREL
