/*
 * Loads a shared library into its own link-map namespace on first use and looks symbols up in it;
 * a failure of either step becomes a UsageError naming the package to install. The outcome of a
 * load, good or bad, is cached by file name, so a failed load is not tried again.
 */
#include "tools/IsolatedLibrary.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "tools/ModuleData.h"

namespace KESTREL::tools {
namespace {

struct Loaded {
  void* handle = nullptr;
  std::string error;  // why it could not be loaded, when handle is null
};

// Handles by file name; never closed (see the header).
Loaded& Load(const IsolatedLibrary& library) {
  static std::mutex mutex;
  static std::map<std::string, Loaded> loaded;
  const std::lock_guard<std::mutex> lock(mutex);
  // Only the first request for a file inserts an entry and loads. Inserting into a map leaves its
  // other entries in place, so the reference returned stays valid after the lock is released.
  auto [entry, inserted] = loaded.try_emplace(library.file);
  if (inserted) {
    entry->second.handle = ::dlmopen(LM_ID_NEWLM, library.file, RTLD_NOW | RTLD_LOCAL);
    if (entry->second.handle == nullptr) {
      const char* error = ::dlerror();
      entry->second.error = error != nullptr ? error : "unknown error";
    }
  }
  return entry->second;
}

}  // namespace

void* IsolatedSymbol(const IsolatedLibrary& library, const char* symbol) {
  const Loaded& loaded = Load(library);
  const std::string install = std::string("install the Debian package ") + library.package +
                              " (apt-get install " + library.package + ")";
  if (loaded.handle == nullptr) {
    throw UsageError(std::string(library.purpose) + " needs the library " + library.file +
                     ", which cannot be loaded (" + loaded.error + "); " + install);
  }
  ::dlerror();
  void* address = ::dlsym(loaded.handle, symbol);
  if (address == nullptr) {
    throw UsageError(std::string(library.purpose) + " needs " + symbol + " from " + library.file +
                     ", which does not have it (an older version?); " + install +
                     " as Debian 12 has it");
  }
  return address;
}

}  // namespace KESTREL::tools
