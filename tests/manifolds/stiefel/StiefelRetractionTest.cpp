// Stiefel retractions, their differentials, cotangent vectors and the locking scale β, under
// parameter sets 1 (QF, coordinates), 2 (CONSTRUCTED, coordinates) and 3 (QF, n×p matrices).
#include "manifolds/stiefel/Stiefel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "linalg/SkinnyProducts.h"
#include "storage/SharedSpace.h"
#include "support/Capture.h"
#include "support/Dense.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FromElement;
using testing::Identity;
using testing::MaxAbs;
using testing::MaxAbsDiff;
using testing::RandomNormal;
using testing::RandomOrthonormal;
using testing::RandomTangent;
using testing::ToElement;
using testing::Transpose;

// Bound for identities that hold up to rounding. It is absolute in most checks, where entries are
// of order one, and is multiplied by the reference value where that value can grow.
constexpr double kTol = 1e-12;
// A first-order finite difference must converge at least linearly in the step.
constexpr double kMinSlope = 0.9;
// With h = 1e-5 the truncation error of a central difference is of order h² = 1e-10 and the
// rounding error about 1e-16 / h = 1e-11, so 1e-7 leaves room for the constants of the problem.
constexpr double kFdRelTol = 1e-7;  // central difference with step kCentralStep
constexpr double kCentralStep = 1e-5;
// The steps halve each time, so a first-order error must roughly halve from one entry to the next,
// which gives a log-log slope near 1.
const std::vector<double> kSteps = {1e-2, 5e-3, 2.5e-3, 1.25e-3, 6.25e-4};
// The Frobenius norm above which a step of unit-scale entries is scaled down (about that of
// the small shapes' steps).
constexpr double kLargeStepNorm = 5.0;

// Comparisons with NaN are false, so a running maximum can pass over one. The tests therefore
// assert finiteness before they trust a largest difference.
bool AllFinite(const Dense& a) {
  for (double v : a.v) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Sums over the stored values, so for n×p matrices it is the Frobenius inner product. b must hold
// at least as many values as a.
double Dot(const Dense& a, const Dense& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.v.size(); ++i) s += a.v[i] * b.v[i];
  return s;
}

// Least-squares slope of log(error) against log(step).
double LogLogSlope(const std::vector<double>& steps, const std::vector<double>& errors) {
  // Needs at least two distinct steps, or the denominator below is zero, and strictly positive
  // errors, since the logarithm of zero would make the slope meaningless. Errors 2e-2 and 1e-2 at
  // steps 1e-2 and 5e-3 give slope 1.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double m = static_cast<double>(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const double lx = std::log(steps[i]), ly = std::log(errors[i]);
    sx += lx;
    sy += ly;
    sxx += lx * lx;
    sxy += lx * ly;
  }
  return (m * sxy - sx * sy) / (m * sxx - sx * sx);
}

// exp(A) by scaling and squaring of a Taylor series.
Dense Expm(const Dense& A) {
  int squarings = 0;
  double norm = testing::FrobeniusNorm(A);
  // Counts the halvings that bring the norm to 0.25 or less: 3 becomes 1.5, 0.75, 0.375, 0.1875,
  // so squarings is 4. The input must be finite, because halving an infinite norm never ends the
  // loop.
  while (norm > 0.25) {
    norm /= 2;
    ++squarings;
  }
  const Dense B = std::ldexp(1.0, -squarings) * A;
  Dense sum = Identity(A.rows), term = Identity(A.rows);
  // After pass k, term is Bᵏ/k!, built from the previous term so that no factorial is formed. With
  // a norm of at most 0.25 the first omitted term is below 0.25²¹/21!, far under double precision.
  for (int k = 1; k <= 20; ++k) {
    term = (1.0 / k) * (term * B);
    sum = sum + term;
  }
  // Undoes the scaling: exp(A) is exp(A/2ˢ) raised to the power 2ˢ, which takes s squarings.
  for (int i = 0; i < squarings; ++i) sum = sum * sum;
  return sum;
}

// Takes the half-open column range [from, to). An empty range gives a matrix without columns,
// which happens for the complement when p = n.
Dense Columns(const Dense& a, std::int64_t from, std::int64_t to) {
  Dense r(a.rows, to - from);
  for (std::int64_t j = from; j < to; ++j)
    for (std::int64_t i = 0; i < a.rows; ++i) r(i, j - from) = a(i, j);
  return r;
}

