// Byte sizes in the kestrel command's messages about memory and file sizes.
#ifndef KESTREL_TOOLS_BYTESIZE_H
#define KESTREL_TOOLS_BYTESIZE_H

#include <string>

namespace KESTREL::tools {

// "812 bytes", "3.58 GiB": three significant digits in the largest binary unit below the size.
std::string ByteSizeText(double bytes);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_BYTESIZE_H
