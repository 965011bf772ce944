#include "linalg/SkinnyProducts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "linalg/BlasLapack.h"
#include "support/BlasThreads.h"

namespace KESTREL {
namespace {

// An entry of either product is a sum of `terms` products (plus beta·C); in any order its
// rounding error is at most about terms·ε·(the same sum of magnitudes).
constexpr double kRoundingFactor = 2.0;
constexpr double kEps = std::numeric_limits<double>::epsilon();
// Padding rows of every leading dimension, filled with NaN: a read outside the operand shows.
constexpr std::int64_t kPadding = 3;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Block {
  Block(std::int64_t rows, std::int64_t cols, unsigned seed)
      : rows(rows), cols(cols), ld(rows + kPadding), v(static_cast<std::size_t>(ld * cols), kNaN) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    for (std::int64_t j = 0; j < cols; ++j) {
      for (std::int64_t i = 0; i < rows; ++i) (*this)(i, j) = normal(generator);
    }
  }
  double& operator()(std::int64_t i, std::int64_t j) {
    return v[static_cast<std::size_t>(i + j * ld)];
  }
  double operator()(std::int64_t i, std::int64_t j) const {
    return v[static_cast<std::size_t>(i + j * ld)];
  }
  std::int64_t rows, cols, ld;
  std::vector<double> v;
};

struct Shape {
  std::int64_t rows, p, q;
};

// Equal bits, or NaN in both (the padding).
bool SameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Row counts at the threshold and past it with tails of every length the tiles leave; column
// counts that fill the tiles exactly, partly, or only one column.
const Shape kShapes[] = {{kSkinnyMinRows, 10, 10},
                         {kSkinnyMinRows + 1, 1, 1},
                         {kSkinnyMinRows + 3, 3, 5},
                         {kSkinnyMinRows + 6, 16, 16},
                         {kSkinnyMinRows + 7, 7, 2},
                         {2 * kSkinnyMinRows + 5, 10, 13},
                         {kSkinnyMinRows + 2, 16, 1},
                         {kSkinnyMinRows + 5, 2, 16},
                         // Past the thread threshold: blocks of rows, the last one short.
                         {kSkinnyThreadRows, 10, 10},
                         {3 * kSkinnyThreadRows + 5, 10, 3}};

std::string Describe(const Shape& s, bool portable) {
  return "rows=" + std::to_string(s.rows) + " p=" + std::to_string(s.p) +
         " q=" + std::to_string(s.q) + (portable ? " portable" : " vector");
}

class SkinnyProducts : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { UsePortableSkinnyKernels(GetParam()); }
  void TearDown() override { UsePortableSkinnyKernels(false); }
};

TEST_P(SkinnyProducts, GramMatchesALongDoubleSumWithinRounding) {
  for (const Shape& s : kShapes) {
    Block A(s.rows, s.p, 1), B(s.rows, s.q, 2);
    Block G(s.p, s.q, 3);
    SkinnyGram(s.rows, s.p, s.q, A.v.data(), A.ld, B.v.data(), B.ld, G.v.data(), G.ld);
    for (std::int64_t j = 0; j < s.q; ++j) {
      for (std::int64_t k = 0; k < s.p; ++k) {
        long double exact = 0.0L, magnitude = 0.0L;
        for (std::int64_t i = 0; i < s.rows; ++i) {
          const long double term = static_cast<long double>(A(i, k)) * B(i, j);
          exact += term;
          magnitude += std::fabs(term);
        }
        const double bound = kRoundingFactor * s.rows * kEps * static_cast<double>(magnitude);
        EXPECT_NEAR(G(k, j), static_cast<double>(exact), bound)
            << Describe(s, GetParam()) << " entry " << k << "," << j;
      }
    }
    // The padding of G is left alone.
    for (std::int64_t j = 0; j < s.q; ++j) EXPECT_TRUE(std::isnan(G(s.p, j)));
  }
}

TEST_P(SkinnyProducts, TimesMatchesALongDoubleSumWithinRounding) {
  const struct { double alpha, beta; } kScalars[] = {{1.0, 0.0}, {-1.0, 1.0}, {0.5, -2.0}};
  for (const Shape& s : kShapes) {
    for (const auto& scalars : kScalars) {
      Block A(s.rows, s.p, 4), M(s.p, s.q, 5), C(s.rows, s.q, 6);
      const Block before = C;
      // With beta = 0 the old values must not be read: NaN there would spread.
      if (scalars.beta == 0.0) {
        for (std::int64_t j = 0; j < s.q; ++j) {
          for (std::int64_t i = 0; i < s.rows; ++i) C(i, j) = kNaN;
        }
      }
      SkinnyTimes(s.rows, s.p, s.q, scalars.alpha, A.v.data(), A.ld, M.v.data(), M.ld, scalars.beta,
                  C.v.data(), C.ld);
      for (std::int64_t j = 0; j < s.q; ++j) {
        for (std::int64_t i = 0; i < s.rows; ++i) {
          long double exact = scalars.beta == 0.0 ? 0.0L : scalars.beta * before(i, j);
          long double magnitude = std::fabs(exact);
          for (std::int64_t k = 0; k < s.p; ++k) {
            const long double term = static_cast<long double>(scalars.alpha) * A(i, k) * M(k, j);
            exact += term;
            magnitude += std::fabs(term);
          }
          const double bound = kRoundingFactor * (s.p + 2) * kEps * static_cast<double>(magnitude);
          ASSERT_NEAR(C(i, j), static_cast<double>(exact), bound)
              << Describe(s, GetParam()) << " alpha=" << scalars.alpha << " beta=" << scalars.beta
              << " entry " << i << "," << j;
        }
        EXPECT_TRUE(std::isnan(C(s.rows, j)));
      }
    }
  }
}

