/*
 * Builds small MAT files with libmatio, reads them back through ReadModuleInput and checks the
 * ModuleInput, the warnings or the UsageError text that comes out. The small builders each return
 * a variable the caller owns, and WriteFile writes and then frees them, so a variable serves for
 * one file. The damaged files start as sound ones from WriteFile, are edited as raw bytes with the
 * help of the offset functions, and go to the reader and mostly to the solve command too. The last
 * tests go the other way: WriteResults writes a result and libmatio reads it back.
 */
#include "tools/files/MatFile.h"

#include <gtest/gtest.h>
#include <matio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/CommandRun.h"
#include "tools/command/Command.h"
#include "tools/command/Module.h"

namespace KESTREL::tools {
namespace {

// Files of one test, in a folder of their own that goes with the test.
class MatFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart the folders of tests that run at the same
    // time, so tests can reuse plain file names such as problem.mat.
    folder_ = std::filesystem::temp_directory_path() /
              ("kestrel-matfile-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Only joins the name to the folder; nothing is created, so the path can also stand for a file
  // that is meant to be missing.
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  // Set in SetUp and removed with all its content in TearDown.
  std::filesystem::path folder_;
};

// The values are in column order, as MAT-files store matrices, and there must be rows * cols of
// them because libmatio takes the size from the dimensions alone. The final 0 asks for no special
// flags, so libmatio copies the data and the vector may die on return. The caller owns the
// variable until WriteFile or Struct takes it.
matvar_t* Double(const char* name, std::size_t rows, std::size_t cols, std::vector<double> values) {
  std::size_t dims[2] = {rows, cols};
  return Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, values.data(), 0);
}

// A char row with one column per byte and no terminating zero. The cast only drops the const;
// libmatio copies from the text and does not write to it.
matvar_t* Text(const char* name, const std::string& text) {
  std::size_t dims[2] = {1, text.size()};
  return Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UINT8, 2, dims, const_cast<char*>(text.data()), 0);
}

// Makes a 1-by-1 struct that takes ownership of the fields, so freeing the struct frees them too.
// The names are borrowed from the fields, which must therefore be alive when the struct is
// created, and the closing nullptr marks the end of the list because no count is passed. The order
// of the fields is the order the params checks rely on.
matvar_t* Struct(const char* name, std::vector<matvar_t*> fields) {
  std::vector<const char*> names;
  for (matvar_t* field : fields) names.push_back(field->name);
  names.push_back(nullptr);
  const std::size_t dims[2] = {1, 1};
  matvar_t* variable = Mat_VarCreateStruct2(name, 2, dims, names.data());
  for (matvar_t* field : fields) {
    // Setting a field hands back the value that stood there before, which then belongs to the
    // caller; freeing it here keeps the struct's initial placeholders from leaking.
    Mat_VarFree(Mat_VarSetStructFieldByName(variable, field->name, 0, field));
  }
  return variable;
}

// Writes the variables (and frees them) into a new MAT 5 file.
void WriteFile(const std::string& path, const std::vector<matvar_t*>& variables,
               matio_compression compression = MAT_COMPRESSION_ZLIB) {
  // A failed ASSERT leaves only this helper, not the test that called it, so a test then goes on
  // to read a file that was not made.
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(file, nullptr);
  for (matvar_t* variable : variables) {
    // EXPECT rather than ASSERT lets the loop go on after a failed write, so the remaining
    // variables are still written and freed. The name is read for the message before the variable
    // is freed on the next line.
    EXPECT_EQ(Mat_VarWrite(file, variable, compression), 0) << variable->name;
    Mat_VarFree(variable);
  }
  // Closing finishes the file; it has to happen before a reader opens the same path.
  Mat_Close(file);
}

// A fresh set at each call, since WriteFile frees what it is given. B is symmetric, X has the
// first two unit vectors as columns, and D has one entry per column of X. Later tests replace or
// drop entries by position, so the order B, D, X must stay: v[0], v[1], v[2], with X last.
std::vector<matvar_t*> Problem() {
  return {Double("B", 3, 3, {2, 1, 0, 1, 3, 1, 0, 1, 4}), Double("D", 2, 1, {2, 1}),
          Double("X", 3, 2, {1, 0, 0, 0, 1, 0})};
}

