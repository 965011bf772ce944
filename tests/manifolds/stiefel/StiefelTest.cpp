// The Stiefel manifold: dimensions, parameter sets and printout, random points, the tangent
// projection and the gradient and Hessian conversions.
#include "manifolds/stiefel/Stiefel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "problems/Problem.h"
#include "storage/SharedSpace.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FromElement;
using testing::ToElement;

// Compares the manifold's basic operations with short dense formulas and with exact expected text.
// The fixture sets up a manifold with n×p tangent matrices and an orthonormal point, and the
// parameterised tests pass random matrices through the element types and back. The conversions
// share state through temporary data on the point: EucGradToRieGrad stores "EGrad" when the
// problem uses the Hessian, and EucHessToRieHess needs it and then leaves "symxtegf" for later
// calls. The gradient conversion must therefore run at a point before the Hessian one.
constexpr double kTol = 1e-12;

// A problem that only carries the flags the conversions read.
class FlagsOnly : public Problem {
 public:
  double Cost(const Element*) const override { return 0.0; }
};

struct Shape {
  std::int64_t n, p;
};
// Covers a general tall shape, a single column (points on a sphere), a square matrix (where no
// complement is left) and a second tall shape with an odd number of columns.
const Shape kShapes[] = {{5, 2}, {6, 1}, {4, 4}, {7, 3}};

TEST(Stiefel, Dimensions) {
  const struct {
    std::int64_t n, p, intrinsic;
  } cases[] = {{5, 2, 7}, {4, 4, 6}, {6, 1, 5}, {3, 2, 3}};
  for (const auto& c : cases) {
    Stiefel M(c.n, c.p);
    EXPECT_EQ(M.GetIntrinsicDim(), c.intrinsic);
    EXPECT_EQ(M.GetExtrinsicDim(), c.n * c.p);
    EXPECT_EQ(M.GetIntrPrototype()->GetLength(), c.intrinsic);
    EXPECT_EQ(M.GetExtrPrototype()->GetSize(0), c.n);
    EXPECT_EQ(M.GetExtrPrototype()->GetSize(1), c.p);
    EXPECT_EQ(M.GetName(), "Stiefel");
  }
}

TEST(Stiefel, ParameterSetsWriteEverySetting) {
  const struct {
    void (Stiefel::*select)();
    bool intr;
    RetractionKind retraction;
    TransportKind transport;
    bool lockCon;
  } sets[] = {{&Stiefel::SelectParamSet1, true, QF, PARALLELIZATION, false},
              {&Stiefel::SelectParamSet2, true, CONSTRUCTED, PARALLELIZATION, true},
              {&Stiefel::SelectParamSet3, false, QF, PROJECTION, false}};
  for (const auto& s : sets) {
    Stiefel M(4, 2);
    // These five settings are first given values that none of the sets use, so a selector that
    // forgets to write one of them leaves a visible wrong value behind.
    M.SetMetric(CANONICAL);
    M.SetRetraction(EXP);
    M.SetVecTran(RIGGING);
    M.SetHasHHR(true);
    M.SetUpdBetaAlone(true);
    (M.*s.select)();
    EXPECT_EQ(M.GetIsIntrApproach(), s.intr);
    EXPECT_EQ(M.GetMetric(), EUCLIDEAN);
    EXPECT_EQ(M.GetRetraction(), s.retraction);
    EXPECT_EQ(M.GetVecTran(), s.transport);
    EXPECT_FALSE(M.GetHasHHR());
    EXPECT_FALSE(M.GetUpdBetaAlone());
    EXPECT_EQ(M.GetHasLockCon(), s.lockCon);
  }
}

