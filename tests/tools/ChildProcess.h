// Runs the built kestrel command as a child process, for what only a process of its own shows:
// its exit by a signal, and a file-size limit (ulimit -f) that makes its writes fail.
#ifndef KESTREL_TESTS_TOOLS_CHILDPROCESS_H
#define KESTREL_TESTS_TOOLS_CHILDPROCESS_H

#include <sys/resource.h>

#include <string>
#include <vector>

namespace KESTREL::tools::test_support {

// The kestrel command of this build.
const char* CommandPath();

struct ChildOptions {
  // RLIMIT_FSIZE of the child, with SIGXFSZ ignored so that an oversized write fails (EFBIG)
  // instead of killing it.
  rlim_t file_size_limit = RLIM_INFINITY;
  // RLIMIT_AS of the child, for allocations that must fail.
  rlim_t address_space_limit = RLIM_INFINITY;
  // When positive: the signal sent to the child after that many seconds.
  double signal_after = 0;
  int signal = 0;
  // The child is killed (and the outcome says so) when it runs longer.
  double timeout = 60;
  // NAME=value entries that replace or add to the environment.
  std::vector<std::string> environment;
};

struct ChildOutcome {
  bool exited = false;  // by exit, with status; otherwise killed by signal
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  double seconds_after_signal = 0;  // from sending options.signal to the child's end
};

// Runs the kestrel command with arguments (without the program name) in folder.
ChildOutcome RunChild(const std::vector<std::string>& arguments, const std::string& folder,
                      const ChildOptions& options = {});

}  // namespace KESTREL::tools::test_support

#endif  // KESTREL_TESTS_TOOLS_CHILDPROCESS_H
