#include "problems/GradCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace KESTREL {
namespace {

// The steps of the module's check: 35 lengths from 100 halving.
constexpr int kSteps = 35;

// A check along a curve on which f(c(t)) - f(x) = g t + (h + r) t^2 / 2 + k t^3 exactly, with
// the figures a check reads at x: the slope given for <grad f, eta> (g when right), the
// curvature given for <eta, Hess f eta> (h when right), rounded to doubles like any computed
// figure. r is the retraction's share of the second-order term (<grad f, c''(0)>), 0 at a
// critical point or with a second-order retraction.
struct Curve {
  double cost = 10;
  double g = 1, h = 4, r = 0, k = 0.5;
  double givenSlope = 1;  // times g
  double givenCurvature = 4;

  std::vector<GradCheckRow> Rows() const {
    std::vector<GradCheckRow> rows;
    double t = 100;
    for (int i = 0; i < kSteps; ++i, t /= 2) {
      const double fy = cost + g * t + (h + r) * t * t / 2 + k * t * t * t;
      rows.push_back({t, cost, fy - cost, givenSlope * g * t, givenCurvature * t * t});
    }
    return rows;
  }
};

TEST(GradCheck, ReadsTheSlopeAtTheSmallestStepsAboveRounding) {
  struct Case {
    const char* what;
    Curve curve;
    bool gradientOk;
    bool hessianOk;
  };
  Curve right;
  Curve wrongGradient = right;  // 10 % off: e1 = 0.1 g t falls with slope 1
  wrongGradient.givenSlope = 1.1;
  // A large second-order term hides the wrong gradient at large steps (slope 2 there); only
  // the small steps show it.
  Curve hiddenWrongGradient = wrongGradient;
  hiddenWrongGradient.h = hiddenWrongGradient.givenCurvature = 1e4;
  hiddenWrongGradient.g = 1e-2;
  Curve wrongHessian = right;  // e2 = t^2 (h - h') / 2
  wrongHessian.givenCurvature = 5;
  Curve cubicFree = right;  // e2 = 0: nothing above rounding to judge the Hessian by
  cubicFree.k = 0;
  const Case cases[] = {
      {"right gradient and Hessian", right, true, true},
      {"wrong gradient", wrongGradient, false, false},
      {"wrong gradient hidden at large steps", hiddenWrongGradient, false, false},
      {"wrong Hessian", wrongHessian, true, false},
      {"no third-order term", cubicFree, true, false},
  };
  for (const Case& c : cases) {
    const GradCheckJudgement judged = JudgeGradCheck(c.curve.Rows(), "x");
    EXPECT_EQ(judged.gradientOk, c.gradientOk) << c.what << "\n" << judged.text;
    EXPECT_EQ(judged.hessianOk, c.hessianOk) << c.what << "\n" << judged.text;
  }
}

TEST(GradCheck, RangeAndSlopeOfARightGradient) {
  const std::vector<GradCheckRow> rows = Curve{}.Rows();
  const SlopeRange range = FindSlope(rows, &GradCheckRow::FirstOrderError, 2.0);
  ASSERT_TRUE(range.found);
  // e1 = h t^2 / 2 + k t^3 is within 1 % of its quadratic term once t < h / (50 k) = 0.16.
  EXPECT_NEAR(range.slope, 2.0, kSlopeTolerance);
  EXPECT_LT(range.smallestStep, 1e-4);
  EXPECT_GE(range.largestStep, 0.1);
  EXPECT_EQ(
      range.steps,
      static_cast<std::size_t>(std::round(std::log2(range.largestStep / range.smallestStep))) + 1);
}

TEST(GradCheck, ExplainsSlopeTwoOfTheHessianAwayFromACriticalPoint) {
  Curve retracted;  // a right Hessian, but a retraction that is not second order
  retracted.r = 0.5;
  const GradCheckJudgement judged = JudgeGradCheck(retracted.Rows(), "the initial point");
  EXPECT_TRUE(judged.gradientOk);
  EXPECT_FALSE(judged.hessianOk);
  EXPECT_TRUE(judged.notCritical);
  EXPECT_NEAR(judged.hessian.slope, 2.0, kSlopeTolerance);
  EXPECT_NE(judged.text.find("Slope 2 is what a right Hessian shows here too"), std::string::npos)
      << judged.text;
  EXPECT_EQ(judged.text.rfind("Gradient check at the initial point:\n", 0), 0u);
}

TEST(GradCheck, SaysWhenThereIsNothingToJudge) {
  // A zero gradient gives the check no direction: every step is NaN.
  std::vector<GradCheckRow> rows(kSteps);
  for (GradCheckRow& row : rows) row.step = std::numeric_limits<double>::quiet_NaN();
  const GradCheckJudgement zero = JudgeGradCheck(rows, "x");
  EXPECT_FALSE(zero.gradientOk);
  EXPECT_NE(zero.text.find("no direction"), std::string::npos) << zero.text;
  // Errors at rounding level at every step: no slope can be read.
  Curve flat;
  flat.cost = 1e20;
  flat.g = flat.h = flat.givenCurvature = flat.k = 1e-30;
  const GradCheckJudgement rounding = JudgeGradCheck(flat.Rows(), "x");
  EXPECT_FALSE(rounding.gradient.judged);
  EXPECT_FALSE(rounding.gradientOk);
  EXPECT_NE(rounding.text.find("rounding level"), std::string::npos) << rounding.text;
}

}  // namespace
}  // namespace KESTREL