TEST(Stiefel, SetParamsReadsHasHHRThenParamSet) {
  Stiefel a(4, 2);
  a.SetParams({{"HasHHR", 1}, {"ParamSet", 2}});
  // The parameter set is applied after HasHHR and clears it, so the 1 given in the same map does
  // not survive. Without "ParamSet", as for b, it stays set.
  EXPECT_FALSE(a.GetHasHHR());
  EXPECT_EQ(a.GetRetraction(), CONSTRUCTED);
  Stiefel b(4, 2);
  b.SetParams({{"HasHHR", 1}});
  EXPECT_TRUE(b.GetHasHHR());
  Stiefel c(4, 2);
  c.SelectParamSet2();
  c.SetParams({{"ParamSet", 3}, {"paramset", 1}});
  // A "ParamSet" of 3 and a key in lower case both change nothing here, so the settings of set 2
  // remain.
  EXPECT_EQ(c.GetRetraction(), CONSTRUCTED);
  EXPECT_TRUE(c.GetIsIntrApproach());
  // The value is cut to a whole number, not rounded: 1.9 selects set 1 and so QF, where rounding
  // would have kept CONSTRUCTED.
  c.SetParams({{"ParamSet", 1.9}});
  EXPECT_EQ(c.GetRetraction(), QF);
}

TEST(Stiefel, CheckParamsPrintsBothBlocks) {
  Stiefel M(5, 2);
  M.SelectParamSet2();
  testing::StdoutCapture out;
  M.CheckParams();
  // The text is compared exactly, padding included. Each value is right-aligned in 15 characters,
  // and PARALLELIZATION fills all of them, so no space follows its colon.
  EXPECT_EQ(out.Text(),
            "GENERAL PARAMETERS:\n"
            "name          :        Stiefel,\tIsIntrApproach:              1\n"
            "IntrinsicDim  :              7,\tExtrinsicDim  :             10\n"
            "HasHHR        :              0,\tUpdBetaAlone  :              0\n"
            "HasLockCon    :              1\n"
            "Stiefel PARAMETERS:\n"
            "n             :              5,\tp             :              2\n"
            "metric        :      EUCLIDEAN,\tretraction    :    CONSTRUCTED\n"
            "VecTran       :PARALLELIZATION\n");
}

TEST(Stiefel, RandomPointsAreOrthonormal) {
  for (const Shape& s : kShapes) {
    // Seeding inside the loop makes each shape's point independent of the shapes and tests that
    // ran earlier.
    SeedRandom(0);
    StieVariable x(s.n, s.p);
    x.RandInManifold();
    const Dense X = FromElement(x, s.n, s.p);
    EXPECT_LT(testing::OrthonormalityError(X), kTol) << s.n << "x" << s.p;
    // Seeded generator: the same point again.
    SeedRandom(0);
    StieVariable again(s.n, s.p);
    again.RandInManifold();
    EXPECT_EQ(FromElement(again, s.n, s.p).v, X.v);
  }
}

class StiefelGeometry : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    n = GetParam().n;
    p = GetParam().p;
    M = std::make_unique<Stiefel>(n, p);
    M->SelectParamSet3();  // extrinsic vectors
    X = testing::RandomOrthonormal(n, p, 1);
    x = std::make_unique<StieVariable>(n, p);
    ToElement(X, x.get());
  }
  // The reference formula V − X·sym(XᵀV). Taking V = X gives X − X·I = 0, which is why the
  // projection must send X itself to zero.
  Dense Project(const Dense& v) const { return v - X * testing::Sym(testing::Transpose(X) * v); }
  Dense ApplyExtrProjection(const Dense& v) {
    StieVector in(n, p), out(n, p);
    ToElement(v, &in);
    M->ExtrProjection(x.get(), &in, &out);
    return FromElement(out, n, p);
  }
  std::int64_t n = 0, p = 0;
  std::unique_ptr<Stiefel> M;
  Dense X;
  std::unique_ptr<StieVariable> x;
};

