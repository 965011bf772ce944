// Byte sizes: how the kestrel command states them, and how it judges one against the memory the
// machine has available.
#ifndef KESTREL_TOOLS_BYTESIZE_H
#define KESTREL_TOOLS_BYTESIZE_H

#include <cstdint>
#include <optional>
#include <string>

namespace KESTREL::tools {

// "812 bytes", "3.58 GiB": three significant digits in the largest binary unit below the size.
std::string ByteSizeText(double bytes);

// Whether a block of bytes may be asked for, given the memory the machine says is available
// (when it cannot say: yes). Up to kAlwaysTriedBytes the answer is yes as well: the figure is an
// estimate, and in a container at its memory limit it reads 0 while the kernel can still
// reclaim caches for a small block; an allocation that fails is caught anyway.
constexpr double kAlwaysTriedBytes = 64.0 * 1024 * 1024;
bool MayAllocate(double bytes, std::optional<std::uint64_t> available);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_BYTESIZE_H
