/*
 * Judges an allocation's size against the available memory.
 */
#include "tools/data/ByteSize.h"

namespace KESTREL::tools {

bool MayAllocate(double bytes, std::optional<std::uint64_t> available) {
  // Testing for no value first keeps *available valid.
  return !available || bytes <= kAlwaysTriedBytes || bytes <= static_cast<double>(*available);
}

}  // namespace KESTREL::tools
