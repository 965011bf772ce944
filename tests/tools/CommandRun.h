// What the tests of the kestrel command share: running it in this process with everything it
// prints captured, and a scratch folder per test.
#ifndef KESTREL_TESTS_TOOLS_COMMANDRUN_H
#define KESTREL_TESTS_TOOLS_COMMANDRUN_H

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "host/SubstituteHost.h"

namespace KESTREL::tools::test_support {

// Swallows what a command prints on every channel: the host console, std::cout and std::cerr.
class Quiet {
 public:
  Quiet();
  ~Quiet();
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
  std::string Out() const { return out_text_.str(); }
  std::string Err() const { return err_text_.str(); }
  std::string Console() const { return console_.Text(); }

 private:
  host::ConsoleCapture console_;
  std::ostringstream out_text_;
  std::ostringstream err_text_;
  std::streambuf* out_;
  std::streambuf* err_;
};

struct Outcome {
  int status;
  std::string out;  // standard output and the host console
  std::string err;
};

// RunKestrel with mexFunction on the arguments (without the program name).
Outcome RunCommand(std::vector<std::string> arguments);

// A folder of the running test's own, made before it and removed after it.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  // The names in the folder, sorted: what a run left there.
  std::vector<std::string> Entries() const;

  std::filesystem::path folder_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A MAT-file of the 2-by-2 problem B = diag(2, 1), X = I and D = (2, 1), stored as a column or,
// with d_as_row, as a row (which the command reads as the column).
void WriteTinyProblem(const std::string& path, bool d_as_row = false);

}  // namespace KESTREL::tools::test_support

#endif  // KESTREL_TESTS_TOOLS_COMMANDRUN_H
