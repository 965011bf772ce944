// The Householder factor applied as one block against LAPACK's one-reflector-at-a-time routines
// on the same factorisation, and against the identities of a QR factorisation.
#include "manifolds/stiefel/BlockReflectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "linalg/BlasLapack.h"
#include "support/Dense.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::MaxAbs;
using testing::MaxAbsDiff;
using testing::RandomNormal;
using testing::Transpose;

// Q and its products are sums of about n·p rounded terms of size at most 1 (orthogonal
// factors, unit-scale data); this many times ε·√n bounds their difference from LAPACK's.
constexpr double kAgreementFactor = 64.0;
constexpr double kEps = std::numeric_limits<double>::epsilon();

double Tolerance(std::int64_t n) { return kAgreementFactor * kEps * std::sqrt(double(n)); }

struct Factorisation {
  Dense H;  // V and R, as dgeqrf leaves them
  std::vector<double> tau;
};

Factorisation Factor(const Dense& A) {
  Factorisation f{A, std::vector<double>(static_cast<std::size_t>(A.cols))};
  const BlasInt m = static_cast<BlasInt>(A.rows), n = static_cast<BlasInt>(A.cols);
  BlasInt info = 0, lwork = -1;
  double optimal = 0.0;
  dgeqrf_(&m, &n, f.H.v.data(), &m, f.tau.data(), &optimal, &lwork, &info);
  lwork = static_cast<BlasInt>(optimal);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgeqrf_(&m, &n, f.H.v.data(), &m, f.tau.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  return f;
}

Dense LapackQ(const Factorisation& f) {
  Dense Q = f.H;
  const BlasInt m = static_cast<BlasInt>(Q.rows), n = static_cast<BlasInt>(Q.cols);
  BlasInt info = 0, lwork = 64 * n;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dorgqr_(&m, &n, &n, Q.v.data(), &m, f.tau.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  return Q;
}

Dense LapackApply(const Factorisation& f, bool transpose, Dense C) {
  const BlasInt m = static_cast<BlasInt>(C.rows), n = static_cast<BlasInt>(C.cols),
                k = static_cast<BlasInt>(f.H.cols);
  BlasInt info = 0, lwork = 64 * n;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dormqr_("l", transpose ? "t" : "n", &m, &n, &k, f.H.v.data(), &m, f.tau.data(), C.v.data(), &m,
          work.data(), &lwork, &info, kBlasCharLen, kBlasCharLen);
  EXPECT_EQ(info, 0);
  return C;
}

Dense LapackTriangle(const Factorisation& f) {
  Dense T(f.H.cols, f.H.cols);
  const BlasInt m = static_cast<BlasInt>(f.H.rows), k = static_cast<BlasInt>(f.H.cols);
  dlarft_("f", "c", &m, &k, f.H.v.data(), &m, f.tau.data(), T.v.data(), &k, kBlasCharLen,
          kBlasCharLen);
  return T;
}

Dense UpperTriangle(const Dense& H) {
  Dense R(H.cols, H.cols);
  for (std::int64_t j = 0; j < H.cols; ++j) {
    for (std::int64_t i = 0; i <= j; ++i) R(i, j) = H(i, j);
  }
  return R;
}

struct Shape {
  std::int64_t n, p;
};

// n − p at the threshold of the block route and past it with odd tails; p from one column to
// the widest the kernels take.
const Shape kShapes[] = {{kSkinnyMinRows + 1, 1},
                         {kSkinnyMinRows + 3, 3},
                         {kSkinnyMinRows + 10, 10},
                         {kSkinnyMinRows + 23, 16}};

std::string Describe(const Shape& s) {
  return "n=" + std::to_string(s.n) + " p=" + std::to_string(s.p);
}

TEST(BlockReflectors, TakeTheBlockRouteExactlyWhereTheKernelsDo) {
  if (!SkinnyKernelsAvailable()) GTEST_SKIP() << "no AVX2 and FMA: LAPACK's routines throughout";
  EXPECT_TRUE(UseBlockReflectors(kSkinnyMinRows + 10, 10));
  EXPECT_FALSE(UseBlockReflectors(kSkinnyMinRows + 9, 10));
  EXPECT_FALSE(UseBlockReflectors(4 * kSkinnyMinRows, kSkinnyMaxColumns + 1));
}

TEST(BlockReflectors, AgreeWithLapackOnTheSameFactorisation) {
  for (const Shape& s : kShapes) {
    const Dense A = RandomNormal(s.n, s.p, 41);
    const Factorisation f = Factor(A);
    const double tol = Tolerance(s.n);

    Dense T(s.p, s.p);
    BlockTriangle(f.H.v.data(), f.tau.data(), s.n, s.p, T.v.data());
    EXPECT_LT(MaxAbsDiff(T, LapackTriangle(f)), tol) << Describe(s);

    // Q·diag(σ) with mixed signs, against dorgqr's Q with its columns scaled.
    std::vector<double> signs(static_cast<std::size_t>(s.p));
    for (std::int64_t j = 0; j < s.p; ++j) signs[static_cast<std::size_t>(j)] = j % 3 ? 1 : -1;
    Dense Q(s.n, s.p);
    BlockLeadingColumns(f.H.v.data(), T.v.data(), signs.data(), s.n, s.p, Q.v.data());
    Dense expected = LapackQ(f);
    for (std::int64_t j = 0; j < s.p; ++j) {
      for (std::int64_t i = 0; i < s.n; ++i) expected(i, j) *= signs[static_cast<std::size_t>(j)];
    }
    EXPECT_LT(MaxAbsDiff(Q, expected), tol) << Describe(s);

    for (bool transpose : {true, false}) {
      const Dense C = RandomNormal(s.n, s.p, 42);
      Dense applied = C;
      BlockApply(transpose, f.H.v.data(), T.v.data(), s.n, s.p, applied.v.data());
      EXPECT_LT(MaxAbsDiff(applied, LapackApply(f, transpose, C)), tol * MaxAbs(C))
          << Describe(s) << (transpose ? " Q^T" : " Q");
    }
  }
}

// The identities of the factorisation, independent of LAPACK's Q: orthonormal columns, Q·R = A
// with σ folded into R, and Qᵀ undoing Q.
TEST(BlockReflectors, GiveAnOrthonormalFactorOfTheFactorisedMatrix) {
  for (const Shape& s : kShapes) {
    const Dense A = RandomNormal(s.n, s.p, 43);
    const Factorisation f = Factor(A);
    Dense T(s.p, s.p);
    BlockTriangle(f.H.v.data(), f.tau.data(), s.n, s.p, T.v.data());
    std::vector<double> signs(static_cast<std::size_t>(s.p));
    Dense R = UpperTriangle(f.H);
    for (std::int64_t i = 0; i < s.p; ++i) {
      signs[static_cast<std::size_t>(i)] = R(i, i) >= 0.0 ? 1.0 : -1.0;
      for (std::int64_t j = i; j < s.p; ++j) R(i, j) *= signs[static_cast<std::size_t>(i)];
    }
    Dense Q(s.n, s.p);
    BlockLeadingColumns(f.H.v.data(), T.v.data(), signs.data(), s.n, s.p, Q.v.data());
    const double tol = Tolerance(s.n);
    EXPECT_LT(testing::OrthonormalityError(Q), tol) << Describe(s);
    EXPECT_LT(MaxAbsDiff(Q * R, A), tol * MaxAbs(A)) << Describe(s);
    for (std::int64_t i = 0; i < s.p; ++i) EXPECT_GE(R(i, i), 0.0) << Describe(s) << " " << i;

    const Dense C = RandomNormal(s.n, s.p, 44);
    Dense roundTrip = C;
    BlockApply(true, f.H.v.data(), T.v.data(), s.n, s.p, roundTrip.v.data());
    BlockApply(false, f.H.v.data(), T.v.data(), s.n, s.p, roundTrip.v.data());
    EXPECT_LT(MaxAbsDiff(roundTrip, C), tol * MaxAbs(C)) << Describe(s);
    // Qᵀ·Q's first columns are the signed unit vectors.
    Dense QtQ = Q;
    BlockApply(true, f.H.v.data(), T.v.data(), s.n, s.p, QtQ.v.data());
    for (std::int64_t j = 0; j < s.p; ++j) {
      for (std::int64_t i = 0; i < s.n; ++i) {
        const double unit = i == j ? signs[static_cast<std::size_t>(j)] : 0.0;
        ASSERT_NEAR(QtQ(i, j), unit, tol) << Describe(s) << " entry " << i << "," << j;
      }
    }
  }
}

// A column that is already a multiple of a unit vector below the factorised rows gives τ = 0
// (the reflector is the identity); T must keep it out of the product as dlarft does.
TEST(BlockReflectors, HandleAnIdentityReflector) {
  const Shape s{kSkinnyMinRows + 4, 4};
  Dense A = RandomNormal(s.n, s.p, 45);
  for (std::int64_t i = 1; i < s.n; ++i) A(i, 0) = 0.0;
  A(0, 0) = 2.0;
  const Factorisation f = Factor(A);
  ASSERT_EQ(f.tau[0], 0.0);
  Dense T(s.p, s.p);
  BlockTriangle(f.H.v.data(), f.tau.data(), s.n, s.p, T.v.data());
  EXPECT_LT(MaxAbsDiff(T, LapackTriangle(f)), Tolerance(s.n));
  const Dense C = RandomNormal(s.n, s.p, 46);
  Dense applied = C;
  BlockApply(true, f.H.v.data(), T.v.data(), s.n, s.p, applied.v.data());
  EXPECT_LT(MaxAbsDiff(applied, LapackApply(f, true, C)), Tolerance(s.n) * MaxAbs(C));
}

}  // namespace
}  // namespace KESTREL
