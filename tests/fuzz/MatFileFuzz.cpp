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

const std::string& Path() {
  static const std::string path =
      "/tmp/kestrel_matfile_fuzz_" + std::to_string(static_cast<long>(getpid())) + ".mat";
  return path;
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
      if (m->values.size() != m->rows * m->cols) std::abort();
    }
  } catch (const KESTREL::tools::UsageError&) {
    // The documented answer to a file that is not a usable input.
  }
  std::remove(Path().c_str());
  return 0;
}
