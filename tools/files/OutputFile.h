// The result files of `kestrel solve` (--output, --json, --history, --plot), written so that a
// failed or interrupted run never leaves a damaged file and never destroys the previous one.
//
// A regular file, or a name that does not exist yet, is written to a temporary file of its own
// in the same folder (created exclusively, under an unpredictable name), which is synced and
// renamed over the target only once every byte is in it; on any failure the temporary goes and
// the target keeps its previous content. A target that exists and is not a regular file (a
// device such as /dev/null or /dev/full, a FIFO) is written in place instead, each write
// checked: a rename would replace the device itself, which a command run as root must never do.
//
// A symbolic link is followed to the regular file it finally names, whose temporary goes beside
// it, and the link stays. It is followed only when the file exists and every link on the way
// belongs to the user running the command or to root: a link pointing at nothing, or planted by
// another user (in a shared folder such as /tmp), is refused rather than followed to a place the
// user did not choose. A link that ends in a device or FIFO is written through, as one writes
// /dev/stdout, and so is a process's descriptor link in /proc (/dev/stdout redirected to a file
// is the open stream, not a file to replace).
#ifndef KESTREL_TOOLS_FILES_OUTPUTFILE_H
#define KESTREL_TOOLS_FILES_OUTPUTFILE_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace KESTREL::tools {

// Where one output option writes, decided before the solve, so that a path that cannot be
// written is refused before the work rather than after it.
struct OutputTarget {
  enum class Mode {
    kReplace,  // a regular file, new or existing: a temporary renamed over it
    kInPlace,  // an existing device or FIFO: written directly
  };
  std::string option;  // "--json"
  std::string path;    // as given
  std::string file;    // the file written: path, or the regular file a link finally names
  Mode mode = Mode::kReplace;
  bool exists = false;
  // Which file it is, to find two options naming one file however they spell it: the device
  // and inode of the file, or, for a file yet to be made, those of its folder and its name.
  dev_t device = 0;
  ino_t inode = 0;
  std::string new_name;
};

// Decides how option's path is written. A UsageError when it cannot be: an empty name, a missing
// or read-only folder, a folder or a socket as the target, a link to nothing or another user's.
OutputTarget ResolveOutput(const std::string& option, const std::string& path);

// A UsageError when two of the targets are one file, or one of them is the input file (when
// input is not empty): the later write would destroy what the earlier one wrote or read.
void RequireDistinctFiles(const std::vector<const OutputTarget*>& targets,
                          const std::string& input);

// A UsageError for target: "<option> '<path>' <what>[: <error text>]; <what to do>".
[[noreturn]] void OutputFailure(const OutputTarget& target, const std::string& what, int error);

// One output being written: the temporary it goes to, removed unless Commit succeeds. For
// kReplace the temporary is in the target file's folder, so that the rename putting it in place
// never crosses file systems; for kInPlace it is a scratch file in the temporary folder (TMPDIR),
// which Commit copies into the target.
class PendingOutput {
 public:
  explicit PendingOutput(const OutputTarget& target);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  // The temporary's name, for writers that open files by name (libmatio, gnuplot).
  const std::string& path() const { return temporary_; }
  // Appends bytes to the temporary.
  void Write(const std::string& bytes);
  // The temporary's whole content, however it was written.
  std::string Contents() const;
  // Puts the temporary's content in place. Throws Interrupted instead when a signal has arrived
  // and a UsageError when a step fails; a replaced target then keeps its previous content.
  void Commit();
  // The two halves of Commit for a target replaced by a rename: Seal takes every step that can
  // fail but the rename (the checks, the permissions, the sync); PutInPlace renames.
  void Seal();
  void PutInPlace();
  const OutputTarget& target() const { return target_; }

 private:
  void CommitInPlace();

  const OutputTarget& target_;
  std::string temporary_;
  int descriptor_ = -1;
  bool committed_ = false;
};

// Puts a set of outputs in place as one: every replaced target is sealed (every step but the
// rename) first, so that a failure leaves every previous file as it was; then the outputs
// written in place (devices, FIFOs), whose bytes cannot be taken back; then the renames, with
// SIGINT, SIGTERM and SIGHUP held back, so that a signal cannot leave some files new and some
// old. A rename that still fails after others succeeded says which files were replaced.
void CommitAll(const std::vector<std::unique_ptr<PendingOutput>>& outputs);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_FILES_OUTPUTFILE_H
