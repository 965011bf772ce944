#include "tools/system/Threads.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/Threads.h"
#include "tools/data/ByteSize.h"
#include "tools/data/ModuleData.h"
#include "tools/system/ExitStatus.h"
#include "utilities/Memory.h"

namespace KESTREL::tools {
namespace {

std::string PRange(std::size_t k) {
  const std::int64_t from = k == 0 ? 1 : kThreadCrossovers[k - 1].p_up_to + 1;
  const std::int64_t to = kThreadCrossovers[k].p_up_to;
  if (to == INT64_MAX) return "larger p";
  if (from == to) return "p = " + std::to_string(to);
  return "p from " + std::to_string(from) + " to " + std::to_string(to);
}

std::string CrossoverList(std::int64_t ThreadCrossover::*n_from) {
  std::string text;
  for (std::size_t k = 0; k < std::size(kThreadCrossovers); ++k) {
    text += k == 0 ? "" : (k + 1 == std::size(kThreadCrossovers) ? " and " : ", ");
    text += "n < " + std::to_string(kThreadCrossovers[k].*n_from) + " for " + PRange(k);
  }
  return text;
}

// Breaks text into lines of at most width characters at its spaces.
std::string Wrap(const std::string& text, std::size_t width) {
  std::string wrapped;
  std::size_t line = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::size_t length = end - start;
    if (line > 0 && line + 1 + length > width) {
      wrapped += '\n';
      line = 0;
    } else if (line > 0) {
      wrapped += ' ';
      ++line;
    }
    wrapped.append(text, start, length);
    line += length;
    start = end + 1;
  }
  return wrapped + '\n';
}

// Set by the first start for the second (KeepBlasThreadsWithinLimit): the cap it computed.
constexpr char kRestartVariable[] = "KESTREL_BLAS_THREADS_WITHIN_LIMIT";
std::optional<int> g_thread_cap;

// What runs before the libraries are started may use neither malloc nor getenv: the helpers
// below write into fixed buffers and read the environment given to them.
constexpr std::size_t kMostVariables = 8192;

const char* FindVariable(char** envp, const char* name) {
  const std::size_t length = std::strlen(name);
  for (char** entry = envp; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
      return *entry + length + 1;
    }
  }
  return nullptr;
}

// The whole number at the start of text, as atoi reads it (after blanks and a sign); 0 for none.
long LeadingCount(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long value = 0;
  for (; *text >= '0' && *text <= '9' && value < 1000000; ++text)
    value = 10 * value + (*text - '0');
  return negative ? -value : value;
}

std::array<char, 24> NumberText(std::uint64_t value) {
  std::array<char, 24> text{};
  char digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t k = 0; k < count; ++k) text[k] = digits[count - 1 - k];
  return text;
}

std::array<char, 32> MebibyteText(std::uint64_t bytes) {
  std::array<char, 32> text{};
  std::strcat(std::strcpy(text.data(), NumberText(bytes >> 20).data()), " MiB");
  return text;
}

