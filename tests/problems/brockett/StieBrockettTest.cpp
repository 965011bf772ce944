// The Brockett cost f(X) = trace(XᵀBXD), its Euclidean gradient and Hessian action, and their
// Riemannian counterparts on the Stiefel manifold.
#include "problems/brockett/StieBrockett.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "manifolds/stiefel/Stiefel.h"
#include "storage/SharedSpace.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/Sparse.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FromElement;
using testing::ToElement;
using testing::Transpose;

// f is a quadratic in X, so second-order Taylor expansions hold to rounding.
constexpr double kRoundingTol = 1e-10;

double TrueCost(const Dense& B, const std::vector<double>& d, const Dense& X) {
  return testing::Trace(Transpose(X) * B * X * testing::Diag(d));
}

Dense TrueEucGradient(const Dense& B, const std::vector<double>& d, const Dense& X) {
  return 2.0 * (B * X * testing::Diag(d));
}

// The Riemannian gradient extended off the manifold: G − Y·sym(YᵀG), G the Euclidean gradient.
Dense ExtendedRieGradient(const Dense& B, const std::vector<double>& d, const Dense& Y) {
  const Dense G = TrueEucGradient(B, d, Y);
  return G - Y * testing::Sym(Transpose(Y) * G);
}

class Brockett : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    n = 6;
    p = 3;
    B = testing::RandomSymmetric(n, 1);
    d = {3.0, 2.0, 0.5};
    X = testing::RandomOrthonormal(n, p, 2);
    M = std::make_unique<Stiefel>(n, p);
    if (GetParam() == 1) M->SelectParamSet1();
    if (GetParam() == 3) M->SelectParamSet3();
    prob = std::make_unique<StieBrockett>(B.v.data(), d.data(), n, p);
    prob->SetDomain(M.get());
    x = std::make_unique<StieVariable>(n, p);
    ToElement(X, x.get());
  }
  std::int64_t n = 0, p = 0;
  Dense B, X;
  std::vector<double> d;
  std::unique_ptr<Stiefel> M;
  std::unique_ptr<StieBrockett> prob;
  std::unique_ptr<StieVariable> x;
};

TEST_P(Brockett, CostGradientAndHessianAreTheEuclideanDerivatives) {
  prob->SetUseGradient(true);
  EXPECT_NEAR(prob->Cost(x.get()), TrueCost(B, d, X), kRoundingTol);
  ASSERT_TRUE(x->TempDataExist("BxD"));
  StieVector egf(n, p), exix(n, p), eta(n, p);
  prob->EucGradient(x.get(), &egf);
  const Dense G = FromElement(egf, n, p);
  EXPECT_LT(testing::MaxAbsDiff(G, TrueEucGradient(B, d, X)), kRoundingTol);

  // f(X + E) = f(X) + ⟨∇f, E⟩ + ½⟨E, ∇²f[E]⟩ exactly, for an arbitrary direction E.
  const Dense E = testing::RandomNormal(n, p, 3);
  ToElement(E, &eta);
  prob->EucHessianAction(x.get(), &eta, &exix);
  const Dense HE = FromElement(exix, n, p);
  const double predicted = TrueCost(B, d, X) + testing::Trace(Transpose(G) * E) +
                           0.5 * testing::Trace(Transpose(E) * HE);
  EXPECT_NEAR(TrueCost(B, d, X + E), predicted, kRoundingTol);

  // The Hessian action along X is the gradient at X.
  ToElement(X, &eta);
  prob->EucHessianAction(x.get(), &eta, &exix);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(exix, n, p), G), kRoundingTol);
}

