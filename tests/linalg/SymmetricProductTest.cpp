#include "linalg/SymmetricProduct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "linalg/CpuFeatures.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

// Each entry of B·X is a sum of n products; summed in any order its rounding error is at most
// about n·ε·(|B|·|X|)(i, j). The factor leaves room for the partial sums of several threads.
constexpr double kRoundingFactor = 2.0;
constexpr double kEps = std::numeric_limits<double>::epsilon();

struct Case {
  std::int64_t n, p;
  int threads;
};

// A symmetric B whose strict upper triangle is NaN unless `full`: the kernel reads only the
// lower triangle, so any read above the diagonal shows in the result.
std::vector<double> LowerOnly(std::int64_t n, bool full) {
  std::vector<double> B(static_cast<std::size_t>(n * n));
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = j; i < n; ++i) {
      const double b = NextNormal();
      B[static_cast<std::size_t>(i + j * n)] = b;
      B[static_cast<std::size_t>(j + i * n)] =
          (full || i == j) ? b : std::numeric_limits<double>::quiet_NaN();
    }
  }
  return B;
}

double LowerEntry(const std::vector<double>& B, std::int64_t n, std::int64_t i, std::int64_t k) {
  return i >= k ? B[static_cast<std::size_t>(i + k * n)] : B[static_cast<std::size_t>(k + i * n)];
}

// Checks Y against B·X formed in long double, entry by entry within the rounding bound.
void ExpectSymmetricProduct(const std::vector<double>& B, const std::vector<double>& X,
                            const std::vector<double>& Y, std::int64_t n, std::int64_t p,
                            const std::string& label) {
  int failures = 0;
  for (std::int64_t c = 0; c < p; ++c) {
    for (std::int64_t i = 0; i < n; ++i) {
      long double exact = 0.0L, magnitude = 0.0L;
      for (std::int64_t k = 0; k < n; ++k) {
        const long double term = static_cast<long double>(LowerEntry(B, n, i, k)) *
                                 X[static_cast<std::size_t>(k + c * n)];
        exact += term;
        magnitude += std::fabs(term);
      }
      const double bound =
          kRoundingFactor * static_cast<double>(n) * kEps * static_cast<double>(magnitude);
      const double y = Y[static_cast<std::size_t>(i + c * n)];
      const double error = std::fabs(y - static_cast<double>(exact));
      if (!(error <= bound) && failures++ < 5) {
        ADD_FAILURE() << label << ": Y(" << i << "," << c << ") = " << y << ", exact "
                      << static_cast<double>(exact) << ", error " << error << " > " << bound;
      }
    }
  }
}

std::vector<double> RandomMatrix(std::int64_t rows, std::int64_t cols) {
  std::vector<double> M(static_cast<std::size_t>(rows * cols));
  for (double& v : M) v = NextNormal();
  return M;
}

std::string Label(const Case& c, const char* path) {
  return std::string(path) + " n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) +
         " threads=" + std::to_string(c.threads);
}

// Sizes around the tile and vector widths: n below one tile, n not a multiple of a tile or of
// four, p from one column to several passes, and orders large enough for threads to start.
// Every p mod 4 occurs with and without whole vectors of columns beside the remainder (p = 1, 2,
// 3 have none; 5, 6, 9, 10, 14 have one or two more; 7, 11, 15 three), in one pass and in the
// last of several (33, 47).
const Case kCases[] = {{1, 1, 1},    {3, 2, 1},    {5, 7, 1},     {37, 10, 1},  {130, 1, 1},
                       {257, 10, 1}, {300, 33, 1}, {129, 64, 1},  {701, 7, 3},  {1001, 10, 8},
                       {1001, 2, 8}, {763, 33, 4}, {900, 16, 15}, {203, 3, 1},  {419, 5, 1},
                       {350, 6, 1},  {611, 9, 1},  {245, 11, 1},  {333, 14, 1}, {287, 15, 1},
                       {811, 5, 4},  {1203, 3, 6}, {650, 47, 2},  {902, 6, 3}};

TEST(SymmetricProduct, KernelMatchesTheExactProductFromTheLowerTriangleOnly) {
  for (bool portable : {false, true}) {
    UsePortableSymmetricKernel(portable);
    for (const Case& c : kCases) {
      SeedRandom(static_cast<std::uint32_t>(c.n * 100 + c.p));
      const std::vector<double> B = LowerOnly(c.n, false);
      const std::vector<double> X = RandomMatrix(c.n, c.p);
      std::vector<double> Y(X.size(), -1.0);
      SymmetricProductKernel(B.data(), c.n, X.data(), c.p, Y.data(), c.threads);
      ExpectSymmetricProduct(B, X, Y, c.n, c.p, Label(c, portable ? "portable" : "vector"));
    }
  }
  UsePortableSymmetricKernel(false);
}

