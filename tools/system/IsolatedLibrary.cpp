#include "tools/system/IsolatedLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "tools/data/ModuleData.h"

namespace KESTREL::tools {
namespace {

struct Loaded {
  void* handle = nullptr;
  std::string error;  // why it could not be loaded, when handle is null
};

// Sets an environment variable for as long as it lives, and puts the previous value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Handles by file name; never closed (see the header).
Loaded& Load(const IsolatedLibrary& library) {
  static std::mutex mutex;
  static std::map<std::string, Loaded> loaded;
  const std::lock_guard<std::mutex> lock(mutex);
  auto [entry, inserted] = loaded.try_emplace(library.file);
  if (inserted) {
    // Where the library's BLAS is OpenBLAS (the libblas.so.3 of Debian's alternatives may be),
    // its copy starts its threads as it is loaded, one per CPU unless the environment says
    // otherwise, whatever the command was asked for: it starts with one instead.
    const ScopedVariable one_thread("OPENBLAS_NUM_THREADS", "1");
    if (!library.deep_bind) {
      entry->second.handle = ::dlmopen(LM_ID_NEWLM, library.file, RTLD_NOW | RTLD_LOCAL);
    } else if (DeepBindAvailable()) {
      entry->second.handle = ::dlopen(library.file, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    } else {
      entry->second.error = "this build has the address sanitizer, which refuses RTLD_DEEPBIND";
      return entry->second;
    }
    if (entry->second.handle == nullptr) {
      const char* error = ::dlerror();
      entry->second.error = error != nullptr ? error : "unknown error";
    }
  }
  return entry->second;
}

}  // namespace

bool DeepBindAvailable() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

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

BlasThreadControl IsolatedBlasThreadControl(const IsolatedLibrary& library) {
  BlasThreadControl control;
  const Loaded& loaded = Load(library);
  if (loaded.handle == nullptr) return control;
  // dlsym on a handle searches the library's dependencies too, so its BLAS.
  control.set = reinterpret_cast<void (*)(int)>(::dlsym(loaded.handle, "openblas_set_num_threads"));
  control.get = reinterpret_cast<int (*)()>(::dlsym(loaded.handle, "openblas_get_num_threads"));
  return control;
}

}  // namespace KESTREL::tools
