#include "linalg/SparseProduct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/Dense.h"
#include "support/Sparse.h"

namespace KESTREL {
namespace {

using testing::SparseColumns;

// Each entry of B·X is a sum of the m products of its row; in any order its rounding error is
// at most about m·ε·Σ|products|.
constexpr double kRoundingFactor = 2.0;
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The host's arrays in the index type Index, as a host would hand them over.
template <typename Index>
struct HostCopy {
  explicit HostCopy(const SparseColumns& s)
      : jc(s.jc.begin(), s.jc.end()), ir(s.ir.begin(), s.ir.end()) {
    view.n = s.cols;
    view.jc = jc.data();
    view.ir = ir.data();
    view.values = s.values.data();
  }
  std::vector<Index> jc, ir;
  CompressedColumns<Index> view;
};

// B·X by columns (Y += B(:, j)·X(j, :)), in long double, with the sums of magnitudes.
void Reference(const SparseColumns& B, const std::vector<double>& X, std::int64_t p,
               std::vector<long double>* exact, std::vector<long double>* magnitude) {
  const std::int64_t n = B.rows;
  exact->assign(static_cast<std::size_t>(n * p), 0.0L);
  magnitude->assign(static_cast<std::size_t>(n * p), 0.0L);
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t k = B.jc[j]; k < B.jc[j + 1]; ++k) {
      const std::int64_t i = B.ir[k];
      for (std::int64_t c = 0; c < p; ++c) {
        const long double term = static_cast<long double>(B.values[k]) * X[j + c * n];
        (*exact)[i + c * n] += term;
        (*magnitude)[i + c * n] += std::fabs(term);
      }
    }
  }
}

std::int64_t LongestColumn(const SparseColumns& B) {
  std::int64_t longest = 0;
  for (std::int64_t j = 0; j < B.cols; ++j) longest = std::max(longest, B.jc[j + 1] - B.jc[j]);
  return longest;
}

template <typename Index>
std::vector<double> Product(const SparseColumns& B, const std::vector<double>& X, std::int64_t p,
                            int threads) {
  HostCopy<Index> host(B);
  std::vector<double> Y(static_cast<std::size_t>(B.rows * p), std::nan(""));
  std::vector<double> packed;
  SparseSymmetricTimes(host.view, X.data(), p, Y.data(), threads, packed);
  return Y;
}

void ExpectProduct(const SparseColumns& B, const std::vector<double>& X, std::int64_t p,
                   const std::vector<double>& Y, const std::string& label) {
  std::vector<long double> exact, magnitude;
  Reference(B, X, p, &exact, &magnitude);
  const double terms = static_cast<double>(LongestColumn(B));
  int failures = 0;
  for (std::size_t e = 0; e < Y.size() && failures < 5; ++e) {
    const double bound = kRoundingFactor * terms * kEps * static_cast<double>(magnitude[e]);
    if (!(std::fabs(Y[e] - static_cast<double>(exact[e])) <= bound)) {
      ADD_FAILURE() << label << ": entry " << e << " is " << Y[e] << ", B*X gives "
                    << static_cast<double>(exact[e]) << " (bound " << bound << ")";
      ++failures;
    }
  }
}

std::vector<double> RandomBlock(std::int64_t n, std::int64_t p, unsigned seed) {
  return testing::RandomNormal(n, p, seed).v;
}

// A B with empty columns and rows (isolated unknowns) beside stored ones.
SparseColumns WithEmptyColumns() {
  testing::Dense a = testing::RandomSymmetric(9, 5);
  for (std::int64_t k : {0, 4, 8}) {
    for (std::int64_t i = 0; i < 9; ++i) a(i, k) = a(k, i) = 0.0;
  }
  return testing::SparseFromDense(a);
}

