// Multiplication that says when it overflows, for sizes and counts that come from the caller.
//
// GCC and Clang have a builtin for it; other compilers (MSVC, which MATLAB's mex uses on Windows)
// get a portable test by division. Defining KESTREL_PORTABLE_CHECKED_MULTIPLY takes the portable
// test everywhere, which is how the tests compile and check it on this platform too.
#ifndef KESTREL_UTILITIES_CHECKEDARITHMETIC_H
#define KESTREL_UTILITIES_CHECKEDARITHMETIC_H

#include <limits>
#include <type_traits>

namespace KESTREL {

// Whether a·b overflows the integer type T; when it does not, *product = a·b. When it does,
// *product holds nothing of use. Division only, so it never overflows itself.
template <typename T>
constexpr bool MultiplyOverflowsPortably(T a, T b, T* product) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integers only");
  constexpr T kLargest = std::numeric_limits<T>::max();
  bool overflows = false;
  if (a == 0 || b == 0) {
    overflows = false;
  } else if constexpr (std::is_unsigned_v<T>) {
    overflows = a > kLargest / b;
  } else {
    constexpr T kSmallest = std::numeric_limits<T>::min();
    if (a > 0) {
      overflows = b > 0 ? a > kLargest / b : b < kSmallest / a;
    } else {
      // a < 0: the product is positive for b < 0 (bounded by kLargest), negative for b > 0.
      overflows = b > 0 ? a < kSmallest / b : a < kLargest / b;
    }
  }
  if (!overflows) *product = static_cast<T>(a * b);
  return overflows;
}

// Whether a·b overflows T; when it does not, *product = a·b.
template <typename T>
inline bool MultiplyOverflows(T a, T b, T* product) {
#if (defined(__GNUC__) || defined(__clang__)) && !defined(KESTREL_PORTABLE_CHECKED_MULTIPLY)
  return __builtin_mul_overflow(a, b, product);
#else
  return MultiplyOverflowsPortably(a, b, product);
#endif
}

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_CHECKEDARITHMETIC_H