// SkinnyTimesFrom(C0 → C) has the bits of a copy of C0 into C followed by SkinnyTimes, on every
// shape (and below the kernels' rows, through dgemm), and leaves C0 as it was.
TEST_P(SkinnyProducts, TimesFromASourceIsACopyThenTimes) {
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  shapes.push_back({kSkinnyMinRows - 1, 4, 4});
  for (const Shape& s : shapes) {
    const Block A(s.rows, s.p, 7), M(s.p, s.q, 8), C0(s.rows, s.q, 9);
    Block expected = C0;
    SkinnyTimes(s.rows, s.p, s.q, -1.0, A.v.data(), A.ld, M.v.data(), M.ld, 1.0, expected.v.data(),
                expected.ld);
    Block C(s.rows, s.q, 10);
    const Block source = C0;
    SkinnyTimesFrom(s.rows, s.p, s.q, -1.0, A.v.data(), A.ld, M.v.data(), M.ld, 1.0,
                    source.v.data(), C.v.data(), C.ld);
    for (std::size_t e = 0; e < C.v.size(); ++e) {
      ASSERT_TRUE(SameValue(C.v[e], expected.v[e])) << Describe(s, GetParam()) << " entry " << e;
      ASSERT_TRUE(SameValue(source.v[e], C0.v[e])) << Describe(s, GetParam()) << " entry " << e;
    }
  }
}

// Past the thread threshold the rows are shared out: the results must not depend on how many
// threads share them (Aᵀ·B is summed by fixed blocks of rows, A·M row by row).
TEST_P(SkinnyProducts, ThreadedRowsGiveTheSameBitsForEveryThreadCount) {
  BlasThreads blas;
  const Shape s{5 * kSkinnyRowsPerThread + 7, 10, 6};
  Block A(s.rows, s.p, 7), B(s.rows, s.q, 8), M(s.p, s.q, 9), C0(s.rows, s.q, 10);
  std::vector<double> firstG, firstC;
  for (const int threads : {1, 2, 3, 8}) {
    if (!blas.Set(threads)) GTEST_SKIP() << "the BLAS's thread count cannot be set here";
    Block G(s.p, s.q, 11), C = C0;
    SkinnyGram(s.rows, s.p, s.q, A.v.data(), A.ld, B.v.data(), B.ld, G.v.data(), G.ld);
    SkinnyTimes(s.rows, s.p, s.q, -0.5, A.v.data(), A.ld, M.v.data(), M.ld, 2.0, C.v.data(), C.ld);
    if (firstG.empty()) {
      firstG = G.v;
      firstC = C.v;
      continue;
    }
    for (std::size_t i = 0; i < G.v.size(); ++i) {
      ASSERT_TRUE(SameValue(G.v[i], firstG[i])) << threads << " threads, Gram entry " << i;
    }
    for (std::size_t i = 0; i < C.v.size(); ++i) {
      ASSERT_TRUE(SameValue(C.v[i], firstC[i])) << threads << " threads, Times entry " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SkinnyProducts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Portable" : "Vector");
                         });

// Below the row threshold, and for too many columns, both calls are dgemm bit for bit: the
// small cases keep their former results.
TEST(SkinnyProductsOutsideTheirShapes, AreDgemmExactly) {
  const Shape kOutside[] = {{kSkinnyMinRows - 1, 10, 10}, {50, 3, 2}, {kSkinnyMinRows, 17, 4}};
  for (const Shape& s : kOutside) {
    Block A(s.rows, s.p, 7), B(s.rows, s.q, 8), M(s.p, s.q, 9);
    Block G(s.p, s.q, 10), expectedG = G;
    SkinnyGram(s.rows, s.p, s.q, A.v.data(), A.ld, B.v.data(), B.ld, G.v.data(), G.ld);
    const BlasInt rows = static_cast<BlasInt>(s.rows), p = static_cast<BlasInt>(s.p),
                  q = static_cast<BlasInt>(s.q), lda = static_cast<BlasInt>(A.ld),
                  ldb = static_cast<BlasInt>(B.ld), ldg = static_cast<BlasInt>(G.ld),
                  ldm = static_cast<BlasInt>(M.ld);
    const BlasInt ldc = static_cast<BlasInt>(s.rows + kPadding);
    const double one = 1.0, zero = 0.0, minusOne = -1.0;
    dgemm_("t", "n", &p, &q, &rows, &one, A.v.data(), &lda, B.v.data(), &ldb, &zero,
           expectedG.v.data(), &ldg, kBlasCharLen, kBlasCharLen);
    EXPECT_EQ(G.v.size(), expectedG.v.size());
    for (std::size_t i = 0; i < G.v.size(); ++i) {
      EXPECT_TRUE(SameValue(G.v[i], expectedG.v[i])) << Describe(s, false) << " at " << i;
    }

    Block C(s.rows, s.q, 11), expectedC = C;
    SkinnyTimes(s.rows, s.p, s.q, -1.0, A.v.data(), A.ld, M.v.data(), M.ld, 1.0, C.v.data(), C.ld);
    dgemm_("n", "n", &rows, &q, &p, &minusOne, A.v.data(), &lda, M.v.data(), &ldm, &one,
           expectedC.v.data(), &ldc, kBlasCharLen, kBlasCharLen);
    for (std::size_t i = 0; i < C.v.size(); ++i) {
      EXPECT_TRUE(SameValue(C.v[i], expectedC.v[i])) << Describe(s, false) << " at " << i;
    }
  }
}

}  // namespace
}  // namespace KESTREL