TEST(SparseProduct, MatchesTheLongDoubleProductForEveryWidthAndIndexType) {
  const struct {
    const char* what;
    SparseColumns B;
  } matrices[] = {
      {"grid Laplacian 7x7", testing::GridLaplacian(7, 0.5)},
      {"random symmetric", testing::RandomSparseSymmetric(300, 7, 3)},
      {"empty rows and columns", WithEmptyColumns()},
      {"dense as sparse", testing::SparseFromDense(testing::RandomSymmetric(40, 2))},
  };
  // Every width of whole vectors of four plus a remainder of 0 to 3, up to the chunk of sums
  // kept in registers, and beyond it (several chunks, a remainder). The matrices' orders (49,
  // 300, 9, 40) leave 1, 0, 1 and 0 rows beyond the blocks of four rows.
  for (bool portable : {false, true}) {
    UsePortableSparseKernel(portable);
    for (const auto& m : matrices) {
      for (std::int64_t p : {1, 2, 3, 4, 5, 7, 8, 10, 13, 16, 17, 40}) {
        const std::vector<double> X = RandomBlock(m.B.rows, p, static_cast<unsigned>(p));
        const std::string label = std::string(m.what) + ", p = " + std::to_string(p) +
                                  (portable ? ", portable" : ", vector");
        ExpectProduct(m.B, X, p, Product<std::int32_t>(m.B, X, p, 1), label + ", int32 indices");
        ExpectProduct(m.B, X, p, Product<std::int64_t>(m.B, X, p, 1), label + ", int64 indices");
        ExpectProduct(m.B, X, p, Product<std::size_t>(m.B, X, p, 1), label + ", size_t indices");
      }
    }
  }
  UsePortableSparseKernel(false);
}

TEST(SparseProduct, ThreadsGiveTheSameResultToTheLastBit) {
  // Large enough for several threads to take part: each needs a share of its own.
  // Bands then start at rows that are not multiples of four, so blocks of rows differ.
  const SparseColumns B = testing::GridLaplacian(400, 0.25);
  for (bool portable : {false, true}) {
    UsePortableSparseKernel(portable);
    for (std::int64_t p : {3, 10, 20}) {
      SCOPED_TRACE(::testing::Message() << "p = " << p << (portable ? ", portable" : ", vector"));
      const std::vector<double> X = RandomBlock(B.rows, p, 11);
      const std::vector<double> one = Product<std::int64_t>(B, X, p, 1);
      ExpectProduct(B, X, p, one, "one thread");
      for (int threads : {2, 5, 8}) {
        ASSERT_EQ(SparseProductThreads(B.Entries(), p, threads), threads)
            << "the case is too small to run on " << threads << " threads";
        EXPECT_EQ(Product<std::int64_t>(B, X, p, threads), one) << threads << " threads";
      }
    }
  }
  UsePortableSparseKernel(false);
}

TEST(SparseProduct, ThreadCountStaysWithinTheLimitAndIsOneForSmallProducts) {
  const struct {
    std::int64_t entries, p;
    int max_threads, expected;
  } cases[] = {
      {0, 10, 8, 1},
      {1000, 10, 8, 1},
      {std::int64_t{1} << 30, 10, 8, 8},
      {std::int64_t{1} << 30, 10, 0, 1},
      {std::int64_t{1} << 30, 10, -3, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SparseProductThreads(c.entries, c.p, c.max_threads), c.expected)
        << c.entries << " entries, p = " << c.p << ", at most " << c.max_threads;
  }
}

TEST(SparseProduct, WorkspaceKeptBetweenProductsAndOfOrderNTimesP) {
  const SparseColumns B = testing::GridLaplacian(6);
  HostCopy<std::int64_t> host(B);
  std::vector<double> packed, Y(static_cast<std::size_t>(B.rows * 4));
  const std::vector<double> X = RandomBlock(B.rows, 4, 1);
  SparseSymmetricTimes(host.view, X.data(), 4, Y.data(), 1, packed);
  EXPECT_EQ(packed.size(), static_cast<std::size_t>(B.rows * 4));
  const double* kept = packed.data();
  SparseSymmetricTimes(host.view, X.data(), 4, Y.data(), 1, packed);
  EXPECT_EQ(packed.data(), kept);
}

}  // namespace
}  // namespace KESTREL
