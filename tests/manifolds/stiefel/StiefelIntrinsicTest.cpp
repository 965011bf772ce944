// Intrinsic coordinates of Stiefel tangent vectors: the chart must be an isometry between
// tangent matrices and coordinate vectors, with the documented layout, under both bases.
#include "manifolds/stiefel/Stiefel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/SkinnyProducts.h"
#include "storage/SharedSpace.h"
#include "support/BlasThreads.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FromElement;
using testing::MaxAbs;
using testing::MaxAbsDiff;
using testing::RandomNormal;
using testing::RandomOrthonormal;
using testing::RandomTangent;
using testing::ToElement;
using testing::Transpose;

constexpr double kTol = 1e-12;
const double kSqrt2 = std::sqrt(2.0);

bool AllFinite(const Dense& a) {
  for (double v : a.v) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

double Dot(const Dense& a, const Dense& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.v.size(); ++i) s += a.v[i] * b.v[i];
  return s;
}

struct Case {
  RetractionKind retraction;
  std::int64_t n, p;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.retraction == QF ? "QF" : "CONSTRUCTED") << " n=" << c.n << " p=" << c.p;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.retraction == QF ? "QF" : "Constructed") + "_n" +
         std::to_string(info.param.n) + "_p" + std::to_string(info.param.p);
}

class StiefelIntrinsic : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Long blocks on several threads: the products and the coordinate copies in slices.
    if (n >= kLongBlockRows) blas.Set(kLongBlockThreads);
    if (GetParam().retraction == QF) {
      M.SelectParamSet1();
    } else {
      M.SelectParamSet2();
    }
    X = RandomOrthonormal(n, p, 17);
    ToElement(X, &x);
  }

  Dense Coordinates(const Element& point, const Dense& V) {
    StieVector extrinsic(n, p), intrinsic(dim, 1);
    ToElement(V, &extrinsic);
    M.IntrFromExtr(&point, &extrinsic, &intrinsic);
    return FromElement(intrinsic, dim, 1);
  }

  Dense Matrix(const Element& point, const Dense& c) {
    StieVector intrinsic(dim, 1), extrinsic(n, p);
    ToElement(c, &intrinsic);
    M.ExtrFromIntr(&point, &intrinsic, &extrinsic);
    return FromElement(extrinsic, n, p);
  }

  // The chart at point: isometric, inverted by its inverse, onto the tangent space.
  void ExpectIsometricChart(const Element& point) {
    const Dense P = FromElement(point, n, p);
    const Dense V1 = RandomTangent(P, 3), V2 = RandomTangent(P, 4);
    const Dense c1 = Coordinates(point, V1), c2 = Coordinates(point, V2);
    const Dense back = Matrix(point, c1);
    ASSERT_TRUE(AllFinite(c1) && AllFinite(c2) && AllFinite(back));
    EXPECT_LT(MaxAbsDiff(back, V1), kTol);
    EXPECT_NEAR(Dot(c1, c1), testing::Trace(Transpose(V1) * V1), kTol * Dot(c1, c1));
    EXPECT_NEAR(Dot(c1, c2), testing::Trace(Transpose(V1) * V2), kTol * Dot(c1, c1));

    // Every coordinate vector names a tangent vector, whose coordinates it is.
    const Dense c = RandomNormal(dim, 1, 5);
    const Dense V = Matrix(point, c);
    ASSERT_TRUE(AllFinite(V));
    const Dense PtV = Transpose(P) * V;
    EXPECT_LT(MaxAbs(PtV + Transpose(PtV)), kTol);
    EXPECT_LT(MaxAbsDiff(Coordinates(point, V), c), kTol);
  }

  static constexpr int kLongBlockThreads = 6;
  static constexpr std::int64_t kLongBlockRows = (std::int64_t{1} << 17) + 3;
  BlasThreads blas;
  const std::int64_t n = GetParam().n, p = GetParam().p;
  Stiefel M{n, p};
  const std::int64_t dim = M.GetIntrinsicDim();
  StieVariable x{n, p};
  Dense X;
};

TEST_P(StiefelIntrinsic, ChartIsAnIsometryInvertedByItsInverse) {
  ExpectIsometricChart(x);
  // The basis is fixed at the first conversion and cached on the point.
  EXPECT_TRUE(x.TempDataExist(GetParam().retraction == QF ? "HHR" : "Perp"));
}

// A retracted point carries the basis its retraction left: the factorisation of X + η (QF, whose
// R has signs of its own) or the carried complement (CONSTRUCTED). It must serve as well.
TEST_P(StiefelIntrinsic, ChartAtARetractedPoint) {
  StieVector step(dim, 1);
  ToElement(0.6 * RandomNormal(dim, 1, 9), &step);
  StieVariable y(n, p);
  M.Retraction(&x, &step, &y);
  ASSERT_TRUE(y.TempDataExist(GetParam().retraction == QF ? "HHR" : "Perp"));
  ExpectIsometricChart(y);
}

