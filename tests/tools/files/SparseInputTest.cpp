// The kestrel command's sparse B: the Matrix Market and sparse MAT-file readers, the options
// that make D and the start, ARPACK's eigenvalues for --verify, and the command end to end.
#include <gtest/gtest.h>
#include <matio.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/BlasLapack.h"
#include "manifolds/stiefel/RandomPoint.h"
#include "support/Sparse.h"
#include "tools/ChildProcess.h"
#include "tools/CommandRun.h"
#include "tools/checks/Optimum.h"
#include "tools/checks/SparseEigen.h"
#include "tools/command/Command.h"
#include "tools/command/Preconditioners.h"
#include "tools/data/SparseMatrix.h"
#include "tools/files/MatFile.h"
#include "tools/files/MatrixMarket.h"
#include "tools/system/IsolatedLibrary.h"
#include "utilities/Memory.h"
#include "utilities/Random.h"

namespace KESTREL::tools {
namespace {

using test_support::FolderTest;
using test_support::RunCommand;
using test_support::WriteFile;

// ARPACK's eigenvalues are accepted at a relative residual of kArpackTolerance; against
// LAPACK's dense ones they may differ by that and LAPACK's own rounding (n * eps * ||B||).
constexpr double kEigenvalueTolerance = 1e-11;
// What a converged solve's cost is compared at with the verified optimum.
constexpr double kSolveTolerance = 1e-10;

// The 5-point Laplacian on a side-by-side grid: 4 on the diagonal, -1 for each neighbour.
// Its eigenvalues are known in closed form: 4 - 2 cos(pi i/(side+1)) - 2 cos(pi j/(side+1)).
struct Entry {
  std::size_t row, column;
  double value;
};

// The lower triangle, column by column, of the test support's grid Laplacian.
std::vector<Entry> LaplacianLower(std::size_t side) {
  const KESTREL::testing::SparseColumns L =
      KESTREL::testing::GridLaplacian(static_cast<std::int64_t>(side));
  std::vector<Entry> lower;
  for (std::int64_t j = 0; j < L.cols; ++j) {
    const std::size_t column = static_cast<std::size_t>(j);
    for (std::int64_t k = L.jc[column]; k < L.jc[column + 1]; ++k) {
      const std::size_t at = static_cast<std::size_t>(k);
      if (L.ir[at] >= j)
        lower.push_back({static_cast<std::size_t>(L.ir[at]), column, L.values[at]});
    }
  }
  return lower;
}

std::vector<double> LaplacianEigenvalues(std::size_t side) {
  std::vector<double> values;
  const double h = M_PI / static_cast<double>(side + 1);
  for (std::size_t i = 1; i <= side; ++i) {
    for (std::size_t j = 1; j <= side; ++j) {
      values.push_back(4 - 2 * std::cos(h * static_cast<double>(i)) -
                       2 * std::cos(h * static_cast<double>(j)));
    }
  }
  std::sort(values.begin(), values.end());
  return values;
}

std::string MtxText(const std::string& banner, std::size_t n, const std::vector<Entry>& entries,
                    bool values = true, std::size_t base = 1) {
  std::ostringstream text;
  text.precision(17);
  text << "%%MatrixMarket matrix " << banner << "\n% a test matrix\n"
       << n << ' ' << n << ' ' << entries.size() << '\n';
  for (const Entry& e : entries) {
    text << e.row + base << ' ' << e.column + base;
    if (values) text << ' ' << e.value;
    text << '\n';
  }
  return text.str();
}

// Every entry of a general file: the lower triangle mirrored, and the diagonal given as two
// halves, which the reader must sum.
std::vector<Entry> GeneralWithDuplicates(const std::vector<Entry>& lower) {
  std::vector<Entry> all;
  for (const Entry& e : lower) {
    if (e.row == e.column) {
      all.push_back({e.row, e.column, e.value / 2});
      all.push_back({e.row, e.column, e.value / 2});
    } else {
      all.push_back(e);
      all.push_back({e.column, e.row, e.value});
    }
  }
  return all;
}

DenseMatrix DenseOf(std::size_t n, const std::vector<Entry>& lower, bool pattern = false) {
  DenseMatrix dense(n, n, std::vector<double>(n * n, 0.0));
  for (const Entry& e : lower) {
    const double value = pattern ? 1.0 : e.value;
    dense(e.row, e.column) = value;
    dense(e.column, e.row) = value;
  }
  return dense;
}

void ExpectSameMatrix(const SparseMatrix& read, const DenseMatrix& expected, const char* what) {
  ASSERT_EQ(read.n, expected.rows) << what;
  EXPECT_EQ(read.ToDense().values, expected.ToVector()) << what;
  // The form the product relies on: sorted rows, no repeats, within the matrix.
  for (std::size_t j = 0; j < read.n; ++j) {
    for (std::int64_t k = read.column_starts[j]; k + 1 < read.column_starts[j + 1]; ++k) {
      EXPECT_LT(read.rows[static_cast<std::size_t>(k)], read.rows[static_cast<std::size_t>(k) + 1])
          << what;
    }
  }
}

// A sparse B as a MAT-file variable, from its compressed columns.
void WriteSparseMat(const std::string& path, const SparseMatrix& B, bool compressed) {
  std::vector<mat_uint32_t> ir(B.rows.begin(), B.rows.end());
  std::vector<mat_uint32_t> jc(B.column_starts.begin(), B.column_starts.end());
  std::vector<double> values = B.values;
  mat_sparse_t sparse{};
  sparse.nzmax = static_cast<mat_uint32_t>(values.size());
  sparse.ir = ir.data();
  sparse.nir = static_cast<mat_uint32_t>(ir.size());
  sparse.jc = jc.data();
  sparse.njc = static_cast<mat_uint32_t>(jc.size());
  sparse.ndata = static_cast<mat_uint32_t>(values.size());
  sparse.data = values.data();
  std::size_t dims[2] = {B.n, B.n};
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(file, nullptr);
  matvar_t* variable =
      Mat_VarCreate("B", MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sparse, MAT_F_DONT_COPY_DATA);
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(Mat_VarWrite(file, variable, compressed ? MAT_COMPRESSION_ZLIB : MAT_COMPRESSION_NONE),
            0);
  Mat_VarFree(variable);
  Mat_Close(file);
}

class SparseInputTest : public FolderTest {};

TEST_F(SparseInputTest, EveryFormOfTheLaplacianReadsAsTheSameB) {
  constexpr std::size_t kSide = 4;
  const std::size_t n = kSide * kSide;
  const std::vector<Entry> lower = LaplacianLower(kSide);
  const DenseMatrix laplacian = DenseOf(n, lower);
  struct Case {
    const char* what;
    std::string text;
    DenseMatrix expected;
  };
  const Case cases[] = {
      {"symmetric real", MtxText("coordinate real symmetric", n, lower), laplacian},
      {"symmetric integer", MtxText("coordinate integer symmetric", n, lower), laplacian},
      {"general with duplicates",
       MtxText("coordinate real general", n, GeneralWithDuplicates(lower)), laplacian},
      {"banner in capitals", MtxText("COORDINATE REAL SYMMETRIC", n, lower), laplacian},
      {"symmetric pattern", MtxText("coordinate pattern symmetric", n, lower, false),
       DenseOf(n, lower, true)},
      // CHOLMOD's reader takes a file with an index 0 as numbered from 0.
      {"numbered from 0", MtxText("coordinate real symmetric", n, lower, true, 0), laplacian},
  };
  for (const Case& c : cases) {
    const std::string path = Path("b.mtx");
    WriteFile(path, c.text);
    ASSERT_TRUE(IsMatrixMarketFile(path)) << c.what;
    ExpectSameMatrix(ReadMatrixMarket(path), c.expected, c.what);
  }
  // The same B as a sparse MAT-file variable, stored plainly and compressed.
  const SparseMatrix reference =
      ReadMatrixMarket((WriteFile(Path("b.mtx"), cases[0].text), Path("b.mtx")));
  for (const bool compressed : {false, true}) {
    const std::string path = Path("b.mat");
    WriteSparseMat(path, reference, compressed);
    std::vector<std::string> warnings;
    const ModuleInput input = ReadModuleInput(path, warnings, AvailableMemoryBytes(), true);
    ASSERT_NE(input.sparse_B, nullptr);
    ExpectSameMatrix(*input.sparse_B, laplacian, compressed ? "MAT compressed" : "MAT plain");
    EXPECT_EQ(input.D.size(), 0u);
    EXPECT_EQ(input.X.size(), 0u);
  }
}

TEST_F(SparseInputTest, HostileMatrixMarketFilesAreRefusedWithAReason) {
  const std::string laplacian = MtxText("coordinate real symmetric", 4, LaplacianLower(2));
  struct Case {
    const char* what;
    std::string text;
    const char* message;
    std::optional<std::uint64_t> memory = AvailableMemoryBytes();
  };
  const Case cases[] = {
      {"cut short between entries", laplacian.substr(0, laplacian.size() - 7), "premature EOF"},
      {"cut short inside an entry", laplacian.substr(0, laplacian.size() - 12),
       "cannot be read as a Matrix Market file"},
      {"size line lies about the entries",
       "%%MatrixMarket matrix coordinate real general\n2 2 1000\n1 1 1\n", "more than its"},
      {"row out of range", "%%MatrixMarket matrix coordinate real general\n2 2 1\n3 1 1\n",
       "out of range"},
      {"row and column past n", "%%MatrixMarket matrix coordinate real general\n2 2 1\n3 3 1\n",
       "out of range"},
      {"not square", "%%MatrixMarket matrix coordinate real general\n2 3 1\n1 1 1\n",
       "must be square"},
      {"empty", "%%MatrixMarket matrix coordinate real general\n0 0 0\n", "empty"},
      {"complex", "%%MatrixMarket matrix coordinate complex general\n1 1 1\n1 1 1 0\n",
       "complex matrix"},
      {"array format", "%%MatrixMarket matrix array real general\n1 1\n1\n", "array (dense)"},
      {"skew-symmetric", "%%MatrixMarket matrix coordinate real skew-symmetric\n2 2 1\n2 1 1\n",
       "B must be symmetric"},
      {"not a matrix", "%%MatrixMarket vector coordinate real general\n2 1\n1 1\n", "not a matrix"},
      {"no size line", "%%MatrixMarket matrix coordinate real general\n% only a comment\n",
       "ends before its size line"},
      {"malformed size line", "%%MatrixMarket matrix coordinate real general\n2 two 1\n1 1 1\n",
       "three whole numbers"},
      {"negative size", "%%MatrixMarket matrix coordinate real general\n-2 -2 1\n1 1 1\n",
       "three whole numbers"},
      {"general but not symmetric",
       "%%MatrixMarket matrix coordinate real general\n2 2 2\n1 1 1\n2 1 5\n",
       "B(2,1) differs from B(1,2)"},
      {"an infinite entry", "%%MatrixMarket matrix coordinate real symmetric\n1 1 1\n1 1 1e999\n",
       "not a finite number"},
      // CHOLMOD reads these without a word: it stops at the count of the size line, adds an
      // entry above the diagonal of a symmetric file to its lower partner, and takes
      // hexadecimal values and fractional indices through its number parsing.
      {"size line claims fewer entries than the file holds",
       "%%MatrixMarket matrix coordinate real symmetric\n2 2 1\n1 1 2\n2 2 2\n",
       "says in its size line that it holds 1 entries, but it holds 2"},
      {"a symmetric file with an entry above the diagonal",
       "%%MatrixMarket matrix coordinate real symmetric\n2 2 3\n1 1 2\n1 2 1\n2 2 2\n",
       "line 4 ('1 2 1'): an entry above the diagonal in a file labelled symmetric"},
      {"a hexadecimal value", "%%MatrixMarket matrix coordinate real general\n1 1 1\n1 1 0x10\n",
       "'0x10' is not a Matrix Market real value"},
      {"a fractional index", "%%MatrixMarket matrix coordinate real general\n2 2 1\n1.5 1 1\n",
       "must be whole numbers"},
      {"a fractional value in an integer file",
       "%%MatrixMarket matrix coordinate integer general\n1 1 1\n1 1 2.5\n",
       "'2.5' is not a Matrix Market integer value"},
      {"too large for memory",
       "%%MatrixMarket matrix coordinate real symmetric\n100000000000 100000000000 1\n1 1 1\n",
       "more than the", std::uint64_t{1} << 30},
  };
  for (const Case& c : cases) {
    const std::string path = Path("bad.mtx");
    WriteFile(path, c.text);
    try {
      ReadMatrixMarket(path, c.memory);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
  // Through the command: the message and exit status 2, nothing else.
  WriteFile(Path("bad.mtx"), "%%MatrixMarket matrix coordinate real general\n2 2 1\n3 1 1\n");
  const test_support::Outcome run = RunCommand({"solve", "--input", Path("bad.mtx"), "--p", "1"});
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_NE(run.err.find("out of range"), std::string::npos) << run.err;
}

// A file whose reading does not fit the process's memory limit is said to be that, not damaged
// (CHOLMOD's out-of-memory was reported as a damaged file). One BLAS thread: under an
// address-space limit OpenBLAS cannot create its threads.
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer needs more address space itself
TEST_F(SparseInputTest, AFileWhoseReadingDoesNotFitIsNotCalledDamaged) {
  WriteFile(Path("big.mtx"),
            "%%MatrixMarket matrix coordinate real general\n200000000 200000000 1\n1 1 1\n");
  test_support::ChildOptions limited;
  limited.address_space_limit = 1ull << 30;
  limited.environment = {"OPENBLAS_NUM_THREADS=1"};
  const std::string folder = std::filesystem::path(Path("big.mtx")).parent_path().string();
  const test_support::ChildOutcome run =
      test_support::RunChild({"solve", "--input", Path("big.mtx"), "--p", "1"}, folder, limited);
  EXPECT_TRUE(run.exited && run.status == kExitUsage)
      << "status " << run.status << ", signal " << run.signal << "\n"
      << run.err;
  // Refused from the size line, under the process's limit, before CHOLMOD reads a byte.
  EXPECT_NE(run.err.find("(n = 200000000, p = 1) with RTRNewton needs about"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
}
#endif

// A run whose solve cannot fit beside its B is refused from the size line, before B is read or a
// start point drawn, with the largest p that fits: a 74-byte file declaring n = 1e7 took 3.8 GB.
TEST_F(SparseInputTest, ARunThatCannotFitIsRefusedBeforeBIsReadWithThePThatFits) {
  WriteFile(Path("wide.mtx"),
            "%%MatrixMarket matrix coordinate real symmetric\n10000000 10000000 1\n1 1 2\n");
  const test_support::Outcome run =
      RunCommand({"solve", "--input", Path("wide.mtx"), "--p", "20000", "--method", "RSD"});
  const std::optional<std::uint64_t> available = AvailableMemoryBytes();
  ASSERT_TRUE(available);
  EXPECT_EQ(run.status, kExitUsage) << run.err;
  EXPECT_NE(run.err.find("(n = 10000000, p = 20000) with RSD needs about"), std::string::npos)
      << run.err;
  // RSD's blocks at their peak and the start point: 18 + 4 + 1 of n doubles per column.
  const double column = 23.0 * 8.0 * 1e7;
  const double b_bytes = SparseBytes(1e7, 2);
  const std::size_t at = run.err.find("At most p = ");
  if (static_cast<double>(*available) < column + b_bytes) {
    EXPECT_NE(run.err.find("Not even p = 1 fits beside this B"), std::string::npos) << run.err;
  } else {
    ASSERT_NE(at, std::string::npos) << run.err;
    const double fits = std::stod(run.err.substr(at + 12));
    constexpr double kDrift = 0.02;  // the available memory moves between the two readings
    EXPECT_LE(b_bytes + fits * column, static_cast<double>(*available) * (1 + kDrift));
    EXPECT_GT(b_bytes + (fits + 1) * column, static_cast<double>(*available) * (1 - kDrift));
  }
}

// A general file is held to the module's symmetry rule, not to exact equality: a pair that
// differs by rounding (as a product AᵀA or a file printed to 15 digits does) reads, a pair
// that differs in its sixth digit is refused — as the module judges the same B.
TEST_F(SparseInputTest, AGeneralFileIsHeldToTheModulesSymmetryRule) {
  const struct {
    const char* upper;
    bool accepted;
  } cases[] = {{"1", true}, {"1.00000000000001", true}, {"1.000001", false}};
  for (const auto& c : cases) {
    const std::string path = Path("general.mtx");
    WriteFile(path, std::string("%%MatrixMarket matrix coordinate real general\n2 2 4\n"
                                "1 1 2\n2 1 1\n1 2 ") +
                        c.upper + "\n2 2 2\n");
    bool read = true;
    try {
      ReadMatrixMarket(path);
    } catch (const UsageError& error) {
      read = false;
      EXPECT_NE(std::string(error.what()).find("B(2,1) differs from B(1,2)"), std::string::npos)
          << error.what();
    }
    EXPECT_EQ(read, c.accepted) << "B(1,2) = " << c.upper;
  }
}

TEST_F(SparseInputTest, UnusableSparseMatFileVariablesAreRefused) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;  // as stored, column by column
    std::size_t rows, columns;
    const char* message;
  };
  const Case cases[] = {
      {"not symmetric", {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}}, 2, 2, "B(2,1) differs from B(1,2)"},
      {"not square", {{0, 0, 1}}, 3, 2, "must be square"},
      // MATLAB and Octave store a column's rows sorted and once each: these used to be summed
      // and then reported as "not symmetric".
      {"rows of a column out of order",
       {{1, 0, 1}, {0, 0, 2}, {0, 1, 1}, {1, 1, 3}},
       2,
       2,
       "row 1 after row 2 in column 1"},
      {"a row twice in a column",
       {{0, 0, 1}, {0, 0, 2}, {1, 1, 3}},
       2,
       2,
       "row 1 after row 1 in column 1"},
  };
  for (const Case& c : cases) {
    std::vector<mat_uint32_t> ir, jc(c.columns + 1, 0);
    std::vector<double> values;
    for (const Entry& e : c.entries) {
      ir.push_back(static_cast<mat_uint32_t>(e.row));
      values.push_back(e.value);
      ++jc[e.column + 1];
    }
    for (std::size_t j = 0; j < c.columns; ++j) jc[j + 1] += jc[j];
    mat_sparse_t sparse{static_cast<mat_uint32_t>(values.size()),
                        ir.data(),
                        static_cast<mat_uint32_t>(ir.size()),
                        jc.data(),
                        static_cast<mat_uint32_t>(jc.size()),
                        static_cast<mat_uint32_t>(values.size()),
                        values.data()};
    std::size_t dims[2] = {c.rows, c.columns};
    const std::string path = Path("bad.mat");
    mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    matvar_t* variable =
        Mat_VarCreate("B", MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sparse, MAT_F_DONT_COPY_DATA);
    Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE);
    Mat_VarFree(variable);
    Mat_Close(file);
    std::vector<std::string> warnings;
    try {
      ReadModuleInput(path, warnings, AvailableMemoryBytes(), true);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

// A column start past the row indices and values there are is found by the layout scan,
// before libmatio reads the variable.
TEST_F(SparseInputTest, AColumnStartPastTheEntriesIsDamage) {
  const SparseMatrix B = FromEntries(3, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}, false);
  const std::string path = Path("damaged.mat");
  WriteSparseMat(path, B, false);
  std::string bytes = test_support::ReadFile(path);
  // The column starts 0, 1, 2, 3 as 32-bit words; the last becomes 1000.
  const std::uint32_t starts[4] = {0, 1, 2, 3};
  const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(starts), 16));
  ASSERT_NE(at, std::string::npos);
  const std::uint32_t lie = 1000;
  bytes.replace(at + 12, 4, reinterpret_cast<const char*>(&lie), 4);
  WriteFile(path, bytes);
  std::vector<std::string> warnings;
  try {
    ReadModuleInput(path, warnings, AvailableMemoryBytes(), true);
    ADD_FAILURE() << "no error";
  } catch (const UsageError& error) {
    EXPECT_NE(std::string(error.what()).find("column starts say it has 1000 entries"),
              std::string::npos)
        << error.what();
  }
}

// The options --p, --d and --seed against what a file gives.
TEST(CompleteInput, OptionsReplaceTheFileAndThePTheyImplyMustAgree) {
  constexpr std::size_t kN = 6;
  const DenseMatrix file_d(2, 1, {5, 7});
  DenseMatrix file_x(kN, 2, std::vector<double>(kN * 2, 0.0));
  file_x(0, 0) = file_x(1, 1) = 1;
  struct Case {
    const char* what;
    bool has_d, has_x;
    std::optional<std::int64_t> p, seed;
    std::optional<std::vector<double>> d;
    std::vector<double> expected_d;  // empty: an error
    bool drawn = false;
    const char* message = "";
  };
  const Case cases[] = {
      {"B alone with --p", false, false, 3, {}, {}, {3, 2, 1}, true},
      {"B alone with --d", false, false, {}, {}, std::vector<double>{1, -1}, {1, -1}, true},
      {"B alone with --seed and --p", false, false, 2, 9, {}, {2, 1}, true},
      {"the file's D and X", true, true, {}, {}, {}, {5, 7}, false},
      {"--d replaces the file's D", true, true, {}, {}, std::vector<double>{3, 4}, {3, 4}, false},
      {"--seed replaces the file's X", true, true, {}, 4, {}, {5, 7}, true},
      {"the file's X gives p", false, true, {}, {}, {}, {2, 1}, false},
      {"B alone", false, false, {}, {}, {}, {}, false, "gives B alone"},
      {"--p against the file's D", true, false, 3, {}, {}, {}, false, "contradict"},
      {"--d against the file's X",
       false,
       true,
       {},
       {},
       std::vector<double>{1},
       {},
       false,
       "contradict"},
      {"p above n", false, false, 7, {}, {}, {}, false, "1 <= p <= n"},
  };
  for (const Case& c : cases) {
    ModuleInput input;
    input.B = DenseMatrix(kN, kN, std::vector<double>(kN * kN, 0.0));
    if (c.has_d) input.D = file_d;
    if (c.has_x) input.X = file_x;
    SolveOptions options;
    options.input = "problem.mat";
    options.p_given = c.p.has_value();
    options.p = c.p.value_or(kDefaultP);
    options.seed_given = c.seed.has_value();
    options.seed = c.seed.value_or(kDefaultSeed);
    options.d = c.d;
    try {
      const std::optional<std::uint32_t> seed = CompleteInput(input, options);
      ASSERT_FALSE(c.expected_d.empty()) << c.what << ": no error";
      EXPECT_EQ(input.D.ToVector(), c.expected_d) << c.what;
      EXPECT_EQ(seed.has_value(), c.drawn) << c.what;
      ASSERT_EQ(input.X.rows, kN) << c.what;
      ASSERT_EQ(input.X.cols, c.expected_d.size()) << c.what;
      if (!c.drawn) continue;
      // The start is the module's 'start' draw of that seed.
      std::vector<double> start(kN * c.expected_d.size());
      SeedRandom(static_cast<std::uint32_t>(c.seed.value_or(kDefaultSeed)));
      ASSERT_EQ(DrawStiefelPoint(start.data(), kN, static_cast<BlasInt>(c.expected_d.size())), 0);
      EXPECT_EQ(input.X.ToVector(), start) << c.what;
    } catch (const UsageError& error) {
      EXPECT_TRUE(c.expected_d.empty()) << c.what << ": " << error.what();
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
    }
  }
}

TEST(ParseDiagonal, ReadsCommaSeparatedFiniteNumbers) {
  EXPECT_EQ(ParseDiagonal("3,2.5,-1e2"), (std::vector<double>{3, 2.5, -100}));
  for (const char* bad : {"", "1,,2", "1,", "a", "1, 2", "inf", "nan"}) {
    EXPECT_THROW(ParseDiagonal(bad), UsageError) << bad;
  }
}

// A random sparse symmetric matrix with a few entries per column and a spread diagonal.
SparseMatrix RandomSparse(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<std::size_t> row(0, n - 1);
  std::normal_distribution<double> value;
  std::vector<SparseEntry> entries;
  for (std::size_t j = 0; j < n; ++j) {
    entries.push_back({static_cast<std::int64_t>(j), static_cast<std::int64_t>(j),
                       static_cast<double>(j) / static_cast<double>(n) + value(generator)});
    for (int k = 0; k < 3; ++k) {
      const std::size_t i = row(generator);
      if (i != j) {
        entries.push_back(
            {static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), value(generator)});
      }
    }
  }
  return FromEntries(n, std::move(entries), true);
}

std::vector<double> DenseEigenvalues(const DenseMatrix& B) {
  const auto n = static_cast<BlasInt>(B.rows);
  std::vector<double> a = B.ToVector(), w(B.rows), work(static_cast<std::size_t>(8 * n));
  const BlasInt lwork = 8 * n;
  BlasInt info = 0;
  dsyev_("N", "L", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, kBlasCharLen,
         kBlasCharLen);
  EXPECT_EQ(info, 0);
  return w;
}

// ARPACK and CHOLMOD link the LP64 BLAS; this process links the ILP64 one and has used it (the
// dense eigenvalues above) before ARPACK runs: a BLAS call of ARPACK's bound to ours would
// garble its results.
TEST(SparseEigen, ArpackMatchesLapackInAProcessThatUsesTheIlp64Blas) {
  constexpr std::size_t kN = 300;
  const SparseMatrix B = RandomSparse(kN, 11);
  ASSERT_FALSE(FirstAsymmetry(B));
  const std::vector<double> dense = DenseEigenvalues(B.ToDense());
  const double scale = std::max(std::fabs(dense.front()), std::fabs(dense.back()));
  for (const std::size_t count : {1, 5}) {
    for (const bool largest : {false, true}) {
      const ArpackResult result = ArpackExtremeEigenvalues(B, count, largest);
      ASSERT_TRUE(result.converged) << result.reason;
      ASSERT_EQ(result.values.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        const double expected = dense[largest ? kN - count + i : i];
        EXPECT_NEAR(result.values[i], expected, kEigenvalueTolerance * scale)
            << (largest ? "largest " : "smallest ") << i;
      }
    }
  }
  // A restart limit of one shows the failure instead of a wrong value.
  const ArpackResult capped = ArpackExtremeEigenvalues(B, 5, false, 1e-15, 1);
  EXPECT_FALSE(capped.converged);
  EXPECT_NE(capped.reason.find("did not converge"), std::string::npos) << capped.reason;
}

TEST(SparseEigen, TheSparseOptimumIsTheDenseOne) {
  constexpr std::size_t kN = 400;  // above kDenseOptimumRows: ARPACK's path
  static_assert(kN > kDenseOptimumRows);
  const SparseMatrix B = RandomSparse(kN, 5);
  const DenseMatrix dense = B.ToDense();
  for (const std::vector<double>& d :
       {std::vector<double>{4, 3, 2, 1}, std::vector<double>{-1, -2}, std::vector<double>{3, 0, -2},
        std::vector<double>{1, 1, -1}}) {
    const DenseMatrix D(d.size(), 1, d);
    const ExactOptimum sparse = BrockettOptimum(B, D);
    const ExactOptimum reference = BrockettOptimum(dense, D);
    ASSERT_TRUE(sparse.value) << sparse.reason;
    ASSERT_TRUE(reference.value);
    EXPECT_LT(RelativeError(*sparse.value, *reference.value), kEigenvalueTolerance) << d.size();
  }
}

TEST_F(SparseInputTest, TheCommandSolvesASparseBToTheVerifiedOptimum) {
  constexpr std::size_t kSide = 15;  // n = 225, above kDenseOptimumRows: ARPACK verifies
  const std::size_t n = kSide * kSide;
  WriteFile(Path("laplacian.mtx"), MtxText("coordinate real symmetric", n, LaplacianLower(kSide)));
  const test_support::Outcome run =
      RunCommand({"solve", "--input", Path("laplacian.mtx"), "--p", "3", "--seed", "4", "--verify",
                  "--param", "Tolerance=1e-10", "--json", Path("run.json"), "--quiet"});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  const std::string json = test_support::ReadFile(Path("run.json"));
  // D = (3, 2, 1) meets the three smallest eigenvalues, known in closed form.
  const std::vector<double> eigenvalues = LaplacianEigenvalues(kSide);
  const double exact = 3 * eigenvalues[0] + 2 * eigenvalues[1] + eigenvalues[2];
  const auto number = [&](const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    EXPECT_NE(at, std::string::npos) << key;
    return std::stod(json.substr(at + key.size() + 4));
  };
  EXPECT_LT(RelativeError(number("optimum"), exact), kEigenvalueTolerance);
  EXPECT_LT(RelativeError(number("cost"), exact), kSolveTolerance);
  EXPECT_EQ(number("start_seed"), 4);
  EXPECT_NE(json.find("\"sparse\": true"), std::string::npos);
}

// --precond cholesky factorises B − σI (σ below Gershgorin's bound by default), --precond amg
// builds a multigrid cycle on it: the same closed-form optimum with several times fewer Hessian
// actions on a grid Laplacian, and the JSON says which σ; what they cannot do is refused before
// the solve. Without --precond (auto) the grid, whose factor is sparse, gets cholesky, and a drawn
// start its warm start.
TEST_F(SparseInputTest, TheCholeskyAndMultigridPreconditionersReachTheOptimumWithFewerActions) {
  constexpr std::size_t kSide = 30;
  const std::size_t n = kSide * kSide;
  WriteFile(Path("grid.mtx"), MtxText("coordinate real symmetric", n, LaplacianLower(kSide)));
  const std::vector<double> eigenvalues = LaplacianEigenvalues(kSide);
  const double exact = 3 * eigenvalues[0] + 2 * eigenvalues[1] + eigenvalues[2];
  std::vector<std::string> preconditioners = {"none", "cholesky", "auto"};
  // hypre cannot be loaded in the address sanitizer's build.
  if (DeepBindAvailable()) preconditioners.push_back("amg");
  double unpreconditioned = 0;
  for (const std::string& precond : preconditioners) {
    SCOPED_TRACE(precond);
    std::vector<std::string> arguments = {"solve",
                                          "--input",
                                          Path("grid.mtx"),
                                          "--p",
                                          "3",
                                          "--method",
                                          "RTRNewton",
                                          "--param",
                                          "Tolerance=1e-10",
                                          "--json",
                                          Path("run.json"),
                                          "--quiet"};
    if (precond != "auto") arguments.insert(arguments.end(), {"--precond", precond});
    const test_support::Outcome run = RunCommand(arguments);
    ASSERT_EQ(run.status, kExitSuccess) << run.err;
    const nlohmann::json json = nlohmann::json::parse(test_support::ReadFile(Path("run.json")));
    EXPECT_LT(RelativeError(json["cost"].get<double>(), exact), kSolveTolerance);
    const double actions = json["nH"].get<double>();
    // No --paramset: the extrinsic set, the command's choice for a sparse B.
    EXPECT_EQ(json["paramset"].get<double>(), 3.0);
    if (precond == "none") {
      EXPECT_FALSE(json.contains("precond"));
      unpreconditioned = actions;
      continue;
    }
    EXPECT_EQ(json["precond"], precond == "auto" ? "cholesky" : precond);
    EXPECT_EQ(json["precond_default"], precond == "auto");
    // Tolerance 1e-10: the warm start stops at 1e-2 of the drawn start's gradient.
    EXPECT_GE(json["warm_start"].get<int>(), 1);
    EXPECT_LT(json["warm_start"].get<int>(), kWarmStartSteps);
    EXPECT_GE(json["precond_time"].get<double>(), 0.0);
    // Gershgorin's bound of the 5-point Laplacian is 0; σ lies just below it.
    EXPECT_LT(json["shift"].get<double>(), 0.0);
    EXPECT_GT(json["shift"].get<double>(), -0.01);
    EXPECT_LT(3 * actions, unpreconditioned)
        << "without " << unpreconditioned << ", with " << actions;
  }

  // A start the input gives is the run's start: no warm start changes it.
  {
    std::vector<SparseEntry> entries;
    for (const Entry& e : LaplacianLower(kSide)) {
      entries.push_back(
          {static_cast<std::int64_t>(e.row), static_cast<std::int64_t>(e.column), e.value});
    }
    const SparseMatrix B = FromEntries(n, entries, true);
    WriteSparseMat(Path("given.mat"), B, false);
    mat_t* file = Mat_Open(Path("given.mat").c_str(), MAT_ACC_RDWR);
    ASSERT_NE(file, nullptr);
    std::vector<double> X(n * 3, 0.0);
    for (std::size_t j = 0; j < 3; ++j) X[j * n + j] = 1.0;  // the first three unit vectors
    std::size_t dims[2] = {n, 3};
    matvar_t* variable =
        Mat_VarCreate("X", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, X.data(), MAT_F_DONT_COPY_DATA);
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(variable);
    Mat_Close(file);
    const test_support::Outcome run =
        RunCommand({"solve", "--input", Path("given.mat"), "--p", "3", "--param", "Max_Iteration=0",
                    "--json", Path("run.json"), "--quiet"});
    ASSERT_EQ(run.status, kExitSuccess) << run.err;
    const nlohmann::json json = nlohmann::json::parse(test_support::ReadFile(Path("run.json")));
    EXPECT_EQ(json["precond"], "cholesky");
    EXPECT_EQ(json["warm_start"], 0);
    // The cost at the given start: 3·B(1,1) + 2·B(2,2) + B(3,3) = 24.
    EXPECT_EQ(json["cost"].get<double>(), 24.0);
  }

  // --precond jacobi: the diagonal of B − σI, which for this grid is a constant; it must still
  // reach the optimum, and the JSON names it.
  const test_support::Outcome jacobi = RunCommand(
      {"solve", "--input", Path("grid.mtx"), "--p", "3", "--method", "RTRNewton", "--param",
       "Tolerance=1e-10", "--precond", "jacobi", "--json", Path("run.json"), "--quiet"});
  ASSERT_EQ(jacobi.status, kExitSuccess) << jacobi.err;
  const nlohmann::json jacobiJson = nlohmann::json::parse(test_support::ReadFile(Path("run.json")));
  EXPECT_LT(RelativeError(jacobiJson["cost"].get<double>(), exact), kSolveTolerance);
  EXPECT_EQ(jacobiJson["precond"], "jacobi");

  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } refused[] = {
      {{"solve", "--n", "50", "--precond", "cholesky"},
       "--precond cholesky preconditions with a sparse B"},
      {{"solve", "--input", Path("grid.mtx"), "--p", "3", "--precond", "jacobi", "--shift", "4"},
       "--precond jacobi: B(1,1) - sigma is not positive"},
      {{"solve", "--input", Path("grid.mtx"), "--p", "3", "--precond", "none", "--shift", "-1"},
       "--shift is the sigma of --precond;"},
      {{"solve", "--input", Path("grid.mtx"), "--p", "3", "--precond", "cholesky", "--shift", "1"},
       "not positive definite"},
      {{"solve", "--input", Path("grid.mtx"), "--d", "1,-1", "--precond", "cholesky"},
       "every entry of D must be positive"},
      {{"solve", "--input", Path("grid.mtx"), "--p", "3", "--precond", "cholesky", "--shift",
        "0x1"},
       "is not a finite number in decimal notation"},
  };
  for (const auto& row : refused) {
    const test_support::Outcome run = RunCommand(row.arguments);
    EXPECT_EQ(run.status, kExitUsage) << row.message << "\n" << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace KESTREL::tools