TEST_P(Brockett, RiemannianHessianIsTheProjectedDerivativeOfTheGradient) {
  prob->SetUseGradient(true);
  prob->SetUseHessian(true);
  const Dense xi = testing::RandomTangent(X, 4);
  StieVector gf(n, p), xix(n, p), etax(n, p);
  ToElement(xi, &etax);
  prob->Cost(x.get());
  prob->RieGradient(x.get(), &gf);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(gf, n, p), ExtendedRieGradient(B, d, X)), kRoundingTol);
  prob->RieHessianAction(x.get(), &etax, &xix);
  // For an embedded submanifold with the induced metric, Hess f[ξ] = P_X(D grad f[ξ]). The
  // extended gradient is a cubic along a line, so a central difference has an O(step²) error.
  constexpr double kStep = 1e-5;
  const Dense difference = (1.0 / (2 * kStep)) * (ExtendedRieGradient(B, d, X + kStep * xi) -
                                                  ExtendedRieGradient(B, d, X - kStep * xi));
  const Dense expected = difference - X * testing::Sym(Transpose(X) * difference);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(xix, n, p), expected), 1e-7);
}

INSTANTIATE_TEST_SUITE_P(ParamSets, Brockett, ::testing::Values(1, 3),
                         [](const auto& info) { return "Set" + std::to_string(info.param); });

TEST(BrockettEdge, EigenvectorIsACriticalPoint) {
  const Dense B = testing::Diag({1, 2, 3});
  const std::vector<double> d = {1};
  Stiefel M(3, 1);
  M.SelectParamSet3();
  StieBrockett prob(B.v.data(), d.data(), 3, 1);
  prob.SetDomain(&M);
  prob.SetUseGradient(true);
  Dense e1(3, 1);
  e1(0, 0) = 1.0;
  StieVariable x(3, 1);
  ToElement(e1, &x);
  EXPECT_EQ(prob.Cost(&x), 1.0);
  const Element* bxd = x.GetTempData("BxD")->GetSharedElement();
  EXPECT_EQ(FromElement(*bxd, 3, 1).v, (std::vector<double>{1, 0, 0}));
  StieVector egf(3, 1), gf(3, 1);
  prob.EucGradient(&x, &egf);
  EXPECT_EQ(FromElement(egf, 3, 1).v, (std::vector<double>{2, 0, 0}));
  prob.RieGradient(&x, &gf);
  EXPECT_EQ(FromElement(gf, 3, 1).v, (std::vector<double>{0, 0, 0}));
}

TEST(BrockettEdge, WithoutUseGradientTheCostCachesNothing) {
  const Dense B = testing::RandomSymmetric(4, 5);
  const std::vector<double> d = {1, 0};  // a zero entry contributes nothing
  Stiefel M(4, 2);
  StieBrockett prob(B.v.data(), d.data(), 4, 2);
  prob.SetDomain(&M);
  const Dense X = testing::RandomOrthonormal(4, 2, 6);
  StieVariable x(4, 2);
  ToElement(X, &x);
  Dense firstColumn(4, 1);
  for (int i = 0; i < 4; ++i) firstColumn(i, 0) = X(i, 0);
  EXPECT_NEAR(prob.Cost(&x), testing::Trace(Transpose(firstColumn) * B * firstColumn),
              kRoundingTol);
  EXPECT_TRUE(x.GetTempDataMap().empty());
  StieVector egf(4, 2);
  ToElement(testing::RandomNormal(4, 2, 7), &egf);
  const std::vector<double> before = FromElement(egf, 4, 2).v;
  testing::ConsoleCapture console;
  prob.EucGradient(&x, &egf);
  EXPECT_EQ(console.Text(), "Error: TempData BxD does not exist!\n");
  EXPECT_EQ(FromElement(egf, 4, 2).v, before);
}

TEST(BrockettEdge, UsesTheCallersArraysInPlace) {
  Dense B = testing::Diag({1, 2, 3});
  std::vector<double> d = {1};
  Stiefel M(3, 1);
  StieBrockett prob(B.v.data(), d.data(), 3, 1);
  prob.SetDomain(&M);
  Dense e3(3, 1);
  e3(2, 0) = 1.0;
  StieVariable x(3, 1);
  ToElement(e3, &x);
  EXPECT_EQ(prob.Cost(&x), 3.0);
  B(2, 2) = 10.0;  // not copied: the next evaluation sees the change
  d[0] = 0.5;
  EXPECT_EQ(prob.Cost(&x), 5.0);
}