// One line on standard error, by write(2) alone.
void WriteLine(std::initializer_list<const char*> parts) {
  for (const char* part : parts) {
    for (std::size_t left = std::strlen(part); left > 0;) {
      const ssize_t written = write(STDERR_FILENO, part, left);
      if (written <= 0) return;
      part += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  (void)!write(STDERR_FILENO, "\n", 1);
}

// Ends the command before its run.
[[noreturn]] void EndBeforeStart(const std::string& message) {
  WriteLine({"kestrel: ", message.c_str()});
  _exit(kExitUsage);
}

// OpenBLAS maps the main thread's buffer at its first product, which may come when the solve's
// blocks have taken the room that is left; a product now maps it while the room is there (one
// of 128 rows and columns is past the sizes it computes without the buffer).
void MapMainThreadBuffer() {
  if (const std::optional<std::uint64_t> room = AvailableMemoryBytes();
      room && *room < kBlasThreadBytes) {
    EndBeforeStart("this process's address-space limit (ulimit -v or -d) leaves " +
                   ByteSizeText(static_cast<double>(*room)) +
                   " of room, too little for even one BLAS thread (OpenBLAS maps about " +
                   ByteSizeText(static_cast<double>(kBlasThreadBytes)) +
                   " for it) and a solve; raise the limit");
  }
  constexpr BlasInt kOrder = 128;
  const std::vector<double> a(static_cast<std::size_t>(kOrder * kOrder), 1.0);
  std::vector<double> c(a.size());
  const double one = 1.0;
  const double zero = 0.0;
  dgemm_("N", "N", &kOrder, &kOrder, &kOrder, &one, a.data(), &kOrder, a.data(), &kOrder, &zero,
         c.data(), &kOrder, 1, 1);
}

}  // namespace

std::string BlasThreadsHelp() {
  return "\n" +
         Wrap(
             "BLAS threads (--threads): a run uses one BLAS thread where more would make it "
             "slower, that is " +
                 CrossoverList(&ThreadCrossover::n_from) + " (with only " +
                 std::to_string(kFewThreads - 1) + " or " + std::to_string(kFewThreads) +
                 " CPUs: " + CrossoverList(&ThreadCrossover::n_from_few) + "), and otherwise " +
                 std::to_string(kUsefulThreads) +
                 " threads, or as many as there are CPUs if fewer. A non-empty "
                 "OPENBLAS_NUM_THREADS in the environment is left as set, and --threads N "
                 "overrides both. The JSON summary gives the count (threads, null when the BLAS "
                 "does not tell) and where it came from (threads_source: option, environment, "
                 "rule, or unavailable when the BLAS has no thread setting). Under an "
                 "address-space limit (ulimit -v or -d) the count is kept to the threads whose "
                 "buffers take at most half of it, and a --threads beyond that is refused.",
             88);
}

const char* ThreadSourceName(ThreadSource source) {
  switch (source) {
    case ThreadSource::kOption:
      return "option";
    case ThreadSource::kEnvironment:
      return "environment";
    case ThreadSource::kRule:
      return "rule";
    case ThreadSource::kUnavailable:
      return "unavailable";
  }
  return "unavailable";
}

ThreadDecision DecideBlasThreads(std::optional<int> option, const char* environment_value,
                                 std::int64_t n, std::int64_t p, int hardware_threads,
                                 std::optional<int> cap) {
  if (option && cap && *option > *cap) {
    throw UsageError("--threads " + std::to_string(*option) +
                     ": this process's address-space limit (ulimit -v or -d) leaves room for " +
                     std::to_string(*cap) + " BLAS thread" + (*cap == 1 ? "" : "s") +
                     " (OpenBLAS maps about " +
                     ByteSizeText(static_cast<double>(kBlasThreadBytes)) +
                     " for each, and the solve needs the rest); give --threads " +
                     std::to_string(*cap) + " or fewer, or raise the limit");
  }
  if (option) return {ThreadSource::kOption, *option};
  if (environment_value != nullptr && *environment_value != '\0') {
    return {ThreadSource::kEnvironment, std::nullopt};
  }
  const int chosen = ChosenThreads(n, p, hardware_threads);
  return {ThreadSource::kRule, cap ? std::min(chosen, *cap) : chosen};
}

int ParseThreadCount(const std::string& text) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!digits) {
    throw UsageError("--threads '" + text +
                     "' is not a whole number; give the number of BLAS threads, e.g. --threads 4");
  }
  // Leading zeros aside, a number of more than nine digits is far too large (and would not fit
  // the conversion).
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
  const long long value =
      text.size() - first > 9 ? LLONG_MAX : std::strtoll(text.c_str(), nullptr, 10);
  if (value < 1) {
    throw UsageError("--threads " + text +
                     ": a run needs at least one BLAS thread; give a whole number of 1 or more, "
                     "e.g. --threads 1");
  }
  if (value > kMaxThreadOption) {
    throw UsageError("--threads " + text + " is more than the " + std::to_string(kMaxThreadOption) +
                     " threads the command accepts; give at most that (this machine has " +
                     std::to_string(HardwareThreads()) + " CPUs)");
  }
  return static_cast<int>(value);
}

std::optional<std::uint64_t> AddressSpaceLimit() {
  std::optional<std::uint64_t> smallest;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const auto bytes = static_cast<std::uint64_t>(limit.rlim_cur);
    smallest = smallest ? std::min(*smallest, bytes) : bytes;
  }
  return smallest;
}

int BlasThreadsWithin(std::uint64_t limit) {
  return static_cast<int>(std::clamp<std::uint64_t>(limit / (2 * kBlasThreadBytes), 1,
                                                    static_cast<std::uint64_t>(kMaxThreadOption)));
}

std::optional<int> BlasThreadCap() { return g_thread_cap; }

