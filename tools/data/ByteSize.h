// Byte sizes: how the kestrel command states them, and how it judges one against the memory the
// machine has available.
#ifndef KESTREL_TOOLS_DATA_BYTESIZE_H
#define KESTREL_TOOLS_DATA_BYTESIZE_H

#include <cstdint>
#include <optional>
#include <string>

#include "utilities/Text.h"

namespace KESTREL::tools {

// Sizes are stated as the module states them (ByteSizeText, utilities/Text.h).
using KESTREL::ByteSizeText;

// Whether a block of bytes may be asked for, given the memory the machine says is available
// (when it cannot say: yes). Up to kAlwaysTriedBytes the answer is yes as well: the figure is an
// estimate, and in a container at its memory limit it reads 0 while the kernel can still
// reclaim caches for a small block; an allocation that fails is caught anyway.
constexpr double kAlwaysTriedBytes = 64.0 * 1024 * 1024;
bool MayAllocate(double bytes, std::optional<std::uint64_t> available);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_DATA_BYTESIZE_H