TEST_P(StiefelGeometry, ProjectionIdentities) {
  const Dense V = testing::RandomNormal(n, p, 2);
  const Dense PV = ApplyExtrProjection(V);
  EXPECT_LT(testing::MaxAbsDiff(PV, Project(V)), kTol);
  EXPECT_LT(testing::MaxAbs(testing::Transpose(X) * PV + testing::Transpose(PV) * X), kTol);
  EXPECT_LT(testing::MaxAbsDiff(ApplyExtrProjection(PV), PV), kTol);  // idempotent
  EXPECT_LT(testing::MaxAbs(ApplyExtrProjection(X)), kTol);           // kills X
  const Dense XOmega = X * testing::Skew(testing::RandomNormal(p, p, 3));
  // A matrix XΩ with Ω skew is already tangent: XᵀXΩ = Ω has no symmetric part, so nothing is
  // subtracted.
  EXPECT_LT(testing::MaxAbsDiff(ApplyExtrProjection(XOmega), XOmega), kTol);

  StieVector inPlace(n, p);
  ToElement(V, &inPlace);
  // Input and output are the same element here, so the projection must not overwrite entries it
  // still has to read.
  M->ExtrProjection(x.get(), &inPlace, &inPlace);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(inPlace, n, p), PV), kTol);
  // The projection dispatch: extrinsic vectors are projected, intrinsic ones copied.
  StieVector viaProjection(n, p);
  // inPlace already holds the projected vector, and projecting twice equals projecting once, so PV
  // is the expected result again.
  M->Projection(x.get(), &inPlace, &viaProjection);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(viaProjection, n, p), PV), kTol);
}

TEST_P(StiefelGeometry, GradientConversionKeepsAPrivateEuclideanGradient) {
  FlagsOnly prob;
  const Dense G = testing::RandomNormal(n, p, 4);
  StieVector g(n, p);
  ToElement(G, &g);
  // g is both input and output, and the problem does not use the Hessian yet, so the point must
  // not be given a cached gradient. This has to be checked before the flag is switched on for the
  // same x.
  M->EucGradToRieGrad(x.get(), &g, &g, &prob);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(g, n, p), Project(G)), kTol);
  EXPECT_FALSE(x->TempDataExist("EGrad"));

  prob.SetUseHessian(true);
  // g holds the projected gradient after the first call and must be refilled before it can serve
  // as a Euclidean gradient again.
  ToElement(G, &g);
  M->EucGradToRieGrad(x.get(), &g, &g, &prob);
  ASSERT_TRUE(x->TempDataExist("EGrad"));
  const Element* egrad = x->GetTempData("EGrad")->GetSharedElement();
  EXPECT_EQ(FromElement(*egrad, n, p).v, G.v);  // unchanged although g was overwritten
  // The cache needs its own memory: if it shared g's block, writing the Riemannian gradient into g
  // would destroy the Euclidean one that the Hessian conversion needs later.
  EXPECT_NE(egrad->ReadData(), g.ReadData());
}

TEST_P(StiefelGeometry, HessianConversionMatchesItsFormulaAndReusesTheCache) {
  FlagsOnly prob;
  prob.SetUseHessian(true);
  const Dense G = testing::RandomNormal(n, p, 5);
  StieVector g(n, p);
  ToElement(G, &g);
  M->EucGradToRieGrad(x.get(), &g, &g, &prob);

  const Dense eta = testing::RandomTangent(X, 6);
  const Dense EH = testing::RandomNormal(n, p, 7);
  // The curvature term η·sym(XᵀG) is subtracted before projecting. With p = 1, sym(XᵀG) is the
  // single number xᵀg, so the correction is just η scaled by it.
  const Dense expected = Project(EH - eta * testing::Sym(testing::Transpose(X) * G));
  StieVector etax(n, p), exix(n, p), xix(n, p);
  ToElement(eta, &etax);
  ToElement(EH, &exix);
  M->EucHessToRieHess(x.get(), &etax, &exix, &xix, &prob);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(xix, n, p), expected), 1e-11);
  EXPECT_EQ(FromElement(exix, n, p).v, EH.v);
  ASSERT_TRUE(x->TempDataExist("symxtegf"));

  // Spoil the cached gradient: a second action at x must come from "symxtegf" alone.
  double* spoiled = x->GetTempDataMutable("EGrad")->GetSharedElement()->WriteEntireData();
  for (std::int64_t i = 0; i < n * p; ++i) spoiled[i] = 1e6;
  M->EucHessToRieHess(x.get(), &etax, &exix, &exix, &prob);  // in place this time
  EXPECT_LT(testing::MaxAbsDiff(FromElement(exix, n, p), expected), 1e-11);
}