// With QF the basis is LAPACK's Householder factor of the point's own factorisation, whichever
// route applies it: the coordinates of V are the rows of diag(σ, 1, …)·Qᵀ·V formed by dormqr
// from "HHR"/"HHRTau", at x and at a retracted point.
TEST_P(StiefelIntrinsic, NormalPartGivesScaledSkewCoordinatesThenZeros) {
  const Dense Omega = testing::Skew(RandomNormal(p, p, 21));
  const Dense c = Coordinates(x, X * Omega);
  ASSERT_TRUE(AllFinite(c));
  std::int64_t i = 0;
  for (std::int64_t k = 0; k < p; ++k) {
    for (std::int64_t l = k + 1; l < p; ++l, ++i) {
      EXPECT_NEAR(c.v[i], kSqrt2 * Omega(l, k), kTol) << "l=" << l << " k=" << k;
    }
  }
  for (; i < dim; ++i) EXPECT_NEAR(c.v[i], 0.0, kTol) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Bases, StiefelIntrinsic,
    ::testing::Values(Case{QF, 4, 2}, Case{QF, 5, 1}, Case{QF, 3, 3}, Case{QF, 6, 3},
                      // the block route of BlockReflectors.h
                      Case{QF, kSkinnyMinRows + 13, 10}, Case{QF, kSkinnyMinRows + 5, 4},
                      // long enough for threads (see SetUp)
                      Case{QF, (std::int64_t{1} << 17) + 3, 10}, Case{CONSTRUCTED, 4, 2},
                      Case{CONSTRUCTED, 5, 1}, Case{CONSTRUCTED, 3, 3}, Case{CONSTRUCTED, 6, 3}),
    CaseName);

class StiefelQFBasis : public StiefelIntrinsic {};

