#include "linalg/BlasLapack.h"

#include <gtest/gtest.h>

namespace KESTREL {
namespace {

// The linked library must use the build's integer width. A 2x2 LU factorisation that has to
// pivot writes the pivot indices {2, 2}; a library with 32-bit integers behind a 64-bit alias
// packs both into the first entry (and one with 64-bit integers behind a 32-bit alias reads
// garbage sizes), so either mismatch fails here instead of corrupting results elsewhere.
TEST(BlasLapack, LinkedLibraryUsesTheBuildsIntegerWidth) {
  double a[4] = {1.0, 3.0, 2.0, 4.0};  // [1 2; 3 4], column-major: row 2 holds the pivot
  BlasInt n = 2;
  BlasInt ipiv[2] = {-7, -7};
  BlasInt info = -7;
  dgetrf_(&n, &n, a, &n, ipiv, &info);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(ipiv[0], 2);
  EXPECT_EQ(ipiv[1], 2);
  // L = [1 0; 1/3 1], U = [3 4; 0 2/3]
  EXPECT_DOUBLE_EQ(a[0], 3.0);
  EXPECT_DOUBLE_EQ(a[1], 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(a[2], 4.0);
  EXPECT_DOUBLE_EQ(a[3], 2.0 - 4.0 / 3.0);
}

// Character options carry their hidden lengths; a transposed solve through the factors of
// the test above must give the solution of Aᵀx = b.
TEST(BlasLapack, TransposedSolveThroughLuFactors) {
  double a[4] = {1.0, 3.0, 2.0, 4.0};
  BlasInt n = 2, one = 1, info = 0;
  BlasInt ipiv[2];
  dgetrf_(&n, &n, a, &n, ipiv, &info);
  ASSERT_EQ(info, 0);
  // Aᵀ = [1 3; 2 4]; Aᵀ·(1, 1) = (4, 6).
  double b[2] = {4.0, 6.0};
  dgetrs_("t", &n, &one, a, &n, ipiv, b, &n, &info, kBlasCharLen);
  EXPECT_EQ(info, 0);
  EXPECT_NEAR(b[0], 1.0, 1e-14);
  EXPECT_NEAR(b[1], 1.0, 1e-14);
}

}  // namespace
}  // namespace KESTREL
