// The problem base: representation handling, the default messages and the gradient and
// Hessian check.
#include "problems/Problem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "manifolds/stiefel/Stiefel.h"
#include "problems/brockett/StieBrockett.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FromElement;
using testing::ToElement;

constexpr double kTol = 1e-11;

// Overrides Cost alone, so calls for the Euclidean derivatives reach the defaults of Problem.
class CostOnly : public Problem {
 public:
  double Cost(const Element*) const override { return 0.0; }
};

TEST(Problem, DefaultEuclideanDerivativesSayTheyAreMissing) {
  CostOnly prob;
  StieVariable x(3, 1);
  StieVector v(3, 1);
  // Random values make a default that zeroes its output visible in the comparison with before. v
  // also serves as input and output of the Hessian call.
  ToElement(testing::RandomNormal(3, 1, 1), &v);
  const std::vector<double> before = FromElement(v, 3, 1).v;
  testing::StdoutCapture out;
  prob.EucGradient(&x, &v);
  prob.EucHessianAction(&x, &v, &v);
  EXPECT_EQ(out.Text(),
            "Euclidean Gradient has not been done!\n"
            "The action of Euclidean Hessian has not been done!\n");
  EXPECT_EQ(FromElement(v, 3, 1).v, before);
}

// prob works on the arrays of B and d in place and is given the address of M. These are declared
// before prob, so they are destroyed after it; keep that order when adding members.
struct BrockettSetup {
  explicit BrockettSetup(std::int64_t n, std::int64_t p, int paramSet)
      : n(n), p(p), B(testing::RandomSymmetric(n, 2)), d(p), M(n, p), x(n, p) {
    // Weights fall from p to 1, for example 3, 2, 1 for p = 3, so no two columns count the same.
    for (std::int64_t j = 0; j < p; ++j) d[j] = static_cast<double>(p - j);
    if (paramSet == 3) M.SelectParamSet3();
    prob = std::make_unique<StieBrockett>(B.v.data(), d.data(), n, p);
    prob->SetDomain(&M);
    ToElement(testing::RandomOrthonormal(n, p, 3), &x);
  }
  std::int64_t n, p;
  Dense B;
  std::vector<double> d;
  Stiefel M;
  StieVariable x;
  std::unique_ptr<StieBrockett> prob;
};

TEST(Problem, IntrinsicGradientHasTheNormOfTheExtrinsicOne) {
  BrockettSetup s(6, 2, 1);
  s.prob->SetUseGradient(true);
  // Has to run before the gradients: with UseGradient on, Cost stores the product BxD on x, and
  // the Euclidean gradient reads it from there.
  s.prob->Cost(&s.x);
  StieVector extrinsic(6, 2);
  s.prob->RieGradient(&s.x, &extrinsic);
  std::unique_ptr<Element> intrinsic(s.M.GetIntrPrototype()->NewEmptyLike());
  s.prob->Gradient(&s.x, intrinsic.get());
  EXPECT_EQ(intrinsic->GetLength(), s.M.GetIntrinsicDim());
  const double frobenius = testing::FrobeniusNorm(FromElement(extrinsic, 6, 2));
  // Metric of a vector with itself is a squared norm, hence the squared Frobenius norm on the
  // other side.
  EXPECT_NEAR(s.M.Metric(&s.x, intrinsic.get(), intrinsic.get()), frobenius * frobenius, kTol);
}

// One parsed "i:" line of the check.
struct CheckRow {
  int i;
  double eta, ratioGradient, ratioHessian;
};

// Keeps the lines from which sscanf converts all four numbers and drops the rest, so a change in
// the printed wording shows up as missing rows and fails the row count.
std::vector<CheckRow> ParseRows(const std::string& console) {
  std::vector<CheckRow> rows;
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    CheckRow r{};
    if (std::sscanf(line.c_str(),
                    "i:%d,|eta|:%le,(fy-fx)/<gfx,eta>:%le,(fy-fx-<gfx,eta>)/<0.5 eta, Hessian "
                    "eta>:%le",
                    &r.i, &r.eta, &r.ratioGradient, &r.ratioHessian) == 4) {
      rows.push_back(r);
    }
  }
  return rows;
}

TEST(Problem, CheckGradHessPrintsItsTableOnTheRightChannels) {
  for (int paramSet : {1, 3}) {
    BrockettSetup s(8, 3, paramSet);
    const std::vector<double> before = FromElement(s.x, 8, 3).v;
    // Fixes the state of the generator, so random draws during the check repeat from run to run.
    SeedRandom(0);
    // Two separate captures, because the channel is part of what is tested: the "i:" rows are read
    // from the console, the "fx:" lines and the explanation from stdout.
    testing::ConsoleCapture console;
    testing::StdoutCapture out;
    s.prob->CheckGradHess(&s.x);
    EXPECT_TRUE(s.prob->GetUseGradient());
    EXPECT_TRUE(s.prob->GetUseHessian());
    EXPECT_EQ(FromElement(s.x, 8, 3).v, before);
    EXPECT_TRUE(s.x.GetTempDataMap().empty()) << "the check caches on a copy of x";

    const std::vector<CheckRow> rows = ParseRows(console.Text());
    ASSERT_EQ(rows.size(), 35u);
    std::istringstream text(out.Text());
    std::string line;
    int fxLines = 0;
    while (std::getline(text, line)) fxLines += line.rfind("fx:", 0) == 0;
    EXPECT_EQ(fxLines, 35);
    EXPECT_NE(out.Text().find("CHECK GRADIENT:\n\tSuppose the point is not a critical point.\n"),
              std::string::npos);
    EXPECT_NE(out.Text().find("\tapproximates ONE, then the action of Hessian is probably "
                              "correct.\n"),
              std::string::npos);
    EXPECT_EQ(console.Text().find("CHECK"), std::string::npos);

    char first[32];
    std::snprintf(first, sizeof first, "%.3e", rows[0].eta);
    EXPECT_STREQ(first, "1.000e+02");
    int gradientClose = 0, hessianClose = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].i, static_cast<int>(i));
      // Steps halve from 100: 50, 25 and so on down to 100/2^34, about 5.8e-9. The tolerance is
      // relative because the printed values are rounded and span ten orders of magnitude.
      EXPECT_NEAR(rows[i].eta, 100.0 * std::pow(0.5, static_cast<double>(i)), 1e-3 * rows[i].eta);
      // Each comparison adds 0 or 1. Large steps are spoiled by higher-order terms and tiny ones
      // by cancellation in fy − fx, so five close rows of the 35 are enough. The Hessian ratio
      // gets a looser bound, since its numerator subtracts the first-order term too and loses more
      // digits.
      gradientClose += std::fabs(rows[i].ratioGradient - 1.0) < 1e-4;
      hessianClose += std::fabs(rows[i].ratioHessian - 1.0) < 1e-2;
    }
    // A correct gradient and Hessian show ratios near one over a range of middle steps.
    EXPECT_GE(gradientClose, 5) << console.Text();
    EXPECT_GE(hessianClose, 5) << console.Text();
  }
}

}  // namespace
}  // namespace KESTREL