void StartWithinAddressLimit(int /*argc*/, char** argv, char** envp) {
  const std::optional<std::uint64_t> limit = AddressSpaceLimit();
  if (!limit || envp == nullptr || FindVariable(envp, kRestartVariable) != nullptr) return;
  const int fits = BlasThreadsWithin(*limit);
  // OpenBLAS's own reading: the first of these with a positive count, else one per CPU.
  const char* source = nullptr;
  long asked = 0;
  for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
    if (const long count = LeadingCount(FindVariable(envp, name)); count > 0) {
      source = name;
      asked = count;
      break;
    }
  }
  const long cpus = HardwareThreads();
  const long started = asked > 0 ? std::min(asked, cpus) : cpus;
  if (started <= fits) return;
  if (source != nullptr) {
    if (static_cast<double>(started) * static_cast<double>(kBlasThreadBytes) <
        static_cast<double>(*limit)) {
      return;  // the user's count, which the limit can hold
    }
    WriteLine({"kestrel: ", source, "=", FindVariable(envp, source),
               " starts more BLAS threads than this process's address-space limit (ulimit -v or "
               "-d) of ",
               MebibyteText(*limit).data(), " can hold: OpenBLAS maps about ",
               MebibyteText(kBlasThreadBytes).data(), " for each; set it to ",
               NumberText(fits).data(), " or fewer, or raise the limit"});
    _exit(kExitUsage);
  }
  // A new environment of the old one and two entries, in static storage: nothing else is ready.
  static char threads[64] = "OPENBLAS_NUM_THREADS=";
  static char restart[64];
  std::strcat(threads, NumberText(fits).data());
  std::strcat(std::strcat(std::strcpy(restart, kRestartVariable), "="), "1");
  static char* environment[kMostVariables + 3];
  std::size_t count = 0;
  for (char** entry = envp; *entry != nullptr && count < kMostVariables; ++entry) {
    if (std::strncmp(*entry, threads, std::strlen("OPENBLAS_NUM_THREADS=")) != 0) {
      environment[count++] = *entry;
    }
  }
  environment[count++] = threads;
  environment[count++] = restart;
  environment[count] = nullptr;
  execve("/proc/self/exe", argv, environment);
  WriteLine({"kestrel: this process's address-space limit (ulimit -v or -d) of ",
             MebibyteText(*limit).data(),
             " cannot hold the BLAS threads OpenBLAS would start, and the command could not start "
             "itself with fewer (exec of /proc/self/exe failed with error ",
             NumberText(static_cast<std::uint64_t>(errno)).data(),
             "); set OPENBLAS_NUM_THREADS=", NumberText(fits).data(), " and run it again"});
  _exit(kExitUsage);
}

void SettleBlasThreadsWithinLimit() {
  const std::optional<std::uint64_t> limit = AddressSpaceLimit();
  if (!limit) return;
  g_thread_cap = BlasThreadsWithin(*limit);
  if (std::getenv(kRestartVariable) != nullptr) {
    // Both were set by the first start, for OpenBLAS's start alone.
    unsetenv(kRestartVariable);
    unsetenv("OPENBLAS_NUM_THREADS");
  } else if (const BlasThreadControl control = FindBlasThreadControl(); control.get != nullptr) {
    g_thread_cap = std::max(*g_thread_cap, control.get());  // a count the user chose stands
  }
  MapMainThreadBuffer();
}

BlasThreadControl FindBlasThreadControl() {
  // Looked up rather than declared: a host's BLAS may lack them, and the command must still link
  // and run with it.
  BlasThreadControl control;
  control.set = reinterpret_cast<void (*)(int)>(FindBlasFunction("openblas_set_num_threads"));
  control.get = reinterpret_cast<int (*)()>(FindBlasFunction("openblas_get_num_threads"));
  return control;
}

ScopedBlasThreads::ScopedBlasThreads(const ThreadDecision& decision,
                                     const BlasThreadControl& control)
    : control_(control), source_(decision.source) {
  if (decision.threads && control_.set == nullptr) source_ = ThreadSource::kUnavailable;
  if (decision.threads && control_.set != nullptr) {
    if (control_.get != nullptr) previous_ = control_.get();
    control_.set(*decision.threads);
    threads_ = decision.threads;
  }
  // The BLAS's own figure where it tells one: it may cap a count, and it knows the environment's.
  if (control_.get != nullptr) threads_ = control_.get();
}

ScopedBlasThreads::~ScopedBlasThreads() {
  if (previous_ && control_.set != nullptr) control_.set(*previous_);
}

}  // namespace KESTREL::tools