// Storage is column-major, so appending the values of b after those of a places its columns to the
// right. Both must have the same number of rows; b may have no columns.
Dense SideBySide(const Dense& a, const Dense& b) {
  Dense r(a.rows, a.cols + b.cols);
  std::copy(a.v.begin(), a.v.end(), r.v.begin());
  std::copy(b.v.begin(), b.v.end(), r.v.begin() + static_cast<std::ptrdiff_t>(a.v.size()));
  return r;
}

// Copies the cached block, so the result stays valid if the element changes later. The entry must
// exist and hold at least rows·cols values; callers first assert that it is there or run the
// retraction that creates it.
Dense TempMatrix(const Element& e, const std::string& name, std::int64_t rows, std::int64_t cols) {
  Dense r(rows, cols);
  const double* data = e.GetTempData(name)->ReadData();
  std::copy(data, data + rows * cols, r.v.begin());
  return r;
}

struct Case {
  int paramSet;
  std::int64_t n, p;
};

// googletest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing case.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "set " << c.paramSet << " n=" << c.n << " p=" << c.p;
}

// Test names must be unique within the suite and made of letters, digits and underscores, hence a
// form such as "Set1_n4_p2".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return "Set" + std::to_string(info.param.paramSet) + "_n" + std::to_string(info.param.n) + "_p" +
         std::to_string(info.param.p);
}

// Shapes large enough for the block route of the QF operations (BlockReflectors.h), with rows
// past the threshold that leave tails in the kernels' tiles.
const Case kLargeIntrinsic{1, kSkinnyMinRows + 13, 10};
const Case kLargeExtrinsic{3, kSkinnyMinRows + 6, 3};

class StiefelRetraction : public ::testing::TestWithParam<Case> {
 protected:
  // The parameter set must be chosen before any tangent is made, since it decides both the
  // retraction and the representation that the helpers below ask M for. X keeps a dense copy of
  // the point to compare against.
  void SetUp() override {
    const int set = GetParam().paramSet;
    if (set == 1) M.SelectParamSet1();
    if (set == 2) M.SelectParamSet2();
    if (set == 3) M.SelectParamSet3();
    X = RandomOrthonormal(n, p, 31);
    ToElement(X, &x);
  }

  bool Intrinsic() const { return M.GetIsIntrApproach(); }
  // Number of stored values of a tangent vector. For n = 4, p = 2 it is 5 in coordinates and 8 as
  // a matrix.
  std::int64_t Dim() const { return Intrinsic() ? M.GetIntrinsicDim() : n * p; }

  // The prototype supplies the right shape for the representation in force. The caller owns the
  // new element.
  std::unique_ptr<Element> NewTangent() const {
    return std::unique_ptr<Element>(M.GetTangentPrototype()->NewEmptyLike());
  }
  // Values are matched in storage order, so with matrices in force the tests pass either an n×p
  // matrix or a flat column of n·p values.
  std::unique_ptr<Element> TangentFrom(const Dense& values) const {
    auto v = NewTangent();
    ToElement(values, v.get());
    return v;
  }
  // A random tangent vector at point in the representation in force.
  std::unique_ptr<Element> RandomTangentAt(const Element& point, unsigned seed, double scale) {
    // In coordinates every vector names a tangent vector, so plain random numbers do. A matrix has
    // to satisfy the tangency condition at the point, which is why the other branch needs the
    // point's values.
    if (Intrinsic()) return TangentFrom(scale * RandomNormal(Dim(), 1, seed));
    return TangentFrom(scale * RandomTangent(FromElement(point, n, p), seed));
  }
  Dense ValuesOf(const Element& v) const { return FromElement(v, Dim(), 1); }
  // The n×p matrix of a tangent vector at point.
  Dense MatrixOf(const Element& point, const Element& v) {
    // Coordinates have a meaning only relative to the basis cached on a point, so the point passed
    // here must be the one at which v is tangent.
    if (!Intrinsic()) return FromElement(v, n, p);
    StieVector extrinsic(n, p);
    M.ExtrFromIntr(&point, &v, &extrinsic);
    return FromElement(extrinsic, n, p);
  }
  // Builds a new step and a new result on each call, so no record cached on an earlier step can
  // leak into a finite difference. The point x is shared on purpose: its cached basis must stay
  // the same for all steps that are compared.
  Dense Retract(const Dense& step) {
    auto eta = TangentFrom(step);
    StieVariable y(n, p);
    M.Retraction(&x, eta.get(), &y);
    return FromElement(y, n, p);
  }