// SymmetricTimes by either method, and for X wider than the kernel takes (dgemm, on all of B).
TEST(SymmetricProduct, EveryMethodAndTheWideFallbackGiveTheProduct) {
  const std::int64_t n = kSymmetricKernelMinOrder + 3;
  const SymmetricProductMethod before = GetSymmetricProduct();
  for (SymmetricProductMethod method :
       {SymmetricProductMethod::Kernel, SymmetricProductMethod::Dgemm}) {
    SetSymmetricProduct(method);
    EXPECT_EQ(GetSymmetricProduct(), method);
    for (std::int64_t p : {std::int64_t{10}, kSymmetricKernelMaxColumns + 16}) {
      SeedRandom(static_cast<std::uint32_t>(p));
      // Where the kernel should run, B's upper triangle is NaN: a silent dgemm would show.
      const bool kernel =
          method == SymmetricProductMethod::Kernel && p <= kSymmetricKernelMaxColumns;
      const std::vector<double> B = LowerOnly(n, !kernel);
      const std::vector<double> X = RandomMatrix(n, p);
      std::vector<double> Y(X.size(), -1.0);
      SymmetricTimes(B.data(), n, X.data(), p, Y.data());
      ExpectSymmetricProduct(
          B, X, Y, n, p,
          std::string(method == SymmetricProductMethod::Kernel ? "kernel" : "dgemm") +
              " p=" + std::to_string(p));
    }
  }
  SetSymmetricProduct(before);
}

// Below kSymmetricKernelMinOrder, where dgemm is as fast, SymmetricTimes is dgemm: the same bits
// by either method, so small problems keep their results exactly.
TEST(SymmetricProduct, SmallOrdersKeepDgemmsBits) {
  const std::int64_t n = kSymmetricKernelMinOrder - 1, p = 5;
  SeedRandom(11);
  const std::vector<double> B = LowerOnly(n, true);
  const std::vector<double> X = RandomMatrix(n, p);
  std::vector<double> kernel(X.size()), dgemm(X.size());
  const SymmetricProductMethod before = GetSymmetricProduct();
  SetSymmetricProduct(SymmetricProductMethod::Kernel);
  SymmetricTimes(B.data(), n, X.data(), p, kernel.data());
  SetSymmetricProduct(SymmetricProductMethod::Dgemm);
  SymmetricTimes(B.data(), n, X.data(), p, dgemm.data());
  SetSymmetricProduct(before);
  EXPECT_EQ(kernel, dgemm);
}

// The tiles are summed in fixed groups, whichever threads take them: the same bits with 1 to 8
// threads (and beyond the groups' count), for one pass and for several, and run after run.
TEST(SymmetricProduct, KernelGivesTheSameBitsAtAnyThreadCount) {
  for (const auto& [n, p] : {std::pair<std::int64_t, std::int64_t>{1001, 10}, {1500, 33}}) {
    SeedRandom(static_cast<std::uint32_t>(n + p));
    const std::vector<double> B = LowerOnly(n, false);
    const std::vector<double> X = RandomMatrix(n, p);
    std::vector<double> first(X.size());
    SymmetricProductKernel(B.data(), n, X.data(), p, first.data(), 1);
    for (const int threads : {2, 3, 8, 8, 15}) {
      std::vector<double> Y(X.size(), -1.0);
      SymmetricProductKernel(B.data(), n, X.data(), p, Y.data(), threads);
      EXPECT_EQ(std::memcmp(Y.data(), first.data(), sizeof(double) * Y.size()), 0)
          << "n=" << n << " p=" << p << ", " << threads << " threads";
    }
  }
}

#ifdef KESTREL_HAVE_AVX2_PATH
// Where the processor has AVX-512 the packed columns in whole vectors of eight take it: the same
// bits as the AVX2 path (every lane the same multiply-adds in the same order), for widths with
// and without column-major columns beside them, one pass and several.
TEST(SymmetricProduct, Avx512PathGivesTheAvx2PathsBits) {
  if (!CpuHasAvx512()) GTEST_SKIP() << "this processor has no AVX-512";
  for (const auto& [n, p] : {std::pair<std::int64_t, std::int64_t>{1001, 8},
                             {777, 10},
                             {650, 16},
                             {901, 18},
                             {700, 47}}) {
    SeedRandom(static_cast<std::uint32_t>(3 * n + p));
    const std::vector<double> B = LowerOnly(n, false);
    const std::vector<double> X = RandomMatrix(n, p);
    std::vector<double> avx2(X.size()), avx512(X.size());
    SetSymmetricKernelPath(SymmetricKernelPath::Avx2);
    SymmetricProductKernel(B.data(), n, X.data(), p, avx2.data(), 1);
    SetSymmetricKernelPath(SymmetricKernelPath::Native);
    SymmetricProductKernel(B.data(), n, X.data(), p, avx512.data(), 3);
    EXPECT_EQ(std::memcmp(avx2.data(), avx512.data(), sizeof(double) * X.size()), 0)
        << "n=" << n << " p=" << p;
  }
}
#endif

TEST(SymmetricProduct, TheThreadCountComesFromTheBlas) {
  // The tests run with OPENBLAS_NUM_THREADS=1, which the linked OpenBLAS reports.
  EXPECT_EQ(BlasThreadCount(), 1);
}

}  // namespace
}  // namespace KESTREL
