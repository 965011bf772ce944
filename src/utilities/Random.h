// Pseudo-random numbers: MT19937, the 32-bit Mersenne Twister, with the reference
// initialisation, state transition and tempering, so a seed gives the reference sequence.
//
// Each thread has a generator of its own, so that calls of the module on two threads (an
// embedding program's) draw their own sequences. The gateway re-seeds it with 0 on every call;
// before any seeding the first draw seeds with 5489.
#ifndef KESTREL_UTILITIES_RANDOM_H
#define KESTREL_UTILITIES_RANDOM_H

#include <cstdint>

namespace KESTREL {

// Initialises the state from seed; the next draw regenerates the state.
void SeedRandom(std::uint32_t seed);

// A copy of the whole generator, so that code which re-seeds it (a nested call of the module,
// made from a callback) can be run in between and the sequence then goes on as if it had not.
struct RandomState {
  std::uint32_t words[624];
  int left;
  int next;  // index of the next word
  bool seeded;
};
RandomState SaveRandomState();
void RestoreRandomState(const RandomState& saved);

// One tempered 32-bit word of the sequence.
std::uint32_t NextRandomWord();

// word · 2^-32: a double in [0, 1); 1 is never reached.
double NextUniformOpen();

// word / (2^32 − 1): a double in [0, 1]; the word 0xffffffff gives exactly 1.
double NextUniformClosed();

// A standard normal variate from two words (u1 then u2, as NextUniformOpen draws them):
// cos(2π(1 − u2)) · sqrt(−2 ln(1 − u1)). Only this cosine variate is used; nothing is kept for
// the next call. 1 − u1 lies in (0, 1], so the logarithm is finite.
double NextNormal();

// The conversions NextUniformOpen and NextUniformClosed apply to a word.
double UniformOpenFromWord(std::uint32_t word);
double UniformClosedFromWord(std::uint32_t word);

// Regenerates the 624 state words (seeding with 5489 first if the generator was never seeded).
// Internal to the generator; exposed for tests of the refill boundary.
void RefillState();

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_RANDOM_H
