/*
 * Runs the command under test in a child process and collects its output, exit status and timing.
 * Argument and environment arrays are built before the fork; the child then sets up its streams,
 * folder and limits and executes the command, while the parent polls both pipes, sends the
 * requested signal or the timeout kill, and reaps the child once both streams have ended.
 */
#include "tools/ChildProcess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "tools/system/Environment.h"

namespace KESTREL::tools::test_support {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeCommand(const std::vector<char*>& argv, const std::vector<char*>& envp,
                                const std::string& folder, const ChildOptions& options, int out,
                                int err) {
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // Status 126 reports that the folder or the limits could not be set, and 127 below that the
  // command could not be executed.
  if (::chdir(folder.c_str()) != 0) ::_exit(126);
  struct sigaction ignore {};
  // An ignored signal stays ignored across execve, so a write beyond the file size limit fails
  // with an error the command can handle instead of killing it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  const struct rlimit file_size = {options.file_size_limit, options.file_size_limit};
  const struct rlimit address_space = {options.address_space_limit, options.address_space_limit};
  if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0 || ::setrlimit(RLIMIT_AS, &address_space) != 0) {
    ::_exit(126);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

const char* CommandPath() { return KESTREL_COMMAND_PATH; }

ChildOutcome RunChild(const std::vector<std::string>& arguments, const std::string& folder,
                      const ChildOptions& options) {
  std::vector<std::string> strings = {CommandPath()};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken only once strings is complete, because a later insertion could move the
  // texts; the same holds for envp below.
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  // One BLAS thread, as in the tests themselves; OpenBLAS's pool of threads also fails to start
  // under a small address-space limit, and then spins.
  std::vector<std::string> environment = options.environment;
  environment.push_back("OPENBLAS_NUM_THREADS=1");
  // Compares names up to and including the '=', so OPENBLAS_NUM_THREADS=4 from the parent gives
  // way to the entry above, while a name that merely begins alike is kept.
  const auto replaced = [&environment](const std::string& entry) {
    for (const std::string& mine : environment) {
      if (entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0) return true;
    }
    return false;
  };
  for (char** entry = ProcessEnvironment(); *entry != nullptr; ++entry) {
    if (!replaced(*entry)) environment.push_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(out[0]);
    ::close(err[0]);
    BecomeCommand(argv, envp, folder, options, out[1], err[1]);
  }
  ::close(out[1]);
  ::close(err[1]);

  ChildOutcome outcome;
  const Clock::time_point start = Clock::now();
  Clock::time_point signalled;
  bool sent = false;
  // Both pipes are watched together, since a child blocked on one full pipe would never finish the
  // other. Their end shows only because the parent has closed its own write ends.
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&outcome.out, &outcome.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (options.signal_after > 0 && !sent && SecondsSince(start) >= options.signal_after) {
      ::kill(child, options.signal);
      signalled = Clock::now();
      sent = true;
    }
    // The flag makes the kill happen once; the loop then goes on reading, so output written before
    // the kill is kept.
    if (!outcome.timed_out && SecondsSince(start) > options.timeout) {
      ::kill(child, SIGKILL);
      outcome.timed_out = true;
    }
    // The wait is at most 20 ms, so the signal and the timeout are checked even while the child is
    // silent.
    if (::poll(streams, 2, 20) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (streams[k].fd < 0 || streams[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(streams[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[k]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(streams[k].fd);
        // poll skips a negative descriptor and reports no events for it, so the finished stream
        // keeps its slot.
        streams[k].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // Retries when the wait is interrupted by a signal.
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (sent) outcome.seconds_after_signal = SecondsSince(signalled);
  outcome.exited = WIFEXITED(status);
  // A child ended by a signal has no exit status: after the timeout's SIGKILL, status is -1 and
  // signal is 9.
  outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

}  // namespace KESTREL::tools::test_support
