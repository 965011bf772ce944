#include "tools/files/OutputFile.h"

#include <pthread.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "tools/data/ModuleData.h"
#include "tools/system/Signals.h"

namespace KESTREL::tools {
namespace {

// Links to follow at most, as the kernel does (ELOOP beyond).
constexpr int kMaxLinks = 40;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string Describe(const OutputTarget& target) {
  return target.option + " " + Quoted(target.path);
}

std::string FolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

// A file name for the option's messages, e.g. "run.json".
std::string ExampleName(const std::string& option) {
  return option == "--output"    ? "run.mat"
         : option == "--json"    ? "run.json"
         : option == "--history" ? "run.csv"
                                 : "run.png";
}

std::string Advice(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "free some space on its disk or choose another place";
    case EFBIG:
      return "the file is larger than this process may write (ulimit -f); raise the limit or "
             "choose another place";
    case EACCES:
    case EPERM:
      return "check the permissions of the file and its folder, or choose another place";
    case EROFS:
      return "its file system is read-only; choose another place";
    case EIO:
      return "the disk reported an input/output error; check it, or choose another place";
    default:
      return "check the disk and the folder, or choose another place";
  }
}

// Closes a descriptor it owns when it goes; Close reports the result where it matters.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }
  // 0, or the errno of a failed close (which can report a write the kernel could not complete).
  int Close() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return ::close(descriptor) == 0 ? 0 : errno;
  }

 private:
  int descriptor_;
};

// 0, or the errno of the write that failed. A signal that interrupts a blocked write (a FIFO
// nobody reads) ends the run.
int WriteAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno != EINTR) return errno;
      ThrowIfInterrupted();
      continue;
    }
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Whether the link lies in /proc, where links stand for a process's open descriptors: writing
// through /dev/stdout means writing that stream, not replacing the file it happens to be.
bool IsDescriptorLink(const std::string& link) {
#if defined(__linux__)
  struct statfs folder {};
  return ::statfs(FolderOf(link).c_str(), &folder) == 0 && folder.f_type == PROC_SUPER_MAGIC;
#else
  (void)link;
  return false;
#endif
}

// The temporary of a replaced file goes into its folder, which must let us create it.
void RequireWritableFolder(const OutputTarget& target, const std::string& folder) {
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    throw UsageError(Describe(target) + ": kestrel cannot create files in its folder " +
                     Quoted(folder) + " (" + std::strerror(error) + "), where it writes the " +
                     "file before putting it in place; " + Advice(error));
  }
}

void SetIdentity(OutputTarget& target, const struct stat& status) {
  target.device = status.st_dev;
  target.inode = status.st_ino;
}

OutputTarget NewFile(OutputTarget target) {
  const std::string folder = FolderOf(target.path);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw UsageError(Describe(target) + ": the folder " + Quoted(folder) +
                     " does not exist; create it or choose another path");
  }
  target.new_name = std::filesystem::path(target.path).filename().string();
  if (target.new_name.empty() || target.new_name == "." || target.new_name == "..") {
    throw UsageError(Describe(target) + " names a folder; give the name of a file, e.g. " +
                     target.option + " " +
                     (std::filesystem::path(target.path) / ExampleName(target.option)).string());
  }
  RequireWritableFolder(target, folder);
  SetIdentity(target, status);
  return target;
}

// An existing target that is not a link.
OutputTarget ExistingFile(OutputTarget target, const struct stat& status) {
  if (S_ISDIR(status.st_mode)) {
    throw UsageError(Describe(target) + " is a folder; give the name of a file in it, e.g. " +
                     target.option + " " +
                     (std::filesystem::path(target.path) / ExampleName(target.option)).string());
  }
  if (S_ISSOCK(status.st_mode)) {
    throw UsageError(Describe(target) + " is a socket, which kestrel cannot write; choose a file");
  }
  target.exists = true;
  SetIdentity(target, status);
  if (S_ISREG(status.st_mode)) {
    RequireWritableFolder(target, FolderOf(target.file));
  } else {
    target.mode = OutputTarget::Mode::kInPlace;
  }
  return target;
}

// The next path along a link: its text, relative to the link's folder unless absolute.
std::string LinkDestination(const OutputTarget& target, const std::string& link) {
  std::vector<char> text(4096);
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
    throw UsageError(Describe(target) + ": the symbolic link " + Quoted(link) +
                     " cannot be read; give the path of the file itself");
  }
  const std::filesystem::path destination(std::string(text.data(), length));
  return destination.is_absolute() ? destination.string()
                                   : (std::filesystem::path(FolderOf(link)) / destination).string();
}

