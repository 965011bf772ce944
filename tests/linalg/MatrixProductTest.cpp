#include "linalg/MatrixProduct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/Capture.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

constexpr double kProductTol = 1e-13;

// A column-major matrix stored with a leading dimension larger than its row count, so that
// a product which ignored the leading dimension would read the padding.
struct Padded {
  Padded(std::int64_t rows, std::int64_t cols, std::int64_t padding)
      : rows(rows), cols(cols), ld(rows + padding), values(ld * cols) {
    for (double& v : values) v = NextNormal();
  }
  double at(std::int64_t i, std::int64_t j) const { return values[i + j * ld]; }
  MatrixView View() { return MatrixView(values.data(), rows, cols, ld); }
  std::int64_t rows, cols, ld;
  std::vector<double> values;
};

TEST(MatrixProduct, AllFourTransposeCasesMatchTheDefinition) {
  const std::int64_t m = 4, n = 3, k = 5;
  const double alpha = 0.5, beta = -2.0;
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      SeedRandom(7);
      Padded A(ta ? k : m, ta ? m : k, 2);
      Padded B(tb ? n : k, tb ? k : n, 1);
      Padded Y(m, n, 3);
      const Padded Y0 = Y;
      MatrixProduct(alpha, A.View(), ta, B.View(), tb, beta, Y.View());
      for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t j = 0; j < n; ++j) {
          double sum = 0.0;
          for (std::int64_t l = 0; l < k; ++l) {
            sum += (ta ? A.at(l, i) : A.at(i, l)) * (tb ? B.at(j, l) : B.at(l, j));
          }
          EXPECT_NEAR(Y.at(i, j), alpha * sum + beta * Y0.at(i, j), kProductTol)
              << "ta=" << ta << " tb=" << tb << " (" << i << "," << j << ")";
        }
      }
      // The padding below each column of Y is not written.
      for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t i = m; i < Y.ld; ++i) EXPECT_EQ(Y.at(i, j), Y0.at(i, j));
      }
    }
  }
}

TEST(MatrixProduct, MismatchedSizesAreReportedAndNothingIsWritten) {
  SeedRandom(3);
  Padded A(3, 4, 0), B(5, 2, 0), Y(3, 2, 0), Ywrong(2, 2, 0);
  const std::vector<double> before = Y.values;
  {
    testing::StdoutCapture out;
    MatrixProduct(1.0, A.View(), false, B.View(), false, 0.0, Y.View());
    EXPECT_EQ(out.Text(), "GEMM: the sizes of two matrices do not match!\n");
  }
  EXPECT_EQ(Y.values, before);
  Padded B2(4, 2, 0);
  const std::vector<double> wrongBefore = Ywrong.values;
  {
    testing::StdoutCapture out;
    MatrixProduct(1.0, A.View(), false, B2.View(), false, 0.0, Ywrong.View());
    EXPECT_NE(out.Text().find("GEMM: the result matrix is 2 x 2 but the product is 3 x 2"),
              std::string::npos)
        << out.Text();
  }
  EXPECT_EQ(Ywrong.values, wrongBefore);
}

TEST(MatrixProduct, OwningViewReleasesItsData) {
  // Run under the address sanitizer, a leak or a double release here fails the test program.
  { MatrixView owning(new double[6](), 2, 3, 2, true); }
  double local[4] = {};
  { MatrixView borrowed(local, 2, 2, 2); }
  { MatrixView emptyOwning(new double[1](), 0, 3, 1, true); }  // released although empty
}

}  // namespace
}  // namespace KESTREL
