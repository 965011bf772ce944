/*
 * Runs the kestrel command inside the test process and gives each test a scratch folder to work
 * in. RunCommand builds an argument list, holds a Quiet for the whole RunKestrel call and returns
 * what it captured, and FolderTest makes and clears the folder that the file helpers fill. A Quiet
 * swaps the buffers of the process-wide std::cout and std::cerr, so captures may nest but must end
 * in reverse order.
 */
#include "tools/CommandRun.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include <matio.h>

#include "tools/command/Command.h"

namespace KESTREL::tools::test_support {

Quiet::Quiet()
    : out_(std::cout.rdbuf(out_text_.rdbuf())), err_(std::cerr.rdbuf(err_text_.rdbuf())) {}

Quiet::~Quiet() {
  std::cout.rdbuf(out_);
  std::cerr.rdbuf(err_);
}

Outcome RunCommand(std::vector<std::string> arguments) {
  // The name goes in before any pointer is taken: an insertion after c_str() could move the
  // strings and leave argv dangling.
  arguments.insert(arguments.begin(), "kestrel");
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  Quiet quiet;
  const int status = RunKestrel(static_cast<int>(argv.size()), argv.data(), mexFunction);
  // The texts are copied before quiet is destroyed, which gives the streams back.
  return {status, quiet.Out() + quiet.Console(), quiet.Err()};
}

void FolderTest::SetUp() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  folder_ =
      std::filesystem::temp_directory_path() / ("kestrel-tools-" + std::to_string(::getpid()) +
                                                "-" + test->test_suite_name() + "-" + test->name());
  // An earlier process with the same id may have left a folder of this name, and its files would
  // show up in Entries().
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
}

void FolderTest::TearDown() { std::filesystem::remove_all(folder_); }

std::vector<std::string> FolderTest::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

void WriteTinyProblem(const std::string& path, bool d_as_row) {
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  double b[4] = {2, 0, 0, 1}, d[2] = {2, 1}, x[4] = {1, 0, 0, 1};
  std::size_t square[2] = {2, 2}, column[2] = {2, 1}, row[2] = {1, 2};
  for (matvar_t* variable :
       {Mat_VarCreate("B", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, square, b, 0),
        Mat_VarCreate("D", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d_as_row ? row : column, d, 0),
        Mat_VarCreate("X", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, square, x, 0)}) {
    Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE);
    Mat_VarFree(variable);
  }
  Mat_Close(file);
}

}  // namespace KESTREL::tools::test_support