// The same B stored sparse: cost, gradient and Hessian action within the rounding of sums over
// the stored entries of a row, against the dense B's through the same problem code.
TEST(BrockettSparse, SparseOperatorAgreesWithTheDenseOneWithinRounding) {
  const testing::SparseColumns S = testing::GridLaplacian(5, -1.5);
  const Dense B = S.ToDense();
  const std::int64_t n = S.rows, p = 3;
  const std::vector<double> d = {3.0, 2.0, 0.5};
  std::vector<long> jc(S.jc.begin(), S.jc.end()), ir(S.ir.begin(), S.ir.end());
  CompressedColumns<long> columns;
  columns.n = n;
  columns.jc = jc.data();
  columns.ir = ir.data();
  columns.values = S.values.data();
  Stiefel M(n, p);
  StieBrockett dense(B.v.data(), d.data(), n, p);
  StieBrockett sparse(std::make_shared<SparseSymmetricOperator<long>>(columns), d.data(), p);
  dense.SetDomain(&M);
  sparse.SetDomain(&M);
  dense.SetUseGradient(true);
  sparse.SetUseGradient(true);
  const Dense X = testing::RandomOrthonormal(n, p, 4);
  StieVariable xd(n, p), xs(n, p);
  ToElement(X, &xd);
  ToElement(X, &xs);
  // Each entry of B·X sums at most 5 nonzero products, whose magnitudes add up to at most
  // Σ|B(i, :)|·max|X| = 6.5·max|X|; either product is within 5·ε times that of the exact one.
  const double eps = std::numeric_limits<double>::epsilon();
  const double kRowSum = 6.5, kTerms = 5, kDMax = 3.0;
  const auto productBound = [&](const Dense& V) {
    return 2 * kTerms * eps * kRowSum * testing::MaxAbs(V);
  };
  EXPECT_NEAR(sparse.Cost(&xs), dense.Cost(&xd),
              static_cast<double>(n * p) * kDMax * productBound(X));
  StieVector gd(n, p), gs(n, p), eta(n, p), hd(n, p), hs(n, p);
  dense.EucGradient(&xd, &gd);
  sparse.EucGradient(&xs, &gs);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(gs, n, p), FromElement(gd, n, p)),
            2 * kDMax * productBound(X));
  const Dense E = testing::RandomTangent(X, 5);
  ToElement(E, &eta);
  dense.EucHessianAction(&xd, &eta, &hd);
  sparse.EucHessianAction(&xs, &eta, &hs);
  EXPECT_LT(testing::MaxAbsDiff(FromElement(hs, n, p), FromElement(hd, n, p)),
            2 * kDMax * productBound(E));
}

// f(Y) − f(X) of the stored points X and Y, in long double from their double entries: the truth
// the problem's accurate difference is held to.
long double StoredPointsDifference(const Dense& B, const std::vector<double>& d, const Dense& X,
                                   const Dense& Y) {
  const auto cost = [&](const Dense& Z) {
    long double f = 0.0L;
    for (std::int64_t j = 0; j < Z.cols; ++j) {
      for (std::int64_t i = 0; i < Z.rows; ++i) {
        long double bz = 0.0L;
        for (std::int64_t k = 0; k < Z.rows; ++k) {
          bz += static_cast<long double>(B(i, k)) * static_cast<long double>(Z(k, j));
        }
        f += static_cast<long double>(Z(i, j)) * bz * static_cast<long double>(d[j]);
      }
    }
    return f;
  };
  return cost(Y) - cost(X);
}