  // Members are initialised in declaration order, and M and x are built from n and p, so these two
  // must stay first.
  const std::int64_t n = GetParam().n, p = GetParam().p;
  Stiefel M{n, p};
  StieVariable x{n, p};
  Dense X;
};

TEST_P(StiefelRetraction, ZeroStepReturnsXAndLeavesItsBasis) {
  auto zero = TangentFrom(Dense(Dim(), 1));
  StieVariable y(n, p);
  M.Retraction(&x, zero.get(), &y);
  const Dense Y = FromElement(y, n, p);
  ASSERT_TRUE(AllFinite(Y));
  EXPECT_LT(MaxAbsDiff(Y, X), kTol);
  if (M.GetRetraction() == QF) {
    ASSERT_TRUE(y.TempDataExist("HHR"));
    ASSERT_TRUE(y.TempDataExist("HHRTau"));
    const Dense H = TempMatrix(y, "HHR", n, p);
    // X already has orthonormal columns, so the R factor of X + 0 is diagonal with entries ±1. The
    // signs depend on the Householder convention, hence the absolute value.
    for (std::int64_t i = 0; i < p; ++i) EXPECT_NEAR(std::fabs(H(i, i)), 1.0, kTol) << i;
  } else {
    ASSERT_TRUE(y.TempDataExist("Perp"));
    ASSERT_TRUE(x.TempDataExist("Perp"));
    // The exponential of a zero matrix is the identity, so the complement must be carried over
    // unchanged. For p = n both matrices are empty and the check holds trivially.
    EXPECT_LT(MaxAbsDiff(TempMatrix(y, "Perp", n, n - p), TempMatrix(x, "Perp", n, n - p)), kTol);
  }
}

// QF against Gram–Schmidt of X + η (exactly the QR with a positive R diagonal); CONSTRUCTED
// against [X, P]·exp([[Ω, −Kᵀ], [K, 0]]) with Ω = XᵀV, K = PᵀV and an independent exponential.
TEST_P(StiefelRetraction, MatchesAnIndependentConstruction) {
  auto eta = RandomTangentAt(x, 5, 0.7);
  StieVariable y(n, p);
  M.Retraction(&x, eta.get(), &y);
  const Dense Y = FromElement(y, n, p);
  const Dense V = MatrixOf(x, *eta);
  ASSERT_TRUE(AllFinite(Y) && AllFinite(V));
  EXPECT_LT(testing::OrthonormalityError(Y), kTol);
  if (M.GetRetraction() == QF) {
    EXPECT_LT(MaxAbsDiff(Y, testing::Orthonormalize(X + V)), kTol);
    return;
  }
  // Read after the retraction, which has put the complement on x. The check of y's complement
  // below depends on this very basis: another one spanning the same space would give other
  // columns.
  const Dense P = TempMatrix(x, "Perp", n, n - p);
  const Dense E = SideBySide(X, P);
  const Dense C = Transpose(E) * V;  // [Ω; K]
  Dense A(n, n);
  for (std::int64_t k = 0; k < p; ++k)
    for (std::int64_t i = 0; i < n; ++i) {
      // The first p columns of A are [Ω; K], and the rows below p are mirrored with a minus sign
      // into the upper right block. For n = 4, p = 2, C(2, 0) goes to A(2, 0) and its negative to
      // A(0, 2). The lower right block stays zero, which makes A skew and its exponential
      // orthogonal.
      A(i, k) = C(i, k);
      if (i >= p) A(k, i) = -C(i, k);
    }
  const Dense rotated = E * Expm(A);
  EXPECT_LT(MaxAbsDiff(Y, Columns(rotated, 0, p)), kTol);
  ASSERT_TRUE(y.TempDataExist("Perp"));
  EXPECT_LT(MaxAbsDiff(TempMatrix(y, "Perp", n, n - p), Columns(rotated, p, n)), kTol);
}

