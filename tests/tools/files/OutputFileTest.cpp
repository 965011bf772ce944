/*
 * Runs the solve command against output targets of many kinds and checks the exit status, the
 * error text and what is left in the folder. The main test is a table: each row prepares its files
 * and yields a command line, the command runs, and a row-specific check looks at the result before
 * the folder is emptied for the next row. A second test runs the command in a child process under
 * a file-size limit, so that writing fails part of the way. The last test feeds a hand-built PNG,
 * whole and damaged, to the completeness check. Rows that need gnuplot are skipped where it is not
 * found.
 */
#include "tools/files/OutputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <matio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/ChildProcess.h"
#include "tools/CommandRun.h"
#include "tools/command/Command.h"
#include "tools/files/Plot.h"

namespace KESTREL::tools {
namespace {

using test_support::ReadFile;
using test_support::WriteFile;

class OutputFileTest : public test_support::FolderTest {
 protected:
  // The command's temporaries a run left in the folder: those beside a target, the scratch
  // files of in-place writes and gnuplot's script (the tests point TMPDIR here).
  std::vector<std::string> Temporaries() const {
    // The match is on the substring anywhere in the name, so it finds a temporary whatever prefix
    // or suffix surrounds it. A test's own files must therefore not contain "kestrel-".
    std::vector<std::string> left;
    for (const std::string& name : Entries()) {
      if (name.find("kestrel-") != std::string::npos) left.push_back(name);
    }
    return left;
  }
  // Removes the folder's contents, subfolders included, but keeps the folder itself, because the
  // paths of the tests and TMPDIR go on pointing to it.
  void Empty() {
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      std::filesystem::remove_all(entry.path());
    }
  }
};

// The extra arguments follow a fixed small problem, so a row names only the output options it is
// about.
std::vector<std::string> Solve(std::vector<std::string> extra) {
  std::vector<std::string> arguments = {"solve", "--n", "10", "--p", "2", "--method", "RSD"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// stat follows links, so this tells what the path leads to. A missing path gives false.
bool IsCharacterDevice(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

// lstat looks at the link itself, so a dangling link still counts as a link, where stat would
// fail.
bool IsLink(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Reads a FIFO to its end on a thread of its own, as another process would.
class FifoReader {
 public:
  // The FIFO is made before the thread starts, so it exists by the time the constructor returns
  // and a command can be pointed at it straight away.
  explicit FifoReader(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
    thread_ = std::thread([this] {
      // This open blocks until some writer opens the other end, which is why it happens on the
      // thread and not in the constructor.
      const int descriptor = ::open(path_.c_str(), O_RDONLY);
      char buffer[4096];
      // read returns 0 once the last writer has closed the FIFO. That end of input, or an error,
      // ends the loop.
      for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
        bytes_.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(descriptor);
    });
  }
  // The bytes received. A command that never opened the FIFO leaves the reader waiting: a
  // writer of our own that opens and closes it ends the wait with nothing more.
  const std::string& Finish() {
    // The guard lets Finish be called more than once: a check calls it for the bytes, then the
    // destructor calls it again and finds nothing to join.
    if (thread_.joinable()) {
      // Without O_NONBLOCK this open would itself wait forever when the reader has already
      // finished. With it, the open fails at once if nobody is reading, and there is then nothing
      // to close.
      const int nudge = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (nudge >= 0) ::close(nudge);
      thread_.join();
    }
    // The thread has been joined by now, so bytes_ can be read without a lock.
    return bytes_;
  }
  // Destroying a std::thread that is still joinable terminates the program, so the reader has to
  // be joined here even when no check asked for its bytes.
  ~FifoReader() { Finish(); }

 private:
  std::string path_;
  std::string bytes_;
  std::thread thread_;
};

// A 2-by-2 problem for --input: B = diag(2, 1), D = (2, 1), X = I.

// The cost a MAT-file of results holds, or NaN when it holds none.
double CostIn(const std::string& bytes, const std::string& scratch) {
  // Mat_Open takes a path and not a buffer, so the bytes go through a file first. The caller
  // chooses its name and removes it.
  WriteFile(scratch, bytes);
  mat_t* file = Mat_Open(scratch.c_str(), MAT_ACC_RDONLY);
  // NaN compares false with everything, so an expectation such as "less than 0" fails for an
  // unreadable file without a separate check.
  if (file == nullptr) return NAN;
  matvar_t* cost = Mat_VarRead(file, "cost");
  // Only the first element is read, as a double, and it is copied out before the variable that
  // owns the data is freed.
  const double value =
      cost != nullptr && cost->data != nullptr ? *static_cast<const double*>(cost->data) : NAN;
  Mat_VarFree(cost);
  Mat_Close(file);
  return value;
}

// Targets a careless user may name: devices, FIFOs, links, folders, one file twice. Each run
// must end as the row says, leave the files as it says and leave no temporary behind.
TEST_F(OutputFileTest, UnusualTargetsAreRefusedOrWrittenWithoutHarm) {
  struct Row {
    std::string what;
    // Makes the row's files; returns the command line, or nothing to skip the row here.
    std::function<std::vector<std::string>()> arrange;
    int status;
    // Looked for as a substring. An empty message is found in any text, so success rows use it to
    // demand nothing.
    std::string message;  // on standard error
    // May be null when the status and message say enough.
    std::function<void(const test_support::Outcome&)> check;
  };
  const std::string previous = "previous content\n";
  // The returned check outlives this call, so it captures the name by value. The previous content
  // is captured by reference and lives until the test ends.
  const auto unchanged = [&](const std::string& name) {
    return [&, name](const test_support::Outcome&) { EXPECT_EQ(ReadFile(Path(name)), previous); };
  };
  const auto absent = [&](const std::string& name) {
    return [&, name](const test_support::Outcome&) {
      EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
    };
  };
  // Replacing the target by a rename would turn the device node into a regular file, harming the
  // whole machine and not just the test folder.
  const auto device_kept = [](const test_support::Outcome&) {
    EXPECT_TRUE(IsCharacterDevice("/dev/full")) << "/dev/full was replaced";
  };
  // Declared outside the rows because arrange creates the reader and check collects its bytes. The
  // loop resets it after each row.
  std::unique_ptr<FifoReader> reader;

  std::vector<Row> rows = {
      {"the results into a full device",
       [] {
         // /dev/full opens normally and fails every write with "No space left on device", so the
         // error appears only once data is written.
         return Solve({"--output", "/dev/full"});
       },
       kExitUsage, "'/dev/full' cannot be written: No space left on device", device_kept},
      {"the JSON into a full device",
       [] {
         return Solve({"--json", "/dev/full"});
       },
       kExitUsage, "No space left on device", device_kept},
      {"the history into a full device",
       [] {
         return Solve({"--history", "/dev/full"});
       },
       kExitUsage, "No space left on device", device_kept},
      {"the plot into a full device",
       [] {
         return FindGnuplot().empty() ? std::vector<std::string>() : Solve({"--plot", "/dev/full"});
       },
       kExitUsage, "No space left on device", device_kept},
      // The result files are one set: the earlier files used to be replaced already when a
      // later one could not be written.
      {"good files beside a plot into a full device",
       [&] {
         // Two targets exist beforehand and run.mat does not, so the row covers both outcomes: old
         // files keep their content and a new one does not appear.
         WriteFile(Path("run.json"), previous);
         WriteFile(Path("run.csv"), previous);
         return FindGnuplot().empty()
                    ? std::vector<std::string>()
                    : Solve({"--json", Path("run.json"), "--history", Path("run.csv"), "--output",
                             Path("run.mat"), "--plot", "/dev/full"});
       },
       kExitUsage, "No space left on device",
       [&](const test_support::Outcome& outcome) {
         unchanged("run.json")(outcome);
         unchanged("run.csv")(outcome);
         absent("run.mat")(outcome);
       }},
      {"the results into a FIFO another process reads",
       [&] {
         // The reader must be started before the command runs, since a blocking open of a FIFO for
         // writing waits for a reader.
         reader = std::make_unique<FifoReader>(Path("results.fifo"));
         return Solve({"--output", Path("results.fifo")});
       },
       kExitSuccess, "",
       [&](const test_support::Outcome&) {
         EXPECT_LT(CostIn(reader->Finish(), Path("copy.mat")), 0) << "no MAT-file came through";
         std::filesystem::remove(Path("copy.mat"));
         EXPECT_TRUE(std::filesystem::is_fifo(Path("results.fifo")));
       }},
      {"the JSON into a FIFO another process reads",
       [&] {
         reader = std::make_unique<FifoReader>(Path("run.fifo"));
         return Solve({"--json", Path("run.fifo")});
       },
       kExitSuccess, "",
       [&](const test_support::Outcome&) {
         EXPECT_EQ(nlohmann::json::parse(reader->Finish())["method"], "RSD");
         EXPECT_TRUE(std::filesystem::is_fifo(Path("run.fifo")));
       }},
      {"two options, one name",
       [&] {
         // Neither name exists yet, so there is no inode to compare and the clash has to be found
         // from the names.
         return Solve({"--json", Path("same"), "--history", Path("same")});
       },
       kExitUsage, "name the same file", absent("same")},
      {"one name spelt two ways",
       [&] {
         // The folder must exist for "sub/.." to resolve. Joining paths does not normalise them,
         // so the command receives two different strings for the same a.json.
         std::filesystem::create_directory(Path("sub"));
         return Solve({"--json", (folder_ / "." / "a.json").string(), "--output",
                       (folder_ / "sub" / ".." / "a.json").string()});
       },
       kExitUsage, "name the same file", absent("a.json")},
      {"two hard links of one file",
       [&] {
         // Hard links have distinct paths that no link resolution brings together; what they share
         // is the identity of the file itself.
         WriteFile(Path("a.json"), previous);
         EXPECT_EQ(::link(Path("a.json").c_str(), Path("b.json").c_str()), 0);
         return Solve({"--json", Path("a.json"), "--history", Path("b.json")});
       },
       kExitUsage, "name the same file", unchanged("a.json")},
      {"a file and a link to it",
       [&] {
         WriteFile(Path("a.csv"), previous);
         EXPECT_EQ(::symlink(Path("a.csv").c_str(), Path("link.csv").c_str()), 0);
         return Solve({"--history", Path("a.csv"), "--json", Path("link.csv")});
       },
       kExitUsage, "name the same file", unchanged("a.csv")},
      {"the input file as the results",
       [&] {
         test_support::WriteTinyProblem(Path("problem.mat"));
         // Keeps a copy of the input's bytes to compare with after the run.
         WriteFile(Path("problem.bytes"), ReadFile(Path("problem.mat")));
         return std::vector<std::string>{"solve", "--input",  Path("problem.mat"), "--method",
                                         "RSD",   "--output", Path("problem.mat")};
       },
       kExitUsage, "names the --input file",
       [&](const test_support::Outcome&) {
         EXPECT_EQ(ReadFile(Path("problem.mat")), ReadFile(Path("problem.bytes")));
       }},
      {"an empty input name",
       [] {
         return std::vector<std::string>{"solve", "--input", ""};
       },
       kExitUsage, "--input needs a file name", nullptr},
      {"an empty output name",
       [] {
         return Solve({"--json", ""});
       },
       kExitUsage, "--json needs a file name", nullptr},
      {"a folder",
       [&] {
         return Solve({"--json", folder_.string()});
       },
       kExitUsage, "is a folder", nullptr},
      {"a link to nothing",
       [&] {
         EXPECT_EQ(::symlink(Path("missing.json").c_str(), Path("dangling.json").c_str()), 0);
         return Solve({"--json", Path("dangling.json")});
       },
       kExitUsage, "a file that does not exist",
       [&](const test_support::Outcome& outcome) {
         // exists follows links, so this shows that nothing was created at the far end of the
         // link, while the next check shows that the link itself is still there.
         absent("missing.json")(outcome);
         EXPECT_TRUE(IsLink(Path("dangling.json")));
       }},
      {"another user's link",
       [&] {
         WriteFile(Path("a.json"), previous);
         EXPECT_EQ(::symlink(Path("a.json").c_str(), Path("planted.json").c_str()), 0);
         // Only root can give a link away; elsewhere the row cannot be set up.
         if (::lchown(Path("planted.json").c_str(), 65534, 65534) != 0) {
           return std::vector<std::string>();
         }
         return Solve({"--json", Path("planted.json")});
       },
       kExitUsage, "belongs to another user", unchanged("a.json")},
      {"a link of one's own",
       [&] {
         WriteFile(Path("a.json"), previous);
         // The link's target is relative, so it must be resolved against the link's folder and not
         // against the working directory.
         EXPECT_EQ(::symlink("a.json", Path("mine.json").c_str()), 0);
         return Solve({"--json", Path("mine.json")});
       },
       kExitSuccess, "",
       [&](const test_support::Outcome&) {
         EXPECT_TRUE(IsLink(Path("mine.json"))) << "the link was replaced";
         EXPECT_EQ(nlohmann::json::parse(ReadFile(Path("a.json")))["method"], "RSD");
       }},
      {"a folder where no file can be made",
       [] {
         return Solve({"--json", "/proc/self/kestrel.json"});
       },
       kExitUsage, "'/proc/self'", nullptr},
      {"a file to replace",
       [&] {
         WriteFile(Path("a.json"), previous);
         EXPECT_EQ(::chmod(Path("a.json").c_str(), 0640), 0);
         return Solve({"--json", Path("a.json")});
       },
       kExitSuccess, "",
       [&](const test_support::Outcome&) {
         struct stat status {};
         ASSERT_EQ(::stat(Path("a.json").c_str(), &status), 0);
         // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
         EXPECT_EQ(status.st_mode & 07777, 0640u) << "the replacement has other permissions";
         EXPECT_EQ(nlohmann::json::parse(ReadFile(Path("a.json")))["method"], "RSD");
       }},
  };
  // Scratch files of in-place writes go to TMPDIR: here, where what is left shows.
  const char* const saved = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string previous_tmpdir = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", folder_.c_str(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Empty();
    const std::vector<std::string> arguments = row.arrange();
    if (arguments.empty()) continue;
    const test_support::Outcome outcome = test_support::RunCommand(arguments);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    // A full device shows itself only on writing, so those rows may have solved already. The other
    // refusals, such as two options with one name, can be decided from the arguments and the file
    // system.
    if (row.status == kExitUsage && row.message.find("cannot be written") == std::string::npos &&
        row.message.find("No space") == std::string::npos) {
      // Refused before the solve, not after it.
      EXPECT_EQ(outcome.out.find("finished after"), std::string::npos) << outcome.out;
    }
    if (row.check) row.check(outcome);
    // Joins the reader's thread while its FIFO still exists. Once Empty had removed it, a waiting
    // reader could no longer be woken by opening the path.
    reader.reset();
    EXPECT_EQ(Temporaries(), std::vector<std::string>());
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", previous_tmpdir.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// A write that fails half-way (a file-size limit makes it fail as a full disk would) leaves the
// previous file as it was and no temporary: exit status 2, and the message says so.
TEST_F(OutputFileTest, AFailedWriteKeepsThePreviousFile) {
  struct Row {
    const char* option;
    const char* name;
    rlim_t limit;  // below the file's size, above everything else the run writes
  };
  const Row rows[] = {{"--output", "run.mat", 256},
                      {"--json", "run.json", 256},
                      {"--history", "run.csv", 256},
                      {"--plot", "run.png", 16384}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    if (std::string(row.option) == "--plot" && FindGnuplot().empty()) continue;
    Empty();
    WriteFile(Path(row.name), "previous content\n");
    test_support::ChildOptions options;
    // The limit holds for a whole process, so the command runs in a child and the test's own
    // writes are unaffected.
    options.file_size_limit = row.limit;
    const test_support::ChildOutcome outcome =
        test_support::RunChild(Solve({row.option, row.name}), folder_.string(), options);
    // Exceeding the limit raises SIGXFSZ, which kills a process by default. Requiring a normal
    // exit shows that the command turned the failure into an error message.
    EXPECT_TRUE(outcome.exited && outcome.status == kExitUsage)
        << "status " << outcome.status << ", signal " << outcome.signal << "\n"
        << outcome.err;
    EXPECT_NE(outcome.err.find(std::string(row.option) + " '" + row.name + "' cannot be written"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("(the existing file is left as it was)"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(ReadFile(Path(row.name)), "previous content\n");
    // Stricter than looking for temporaries: the target must be the only entry in the folder.
    EXPECT_EQ(Entries(), std::vector<std::string>{row.name});
  }
}

TEST(PngCheck, OnlyAWholeFileIsComplete) {
  // The lengths are passed explicitly because the pieces below contain zero bytes, at which a
  // plain C string would end.
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. Here the length is
  // 0x0d, so 13 data bytes follow, and "crc!" fills the checksum's place; since the file must
  // pass, this checksum is not verified.
  const std::string header = std::string("\0\0\0\x0dIHDR", 8) + std::string(13, '\1') + "crc!";
  const std::string end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  const std::string png = signature + header + end;
  EXPECT_TRUE(IsCompletePng(png));
  // The file is 8 + 25 + 12 = 45 bytes, so cuts from 0 to 44 are tried. The cut at 33 ends exactly
  // between two chunks and must fail for want of the end chunk.
  for (std::size_t length = 0; length < png.size(); ++length) {
    EXPECT_FALSE(IsCompletePng(png.substr(0, length))) << "cut at " << length;
  }
  EXPECT_FALSE(IsCompletePng(png + "x")) << "bytes after the end chunk";
  // The length is 4294967280. Added to the offset 8 and the 12 bytes around the data it makes
  // 4294967300, which would wrap to 4 in 32-bit arithmetic and seem to lie inside the file.
  EXPECT_FALSE(IsCompletePng(signature + std::string("\xff\xff\xff\xf0IDAT", 8) + end))
      << "a chunk longer than the file";
}

}  // namespace
}  // namespace KESTREL::tools