TEST_F(MatFileTest, ReadsTheSixArgumentsAsMatlabOrOctaveSavesThem) {
  std::vector<matvar_t*> variables = Problem();
  std::size_t one[2] = {1, 1};
  unsigned char yes = 1;
  // A MATLAB logical is stored as a uint8 array with the logical flag set, so HasHHR and the int32
  // ParamSet below check that scalars of other classes than double become plain numbers.
  variables.push_back(
      Mat_VarCreate("HasHHR", MAT_C_UINT8, MAT_T_UINT8, 2, one, &yes, MAT_F_LOGICAL));
  std::int32_t set = 2;
  variables.push_back(Mat_VarCreate("ParamSet", MAT_C_INT32, MAT_T_INT32, 2, one, &set, 0));
  variables.push_back(Struct(
      "params", {Text("method", "RCG"), Double("Tolerance", 1, 1, {1e-9}), Text("DEBUG", "2")}));
  WriteFile(Path("problem.mat"), variables);

  std::vector<std::string> warnings;
  const ModuleInput input = ReadModuleInput(Path("problem.mat"), warnings);
  EXPECT_EQ(input.B.rows, 3u);
  EXPECT_EQ(input.B.cols, 3u);
  EXPECT_EQ(input.B.ToVector(), (std::vector<double>{2, 1, 0, 1, 3, 1, 0, 1, 4}));
  EXPECT_EQ(input.D.rows, 2u);
  EXPECT_EQ(input.D.cols, 1u);
  EXPECT_EQ(input.X.ToVector(), (std::vector<double>{1, 0, 0, 0, 1, 0}));
  // Doubles stay in the block libmatio read them into, and the module's arguments read them
  // there: B exists once.
  ASSERT_TRUE(input.B.shared);
  // The arguments keep the order B, D, X, so positions 0 and 2 are the matrices whose data
  // pointers must equal the input's own. Comparing pointers rather than values is what shows that
  // no copy was made.
  const std::vector<host::ArrayPtr> arguments = MakeArguments(input);
  EXPECT_EQ(mxGetPr(arguments[0].get()), input.B.data());
  EXPECT_EQ(mxGetPr(arguments[2].get()), input.X.data());
  EXPECT_EQ(input.hhr, 1);
  EXPECT_EQ(input.paramset, 2);
  ASSERT_EQ(input.params.size(), 3u);
  EXPECT_EQ(input.params[0].name, "method");
  EXPECT_EQ(std::get<std::string>(input.params[0].value), "RCG");
  EXPECT_EQ(input.params[1].name, "Tolerance");
  EXPECT_EQ(std::get<double>(input.params[1].value), 1e-9);
  // The text is kept as text and not turned into the number 2; only the warning tells the user
  // about it.
  EXPECT_EQ(std::get<std::string>(input.params[2].value), "2");
  // A number stored as text is refused by the module: worth a warning before the call.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("params.DEBUG"), std::string::npos) << warnings[0];
}

// A variable of another class than double, its values converted from doubles.
template <typename T>
matvar_t* Typed(const char* name, std::size_t rows, std::size_t cols,
                const std::vector<double>& values, matio_classes class_type, matio_types data_type,
                int flags = 0) {
  // Each double is converted to T while the vector is built. T must have the size that data_type
  // names, because libmatio sees only an untyped pointer and copies as many bytes as the class and
  // dimensions call for. The flags leave copying on, so the local vector may go on return.
  std::vector<T> data(values.begin(), values.end());
  std::size_t dims[2] = {rows, cols};
  return Mat_VarCreate(name, class_type, data_type, 2, dims, data.data(), flags);
}

// B, D and X of every real class MATLAB, Octave and SciPy save are read as the doubles they
// hold, and D as a row (how SciPy saves a 1-D array) becomes the column the module takes.
TEST_F(MatFileTest, ReadsEveryRealClassAsDoublesAndDAsARow) {
  using Maker = matvar_t* (*)(const char*, std::size_t, std::size_t, const std::vector<double>&,
                              matio_classes, matio_types, int);
  // One pointer type covers each instance of Typed, which lets the table mix element types. A
  // default argument is not available through a function pointer, so each row gives its flags, 0
  // included.
  struct Case {
    const char* class_name;
    Maker make;
    matio_classes class_type;
    matio_types data_type;
    int flags;
  };
  const Case cases[] = {
      {"single", Typed<float>, MAT_C_SINGLE, MAT_T_SINGLE, 0},
      {"int8", Typed<std::int8_t>, MAT_C_INT8, MAT_T_INT8, 0},
      {"uint8", Typed<std::uint8_t>, MAT_C_UINT8, MAT_T_UINT8, 0},
      {"int16", Typed<std::int16_t>, MAT_C_INT16, MAT_T_INT16, 0},
      {"uint16", Typed<std::uint16_t>, MAT_C_UINT16, MAT_T_UINT16, 0},
      {"int32", Typed<std::int32_t>, MAT_C_INT32, MAT_T_INT32, 0},
      {"uint32", Typed<std::uint32_t>, MAT_C_UINT32, MAT_T_UINT32, 0},
      {"int64", Typed<std::int64_t>, MAT_C_INT64, MAT_T_INT64, 0},
      {"uint64", Typed<std::uint64_t>, MAT_C_UINT64, MAT_T_UINT64, 0},
      {"logical", Typed<std::uint8_t>, MAT_C_UINT8, MAT_T_UINT8, MAT_F_LOGICAL},
  };
  // Values every class holds exactly (logical: 0 and 1 only).
  const std::vector<double> b = {1, 0, 0, 0, 1, 1, 0, 1, 1};
  const std::vector<double> d = {1, 0};
  const std::vector<double> x = {1, 0, 0, 0, 1, 0};
  for (const Case& c : cases) {
    // D goes in as 1-by-2 and has to come out as 2-by-1 below, with its two values in the same
    // order. Each round writes over the file of the round before.
    WriteFile(Path("typed.mat"), {c.make("B", 3, 3, b, c.class_type, c.data_type, c.flags),
                                  c.make("D", 1, 2, d, c.class_type, c.data_type, c.flags),
                                  c.make("X", 3, 2, x, c.class_type, c.data_type, c.flags)});
    std::vector<std::string> warnings;
    const ModuleInput input = ReadModuleInput(Path("typed.mat"), warnings);
    EXPECT_EQ(input.B.ToVector(), b) << c.class_name;
    EXPECT_EQ(input.X.ToVector(), x) << c.class_name;
    EXPECT_EQ(input.X.cols, 2u) << c.class_name;
    EXPECT_EQ(input.D.ToVector(), d) << c.class_name;
    EXPECT_EQ(input.D.rows, 2u) << c.class_name << ": D becomes a column";
    EXPECT_EQ(input.D.cols, 1u) << c.class_name;
  }
  // Large integers convert as C++ converts them: exactly up to 2^53.
  const std::vector<double> wide = {9007199254740992.0, -3};
  // 2^53 = 9007199254740992 is the last point up to which every integer has its own double, and -3
  // checks that the sign survives. D has two entries here while X has one column, so the test also
  // depends on the reader not comparing the sizes of the variables.
  WriteFile(Path("wide.mat"),
            {Double("B", 1, 1, {1}), Typed<std::int64_t>("D", 2, 1, wide, MAT_C_INT64, MAT_T_INT64),
             Double("X", 1, 1, {1})});
  std::vector<std::string> warnings;
  EXPECT_EQ(ReadModuleInput(Path("wide.mat"), warnings).D.ToVector(), wide);
}

