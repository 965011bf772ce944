#include "linalg/Threads.h"

#include "linalg/BlasLapack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define KESTREL_HAVE_DLSYM 1
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace KESTREL {
namespace {

// Per thread, so that solves on two threads (an embedding program's) keep their own counts.
// The kernels' count within a solve; 0 outside one (or where the rule is off).
thread_local int g_solve_threads = 0;
// The cap of the kernels within the outermost solve (the BLAS's count when it began, or the
// count a KernelThreadCap asked for); 0 outside.
thread_local int g_solve_cap = 0;
// The count a KernelThreadCap asked for on this thread; 0: the BLAS's.
thread_local int g_requested_cap = 0;

// The BLAS runs on one thread while any solve of the process runs. OpenBLAS's count is the
// process's: the first solve to begin sets it to 1 and keeps the count it had, and the last one
// to end puts it back, so that solves on two threads do not undo each other's setting.
struct SingleThreadedBlas {
  std::mutex mutex;
  int solves = 0;
  int count = 1;  // the BLAS's count before the first of the running solves
  bool set = false;
};

SingleThreadedBlas& TheSingleThreadedBlas() {
  static SingleThreadedBlas blas;
  return blas;
}

bool RuleApplies() {
  static const bool applies = [] {
    const char* setting = std::getenv("KESTREL_THREAD_RULE");
    return setting == nullptr || std::strcmp(setting, "off") != 0;
  }();
  return applies;
}

const ThreadCrossover& CrossoverOf(std::int64_t p) {
  for (const ThreadCrossover& crossover : kThreadCrossovers) {
    if (p <= crossover.p_up_to) return crossover;
  }
  return kThreadCrossovers[std::size(kThreadCrossovers) - 1];
}

// The BLAS's own thread setting, looked up at run time like its count (BlasThreadCount):
// OpenBLAS's process-wide openblas_set_num_threads, or MKL's mkl_set_num_threads_local, which
// sets the calling thread's count and returns the previous one (0 puts the global one back).
struct BlasThreadSetting {
  void (*openblas)(int) = nullptr;
  int (*mkl_local)(int) = nullptr;
};

const BlasThreadSetting& BlasSetting() {
  static const BlasThreadSetting setting = [] {
    BlasThreadSetting found;
#ifdef KESTREL_HAVE_DLSYM
    found.openblas = reinterpret_cast<void (*)(int)>(FindBlasFunction("openblas_set_num_threads"));
    if (found.openblas == nullptr) {
      found.mkl_local =
          reinterpret_cast<int (*)(int)>(FindBlasFunction("mkl_set_num_threads_local"));
    }
#endif
    return found;
  }();
  return setting;
}

}  // namespace

void* FindBlasFunction(const char* name) {
#ifdef KESTREL_HAVE_DLSYM
  // The library that holds the dgemm Kestrel calls, with what it loaded: where Kestrel is loaded
  // in a scope of its own (a Python extension, opened without RTLD_GLOBAL) the process's global
  // scope does not show its BLAS, or shows another one.
  static void* const library = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&dgemm_), &info) == 0 || info.dli_fname == nullptr) {
      return static_cast<void*>(nullptr);
    }
    // Already loaded, so this only takes a reference to it (kept: it stays loaded with Kestrel).
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }();
  if (library != nullptr) {
    if (void* symbol = dlsym(library, name)) return symbol;
  }
  return dlsym(RTLD_DEFAULT, name);
#else
  (void)name;
  return nullptr;
#endif
}

int BlasThreadCount() {
#ifdef KESTREL_HAVE_DLSYM
  // Looked up at run time so that a BLAS without them (reference BLAS, a host's own) still
  // links: OpenBLAS (Debian's, Octave's), then MKL (MATLAB's BLAS sits on it).
  using Getter = int (*)();
  static const Getter getter = [] {
    for (const char* name :
         {"openblas_get_num_threads", "mkl_get_max_threads", "MKL_Get_Max_Threads"}) {
      if (void* symbol = FindBlasFunction(name)) return reinterpret_cast<Getter>(symbol);
    }
    return static_cast<Getter>(nullptr);
  }();
  if (getter != nullptr) return std::max(1, getter());
#endif
  return 1;
}

int HardwareThreads() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int ChosenThreads(std::int64_t n, std::int64_t p, int hardware_threads) {
  const int threads = std::min(std::max(hardware_threads, 1), kUsefulThreads);
  if (threads == 1) return 1;
  const ThreadCrossover& crossover = CrossoverOf(p);
  return n < (threads <= kFewThreads ? crossover.n_from_few : crossover.n_from) ? 1 : threads;
}

int KernelThreads() {
  if (g_solve_cap > 0)
    return g_solve_threads > 0 ? std::min(g_solve_cap, g_solve_threads) : g_solve_cap;
  return g_requested_cap > 0 ? g_requested_cap : BlasThreadCount();
}

KernelThreadCap::KernelThreadCap(int threads) : previous_(g_requested_cap) {
  g_requested_cap = std::max(threads, 0);
}

KernelThreadCap::~KernelThreadCap() { g_requested_cap = previous_; }

SolveThreads::SolveThreads(std::int64_t n, std::int64_t p)
    : previous_(g_solve_threads), outermost_(g_solve_cap == 0) {
  if (outermost_) {
    // The BLAS runs on one thread for the solve: its calls there are small (the large products
    // are Kestrel's kernels, on its own pool under the cap), its idle threads would spin beside
    // the pool's, and its threaded reductions (ddot) sum in an order that the count changes.
    const BlasThreadSetting& setting = BlasSetting();
    int blas_count = 1;
    if (setting.openblas != nullptr) {
      SingleThreadedBlas& blas = TheSingleThreadedBlas();
      const std::lock_guard<std::mutex> lock(blas.mutex);
      if (blas.solves++ == 0) {
        blas.count = BlasThreadCount();
        blas.set = blas.count > 1;
        if (blas.set) setting.openblas(1);
      }
      blas_count = blas.count;
    } else {
      blas_count = BlasThreadCount();
      if (setting.mkl_local != nullptr) {
        mkl_previous_ = setting.mkl_local(1);
        mkl_set_ = true;
      }
    }
    g_solve_cap = g_requested_cap > 0 ? g_requested_cap : blas_count;
  }
  if (RuleApplies()) g_solve_threads = ChosenThreads(n, p, HardwareThreads());
}

SolveThreads::~SolveThreads() {
  g_solve_threads = previous_;
  if (!outermost_) return;
  const BlasThreadSetting& setting = BlasSetting();
  if (setting.openblas != nullptr) {
    SingleThreadedBlas& blas = TheSingleThreadedBlas();
    const std::lock_guard<std::mutex> lock(blas.mutex);
    if (--blas.solves == 0 && blas.set) {
      setting.openblas(blas.count);
      blas.set = false;
    }
  }
  if (mkl_set_) setting.mkl_local(mkl_previous_);
  g_solve_cap = 0;
}

}  // namespace KESTREL
