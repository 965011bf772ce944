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
#ifndef KESTREL_TOOLS_THREADS_H
#define KESTREL_TOOLS_THREADS_H

#include <cstdint>
#include <optional>
#include <string>

namespace KESTREL::tools {

// The rule: the thread count for an n×n B and p columns on a machine that runs hardware_threads
// at once. Always at least 1 and never more than hardware_threads (taken as 1 when below 1).
int ChosenBlasThreads(std::int64_t n, std::int64_t p, int hardware_threads);

// The rule in words, for `kestrel solve --help`.
std::string BlasThreadsHelp();

// Where a run's thread count came from.
enum class ThreadSource {
  kOption,       // --threads N
  kEnvironment,  // OPENBLAS_NUM_THREADS, left as the user set it
  kRule,         // ChosenBlasThreads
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
// variable is unset) is kept; else the rule.
ThreadDecision DecideBlasThreads(std::optional<int> option, const char* environment_value,
                                 std::int64_t n, std::int64_t p, int hardware_threads);

// The text of --threads: a whole number from 1 to kMaxThreadOption, or a UsageError that says
// what is wrong.
constexpr int kMaxThreadOption = 1024;
int ParseThreadCount(const std::string& text);

// The CPUs this process may run on (its affinity mask), at least 1.
int HardwareThreads();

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

#endif  // KESTREL_TOOLS_THREADS_H