// Near the optimum a step decreases f by far less than the rounding of f itself: the plain
// difference of the two costs is rounding (of either sign), while the difference from B·X·D and
// B·Y·D keeps its digits.
TEST(BrockettCostDifference, KeepsItsDigitsWhereThePlainDifferenceIsRounding) {
  constexpr std::int64_t n = 200, p = 4;
  const std::vector<double> d = {4, 3, 2, 1};
  std::vector<double> lambda;
  for (std::int64_t k = 0; k < n; ++k) lambda.push_back(1.0 + 9.0 * k / (n - 1));
  const Dense Q = testing::RandomOrthonormal(n, n, 11);
  const Dense B = testing::Sym(Q * testing::Diag(lambda) * Transpose(Q));
  Dense optimum(n, p);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < n; ++i) optimum(i, j) = Q(i, j);
  }
  Stiefel M(n, p);
  StieBrockett prob(B.v.data(), d.data(), n, p);
  prob.SetDomain(&M);
  prob.SetUseGradient(true);
  const double eps = std::numeric_limits<double>::epsilon();
  for (double size : {1e-6, 1e-7, 1e-8}) {
    SCOPED_TRACE(size);
    // X off the optimum by `size`, Y a fraction of the way back: f(Y) − f(X) ~ −size².
    const Dense T = testing::RandomTangent(optimum, 12);
    const Dense X = testing::Orthonormalize(optimum + (size / testing::FrobeniusNorm(T)) * T);
    const Dense Y = testing::Orthonormalize(optimum + (0.5 * size / testing::FrobeniusNorm(T)) * T);
    StieVariable x(n, p), y(n, p);
    ToElement(X, &x);
    ToElement(Y, &y);
    const double fx = prob.Cost(&x), fy = prob.Cost(&y);
    double difference = 0.0;
    ASSERT_TRUE(prob.CostDifference(&x, &y, &difference));
    const long double truth = StoredPointsDifference(B, d, X, Y);
    // Its error is the rounding of B·X·D and B·Y·D over Y − X, far below the rounding ε·|f| of
    // each cost, which is what the plain difference fy − fx carries.
    EXPECT_LE(std::fabs(static_cast<long double>(difference) - truth), 1e-2 * eps * std::fabs(fx))
        << difference << " against " << static_cast<double>(truth) << " (plain " << fy - fx << ")";
    // Down to 1e-7 the step's decrease shows; at 1e-8 it is about ε·|f|, and the points' own
    // rounding off the manifold moves their costs by as much (no cost difference decides there).
    if (size >= 1e-7) {
      EXPECT_LT(difference, 0.0);
    }
  }
}

TEST(BrockettCostDifference, IsOfferedOnlyWithTheProductsOfBothCosts) {
  const Dense B = testing::RandomSymmetric(5, 3);
  const std::vector<double> d = {2, 1};
  Stiefel M(5, 2);
  StieBrockett prob(B.v.data(), d.data(), 5, 2);
  prob.SetDomain(&M);
  StieVariable x(5, 2), y(5, 2);
  ToElement(testing::RandomOrthonormal(5, 2, 1), &x);
  ToElement(testing::RandomOrthonormal(5, 2, 2), &y);
  double difference = 7.0;
  prob.SetUseGradient(false);  // the costs keep no B·X·D
  prob.Cost(&x);
  prob.Cost(&y);
  EXPECT_FALSE(prob.CostDifference(&x, &y, &difference));
  prob.SetUseGradient(true);
  const double fx = prob.Cost(&x);
  EXPECT_FALSE(prob.CostDifference(&x, &y, &difference));
  EXPECT_EQ(difference, 7.0);
  const double fy = prob.Cost(&y);
  ASSERT_TRUE(prob.CostDifference(&x, &y, &difference));
  EXPECT_NEAR(difference, fy - fx, 1e-12 * (std::fabs(fx) + std::fabs(fy)));
}

}  // namespace
}  // namespace KESTREL