// Files SciPy wrote, kept in tests/tools/files/data (made once with scipy 1.10, n = 6, B the
// tridiagonal [-1 2 -1] with B(1,1) = 5):
//   savemat('scipy-dense.mat', {'B': B, 'D': np.arange(3, 0, -1)})   D: a 1-by-3 int64 row
//   savemat('scipy-sparse.mat', {'B': csc_matrix(B).astype(np.int64),
//                                'D': np.arange(3, 0, -1).astype(float)})   D: a 1-by-3 row
// They solve as the same problem saved as doubles with D a column does, to the exact optimum.
TEST_F(MatFileTest, FilesSciPySavedSolveAsTheirDoubleTwins) {
  constexpr double kOptimumTolerance = 1e-10;
  const std::string data = KESTREL_TOOLS_TEST_DATA;
  std::vector<double> b(36, 0.0);
  for (std::size_t i = 0; i < 6; ++i) {
    // Entry (i, i) of a 6-by-6 matrix in column order is at 7i. One further is the entry below it
    // and six further the entry to its right: for i = 2 the diagonal is at 14, with (3, 2) at 15
    // and (2, 3) at 20. The last row has no such neighbours, hence the check.
    b[i * 7] = i == 0 ? 5 : 2;
    if (i + 1 < 6) b[i * 7 + 1] = b[i * 7 + 6] = -1;
  }
  // No X is written, as in the two SciPy files, so the command has to supply the start itself. The
  // equal iteration counts checked below need that start to be the same for the same sizes.
  WriteFile(Path("twin.mat"), {Double("B", 6, 6, b), Double("D", 3, 1, {3, 2, 1})});
  // Each run writes its JSON to the same run.json, which is parsed before the lambda returns, so
  // the next run may overwrite it. A failed run is reported with its error output, and the parse
  // that follows then throws if there is no valid JSON.
  const auto solve = [&](const std::string& path) {
    const std::string json = Path("run.json");
    const test_support::Outcome run = test_support::RunCommand(
        {"solve", "--input", path, "--precond", "none", "--verify", "--json", json, "-q"});
    EXPECT_EQ(run.status, kExitSuccess) << path << "\n" << run.err;
    return nlohmann::json::parse(test_support::ReadFile(json));
  };
  const nlohmann::json twin = solve(Path("twin.mat"));
  const nlohmann::json dense = solve(data + "/scipy-dense.mat");
  // Cost and iterations are compared exactly, which holds only if the int64 row becomes the very
  // same doubles as the twin's column and both runs take the same path. The sparse file is held to
  // the looser test below: the same p and a small error against the optimum.
  EXPECT_EQ(dense["cost"], twin["cost"]) << "the converted D is the same D";
  EXPECT_EQ(dense["iterations"], twin["iterations"]);
  for (const nlohmann::json& run : {twin, dense, solve(data + "/scipy-sparse.mat")}) {
    EXPECT_EQ(run["p"], 3);
    EXPECT_LT(run["relative_error"].get<double>(), kOptimumTolerance) << run.dump();
  }
}

// The machine's figure of available memory is an estimate; in a container at its memory limit
// it reads 0, and a small file must still be read (the fuzz target met this under load).
TEST_F(MatFileTest, ASmallFileIsReadWhateverTheMemoryFigureSays) {
  WriteFile(Path("small.mat"), Problem());
  std::vector<std::string> warnings;
  // The last argument is the number of available bytes the reader is to believe; 0 stands for a
  // machine that reports none left.
  const ModuleInput input = ReadModuleInput(Path("small.mat"), warnings, 0);
  EXPECT_EQ(input.B.ToVector(), (std::vector<double>{2, 1, 0, 1, 3, 1, 0, 1, 4}));
}