// A step or point with a NaN or an infinite value anywhere (in a block of four values or in
// the tail) gives the all-NaN point, which every acceptance test refuses, instead of a
// factorisation of non-finite data.
TEST_P(StiefelRetraction, NonFiniteValuesGiveTheNaNPoint) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Dense step = ValuesOf(*RandomTangentAt(x, 9, 0.3));
  // The indices reach both ends and the middle of the step: with Dim() = 5 they are 0, 4 and 2.
  const std::int64_t last = Dim() - 1;
  const struct {
    const char* what;
    bool inPoint;
    std::int64_t index;
    double value;
  } cases[] = {{"NaN first in the step", false, 0, kNaN},
               {"+Inf last in the step", false, last, kInf},
               {"-Inf inside the step", false, last / 2, -kInf},
               {"+Inf in the point", true, n * p - 1, kInf}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dense badStep = step;
    Dense badPoint = X;
    (c.inPoint ? badPoint : badStep).v[c.index] = c.value;
    // Each case gets its own point, so that neither bad values nor a basis computed from them can
    // end up on the shared x.
    StieVariable point(n, p);
    ToElement(badPoint, &point);
    auto eta = TangentFrom(badStep);
    StieVariable y(n, p);
    M.Retraction(&point, eta.get(), &y);
    for (double value : FromElement(y, n, p).v) ASSERT_TRUE(std::isnan(value));
  }
}

TEST_P(StiefelRetraction, FirstDerivativeAtZeroIsTheStep) {
  // The second-order term grows with ‖η‖²: a step of unit-scale entries on a large point is
  // scaled to the norm of a small one's, so that the same steps stay in the first-order range.
  const double scale = std::min(1.0, kLargeStepNorm / std::sqrt(static_cast<double>(n * p)));
  // The factor leaves 1 once n·p exceeds 25: a 6×3 point keeps scale 1, while n·p = 10000 would
  // give 5/100 = 0.05.
  const auto eta = RandomTangentAt(x, 6, scale);
  const Dense etaValues = ValuesOf(*eta);
  const Dense V = MatrixOf(x, *eta);
  std::vector<double> errors;
  for (const double t : kSteps) {
    const Dense difference = (1.0 / t) * (Retract(t * etaValues) - X);
    ASSERT_TRUE(AllFinite(difference));
    errors.push_back(MaxAbsDiff(difference, V));
  }
  // The two checks complement each other. The bound shows that the error is small at the last
  // step, and the slope shows that it is still shrinking; a wrong derivative would leave an error
  // that levels off, with a slope near 0.
  EXPECT_LT(errors.back(), 1e-2 * MaxAbs(V));
  EXPECT_GT(LogLogSlope(kSteps, errors), kMinSlope);
}

TEST_P(StiefelRetraction, BetaIsExactlyOneWithoutLockingSettings) {
  auto eta = RandomTangentAt(x, 7, 1.0);
  // Exact equality and the empty map together show that the neutral value is returned without
  // computing or caching a scale on the step.
  EXPECT_EQ(M.Beta(&x, eta.get()), 1.0);
  EXPECT_TRUE(eta->GetTempDataMap().empty());
}