TEST_P(StiefelQFBasis, CoordinatesAreThoseOfLapacksHouseholderFactor) {
  StieVector step(dim, 1);
  ToElement(0.6 * RandomNormal(dim, 1, 13), &step);
  StieVariable y(n, p);
  M.Retraction(&x, &step, &y);
  for (const Element* point : {static_cast<const Element*>(&x), static_cast<const Element*>(&y)}) {
    const Dense V = RandomTangent(FromElement(*point, n, p), 14);
    const Dense c = Coordinates(*point, V);  // makes "HHR" on x
    const SharedSpace* hhr = point->GetTempData("HHR");
    const SharedSpace* hhrTau = point->GetTempData("HHRTau");
    ASSERT_TRUE(hhr != nullptr && hhrTau != nullptr);
    const double* H = hhr->ReadData();
    Dense QtV = V;
    const BlasInt rows = static_cast<BlasInt>(n), cols = static_cast<BlasInt>(p);
    BlasInt info = 0, lwork = 64 * cols;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dormqr_("l", "t", &rows, &cols, &cols, H, &rows, hhrTau->ReadData(), QtV.v.data(), &rows,
            work.data(), &lwork, &info, kBlasCharLen, kBlasCharLen);
    ASSERT_EQ(info, 0);
    std::int64_t i = 0;
    for (std::int64_t k = 0; k < p; ++k) {
      const double sk = H[k + k * n] >= 0.0 ? 1.0 : -1.0;
      for (std::int64_t l = k + 1; l < p; ++l, ++i) {
        const double sl = H[l + l * n] >= 0.0 ? 1.0 : -1.0;
        const double omega = 0.5 * (sl * QtV(l, k) - sk * QtV(k, l));
        EXPECT_NEAR(c.v[i], kSqrt2 * omega, kTol) << "l=" << l << " k=" << k;
      }
    }
    for (std::int64_t k = 0; k < p; ++k) {
      for (std::int64_t j = p; j < n; ++j, ++i) ASSERT_NEAR(c.v[i], QtV(j, k), kTol) << j << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, StiefelQFBasis,
                         ::testing::Values(Case{QF, 4, 2}, Case{QF, 6, 3},
                                           Case{QF, kSkinnyMinRows + 13, 10},
                                           Case{QF, kSkinnyMinRows + 5, 4}),
                         CaseName);

// With X = [I; 0] both bases are the identity (the Householder vectors of X vanish; the
// complement is given), so V = [Ω; K] must read Ω(1, 0)·√2, K(0, 0), K(1, 0), K(0, 1), K(1, 1).
TEST(StiefelIntrinsicLayout, FourByTwo) {
  Dense X(4, 2);
  X(0, 0) = X(1, 1) = 1.0;
  Dense Perp(4, 2);
  Perp(2, 0) = Perp(3, 1) = 1.0;
  Dense V(4, 2);
  V(1, 0) = 0.3;
  V(0, 1) = -0.3;
  V(2, 0) = 1.0;
  V(3, 0) = 2.0;
  V(2, 1) = 3.0;
  V(3, 1) = 4.0;
  const std::vector<double> expected = {0.3 * kSqrt2, 1.0, 2.0, 3.0, 4.0};

  for (const RetractionKind retraction : {QF, CONSTRUCTED}) {
    SCOPED_TRACE(retraction == QF ? "QF" : "CONSTRUCTED");
    Stiefel M(4, 2);
    M.SetRetraction(retraction);
    ASSERT_EQ(M.GetIntrinsicDim(), 5);
    StieVariable x(4, 2);
    ToElement(X, &x);
    if (retraction == CONSTRUCTED) {
      SharedSpace* perp = new SharedSpace(2, 4, 2);
      double* data = perp->WriteEntireData();
      std::copy(Perp.v.begin(), Perp.v.end(), data);
      x.AddToTempData("Perp", perp);
    }
    StieVector extrinsic(4, 2), intrinsic(5, 1);
    ToElement(V, &extrinsic);
    M.IntrFromExtr(&x, &extrinsic, &intrinsic);
    const Dense c = FromElement(intrinsic, 5, 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(c.v[i], expected[i], kTol) << i;
  }
}

// The complement is drawn once per point: n·(n−p) normal numbers at the first conversion and
// none after. It is orthonormal and orthogonal to X; with p = n it has no columns.
TEST(StiefelIntrinsicPerp, DrawnOnceOrthonormalAndEmptyForSquarePoints) {
  for (const auto& [n, p] : {std::pair<std::int64_t, std::int64_t>{5, 2}, {4, 1}, {3, 3}}) {
    SCOPED_TRACE("n=" + std::to_string(n) + " p=" + std::to_string(p));
    Stiefel M(n, p);
    M.SelectParamSet2();
    const std::int64_t dim = M.GetIntrinsicDim();
    StieVariable x(n, p);
    const Dense X = RandomOrthonormal(n, p, 8);
    ToElement(X, &x);
    StieVector extrinsic(n, p), intrinsic(dim, 1), back(n, p);
    ToElement(RandomTangent(X, 2), &extrinsic);

    SeedRandom(99);
    M.IntrFromExtr(&x, &extrinsic, &intrinsic);
    M.ExtrFromIntr(&x, &intrinsic, &back);
    M.IntrFromExtr(&x, &back, &intrinsic);
    const std::uint32_t next = NextRandomWord();
    SeedRandom(99);
    for (std::int64_t i = 0; i < n * (n - p); ++i) NextNormal();
    EXPECT_EQ(next, NextRandomWord());

    ASSERT_TRUE(x.TempDataExist("Perp"));
    const SharedSpace* perp = x.GetTempData("Perp");
    ASSERT_EQ(perp->GetSize(0), n);
    ASSERT_EQ(perp->GetSize(1), n - p);
    if (n == p) {
      EXPECT_EQ(perp->GetLength(), 0);
      EXPECT_EQ(dim, n * (n - 1) / 2);
      continue;
    }
    Dense P(n, n - p);
    std::copy(perp->ReadData(), perp->ReadData() + n * (n - p), P.v.begin());
    ASSERT_TRUE(AllFinite(P));
    EXPECT_LT(testing::OrthonormalityError(P), kTol);
    EXPECT_LT(MaxAbs(Transpose(X) * P), kTol);
  }
}

TEST(StiefelIntrinsicUnsupported, OtherRetractionsSayNotImplementedAndLeaveTheResult) {
  for (const RetractionKind retraction : {POLAR, EXP}) {
    Stiefel M(4, 2);
    M.SetRetraction(retraction);
    StieVariable x(4, 2);
    ToElement(RandomOrthonormal(4, 2, 1), &x);
    StieVector extrinsic(4, 2), intrinsic(5, 1);
    ToElement(RandomNormal(4, 2, 2), &extrinsic);
    ToElement(RandomNormal(5, 1, 3), &intrinsic);
    const Dense extrBefore = FromElement(extrinsic, 4, 2);
    const Dense intrBefore = FromElement(intrinsic, 5, 1);
    const double* extrBlock = extrinsic.ReadData();
    const double* intrBlock = intrinsic.ReadData();
    {
      testing::StdoutCapture out;
      M.IntrFromExtr(&x, &extrinsic, &intrinsic);
      EXPECT_EQ(out.Text(),
                "Warning: computing intrinsinc representation from extrinsic has not been "
                "implemented!\n");
    }
    {
      testing::StdoutCapture out;
      M.ExtrFromIntr(&x, &intrinsic, &extrinsic);
      EXPECT_EQ(out.Text(),
                "Warning: computing extrinsic representation from intrinsinc has not been "
                "implemented!\n");
    }
    EXPECT_EQ(intrinsic.ReadData(), intrBlock);
    EXPECT_EQ(extrinsic.ReadData(), extrBlock);
    EXPECT_EQ(MaxAbsDiff(FromElement(intrinsic, 5, 1), intrBefore), 0.0);
    EXPECT_EQ(MaxAbsDiff(FromElement(extrinsic, 4, 2), extrBefore), 0.0);
    EXPECT_TRUE(x.GetTempDataMap().empty());
  }
}

}  // namespace
}  // namespace KESTREL
