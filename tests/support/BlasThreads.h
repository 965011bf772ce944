// The BLAS's thread count, which Kestrel's threaded kernels follow, set for the life of a test
// object and put back afterwards (the test programs run with OPENBLAS_NUM_THREADS=1).
#ifndef KESTREL_TESTS_SUPPORT_BLASTHREADS_H
#define KESTREL_TESTS_SUPPORT_BLASTHREADS_H

#include <dlfcn.h>

#include "linalg/Threads.h"

namespace KESTREL {

class BlasThreads {
 public:
  BlasThreads()
      : set_(reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))),
        before_(BlasThreadCount()) {}
  ~BlasThreads() {
    if (set_ != nullptr) set_(before_);
  }
  BlasThreads(const BlasThreads&) = delete;
  BlasThreads& operator=(const BlasThreads&) = delete;

  // False when the BLAS cannot be set to that count (the caller skips its test).
  bool Set(int threads) {
    if (set_ != nullptr) set_(threads);
    return BlasThreadCount() == threads;
  }

 private:
  void (*set_)(int);
  int before_;
};

}  // namespace KESTREL

#endif  // KESTREL_TESTS_SUPPORT_BLASTHREADS_H
