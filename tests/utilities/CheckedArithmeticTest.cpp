// The overflow test of MultiplyOverflows. This file is compiled twice: as it is (GCC and Clang
// take their builtin) and with KESTREL_PORTABLE_CHECKED_MULTIPLY, so that the division test that
// MSVC builds take is compiled and checked here too. Neither program links the library, whose
// objects use the compiler's choice.
#include "utilities/CheckedArithmetic.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace KESTREL {
namespace {

// Every pair of a narrow type against the exact product in 64 bits: both tests, every sign.
template <typename T>
void CheckEveryPair() {
  constexpr std::int64_t kLow = std::numeric_limits<T>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<T>::max();
  for (std::int64_t a = kLow; a <= kHigh; ++a) {
    for (std::int64_t b = kLow; b <= kHigh; ++b) {
      const std::int64_t exact = a * b;
      const bool expected = exact < kLow || exact > kHigh;
      T product = 0;
      ASSERT_EQ(MultiplyOverflows(static_cast<T>(a), static_cast<T>(b), &product), expected)
          << a << " * " << b;
      if (!expected) {
        ASSERT_EQ(product, exact) << a << " * " << b;
      }
      T portable = 0;
      ASSERT_EQ(MultiplyOverflowsPortably(static_cast<T>(a), static_cast<T>(b), &portable),
                expected)
          << a << " * " << b;
      if (!expected) {
        ASSERT_EQ(portable, exact) << a << " * " << b;
      }
    }
  }
}

TEST(CheckedMultiply, EveryPairOfEightBitIntegers) {
  CheckEveryPair<std::int8_t>();
  CheckEveryPair<std::uint8_t>();
}

template <typename T>
struct Case {
  T a, b;
  bool overflows;
  T product;  // when it does not overflow
};

template <typename T>
void CheckCases(const Case<T>* cases, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const Case<T>& c = cases[k];
    for (const bool swapped : {false, true}) {
      const T a = swapped ? c.b : c.a, b = swapped ? c.a : c.b;
      T product = 0, portable = 0;
      EXPECT_EQ(MultiplyOverflows(a, b, &product), c.overflows)
          << "case " << k << ": " << a << " * " << b;
      EXPECT_EQ(MultiplyOverflowsPortably(a, b, &portable), c.overflows)
          << "case " << k << ": " << a << " * " << b;
      if (!c.overflows) {
        EXPECT_EQ(product, c.product) << "case " << k;
        EXPECT_EQ(portable, c.product) << "case " << k;
      }
    }
  }
}

// The edges of the two types the library multiplies: byte counts (size_t) and the products of
// an element's extents (int64_t).
TEST(CheckedMultiply, EdgesOfSizesAndExtents) {
  constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kHalfSize = kMaxSize / 2;  // 2^63 - 1 for a 64-bit size_t
  const Case<std::size_t> sizes[] = {
      {0, kMaxSize, false, 0},
      {1, kMaxSize, false, kMaxSize},
      {2, kHalfSize, false, kMaxSize - 1},
      {2, kHalfSize + 1, true, 0},
      {kMaxSize, kMaxSize, true, 0},
      {std::size_t{1} << 32, std::size_t{1} << 31, false, std::size_t{1} << 63},
      {std::size_t{1} << 32, std::size_t{1} << 32, true, 0},
      {(std::size_t{1} << 32) - 1, (std::size_t{1} << 32) + 1, false, kMaxSize},
      {kMaxSize / 8 + 1, 8, true, 0},  // a double count one past what bytes can hold
      {kMaxSize / 8, 8, false, kMaxSize / 8 * 8},
  };
  CheckCases(sizes, std::size(sizes));

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Case<std::int64_t> extents[] = {
      {0, kMin, false, 0},
      {1, kMax, false, kMax},
      {1, kMin, false, kMin},
      {-1, kMax, false, -kMax},
      {-1, kMin, true, 0},
      {2, kMax / 2, false, kMax - 1},
      {2, kMax / 2 + 1, true, 0},
      {-2, kMin / 2, true, 0},
      {-2, kMax / 2 + 1, false, kMin},
      {2, kMin / 2, false, kMin},
      {2, kMin / 2 - 1, true, 0},
      {std::int64_t{1} << 31, std::int64_t{1} << 31, false, std::int64_t{1} << 62},
      {std::int64_t{1} << 32, std::int64_t{1} << 31, true, 0},
      {-(std::int64_t{1} << 32), std::int64_t{1} << 31, false, kMin},
      {-(std::int64_t{1} << 32), -(std::int64_t{1} << 31), true, 0},
      {3037000499, 3037000499, false, 3037000499LL * 3037000499LL},  // floor(sqrt(2^63 - 1))
      {3037000500, 3037000500, true, 0},
      {kMax, kMax, true, 0},
      {kMin, kMin, true, 0},
  };
  CheckCases(extents, std::size(extents));
}

// Usable where a constant is needed: the portable test is constexpr.
static_assert([] {
  std::int32_t product = 0;
  return MultiplyOverflowsPortably<std::int32_t>(65536, 32768, &product);
}());
static_assert(![] {
  std::int32_t product = 0;
  return MultiplyOverflowsPortably<std::int32_t>(65536, 32767, &product);
}());

}  // namespace
}  // namespace KESTREL
