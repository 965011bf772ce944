#include "utilities/ParameterMap.h"

#include <cmath>
#include <limits>

namespace KESTREL {

std::int64_t TruncateToInteger(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; every double below it in magnitude converts safely.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace KESTREL
