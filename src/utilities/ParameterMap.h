// ParameterMap: the settings that solvers and manifolds receive, name → value, ordered by
// byte-wise comparison of the names.
//
// A class's SetParams visits every entry, compares names exactly (case-sensitive, whole string)
// with the keys it knows, and ignores the rest silently. Integer and enumeration values are
// truncated toward zero; a boolean is true when the truncated value is not 0.
#ifndef KESTREL_UTILITIES_PARAMETERMAP_H
#define KESTREL_UTILITIES_PARAMETERMAP_H

#include <cstdint>
#include <map>
#include <string>

namespace KESTREL {

using ParameterMap = std::map<std::string, double>;

// The value truncated toward zero. A conversion of a value outside the 64-bit range is undefined
// in C++, so such values saturate at the nearest bound and NaN counts as 0.
std::int64_t TruncateToInteger(double value);

// A boolean setting: the truncated value is not 0 (0.7 is false, -2 is true, NaN is false).
inline bool TruncatedIsNonZero(double value) { return TruncateToInteger(value) != 0; }

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_PARAMETERMAP_H
