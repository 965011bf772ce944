#include "tools/Threads.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <thread>

#include "tools/ModuleData.h"

namespace KESTREL::tools {
namespace {

// The rule's figures, from `bench/threads` (bench/README.md, "Threads"). Below the crossover n of
// its p, more threads make whole solves slower than one, or gain nothing. For p = 1 the BLAS
// shares a product out only from n ≈ 700; for p from 2 to 10 its threads pay from n = 300; for
// larger p the solve's O(np²) factorisations and transports, split into pieces too small for
// their threads, outweigh the gain below n ≈ 700. Two or three threads pay later than four or
// more do.
struct Crossover {
  std::int64_t p_up_to;     // for every p up to this one
  std::int64_t n_from;      // more threads pay from this n on, with four or more
  std::int64_t n_from_few;  // ... with two or three
};
constexpr Crossover kCrossovers[] = {{1, 700, 700}, {10, 300, 700}, {INT64_MAX, 700, 1000}};
// Beyond this many, threads gained little and often lost much on a machine that others share.
constexpr int kUsefulThreads = 8;
constexpr int kFewThreads = 3;

const Crossover& CrossoverOf(std::int64_t p) {
  for (const Crossover& crossover : kCrossovers) {
    if (p <= crossover.p_up_to) return crossover;
  }
  return kCrossovers[std::size(kCrossovers) - 1];
}

std::string PRange(std::size_t k) {
  const std::int64_t from = k == 0 ? 1 : kCrossovers[k - 1].p_up_to + 1;
  const std::int64_t to = kCrossovers[k].p_up_to;
  if (to == INT64_MAX) return "larger p";
  if (from == to) return "p = " + std::to_string(to);
  return "p from " + std::to_string(from) + " to " + std::to_string(to);
}

std::string CrossoverList(std::int64_t Crossover::*n_from) {
  std::string text;
  for (std::size_t k = 0; k < std::size(kCrossovers); ++k) {
    text += k == 0 ? "" : (k + 1 == std::size(kCrossovers) ? " and " : ", ");
    text += "n < " + std::to_string(kCrossovers[k].*n_from) + " for " + PRange(k);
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

}  // namespace

int ChosenBlasThreads(std::int64_t n, std::int64_t p, int hardware_threads) {
  const int threads = std::min(std::max(hardware_threads, 1), kUsefulThreads);
  if (threads == 1) return 1;
  const Crossover& crossover = CrossoverOf(p);
  return n < (threads <= kFewThreads ? crossover.n_from_few : crossover.n_from) ? 1 : threads;
}

std::string BlasThreadsHelp() {
  return "\n" +
         Wrap(
             "BLAS threads (--threads): a run uses one BLAS thread where more would make it "
             "slower, that is " +
                 CrossoverList(&Crossover::n_from) + " (with only " +
                 std::to_string(kFewThreads - 1) + " or " + std::to_string(kFewThreads) +
                 " CPUs: " + CrossoverList(&Crossover::n_from_few) + "), and otherwise " +
                 std::to_string(kUsefulThreads) +
                 " threads, or as many as there are CPUs if fewer. A non-empty "
                 "OPENBLAS_NUM_THREADS in the environment is left as set, and --threads N "
                 "overrides both. The JSON summary gives the count (threads, null when the BLAS "
                 "does not tell) and where it came from (threads_source: option, environment, "
                 "rule, or unavailable when the BLAS has no thread setting).",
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
                                 std::int64_t n, std::int64_t p, int hardware_threads) {
  if (option) return {ThreadSource::kOption, *option};
  if (environment_value != nullptr && *environment_value != '\0') {
    return {ThreadSource::kEnvironment, std::nullopt};
  }
  return {ThreadSource::kRule, ChosenBlasThreads(n, p, hardware_threads)};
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

int HardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

BlasThreadControl FindBlasThreadControl() {
  // Looked up rather than declared: a host's BLAS may lack them, and the command must still link
  // and run with it.
  BlasThreadControl control;
  control.set = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  control.get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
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