// With UpdBetaAlone, a differentiated retraction along the step records (|η|/|Tη|, |η|², |Tη|²)
// on the step, and only with HasHHR also β·Tη. Handing 2η as the transported vector gives the
// same record: the scale only depends on the direction.
TEST_P(StiefelRetraction, DifferentiatedRetractionAlongTheStepRecordsBeta) {
  for (const bool hasHHR : {false, true}) {
    SCOPED_TRACE(hasHHR ? "HasHHR" : "UpdBetaAlone only");
    // M is shared by both passes of the loop, so both switches are written each time rather than
    // relying on their defaults.
    M.SetUpdBetaAlone(true);
    M.SetHasHHR(hasHHR);
    for (const double multiple : {1.0, 2.0}) {
      auto eta = RandomTangentAt(x, 8, 0.8);
      const Dense etaValues = ValuesOf(*eta);
      auto xi = TangentFrom(multiple * etaValues);
      // For multiple 1 the direction is the very same object as the step; for 2 it is a separate
      // vector, so the record must still be placed on eta and not on the direction.
      const Element* along = multiple == 1.0 ? eta.get() : xi.get();
      StieVariable y(n, p);
      M.Retraction(&x, eta.get(), &y);
      auto T = NewTangent();
      M.DiffRetraction(&x, eta.get(), &y, along, T.get(), true);
      // The differential is linear in its direction, so dividing by the multiple recovers Tη from
      // T(2η).
      const Dense Tv = (1.0 / multiple) * ValuesOf(*T);
      ASSERT_TRUE(AllFinite(Tv));
      ASSERT_TRUE(eta->TempDataExist("beta"));
      const double* record = eta->GetTempData("beta")->ReadData();
      const double beta = std::sqrt(Dot(etaValues, etaValues) / Dot(Tv, Tv));
      EXPECT_NEAR(record[0], beta, kTol * beta);
      EXPECT_NEAR(record[1], Dot(etaValues, etaValues), kTol * record[1]);
      EXPECT_NEAR(record[2], Dot(Tv, Tv), kTol * record[2]);
      // Beta must hand back the stored number, not recompute it, hence the comparison without a
      // tolerance.
      EXPECT_EQ(M.Beta(&x, eta.get()), record[0]);
      if (M.GetRetraction() == CONSTRUCTED) {
        // The constructed retraction's differential copies its direction, so |Tη| equals |η| and
        // the ratio is exactly 1.
        EXPECT_EQ(record[0], 1.0);
      }
      ASSERT_EQ(eta->TempDataExist("betaTReta"), hasHHR);
      if (hasHHR) {
        // The scaled vector belongs to the step's temporary data; this pointer only borrows it and
        // must not be deleted.
        const Element* scaled = eta->GetTempData("betaTReta")->GetSharedElement();
        ASSERT_NE(scaled, nullptr);
        EXPECT_LT(MaxAbsDiff(ValuesOf(*scaled), beta * Tv), kTol);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ParamSets, StiefelRetraction,
                         ::testing::Values(Case{1, 4, 2}, Case{1, 5, 1}, Case{1, 3, 3},
                                           Case{1, 6, 3}, Case{2, 4, 2}, Case{2, 5, 1},
                                           Case{2, 3, 3}, Case{2, 6, 3}, Case{3, 4, 2},
                                           Case{3, 5, 1}, Case{3, 3, 3}, Case{3, 6, 3},
                                           kLargeIntrinsic, kLargeExtrinsic),
                         CaseName);

// The QF differential and its adjoint, in coordinates (set 1) and as matrices (set 3).
class StiefelQF : public StiefelRetraction {};

TEST_P(StiefelQF, DifferentialMatchesFiniteDifferencesAndIsTangentAtY) {
  const auto eta = RandomTangentAt(x, 11, 0.6);
  const auto xi = RandomTangentAt(x, 12, 1.0);
  const Dense etaValues = ValuesOf(*eta), xiValues = ValuesOf(*xi);
  StieVariable y(n, p);
  M.Retraction(&x, eta.get(), &y);
  const Dense Y = FromElement(y, n, p);
  auto T = NewTangent();
  M.DiffRetraction(&x, eta.get(), &y, xi.get(), T.get(), false);
  // The result is tangent at y, so its coordinates are expanded with y's basis. Using x here would
  // give a different matrix.
  const Dense D = MatrixOf(y, *T);
  ASSERT_TRUE(AllFinite(D));
  // A matrix D is tangent at Y exactly when YᵀD is skew, so the sum with its transpose must
  // vanish.
  const Dense YtD = Transpose(Y) * D;
  EXPECT_LT(MaxAbs(YtD + Transpose(YtD)), kTol);

  std::vector<double> errors;
  for (const double t : kSteps) {
    const Dense difference = (1.0 / t) * (Retract(etaValues + t * xiValues) - Y);
    ASSERT_TRUE(AllFinite(difference));
    errors.push_back(MaxAbsDiff(difference, D));
  }
  EXPECT_LT(errors.back(), 1e-2 * MaxAbs(D));
  EXPECT_GT(LogLogSlope(kSteps, errors), kMinSlope);

  // T still holds the previous result, so an exact zero also proves that the output is overwritten
  // for a zero direction.
  auto zero = TangentFrom(Dense(Dim(), 1));
  M.DiffRetraction(&x, eta.get(), &y, zero.get(), T.get(), false);
  EXPECT_EQ(MaxAbs(ValuesOf(*T)), 0.0);
}

TEST_P(StiefelQF, CotangentVectorIsTheAdjointOfTheDifferential) {
  const auto eta = RandomTangentAt(x, 13, 0.6);
  StieVariable y(n, p);
  M.Retraction(&x, eta.get(), &y);
  for (unsigned seed = 0; seed < 3; ++seed) {
    const auto xix = RandomTangentAt(x, 40 + seed, 1.0);
    const auto xiy = RandomTangentAt(y, 50 + seed, 1.0);
    auto transported = NewTangent(), pulled = NewTangent();
    M.DiffRetraction(&x, eta.get(), &y, xix.get(), transported.get(), false);
    M.coTangentVector(&x, eta.get(), &y, xiy.get(), pulled.get());
    const Dense C = ValuesOf(*pulled);
    ASSERT_TRUE(AllFinite(C) && AllFinite(ValuesOf(*transported)));
    // Checks ⟨ξy, T ξx⟩ = ⟨T*ξy, ξx⟩. Plain dot products serve in both representations because the
    // coordinates are isometric to the matrices.
    const double lhs = Dot(ValuesOf(*xiy), ValuesOf(*transported));
    const double rhs = Dot(C, ValuesOf(*xix));
    // The 1 keeps the tolerance meaningful when the inner product happens to be close to zero.
    EXPECT_NEAR(lhs, rhs, kTol * (1.0 + std::fabs(lhs)));
    // The pulled-back vector is tangent at x.
    const Dense XtC = Transpose(X) * MatrixOf(x, *pulled);
    EXPECT_LT(MaxAbs(XtC + Transpose(XtC)), kTol);
  }
}

// β computed on demand is |η| / |DR_η[η]|, checked against a central difference of R(x, sη).
TEST_P(StiefelQF, BetaOnDemandMatchesFiniteDifferences) {
  M.SetUpdBetaAlone(true);
  const auto eta = RandomTangentAt(x, 14, 0.8);
  const Dense etaValues = ValuesOf(*eta);
  const double h = kCentralStep;
  // Differentiates R(x, sη) at s = 1, not at 0, because the derivative there is the differential
  // at η applied to η itself.
  const Dense derivative =
      (0.5 / h) * (Retract((1.0 + h) * etaValues) - Retract((1.0 - h) * etaValues));
  ASSERT_TRUE(AllFinite(derivative));
  // The numerator comes from stored values and the denominator from an n×p matrix. Their norms can
  // be compared because the coordinate chart preserves length.
  const double expected = std::sqrt(Dot(etaValues, etaValues) / Dot(derivative, derivative));
  // eta carries no record yet, since Retract works on its own copies. Beta therefore has to run
  // the retraction and its differential itself, and leaves the record behind.
  const double beta = M.Beta(&x, eta.get());
  ASSERT_TRUE(std::isfinite(beta));
  EXPECT_NEAR(beta, expected, kFdRelTol * expected);
  EXPECT_TRUE(eta->TempDataExist("beta"));
}

TEST_P(StiefelQF, MissingFactorisationOnYIsReportedAndTheResultLeft) {
  const auto eta = RandomTangentAt(x, 15, 0.5);
  const auto xi = RandomTangentAt(x, 16, 1.0);
  StieVariable y(n, p);  // a point made without the retraction: no "HHR"
  ToElement(RandomOrthonormal(n, p, 17), &y);
  // Random content makes any write visible; a result filled with zeros could hide one.
  auto result = TangentFrom(RandomNormal(Dim(), 1, 18));
  const Dense before = ValuesOf(*result);
  const double* block = result->ReadData();
  {
    testing::ConsoleCapture console;
    M.DiffRetraction(&x, eta.get(), &y, xi.get(), result.get(), true);
    EXPECT_EQ(console.Text(), "Error: TempData HHR does not exist!\n");
  }
  {
    testing::ConsoleCapture console;
    M.coTangentVector(&x, eta.get(), &y, xi.get(), result.get());
    EXPECT_EQ(console.Text(), "Error: TempData HHR does not exist!\n");
  }
  // The unchanged block address shows that the output was not even given new storage, which
  // comparing the values alone would miss.
  EXPECT_EQ(result->ReadData(), block);
  EXPECT_EQ(MaxAbsDiff(ValuesOf(*result), before), 0.0);
}

INSTANTIATE_TEST_SUITE_P(ParamSets, StiefelQF,
                         ::testing::Values(Case{1, 4, 2}, Case{1, 5, 1}, Case{1, 3, 3},
                                           Case{1, 6, 3}, Case{3, 4, 2}, Case{3, 5, 1},
                                           Case{3, 3, 3}, Case{3, 6, 3}, kLargeIntrinsic,
                                           kLargeExtrinsic),
                         CaseName);

TEST(StiefelConstructed, DifferentialAndCotangentAreCopiesWithTheirNotices) {
  Stiefel M(5, 2);
  M.SelectParamSet2();
  StieVariable x(5, 2), y(5, 2);
  ToElement(RandomOrthonormal(5, 2, 1), &x);
  // The tangent dimension for n = 5, p = 2 is 10 − 3 = 7.
  StieVector eta(7, 1), xi(7, 1), result(7, 1);
  ToElement(0.5 * RandomNormal(7, 1, 2), &eta);
  ToElement(RandomNormal(7, 1, 3), &xi);
  M.Retraction(&x, &eta, &y);
  const Dense xiValues = FromElement(xi, 7, 1);
  {
    testing::StdoutCapture out;
    M.DiffRetraction(&x, &eta, &y, &xi, &result, false);
    EXPECT_EQ(out.Text(),
              "Warning: The differentiated retraction of the constructed retraction has not "
              "been implemented!\n");
    EXPECT_EQ(MaxAbsDiff(FromElement(result, 7, 1), xiValues), 0.0);
  }
  {
    testing::StdoutCapture out;
    StieVector along(7, 1);
    // With the last argument true the copy is made without a notice. No scale is recorded either,
    // because UpdBetaAlone has not been switched on.
    M.DiffRetraction(&x, &eta, &y, &xi, &along, true);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(MaxAbsDiff(FromElement(along, 7, 1), xiValues), 0.0);
    EXPECT_FALSE(eta.TempDataExist("beta"));
  }
  {
    testing::StdoutCapture out;
    StieVector pulled(7, 1);
    M.coTangentVector(&x, &eta, &y, &xi, &pulled);
    EXPECT_EQ(out.Text(),
              "The cotangent vector for the constructed retraction has not been implemented!\n");
    EXPECT_EQ(MaxAbsDiff(FromElement(pulled, 7, 1), xiValues), 0.0);
  }
}

// POLAR and EXP are names only: each operation says so once and leaves its output alone; β then
// has no record to read and stays neutral.
TEST(StiefelUnsupportedRetraction, SaysSoOnceAndLeavesTheOutput) {
  for (const RetractionKind retraction : {POLAR, EXP}) {
    Stiefel M(4, 2);
    M.SetRetraction(retraction);
    StieVariable x(4, 2), y(4, 2);
    ToElement(RandomOrthonormal(4, 2, 1), &x);
    ToElement(RandomOrthonormal(4, 2, 2), &y);
    StieVector eta(5, 1), result(5, 1);
    ToElement(RandomNormal(5, 1, 3), &eta);
    ToElement(RandomNormal(5, 1, 4), &result);
    const Dense yBefore = FromElement(y, 4, 2), resultBefore = FromElement(result, 5, 1);
    const double* yBlock = y.ReadData();
    // Block addresses are taken before the calls so that the checks below can tell an untouched
    // output from one rewritten with equal values.
    const double* resultBlock = result.ReadData();
    {
      testing::StdoutCapture out;
      M.Retraction(&x, &eta, &y);
      EXPECT_EQ(out.Text(), "Error: Retraction has not been done!\n");
    }
    {
      testing::StdoutCapture out;
      M.coTangentVector(&x, &eta, &y, &eta, &result);
      EXPECT_EQ(out.Text(), "Error: coTangentVector has not been done!\n");
    }
    {
      testing::StdoutCapture out;
      M.DiffRetraction(&x, &eta, &y, &eta, &result, true);
      EXPECT_EQ(out.Text(), "Error: DiffRetraction has not been done!\n");
    }
    EXPECT_EQ(y.ReadData(), yBlock);
    EXPECT_EQ(result.ReadData(), resultBlock);
    EXPECT_EQ(MaxAbsDiff(FromElement(y, 4, 2), yBefore), 0.0);
    EXPECT_EQ(MaxAbsDiff(FromElement(result, 5, 1), resultBefore), 0.0);

    // With this switch on, Beta tries to make the missing record itself: it attempts the
    // retraction, then the differential, and each prints its notice. The lookup of "beta" then
    // fails and the neutral 1 is returned.
    M.SetUpdBetaAlone(true);
    testing::StdoutCapture out;
    // Both captures are active for the same call because the two notices and the missing-record
    // message are checked through different ones.
    testing::ConsoleCapture console;
    EXPECT_EQ(M.Beta(&x, &eta), 1.0);
    EXPECT_EQ(out.Text(),
              "Error: Retraction has not been done!\nError: DiffRetraction has not been done!\n");
    EXPECT_EQ(console.Text(), "Error: TempData beta does not exist!\n");
  }
}

}  // namespace
}  // namespace KESTREL
