/*
 * Writes small MAT files with libmatio, reads them through ReadModuleInput, and does the reverse
 * for WriteResults. The helpers Double, Text and Struct build variables that the local WriteFile
 * stores and frees, so a variable has one owner at a time: the caller, then its struct or the list
 * handed to WriteFile. Problem() gives a valid B, D and X, which the tests extend or spoil in one
 * place. Variables read back for the results are held in a VariablePtr, which frees them when a
 * test leaves early.
 */
#include "tools/MatFile.h"

#include <gtest/gtest.h>
#include <matio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/Module.h"

namespace KESTREL::tools {
namespace {

// Files of one test, in a folder of their own that goes with the test.
class MatFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("kestrel-matfile-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

// Values are in column-major order, as MAT files store them. Mat_VarCreate copies the data when
// its last argument is 0, so the vector may end with this call.
matvar_t* Double(const char* name, std::size_t rows, std::size_t cols, std::vector<double> values) {
  std::size_t dims[2] = {rows, cols};
  return Mat_VarCreate(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, values.data(), 0);
}

// Makes a 1-by-length row of characters without a terminating null. The cast only satisfies the
// void* parameter; the text is copied and not changed.
matvar_t* Text(const char* name, const std::string& text) {
  std::size_t dims[2] = {1, text.size()};
  return Mat_VarCreate(name, MAT_C_CHAR, MAT_T_UINT8, 2, dims, const_cast<char*>(text.data()), 0);
}

// Takes over the fields: once set they belong to the struct, and freeing the struct frees them, so
// the caller must not free them again.
matvar_t* Struct(const char* name, std::vector<matvar_t*> fields) {
  std::vector<const char*> names;
  for (matvar_t* field : fields) names.push_back(field->name);
  // No count is passed for the names, so a null pointer ends the list.
  names.push_back(nullptr);
  const std::size_t dims[2] = {1, 1};
  matvar_t* variable = Mat_VarCreateStruct2(name, 2, dims, names.data());
  for (matvar_t* field : fields) {
    // Setting a field returns the value it replaces, which is what is freed here, not the new
    // field. In a new struct there is none, and Mat_VarFree accepts null.
    Mat_VarFree(Mat_VarSetStructFieldByName(variable, field->name, 0, field));
  }
  return variable;
}

// Writes the variables (and frees them) into a new MAT 5 file.
void WriteFile(const std::string& path, const std::vector<matvar_t*>& variables) {
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  // An ASSERT returns from this helper alone, which therefore has to return void; the calling test
  // goes on.
  ASSERT_NE(file, nullptr);
  for (matvar_t* variable : variables) {
    EXPECT_EQ(Mat_VarWrite(file, variable, MAT_COMPRESSION_ZLIB), 0) << variable->name;
    Mat_VarFree(variable);
  }
  Mat_Close(file);
}

// The order B, D, X is relied on below, where cases replace v[0], v[1] or v[2]. B is symmetric,
// and the columns of X are the first two unit vectors.
std::vector<matvar_t*> Problem() {
  return {Double("B", 3, 3, {2, 1, 0, 1, 3, 1, 0, 1, 4}), Double("D", 2, 1, {2, 1}),
          Double("X", 3, 2, {1, 0, 0, 0, 1, 0})};
}

TEST_F(MatFileTest, ReadsTheSixArgumentsAsMatlabOrOctaveSavesThem) {
  std::vector<matvar_t*> variables = Problem();
  std::size_t one[2] = {1, 1};
  unsigned char yes = 1;
  // A MATLAB logical is stored as uint8 with the logical flag, and ParamSet is an int32, so the
  // reader has to convert both from classes other than double.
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
  EXPECT_EQ(std::get<std::string>(input.params[2].value), "2");
  // A number stored as text reaches the module as a character code: worth a warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("params.DEBUG"), std::string::npos) << warnings[0];
}

TEST_F(MatFileTest, OptionalVariablesKeepTheirDefaults) {
  WriteFile(Path("plain.mat"), Problem());
  std::vector<std::string> warnings;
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
  // Wraps one change to the valid problem as a writer, so that a case differs from a readable file
  // in a single respect. The returned lambda outlives this call and therefore holds its own copy
  // of change.
  const auto with = [](std::function<void(std::vector<matvar_t*>&)> change) {
    return [change](const std::string& path) {
      std::vector<matvar_t*> variables = Problem();
      change(variables);
      WriteFile(path, variables);
    };
  };
  const Case cases[] = {
      {"no such file", [](const std::string&) {}, "is not a readable file"},
      {"not a MAT-file", [](const std::string& path) { std::ofstream(path) << "B = [1 2; 3 4]\n"; },
       "is not a MAT-file"},
      {"X missing", with([](auto& v) {
         // The list holds plain pointers, so an entry is freed before it is dropped or replaced;
         // WriteFile frees only what is still in the list.
         Mat_VarFree(v[2]);
         v.pop_back();
       }),
       "has no variable X"},
      {"B single", with([](auto& v) {
         Mat_VarFree(v[0]);
         std::size_t dims[2] = {1, 1};
         float one = 1;
         v[0] = Mat_VarCreate("B", MAT_C_SINGLE, MAT_T_SINGLE, 2, dims, &one, 0);
       }),
       "is a single array"},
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
  };
  for (const Case& c : cases) {
    const std::string path = Path("bad.mat");
    // The cases share one path, and the one that writes nothing must find no file there.
    std::filesystem::remove(path);
    c.write(path);
    std::vector<std::string> warnings;
    try {
      ReadModuleInput(path, warnings);
      // ADD_FAILURE records the failure and lets the remaining cases run. An exception of another
      // type is not caught here and fails the whole test.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

struct VariableFreer {
  void operator()(matvar_t* variable) const { Mat_VarFree(variable); }
};
using VariablePtr = std::unique_ptr<matvar_t, VariableFreer>;

// The caller must pass a variable of class double, since the data is cast without a check. The
// count is the product of the dimensions: 3-by-1 gives 3 and 0-by-1 gives 0, where the data
// pointer is not used at all.
std::vector<double> Values(const matvar_t* variable) {
  std::size_t count = 1;
  for (int k = 0; k < variable->rank; ++k) count *= variable->dims[k];
  const auto* data = static_cast<const double*>(variable->data);
  return count == 0 ? std::vector<double>() : std::vector<double>(data, data + count);
}

TEST_F(MatFileTest, ResultsReadBackUnderTheirDocumentedNames) {
  ModuleResult result;
  result.point = {{"HHR", {}}, {"HHRTau", {0.5, 0.25}}, {"main", {1, 2, 3, 4, 5, 6}}};
  result.cost = -3.5;
  result.gradnorm = 1e-7;
  result.gradnorm_ratio = 1e-8;
  // The counters run from 12 to 18 without a repeat, so an nH that reads back as 18 cannot be
  // another counter stored under its name.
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
  WriteResults(Path("results.mat"), result, "RTRNewton");

  mat_t* file = Mat_Open(Path("results.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Mat_GetVersion(file), MAT_FT_MAT5);
  // The comparison covers the order as well as the names: the file must list the variables as
  // kResultVariableNames does, with method last.
  std::vector<std::string> names;
  while (VariablePtr info{Mat_VarReadNextInfo(file)}) names.emplace_back(info->name);
  std::vector<std::string> expected(std::begin(kResultVariableNames),
                                    std::end(kResultVariableNames));
  expected.push_back("method");
  EXPECT_EQ(names, expected);

  VariablePtr point(Mat_VarRead(file, "point"));
  ASSERT_TRUE(point);
  ASSERT_EQ(Mat_VarGetNumberOfFields(point.get()), 3u);
  char* const* fields = Mat_VarGetStructFieldnames(point.get());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(fields[k], result.point[k].first);
    const matvar_t* field = Mat_VarGetStructFieldByIndex(point.get(), k, 0);
    ASSERT_NE(field, nullptr);
    // The dimensions are checked apart from the values because Values() flattens them, and a row
    // would give the same numbers as a column.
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
  // The stored characters have no terminating null, so the length comes from the second dimension.
  EXPECT_EQ(std::string(static_cast<const char*>(method->data), method->dims[1]), "RTRNewton");
  Mat_Close(file);
}

TEST_F(MatFileTest, AnUnwritableOutputIsAUsageError) {
  EXPECT_THROW(WriteResults(Path("no-such-folder/results.mat"), ModuleResult(), "RSD"), UsageError);
}

}  // namespace
}  // namespace KESTREL::tools