OutputTarget FollowLink(OutputTarget target) {
  struct stat final_status {};
  if (::stat(target.path.c_str(), &final_status) != 0) {
    const int error = errno;
    if (error == ENOENT) {
      throw UsageError(Describe(target) +
                       " is a symbolic link to a file that does not exist; kestrel does not "
                       "create files through links: give the path of the file itself, or "
                       "remove the link");
    }
    throw UsageError(Describe(target) + " is a symbolic link that cannot be followed (" +
                     std::strerror(error) + "); give the path of the file itself");
  }
  if (!S_ISREG(final_status.st_mode)) return ExistingFile(target, final_status);

  std::string current = target.path;
  for (int hop = 0;; ++hop) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || hop > kMaxLinks) {
      throw UsageError(Describe(target) +
                       " is a symbolic link that cannot be followed; give the path of the file "
                       "itself");
    }
    if (!S_ISLNK(status.st_mode)) break;
    if (IsDescriptorLink(current)) {
      target.exists = true;
      target.mode = OutputTarget::Mode::kInPlace;
      SetIdentity(target, final_status);
      return target;
    }
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
      throw UsageError(Describe(target) + ": the symbolic link " + Quoted(current) +
                       " belongs to another user (uid " + std::to_string(status.st_uid) +
                       "), so kestrel does not follow it; give the path of the file itself");
    }
    current = LinkDestination(target, current);
  }
  target.file = current;
  return ExistingFile(target, final_status);
}

bool SameFile(const OutputTarget& a, const OutputTarget& b) {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode &&
         a.new_name == b.new_name;
}

// Makes the replacement look like what it replaces (or like a file the user creates): the
// temporary starts private (0600), and a rename keeps whatever it has.
int ApplyMode(const OutputTarget& target, int descriptor) {
  struct stat previous {};
  if (target.exists && ::stat(target.file.c_str(), &previous) == 0) {
    // Only root can give the file back to another owner; otherwise it becomes the user's, as a
    // file they write anew would.
    if (previous.st_uid != ::geteuid() || previous.st_gid != ::getegid()) {
      (void)::fchown(descriptor, previous.st_uid, previous.st_gid);
    }
    return ::fchmod(descriptor, previous.st_mode & 07777) == 0 ? 0 : errno;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return ::fchmod(descriptor, 0666 & ~mask) == 0 ? 0 : errno;
}

// Makes the rename itself durable. The file is complete and in place by now, so a folder that
// cannot be synced (some file systems refuse) is not worth failing the run for.
void SyncFolder(const std::string& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  (void)::fsync(descriptor);
  ::close(descriptor);
}

}  // namespace

OutputTarget ResolveOutput(const std::string& option, const std::string& path) {
  OutputTarget target;
  target.option = option;
  target.path = path;
  target.file = path;
  if (path.empty()) {
    throw UsageError(option + " needs a file name, e.g. " + option + " " + ExampleName(option));
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    const int error = errno;
    if (error == ENOENT) return NewFile(target);
    throw UsageError(Describe(target) + " cannot be examined (" + std::strerror(error) +
                     "); check the path and the permissions of its folders");
  }
  return S_ISLNK(status.st_mode) ? FollowLink(target) : ExistingFile(target, status);
}

void RequireDistinctFiles(const std::vector<const OutputTarget*>& targets,
                          const std::string& input) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (std::size_t j = i + 1; j < targets.size(); ++j) {
      if (SameFile(*targets[i], *targets[j])) {
        throw UsageError(Describe(*targets[i]) + " and " + Describe(*targets[j]) +
                         " name the same file, so one would overwrite the other; give each "
                         "output a file of its own");
      }
    }
  }
  struct stat status {};
  if (input.empty() || ::stat(input.c_str(), &status) != 0) return;
  for (const OutputTarget* target : targets) {
    if (target->exists && target->device == status.st_dev && target->inode == status.st_ino) {
      throw UsageError(Describe(*target) + " names the --input file " + Quoted(input) +
                       ", which writing it would destroy; choose another file for " +
                       target->option);
    }
  }
}

void OutputFailure(const OutputTarget& target, const std::string& what, int error) {
  throw UsageError(Describe(target) + " " + what +
                   (error != 0 ? std::string(": ") + std::strerror(error) : "") + "; " +
                   Advice(error) +
                   (target.mode == OutputTarget::Mode::kReplace && target.exists
                        ? " (the existing file is left as it was)"
                        : ""));
}

PendingOutput::PendingOutput(const OutputTarget& target) : target_(target) {
  const bool beside = target.mode == OutputTarget::Mode::kReplace;
  const std::string folder =
      beside ? FolderOf(target.file) : std::filesystem::temp_directory_path().string();
  std::string pattern = (std::filesystem::path(folder) / ".kestrel-XXXXXX").string();
  descriptor_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor_ < 0) {
    OutputFailure(target,
                  std::string("cannot be written: no temporary file can be created in ") +
                      (beside ? "its folder " : "the temporary folder (TMPDIR) ") + Quoted(folder),
                  errno);
  }
  temporary_ = pattern;
}

