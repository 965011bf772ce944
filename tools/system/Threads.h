// How many BLAS threads `kestrel solve` runs with.
//
// A solve's work is its n×n·n×p products with B; everything else is O(np²) and serial. More BLAS
// threads only pay once a product is large enough to share out: below that, waking and
// synchronising them costs more than they save, and a whole solve becomes slower than with one
// thread. So the command picks the count by the problem's size (bench/README.md, "Threads", has
// the measurements the rule follows and the command that repeats them), unless the user chose:
// --threads N wins over everything, and a non-empty OPENBLAS_NUM_THREADS is left as set.
//
// The count is set through the BLAS's own openblas_set_num_threads, looked up at run time: a
// BLAS without it (a host's, linked with KESTREL_BLAS_LIBRARIES) keeps its threads as they are.
#ifndef KESTREL_TOOLS_SYSTEM_THREADS_H
#define KESTREL_TOOLS_SYSTEM_THREADS_H

#include <cstdint>
#include <optional>
#include <string>

#include "linalg/Threads.h"

namespace KESTREL::tools {

// The rule in words, for `kestrel solve --help`.
std::string BlasThreadsHelp();

// Where a run's thread count came from.
enum class ThreadSource {
  kOption,       // --threads N
  kEnvironment,  // OPENBLAS_NUM_THREADS, left as the user set it
  kRule,         // ChosenThreads (linalg/Threads.h)
  kUnavailable,  // the BLAS offers no way to set it: left alone
};

// "option", "environment", "rule" or "unavailable", as the JSON summary gives it.
const char* ThreadSourceName(ThreadSource source);

struct ThreadDecision {
  ThreadSource source = ThreadSource::kRule;
  // The count to set; none when the BLAS keeps what the environment gave it.
  std::optional<int> threads;
};

// --threads first; else a non-empty OPENBLAS_NUM_THREADS (environment_value, null when the
// variable is unset) is kept; else the rule. Under a cap (BlasThreadCap) the rule's count is
// lowered to it, and a --threads beyond it is a UsageError that gives the cap.
ThreadDecision DecideBlasThreads(std::optional<int> option, const char* environment_value,
                                 std::int64_t n, std::int64_t p, int hardware_threads,
                                 std::optional<int> cap = std::nullopt);

// The text of --threads: a whole number from 1 to kMaxThreadOption, or a UsageError that says
// what is wrong.
constexpr int kMaxThreadOption = 1024;
int ParseThreadCount(const std::string& text);

// OpenBLAS under an address-space limit (ulimit -v or -d, as batch systems set them).
//
// OpenBLAS starts its worker threads when it is loaded, before main: one per CPU unless
// OPENBLAS_NUM_THREADS says otherwise. Each at once maps a buffer and a malloc arena, which with
// its stack come to about 147 MiB with Debian 12's OpenBLAS (kBlasThreadBytes has a margin).
// Where the limit cannot hold them all, OpenBLAS retries the mapping for ever: every worker
// spins and the process never ends, not even by SIGTERM. Threads that exist cannot be taken
// back, so the command keeps them to those whose share takes at most half of the limit
// (BlasThreadsWithin), which leaves the other half to the solve.
constexpr std::uint64_t kBlasThreadBytes = std::uint64_t{192} << 20;

// The smaller of the soft RLIMIT_AS and RLIMIT_DATA; none when neither is set.
std::optional<std::uint64_t> AddressSpaceLimit();

// The BLAS threads a limit leaves room for, at least 1.
int BlasThreadsWithin(std::uint64_t limit);

// Run by the command before any library's constructor (from its .preinit_array), so before
// OpenBLAS starts its threads; it may read only argv and envp (getenv and malloc are not ready).
// Without a limit it does nothing. Under one that cannot hold the threads OpenBLAS would start,
// the command starts itself again (exec) with OPENBLAS_NUM_THREADS set to what fits. A count the
// user chose (OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS or OMP_NUM_THREADS, as OpenBLAS reads them)
// stands, unless the limit cannot hold it at all: then the command ends with a message and
// status 2, where OpenBLAS would have spun or ended it by SIGINT.
void StartWithinAddressLimit(int argc, char** argv, char** envp);

// Run first in main, under a limit: the second start takes OPENBLAS_NUM_THREADS out of the
// environment again, so the run sees what the user set; the cap is set (BlasThreadCap); and the
// main thread's own BLAS buffer is mapped at once, while there is room for it.
void SettleBlasThreadsWithinLimit();

// The cap that a limit sets on this run's BLAS threads; none without a limit.
std::optional<int> BlasThreadCap();

// The BLAS's thread control; either function may be missing.
struct BlasThreadControl {
  void (*set)(int) = nullptr;
  int (*get)() = nullptr;
};

// openblas_set_num_threads and openblas_get_num_threads of the linked BLAS, where it has them.
BlasThreadControl FindBlasThreadControl();

// Applies a decision for as long as it lives and puts the previous count back afterwards, so
// that a solve run inside a longer-lived process (the tests) leaves the BLAS as it found it.
class ScopedBlasThreads {
 public:
  ScopedBlasThreads(const ThreadDecision& decision, const BlasThreadControl& control);
  ~ScopedBlasThreads();
  ScopedBlasThreads(const ScopedBlasThreads&) = delete;
  ScopedBlasThreads& operator=(const ScopedBlasThreads&) = delete;

  // The count in effect (what the BLAS reports, else what was set); none when unknown.
  std::optional<int> Threads() const { return threads_; }
  ThreadSource Source() const { return source_; }

 private:
  BlasThreadControl control_;
  std::optional<int> previous_;
  std::optional<int> threads_;
  ThreadSource source_;
};

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_SYSTEM_THREADS_H