TEST_F(MatFileTest, OptionalVariablesKeepTheirDefaults) {
  WriteFile(Path("plain.mat"), Problem());
  std::vector<std::string> warnings;
  // Leaving out HasHHR, ParamSet and params is normal, so it must not produce a warning either.
  const ModuleInput input = ReadModuleInput(Path("plain.mat"), warnings);
  EXPECT_EQ(input.hhr, 0);
  EXPECT_EQ(input.paramset, 1);
  EXPECT_TRUE(input.params.empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(MatFileTest, UnusableFilesAreUsageErrorsThatSayWhatIsWrong) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write;
    const char* message;
  };
  // Returns a writer that builds a fresh Problem each time it runs, lets change alter the list and
  // then writes it. change is captured by value because the writer outlives this call. A change
  // that drops or replaces an entry has to free the old one itself, as WriteFile frees only what
  // is still in the list.
  const auto with = [](std::function<void(std::vector<matvar_t*>&)> change) {
    return [change](const std::string& path) {
      std::vector<matvar_t*> variables = Problem();
      change(variables);
      WriteFile(path, variables);
    };
  };
  // The first row writes nothing; since the loop removes the file of the row before, its path
  // really is missing.
  const Case cases[] = {
      {"no such file", [](const std::string&) {}, "is not a readable file"},
      {"not a MAT-file", [](const std::string& path) { std::ofstream(path) << "B = [1 2; 3 4]\n"; },
       "is not a MAT-file"},
      {"X missing", with([](auto& v) {
         Mat_VarFree(v[2]);
         v.pop_back();
       }),
       "has no variable X"},
      {"B text", with([](auto& v) {
         Mat_VarFree(v[0]);
         v[0] = Text("B", "B");
       }),
       "is a char array; B must be a real numeric matrix (double, single, an integer class or "
       "logical)"},
      {"X an int16 complex", with([](auto& v) {
         Mat_VarFree(v[2]);
         // The imaginary part is all zeros, so it is the complex flag that makes the reader refuse
         // the variable, not the values.
         std::int16_t re[6] = {1, 0, 0, 0, 1, 0}, im[6] = {};
         mat_complex_split_t data = {re, im};
         std::size_t dims[2] = {3, 2};
         v[2] = Mat_VarCreate("X", MAT_C_INT16, MAT_T_INT16, 2, dims, &data, MAT_F_COMPLEX);
       }),
       "is complex; the Brockett cost needs real matrices: save X = real(X) (NumPy: X.real)"},
      {"D complex", with([](auto& v) {
         Mat_VarFree(v[1]);
         double re[2] = {2, 1}, im[2] = {0, 1};
         mat_complex_split_t data = {re, im};
         std::size_t dims[2] = {2, 1};
         v[1] = Mat_VarCreate("D", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &data, MAT_F_COMPLEX);
       }),
       "is complex"},
      {"params not a struct", with([](auto& v) { v.push_back(Double("params", 1, 1, {1})); }),
       "it must be a struct"},
      {"a parameter that is not a scalar", with([](auto& v) {
         v.push_back(Struct("params", {Double("Tolerance", 2, 1, {1, 2})}));
       }),
       "it must be a single number"},
      {"ParamSet as text", with([](auto& v) { v.push_back(Text("ParamSet", "1")); }),
       "is a char value"},
      // Such names used to reach the host's struct creation, whose error outside a module
      // call ended the process (exit 134).
      {"a field of params whose name has a dash",
       with([](auto& v) { v.push_back(Struct("params", {Double("Tol-rance", 1, 1, {1e-9})})); }),
       "has a field named 'Tol-rance', which is not a field name"},
      {"a field of params whose name starts with a digit",
       with([](auto& v) { v.push_back(Struct("params", {Double("9lives", 1, 1, {1})})); }),
       "has a field named '9lives'"},
  };
  for (const Case& c : cases) {
    const std::string path = Path("bad.mat");
    // Without this a row that writes nothing would read the file left by the row before. Removing
    // a path that does not exist is no error.
    std::filesystem::remove(path);
    c.write(path);
    std::vector<std::string> warnings;
    try {
      // Only a UsageError counts as a refusal; another exception leaves the loop and fails the
      // whole test. ADD_FAILURE records the missing error without throwing, so the remaining rows
      // still run.
      ReadModuleInput(path, warnings);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

// ---- Damaged files, made from sound ones byte by byte --------------------------------------

std::string Bytes(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, which the offsets below depend on. A file
  // that cannot be opened gives an empty string.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::uint32_t U32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Copying the four bytes works at any alignment and reads them in the machine's own byte order.
  // The caller must make sure that at + 4 does not pass the end.
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

void SetU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Where each variable of a level-5 file libmatio wrote (in this machine's byte order) starts.
std::vector<std::size_t> VariableOffsets(const std::string& bytes) {
  std::vector<std::size_t> offsets;
  // The first 128 bytes are the file's header. Each variable then has an 8-byte tag, type and
  // size, and the size does not count the tag itself. For the uncompressed Problem, B's tag at 128
  // says 120 bytes, so D starts at 128 + 8 + 120 = 256. A size of 0 still moves on by 8, so the
  // loop ends.
  for (std::size_t at = 128; at + 8 <= bytes.size(); at += 8 + U32(bytes, at + 4)) {
    offsets.push_back(at);
  }
  return offsets;
}

// In an uncompressed file, the tag of the values of the real matrix called name: after the
// variable's tag, flags (16 bytes), two dimensions (16) and the name (8, or 8 + padded text).
std::size_t ValuesTag(const std::string& bytes, const std::string& name) {
  for (const std::size_t at : VariableOffsets(bytes)) {
    // A name of up to four characters shares its 8 bytes with its own tag, the text starting at
    // the fourth; a longer one has a full tag and is padded to a multiple of 8. So the values' tag
    // of X is 40 + 8 = 48 bytes after the start of the variable, and that of HasHHR 40 + 8 + 8 =
    // 56. The tag's second half, at + 4, is the byte count the tests change.
    const std::size_t name_tag = at + 8 + 16 + 16;
    const bool small = name.size() <= 4;
    const std::size_t text = name_tag + (small ? 4 : 8);
    if (bytes.compare(text, name.size(), name) == 0) {
      return name_tag + (small ? 8 : 8 + (name.size() + 7) / 8 * 8);
    }
  }
  // Compressed variables do not show their names, so asking for one in such a file ends here.
  ADD_FAILURE() << "no uncompressed variable " << name;
  return 0;
}

std::uint32_t Adler32(const std::string& bytes) {
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const char c : bytes) {
    // The cast matters where char is signed: bytes from 128 up would otherwise be added as
    // negative numbers. For the single byte "B", 66, both sums become 67 and the result is 67 *
    // 65536 + 67 = 4390979.
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// A zlib stream holding bytes in stored (uncompressed) deflate blocks, as a compressed
// variable of a MAT-file holds its content.
std::string StoredZlib(const std::string& bytes) {
  std::string stream = "\x78\x01";
  std::size_t at = 0;
  // The loop runs at least once, so even empty input gives the final block a valid stream must
  // have. A stored block holds at most 65535 bytes because its length field has 16 bits; 70064
  // bytes become one block of 65535 and a last one of 4529.
  do {
    const std::size_t length = std::min<std::size_t>(bytes.size() - at, 65535);
    const bool last = at + length == bytes.size();
    stream += static_cast<char>(last ? 1 : 0);
    // Each block gives its length and then the complement of it, low byte first; inflating fails
    // if the two do not match.
    for (const std::uint16_t half :
         {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(~length)}) {
      stream += static_cast<char>(half & 0xff);
      stream += static_cast<char>(half >> 8);
    }
    stream += bytes.substr(at, length);
    at += length;
  } while (at < bytes.size());
  const std::uint32_t adler = Adler32(bytes);
  // The checksum of the uninflated content closes the stream, high byte first, unlike the lengths
  // above.
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(adler >> shift);
  return stream;
}

// A file whose B, compressed, claims rows-by-cols values while it holds one. Its name is padded
// with zeros so far that the values lie beyond the start the scan inflates: only the claim in
// its header can give it away.
std::string ClaimingFile(const std::string& scratch, std::uint32_t rows, std::uint32_t cols) {
  // A multiple of 8, so the long name needs no padding and the values' tag lands at 40 + 8 + 70000
  // = 70048 in the inflated bytes. The length also sets the size of the file, about 70 kB. Deflate
  // shrinks at best about 1032 to 1, so such a file could hold some 72 million bytes: more than
  // the 69.6 million a 3000-by-2900 matrix claims, far less than the 80 billion of a
  // 100000-by-100000 one. Changing it can move a row from one refusal to the other.
  constexpr std::uint32_t kNameBytes = 70000;
  WriteFile(scratch, {Double("B", 1, 1, {2}), Double("D", 1, 1, {1}), Double("X", 1, 1, {1})},
            MAT_COMPRESSION_NONE);
  const std::string sound = Bytes(scratch);
  const std::vector<std::size_t> at = VariableOffsets(sound);
  std::string b = sound.substr(at[0], at[1] - at[0]);
  SetU32(b, 8 + 16 + 8, rows);  // the dimensions' data follows the flags and its own tag
  SetU32(b, 8 + 16 + 12, cols);
  // The name, a small element of 8 bytes after the dimensions, becomes a long one.
  std::string name(8, '\0');
  SetU32(name, 0, 1);  // miINT8
  SetU32(name, 4, kNameBytes);
  name += "B";
  name.resize(8 + kNameBytes, '\0');
  // The first 40 bytes are the tag, flags and dimensions; bytes 40 to 47 were the short name and
  // are replaced; from 48 on come the values' tag and the one value.
  b = b.substr(0, 40) + name + b.substr(48);
  // The variable has grown, so the size in its tag is set again, less the 8 bytes of the tag
  // itself. Otherwise the file would be refused for its wrong size and not for the claim under
  // test.
  SetU32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
  const std::string compressed = StoredZlib(b);
  std::string tag(8, '\0');
  SetU32(tag, 0, 15);  // miCOMPRESSED
  SetU32(tag, 4, static_cast<std::uint32_t>(compressed.size()));
  // D and X follow unchanged, taken from where the sound file's second variable starts.
  return sound.substr(0, 128) + tag + compressed + sound.substr(at[1]);
}

// Values deflate cannot shrink.
std::vector<double> Noise(std::size_t count) {
  // The fixed seed gives the same file at each run, so the damage further down always hits the
  // same bytes.
  std::mt19937_64 generator(7);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<double> values(count);
  for (double& value : values) value = uniform(generator);
  return values;
}

std::vector<double> Ramp(std::size_t count) {
  std::vector<double> values(count);
  // The values all differ, so the compressed matrix stays long enough for the damaged stretch to
  // lie inside it; a constant matrix would shrink to a few bytes.
  for (std::size_t k = 0; k < count; ++k) values[k] = 0.5 + static_cast<double>(k) / 7;
  return values;
}

// Files damaged as copies and disks damage them, or as a hand edit would. Each is refused by
// the reader and by the command (exit status 2, before the module runs) with a message naming
// the variable and saying what is wrong: nothing of it may reach the module, least of all the
// unset memory libmatio hands back for data a file does not hold.
TEST_F(MatFileTest, DamagedFilesAreRefusedNamingTheVariable) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::vector<std::string> message;  // fragments, in order
    // The memory the reader is told is available; by default what the machine says.
    std::optional<std::uint64_t> memory = std::nullopt;
  };
  // The variables are created when the table is built, and WriteFile frees them when the returned
  // function runs. That function must therefore run once only, which the loop below keeps to.
  const auto problem = [](std::vector<matvar_t*> more, matio_compression compression) {
    std::vector<matvar_t*> variables = Problem();
    variables.insert(variables.end(), more.begin(), more.end());
    return [variables, compression](const std::string& path) {
      WriteFile(path, variables, compression);
    };
  };
  // The file made by make, then changed by edit.
  const auto edited = [](std::function<void(const std::string&)> make,
                         std::function<void(std::string&)> edit) {
    return [make, edit](const std::string& path) {
      make(path);
      std::string bytes = Bytes(path);
      edit(bytes);
      Put(path, bytes);
    };
  };
  const auto cut = [](std::size_t bytes) {
    return [bytes](std::string& file) { file.resize(file.size() - bytes); };
  };
  const auto tolerance = [] {
    return Struct("params", {Text("method", "RSD"), Double("Tolerance", 1, 1, {1e-9})});
  };
  // The numbers in these rows follow from the layout. Cutting at 80 bytes into B leaves 24 bytes
  // behind its values' tag at 48, that is 3 of the 9 doubles. Setting X's byte count to 40 leaves
  // 5 doubles of 6, and 8 bytes leave ParamSet 1 of 2. Rows that change bytes inside a variable
  // need the file uncompressed.
  std::vector<Case> cases = {
      {"B cut short in its data",
       edited(problem({}, MAT_COMPRESSION_NONE),
              [](std::string& file) { file.resize(VariableOffsets(file)[0] + 80); }),
       {"the variable B is cut short"}},
      {"the last variable cut short",
       edited(problem({}, MAT_COMPRESSION_NONE), cut(16)),
       {"the variable X is cut short: it ends 16 bytes past the end of the file"}},
      {"the last variable cut short, compressed",
       edited(problem({}, MAT_COMPRESSION_ZLIB), cut(6)),
       {"the variable X is cut short"}},
      {"X holding fewer values than its dimensions say",
       edited(problem({}, MAT_COMPRESSION_NONE),
              [](std::string& file) { SetU32(file, ValuesTag(file, "X") + 4, 40); }),
       {"the variable X holds 5 values where its dimensions 3-by-2 need 6"}},
      {"B whose compressed data is damaged",
       edited(
           [](const std::string& path) {
             WriteFile(path, {Double("B", 20, 20, Ramp(400)), Double("D", 2, 1, {2, 1}),
                              Double("X", 20, 2, Ramp(40))});
           },
           [](std::string& file) {
             const std::vector<std::size_t> at = VariableOffsets(file);
             // The stretch ends 60 bytes before D's tag, so it lies within B's compressed stream
             // and D stays whole. The exclusive or changes each byte whatever its value.
             for (std::size_t k = at[1] - 120; k < at[1] - 60; ++k) file[k] ^= 0x5a;
           }),
       {"the variable B cannot be inflated: its compressed data is damaged"}},
      {"B whose compressed data is damaged beyond what the scan inflates",
       edited(
           [](const std::string& path) {
             WriteFile(path, {Double("B", 120, 120, Noise(14400)), Double("D", 2, 1, {2, 1}),
                              Double("X", 120, 2, Ramp(240))});
           },
           [](std::string& file) {
             const std::vector<std::size_t> at = VariableOffsets(file);
             // The damage has to lie past the part the scan inflates, so that it shows up only
             // when libmatio reads the values; this makes sure B is long enough for that. A
             // failure here leaves only this lambda.
             ASSERT_GT(at[1] - at[0], 80000u) << "B compresses too well for this row";
             for (std::size_t k = at[1] - 400; k < at[1] - 300; ++k) file[k] ^= 0x5a;
           }),
       {"B in '", "' cannot be read completely (libmatio: "}},
      {"HasHHR holding no value",
       edited(problem({Double("HasHHR", 1, 1, {1})}, MAT_COMPRESSION_NONE),
              [](std::string& file) { SetU32(file, ValuesTag(file, "HasHHR") + 4, 0); }),
       {"the variable HasHHR holds 0 values where its dimensions 1-by-1 need 1"}},
      {"HasHHR cut short, compressed",
       edited(problem({Double("HasHHR", 1, 1, {1})}, MAT_COMPRESSION_ZLIB), cut(4)),
       {"the variable HasHHR is cut short"}},
      {"ParamSet holding fewer values than its dimensions say",
       edited(problem({Double("ParamSet", 1, 2, {2, 2})}, MAT_COMPRESSION_NONE),
              [](std::string& file) { SetU32(file, ValuesTag(file, "ParamSet") + 4, 8); }),
       {"the variable ParamSet holds 1 value where its dimensions 1-by-2 need 2"}},
      {"params cut short",
       edited(problem({tolerance()}, MAT_COMPRESSION_NONE), cut(16)),
       {"the variable params is cut short"}},
      {"a field of params holding no value",
       edited(problem({tolerance()}, MAT_COMPRESSION_NONE),
              [](std::string& file) {
                const double value = 1e-9;
                // The value is found by its own bytes. The tag in front of it is 8 bytes, type and
                // then byte count, so the count sits 4 bytes before the value; setting it to 0
                // leaves the field without data.
                const std::size_t at =
                    file.find(std::string(reinterpret_cast<const char*>(&value), sizeof value));
                ASSERT_NE(at, std::string::npos);
                SetU32(file, at - 4, 0);
              }),
       {"the variable params has a field 'Tolerance' that holds 0 values"}},
      {"params claiming millions of fields",
       edited(problem({tolerance()}, MAT_COMPRESSION_NONE),
              [](std::string& file) {
                const std::size_t params = VariableOffsets(file).back();
                // params is the last variable, and this is the second of its two dimensions. With
                // two fields in each struct, 2000000 structs make the 4000000 fields the message
                // names.
                SetU32(file, params + 8 + 16 + 12, 2000000);  // 1-by-2000000 structs
              }),
       {"the variable params claims 4000000 fields in", "bytes, which cannot hold them"}},
      {"a compressed B claiming more than any file of its size holds",
       [](const std::string& path) { Put(path, ClaimingFile(path, 100000, 100000)); },
       {"B in '", "' claims to be 100000-by-100000 double (74.5 GiB), more than a file of",
        "can hold even compressed"}},
      {"a B beyond the machine's memory",
       // 66.4 MiB: more than is tried whatever the machine says, less than the file could hold.
       [](const std::string& path) { Put(path, ClaimingFile(path, 3000, 2900)); },
       {"B in '",
        "' is 3000-by-2900 double (66.4 MiB), more than the 1 KiB of memory this machine has "
        "available"},
       1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("damaged.mat");
    std::filesystem::remove(path);
    c.make(path);
    // Looks for the fragments in order and lets other text stand between them, such as the path or
    // libmatio's own wording, which the table cannot know.
    const auto says = [&c](const std::string& text) {
      std::size_t at = 0;
      for (const std::string& fragment : c.message) {
        at = text.find(fragment, at);
        if (at == std::string::npos) return false;
      }
      return true;
    };
    std::vector<std::string> warnings;
    try {
      ReadModuleInput(path, warnings, c.memory ? c.memory : AvailableMemoryBytes());
      ADD_FAILURE() << "no error";
    } catch (const UsageError& error) {
      EXPECT_TRUE(says(error.what())) << error.what();
    }
    // The command takes no memory figure from the test, so a row with a made-up one can only be
    // checked through the reader.
    if (c.memory) continue;  // the command asks the machine
    const test_support::Outcome run = test_support::RunCommand({"solve", "--input", path});
    EXPECT_EQ(run.status, kExitUsage) << run.err;
    EXPECT_TRUE(says(run.err)) << run.err;
    // The exit status alone does not show when the refusal came; the absence of this text shows
    // that no solve was reported.
    EXPECT_EQ(run.out.find("finished after"), std::string::npos) << "the module ran";
  }
}

struct VariableFreer {
  void operator()(matvar_t* variable) const { Mat_VarFree(variable); }
};
using VariablePtr = std::unique_ptr<matvar_t, VariableFreer>;

// Reads the data as doubles without checking the class, so it must be given double variables only.
// An empty variable returns before its data pointer is used, which may then be null.
std::vector<double> Values(const matvar_t* variable) {
  std::size_t count = 1;
  for (int k = 0; k < variable->rank; ++k) count *= variable->dims[k];
  const auto* data = static_cast<const double*>(variable->data);
  return count == 0 ? std::vector<double>() : std::vector<double>(data, data + count);
}

TEST_F(MatFileTest, ResultsReadBackUnderTheirDocumentedNames) {
  ModuleResult result;
  // Covers an empty field, a short one and a main of n * p = 3 * 2 = 6 values, the length from
  // which X can be written. The counters below all differ, so two that were swapped on writing
  // would be noticed.
  result.point = {{"HHR", {}}, {"HHRTau", {0.5, 0.25}}, {"main", {1, 2, 3, 4, 5, 6}}};
  result.cost = -3.5;
  result.gradnorm = 1e-7;
  result.gradnorm_ratio = 1e-8;
  result.iterations = 12;
  result.nf = 13;
  result.ng = 14;
  result.nR = 15;
  result.nV = 16;
  result.nVp = 17;
  result.nH = 18;
  result.time = 0.25;
  result.cost_history = {1, 2, 3};
  result.gradnorm_history = {4, 5, 6};
  result.time_history = {7, 8, 9};
  result.method = "RTRNewton";
  result.stop_reason = "tolerance";
  result.converged = true;
  result.criterion = "GRAD_F_0";
  result.tolerance = 1e-6;
  result.solve_seconds = 0.125;
  result.n = 3;
  result.p = 2;
  WriteResults(Path("results.mat"), result, "RTRNewton");

  mat_t* file = Mat_Open(Path("results.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Mat_GetVersion(file), MAT_FT_MAT5);
  std::vector<std::string> names;
  while (VariablePtr info{Mat_VarReadNextInfo(file)}) names.emplace_back(info->name);
  std::vector<std::string> expected(std::begin(kResultVariableNames),
                                    std::end(kResultVariableNames));
  for (const char* added : {"method", "X", "f", "info"}) expected.push_back(added);
  EXPECT_EQ(names, expected) << "the fifteen results keep their names and order";

  // Mat_VarRead searches by name from the start of the file, so it does not matter that the loop
  // above has read to the end.
  VariablePtr point(Mat_VarRead(file, "point"));
  ASSERT_TRUE(point);
  ASSERT_EQ(Mat_VarGetNumberOfFields(point.get()), 3u);
  char* const* fields = Mat_VarGetStructFieldnames(point.get());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(fields[k], result.point[k].first);
    // The field belongs to point and goes with it, so it is not wrapped in a VariablePtr, which
    // would free it a second time.
    const matvar_t* field = Mat_VarGetStructFieldByIndex(point.get(), k, 0);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->dims[0], result.point[k].second.size()) << fields[k];
    EXPECT_EQ(field->dims[1], 1u) << fields[k] << " is a column, 0-by-1 when empty";
    EXPECT_EQ(Values(field), result.point[k].second) << fields[k];
  }
  const std::vector<std::pair<const char*, std::vector<double>>> numbers = {
      {"cost", {-3.5}},
      {"gradnorm", {1e-7}},
      {"gradnorm_ratio", {1e-8}},
      {"iterations", {12}},
      {"nH", {18}},
      {"time", {0.25}},
      {"cost_history", {1, 2, 3}},
      {"time_history", {7, 8, 9}}};
  for (const auto& [name, values] : numbers) {
    VariablePtr variable(Mat_VarRead(file, name));
    ASSERT_TRUE(variable) << name;
    EXPECT_EQ(Values(variable.get()), values) << name;
  }
  VariablePtr method(Mat_VarRead(file, "method"));
  ASSERT_TRUE(method);
  // The length comes from the dimensions, because a char array in a MAT-file has no terminating
  // zero to rely on.
  EXPECT_EQ(std::string(static_cast<const char*>(method->data), method->dims[1]), "RTRNewton");

  // kestrel_solve's three results: the point as the n-by-p X, the cost, the run's summary.
  VariablePtr x(Mat_VarRead(file, "X"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->dims[0], 3u);
  EXPECT_EQ(x->dims[1], 2u);
  EXPECT_EQ(Values(x.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  VariablePtr f(Mat_VarRead(file, "f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(Values(f.get()), std::vector<double>{-3.5});
  VariablePtr info(Mat_VarRead(file, "info"));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->class_type, MAT_C_STRUCT);
  const auto field = [&](const char* name) {
    return Mat_VarGetStructFieldByName(info.get(), name, 0);
  };
  // A field that is missing or not text gives a string no check expects, so the comparison fails
  // with a readable message and no null pointer is followed.
  const auto text = [&](const char* name) {
    const matvar_t* value = field(name);
    return value == nullptr || value->class_type != MAT_C_CHAR
               ? std::string("(not text)")
               : std::string(static_cast<const char*>(value->data), value->dims[1]);
  };
  EXPECT_EQ(text("method"), "RTRNewton");
  EXPECT_EQ(text("stop_reason"), "tolerance");
  EXPECT_EQ(text("criterion"), "GRAD_F_0");
  ASSERT_NE(field("converged"), nullptr);
  EXPECT_TRUE(field("converged")->isLogical);
  EXPECT_EQ(*static_cast<const std::uint8_t*>(field("converged")->data), 1);
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, double>>{{"iterations", 12},
                                                   {"gradnorm", 1e-7},
                                                   {"gradnorm_ratio", 1e-8},
                                                   {"nf", 13},
                                                   {"nVp", 17},
                                                   {"nH", 18},
                                                   {"solve_seconds", 0.125},
                                                   {"tolerance", 1e-6}}) {
    ASSERT_NE(field(name), nullptr) << name;
    EXPECT_EQ(Values(field(name)), std::vector<double>{value}) << name;
  }
  Mat_Close(file);

  // A "main" that is not n*p long is no X; everything else is written.
  result.n = 4;
  // With n = 4 and p = 2, X would need 8 values and main still has 6.
  WriteResults(Path("no-x.mat"), result, "RTRNewton");
  mat_t* without = Mat_Open(Path("no-x.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(VariablePtr(Mat_VarReadInfo(without, "X")), nullptr);
  EXPECT_NE(VariablePtr(Mat_VarReadInfo(without, "info")), nullptr);
  Mat_Close(without);
}

TEST_F(MatFileTest, AnUnwritableOutputIsAUsageError) {
  // SetUp made only the test's own folder, and WriteResults is expected to report the missing one
  // below it, not to create it.
  EXPECT_THROW(WriteResults(Path("no-such-folder/results.mat"), ModuleResult(), "RSD"), UsageError);
}

}  // namespace
}  // namespace KESTREL::tools