INSTANTIATE_TEST_SUITE_P(Shapes, StiefelGeometry, ::testing::ValuesIn(kShapes));

TEST(Stiefel, HessianConversionWithoutEuclideanGradientLeavesTheOutput) {
  Stiefel M(4, 2);
  FlagsOnly prob;
  const Dense X = testing::RandomOrthonormal(4, 2, 8);
  StieVariable x(4, 2);
  ToElement(X, &x);
  StieVector etax(4, 2), exix(4, 2), xix(4, 2);
  ToElement(testing::RandomTangent(X, 9), &etax);
  ToElement(testing::RandomNormal(4, 2, 10), &exix);
  ToElement(testing::RandomNormal(4, 2, 11), &xix);
  // No gradient conversion has run at this x, so "EGrad" is absent. The output starts with random
  // contents so that an early return can be told apart from a write.
  const std::vector<double> before = FromElement(xix, 4, 2).v;
  testing::ConsoleCapture console;
  M.EucHessToRieHess(&x, &etax, &exix, &xix, &prob);
  EXPECT_EQ(console.Text(), "Error: TempData EGrad does not exist!\n");
  EXPECT_EQ(FromElement(xix, 4, 2).v, before);
}

TEST(Stiefel, UnsupportedMetricSaysSoAndLeavesOutputs) {
  Stiefel M(4, 2);
  M.SetMetric(CANONICAL);
  FlagsOnly prob;
  prob.SetUseHessian(true);
  StieVariable x(4, 2);
  ToElement(testing::RandomOrthonormal(4, 2, 12), &x);
  StieVector a(4, 2), b(4, 2);
  ToElement(testing::RandomNormal(4, 2, 13), &a);
  ToElement(testing::RandomNormal(4, 2, 14), &b);
  const std::vector<double> before = FromElement(b, 4, 2).v;
  testing::StdoutCapture out;
  // a is a nonzero random matrix, so the Euclidean product with itself would be positive. The 0.0
  // therefore comes from the unsupported-metric path.
  EXPECT_EQ(M.Metric(&x, &a, &a), 0.0);
  M.EucGradToRieGrad(&x, &a, &b, &prob);
  M.EucHessToRieHess(&x, &a, &a, &b, &prob);
  EXPECT_EQ(out.Text(),
            "Error: Metric has not been done!\n"
            "Warning:The function converting Eucidean Gradient to Riemannian Gradient has not "
            "been done!\n"
            "Warning:The function converting action of Eucidean Hessian to action of Riemannian "
            "Hessian has not been done!\n");
  EXPECT_EQ(FromElement(b, 4, 2).v, before);
  // The Hessian flag is on, yet nothing is cached: with this metric the gradient conversion stops
  // before it stores anything on the point.
  EXPECT_FALSE(x.TempDataExist("EGrad"));
}

TEST(Stiefel, EuclideanMetricIsTheTraceInnerProduct) {
  Stiefel M(5, 3);
  const Dense A = testing::RandomNormal(5, 3, 15), B = testing::RandomNormal(5, 3, 16);
  StieVariable x(5, 3);
  StieVector a(5, 3), b(5, 3);
  ToElement(testing::RandomOrthonormal(5, 3, 17), &x);
  ToElement(A, &a);
  ToElement(B, &b);
  // trace(AᵀB) is the sum of products of matching entries: for columns (1, 2) and (3, 4) it is 3 +
  // 8 = 11.
  EXPECT_NEAR(M.Metric(&x, &a, &b), testing::Trace(testing::Transpose(A) * B), kTol);
}

}  // namespace
}  // namespace KESTREL
