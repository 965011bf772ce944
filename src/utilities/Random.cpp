/*
 * Draws flow from a thread-local array of 624 words, which is regenerated in one sweep when used
 * up, through a tempering step into uniform and then normal variates. Seeding, saving and
 * restoring act on the calling thread's array alone. The countdown and the read position must
 * change together, since the countdown alone triggers a refill.
 */
#include "utilities/Random.h"

#include <algorithm>
#include <cmath>

namespace KESTREL {
namespace {

constexpr int kStateWords = 624;
constexpr int kMiddleDistance = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfU;
constexpr std::uint32_t kUpperMask = 0x80000000U;
constexpr std::uint32_t kLowerMask = 0x7fffffffU;
constexpr std::uint32_t kInitMultiplier = 1812433253U;
constexpr std::uint32_t kDefaultSeed = 5489U;

constexpr double kTwoToMinus32 = 2.3283064365386963e-10;      // 2^-32
constexpr double kInvTwoTo32Minus1 = 2.3283064370807974e-10;  // 1 / (2^32 - 1)
constexpr double kTwoPi = 6.283185307179586;

struct GeneratorState {
  std::uint32_t state[kStateWords];
  int left = 1;  // words still available before the next refill, plus one
  std::uint32_t* next = state;
  bool seeded = false;
};

// Per thread: see Random.h.
thread_local GeneratorState g_generator;

}  // namespace

void SeedRandom(std::uint32_t seed) {
  std::uint32_t* s = g_generator.state;
  s[0] = seed;
  for (int i = 1; i < kStateWords; ++i) {
    s[i] = kInitMultiplier * (s[i - 1] ^ (s[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  // Leaves next stale: the following draw counts left down to 0 and refills, which resets next
  // before it is read.
  g_generator.left = 1;
  g_generator.seeded = true;
}

RandomState SaveRandomState() {
  RandomState saved;
  std::copy(g_generator.state, g_generator.state + kStateWords, saved.words);
  saved.left = g_generator.left;
  // Stored as an index, so a copy holds no pointer into a thread's array; it is 624 once the last
  // word is drawn.
  saved.next = static_cast<int>(g_generator.next - g_generator.state);
  saved.seeded = g_generator.seeded;
  return saved;
}

void RestoreRandomState(const RandomState& saved) {
  std::copy(saved.words, saved.words + kStateWords, g_generator.state);
  g_generator.left = saved.left;
  g_generator.next = g_generator.state + saved.next;
  g_generator.seeded = saved.seeded;
}

void RefillState() {
  if (!g_generator.seeded) SeedRandom(kDefaultSeed);
  std::uint32_t* s = g_generator.state;
  // In place and in order: words past the middle distance already see the new values, as in the
  // reference generator.
  for (int k = 0; k < kStateWords; ++k) {
    // At k = 623 the index wraps to s[0], already regenerated in this sweep.
    const std::uint32_t y = (s[k] & kUpperMask) | (s[(k + 1) % kStateWords] & kLowerMask);
    s[k] = s[(k + kMiddleDistance) % kStateWords] ^ (y >> 1) ^ ((y & 1U) != 0U ? kMatrixA : 0U);
  }
  g_generator.left = kStateWords;
  g_generator.next = s;
}

std::uint32_t NextRandomWord() {
  if (--g_generator.left == 0) RefillState();
  std::uint32_t y = *g_generator.next++;
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= y >> 18;
  return y;
}

// Exact in a double: the largest word, 4294967295, gives 1 - 2^-32.
double UniformOpenFromWord(std::uint32_t word) { return word * kTwoToMinus32; }

double UniformClosedFromWord(std::uint32_t word) { return word * kInvTwoTo32Minus1; }

double NextUniformOpen() { return UniformOpenFromWord(NextRandomWord()); }

double NextUniformClosed() { return UniformClosedFromWord(NextRandomWord()); }

double NextNormal() {
  // Separate statements fix the draw order, which operands of one expression would not.
  const double u1 = NextUniformOpen();
  const double u2 = NextUniformOpen();
  // 1 - u1 is at least 2^-32, so the magnitude stays below about 6.67.
  return std::cos(kTwoPi * (1.0 - u2)) * std::sqrt(-2.0 * std::log(1.0 - u1));
}

}  // namespace KESTREL
