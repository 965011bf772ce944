// libFuzzer target: the kestrel command's reader of the module's arguments from a MAT-file.
//
// The input is written to a file of this process's own and read as the command reads its
// `--input` file. A file the reader refuses must be refused with a UsageError (the command's
// message and exit status 2); any other exception, like any sanitizer report, is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tools/MatFile.h"

namespace {

// A file of this process's own, made with mkstemp in TMPDIR (or /tmp), removed when the process
// exits normally.
class ScratchFile {
 public:
  ScratchFile() {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                          "/kestrel_matfile_fuzz_XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) std::abort();
    close(descriptor);
    path_ = pattern;
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& Path() {
  static const ScratchFile file;
  return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(Path().c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  std::vector<std::string> warnings;
  try {
    const KESTREL::tools::ModuleInput input = KESTREL::tools::ReadModuleInput(Path(), warnings);
    // What was read is usable as read: the shapes agree with the values.
    for (const auto* m : {&input.B, &input.D, &input.X}) {
      if (m->size() != m->rows * m->cols) std::abort();
      if (m->size() != 0 && m->data() == nullptr) std::abort();
    }
  } catch (const KESTREL::tools::UsageError&) {
    // The documented answer to a file that is not a usable input.
  }
  return 0;
}