PendingOutput::~PendingOutput() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!committed_ || target_.mode == OutputTarget::Mode::kInPlace) ::unlink(temporary_.c_str());
}

void PendingOutput::Write(const std::string& bytes) {
  if (const int error = WriteAll(descriptor_, bytes.data(), bytes.size())) {
    OutputFailure(target_, "cannot be written", error);
  }
}

std::string PendingOutput::Contents() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) OutputFailure(target_, "cannot be read back", errno);
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        ::pread(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) OutputFailure(target_, "cannot be read back", got < 0 ? errno : EIO);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

void PendingOutput::Commit() {
  ThrowIfInterrupted();
  if (target_.mode == OutputTarget::Mode::kReplace) {
    Seal();
    ThrowIfInterrupted();
    PutInPlace();
  } else {
    CommitInPlace();
  }
}

void PendingOutput::Seal() {
  if (descriptor_ < 0) return;  // sealed already
  // libmatio and gnuplot write the temporary by its name: it must still be the file we made.
  struct stat mine {};
  struct stat named {};
  if (::fstat(descriptor_, &mine) != 0 || ::lstat(temporary_.c_str(), &named) != 0 ||
      mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
    OutputFailure(target_,
                  "cannot be written: its temporary file " + Quoted(temporary_) +
                      " was removed or replaced while kestrel wrote it",
                  0);
  }
  if (const int error = ApplyMode(target_, descriptor_)) {
    OutputFailure(target_, "cannot be given its permissions", error);
  }
  if (::fsync(descriptor_) != 0) OutputFailure(target_, "cannot be saved to the disk", errno);
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (::close(descriptor) != 0) OutputFailure(target_, "cannot be saved to the disk", errno);
  // It was a regular file or nothing when the run began; whatever it became meanwhile, a
  // rename must never replace anything else.
  struct stat now {};
  if (::lstat(target_.file.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
    OutputFailure(target_, "is no longer a regular file, so kestrel does not replace it", 0);
  }
}

void PendingOutput::PutInPlace() {
  if (::rename(temporary_.c_str(), target_.file.c_str()) != 0) {
    OutputFailure(target_, "cannot be put in place", errno);
  }
  committed_ = true;
  SyncFolder(FolderOf(target_.file));
}

void PendingOutput::CommitInPlace() {
  const std::string bytes = Contents();
  // What the command printed so far comes first when the target is its own standard output,
  // and a stream is continued, not truncated: /dev/stdout redirected to a log appends to it.
  std::cout.flush();
  std::fflush(nullptr);
  int opened = -1;
  while ((opened = ::open(target_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY)) < 0) {
    if (errno != EINTR) OutputFailure(target_, "cannot be opened for writing", errno);
    ThrowIfInterrupted();
  }
  Descriptor descriptor(opened);
  if (const int error = WriteAll(descriptor.get(), bytes.data(), bytes.size())) {
    OutputFailure(target_, "cannot be written", error);
  }
  // Devices and FIFOs keep no data to sync; those say so with EINVAL or ENOTSUP.
  if (::fsync(descriptor.get()) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) {
    OutputFailure(target_, "cannot be written", errno);
  }
  if (const int error = descriptor.Close()) OutputFailure(target_, "cannot be written", error);
  committed_ = true;
}

namespace {

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime; they are delivered when it ends.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous_{};
};

std::string Named(const OutputTarget& target) { return target.option + " '" + target.path + "'"; }

}  // namespace

void CommitAll(const std::vector<std::unique_ptr<PendingOutput>>& outputs) {
  ThrowIfInterrupted();
  const auto replaced = [](const std::unique_ptr<PendingOutput>& output) {
    return output->target().mode == OutputTarget::Mode::kReplace;
  };
  for (const auto& output : outputs) {
    if (replaced(output)) output->Seal();
  }
  // A stream cannot be taken back: it is written only once every file is sealed, and before
  // any file is replaced, so that a write that blocks (a FIFO nobody reads) and is interrupted
  // leaves every file as it was.
  for (const auto& output : outputs) {
    if (!replaced(output)) output->Commit();
  }
  ThrowIfInterrupted();
  {
    const HeldSignals held;
    std::string done;
    for (const auto& output : outputs) {
      if (!replaced(output)) continue;
      try {
        output->PutInPlace();
      } catch (const UsageError& error) {
        if (done.empty()) throw;
        throw UsageError(std::string(error.what()) + "; already replaced by this run: " + done);
      }
      done += (done.empty() ? "" : ", ") + Named(output->target());
    }
  }
}

}  // namespace KESTREL::tools
