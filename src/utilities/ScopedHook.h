// A process-wide hook (the host console's writer, the interrupt poll, the allocation-failure
// handler) installed for the lifetime of a guard: the previous one comes back when the guard
// ends, also when the call unwinds, so guards nest as calls do.
#ifndef KESTREL_UTILITIES_SCOPEDHOOK_H
#define KESTREL_UTILITIES_SCOPEDHOOK_H

namespace KESTREL {

// Set installs a hook and returns the one it replaces.
template <typename Hook, Hook (*Set)(Hook)>
class ScopedHook {
 public:
  explicit ScopedHook(Hook hook) : previous_(Set(hook)) {}
  ~ScopedHook() { Set(previous_); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook previous_;
};

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_SCOPEDHOOK_H
