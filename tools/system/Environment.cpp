/*
 * Reads environ through dlsym, afresh on each call.
 */
#include "tools/system/Environment.h"

#include <dlfcn.h>

namespace KESTREL::tools {

char** ProcessEnvironment() {
  void* address = ::dlsym(RTLD_DEFAULT, "environ");
  // dlsym gives the variable's own address, hence the dereference.
  return address != nullptr ? *static_cast<char***>(address) : nullptr;
}

}  // namespace KESTREL::tools
