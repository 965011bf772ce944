// The initial step size and the four line searches, on one-dimensional costs in closed form on
// the flat space, where every trial point, cost and slope can be checked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "problems/Problem.h"
#include "solvers/RSD.h"
#include "support/Capture.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::FlatManifold;
using testing::FlatVector;

constexpr double kTol = 1e-12;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A cost f on ℝ with its derivative; on the flat space the Riemannian gradient is f′ itself.
struct Curve {
  std::function<double(double)> f;
  std::function<double(double)> df;
};

class CurveProblem : public Problem {
 public:
  explicit CurveProblem(Curve curve) : curve_(std::move(curve)) {}
  double Cost(const Element* x) const override { return curve_.f(x->ReadData()[0]); }
  void EucGradient(const Element* x, Element* egf) const override {
    const double value = curve_.df(x->ReadData()[0]);
    double* out = egf->WriteEntireData();
    ASSERT_NE(out, nullptr);
    out[0] = value;
  }

 private:
  Curve curve_;
};

// The curves below all have f(0) = 0 and f′(0) = −1: from x0 = 0 steepest descent moves along
// +1, so a trial point equals its step size, the initial slope is −1 and the sufficient
// decrease reads f(a) ≤ −α·a.
Curve Quadratic(double q) {  // −x + q·x²/2, minimiser along the line at 1/q
  return {[q](double x) { return -x + 0.5 * q * x * x; }, [q](double x) { return -1.0 + q * x; }};
}
Curve Cubic(double c) {  // −x + c·x³, local minimiser at 1/√(3c)
  return {[c](double x) { return -x + c * x * x * x; },
          [c](double x) { return -1.0 + 3.0 * c * x * x; }};
}
Curve Quartic(double c) {  // −x + c·x⁴
  return {[c](double x) { return -x + c * x * x * x * x; },
          [c](double x) { return -1.0 + 4.0 * c * x * x * x; }};
}
Curve Linear() {  // −x: the slope never changes sign
  return {[](double x) { return -x; }, [](double) { return -1.0; }};
}
// `base`, but NaN (cost and slope) for x in (lo, hi).
Curve NaNBetween(Curve base, double lo, double hi) {
  return {[base, lo, hi](double x) { return (x > lo && x < hi) ? kNaN : base.f(x); },
          [base, lo, hi](double x) { return (x > lo && x < hi) ? kNaN : base.df(x); }};
}

struct Outcome {
  double step = kNaN;
  double initialStep = kNaN;
  double point = kNaN;
  double cost = kNaN;
  LineSearchStatus status = LSERROR;
  StopReason reason = StopReason::kNotRun;
  std::int64_t iterations = -1, nf = -1, ng = -1, nV = -1;
  std::string out;  // the standard output stream
};

// Runs RSD from x0 with the given parameters (one iteration and FINALRESULT unless they say
// otherwise); the console is captured to keep the test output quiet.
Outcome RunFrom(const Curve& curve, double x0, ParameterMap params) {
  FlatManifold manifold(1);
  CurveProblem problem(curve);
  problem.SetDomain(&manifold);
  FlatVector start(1);
  start.Assign({x0});
  RSD solver(&problem, &start);
  params.emplace("Max_Iteration", 1);
  params.emplace("DEBUG", FINALRESULT);
  params.emplace("Tolerance", 0);
  solver.SetParams(params);
  Outcome o;
  {
    testing::ConsoleCapture console;
    testing::StdoutCapture out;
    solver.Run();
    o.out = out.Text();
  }
  o.step = solver.GetStepSize();
  o.initialStep = solver.GetInitialStepSize();
  o.point = solver.GetCurrentPoint()->ReadData()[0];
  o.cost = solver.GetTrialCost();
  o.status = solver.GetLSstatus();
  o.reason = solver.GetStopReason();
  o.iterations = solver.GetIterCount();
  o.nf = solver.Getnf();
  o.ng = solver.Getng();
  o.nV = solver.GetnV();
  return o;
}

const std::string kLockingWarning =
    "Warning: The locking condition is not satisfied. Line search may fail!\n";

// Counts include the cost and gradient at the start (nf = ng = 1 before the search).
struct SearchCase {
  const char* name;
  Curve curve;
  ParameterMap params;
  double step;
  std::int64_t nf, ng, nV;
  LineSearchStatus status;
};

TEST(LineSearch, EachSearchThroughItsBranches) {
  const double wolfeWindow = 0.9 / (4.0 * 4.5 * 4.5 * 4.5);  // curvature from x = 4.5 at β = 0.1
  const std::vector<SearchCase> cases = {
      // A first trial that already satisfies the test: one cost, then one gradient or slope.
      {"Armijo first trial", Quadratic(1), {}, 1.0, 2, 2, 0, SUCCESS},
      {"Wolfe first trial", Quadratic(1), {{"LineSearch_LS", WOLFE}}, 1.0, 2, 2, 1, SUCCESS},
      {"StrongWolfe first trial",
       Quadratic(1),
       {{"LineSearch_LS", STRONGWOLFE}},
       1.0,
       2,
       2,
       1,
       SUCCESS},
      // f(a) ≤ −α·a holds for a ≤ 0.19998: 1 → 0.5 → 0.25 → 0.125.
      {"Armijo halving",
       Quadratic(10),
       {{"LS_ratio1", 0.5}, {"LS_ratio2", 0.5}},
       0.125,
       5,
       2,
       0,
       SUCCESS},
      // The quadratic model through f(0), f′(0) and f(1) = 4 is the cost itself: 0.5 / 5.
      {"Armijo quadratic interpolation", Quadratic(10), {}, 0.1, 3, 2, 0, SUCCESS},
      // f(1) = 99: the quadratic step 0.005 is raised to r1·1 = 0.1, where f = 0 still fails; the
      // cubic through both trials is the cost itself, with its minimiser 1/√300.
      {"Armijo cubic interpolation", Cubic(100), {}, 1.0 / std::sqrt(300.0), 4, 2, 0, SUCCESS},
      {"Wolfe backtracking", Quadratic(10), {{"LineSearch_LS", WOLFE}}, 0.1, 3, 2, 1, SUCCESS},
      // Slope −1 < β·s0 everywhere: 1, then 11 doublings to 2048 with a slope at each.
      {"Wolfe extrapolation capped",
       Linear(),
       {{"LineSearch_LS", WOLFE}, {"Maxstepsize", 1e10}},
       2048.0,
       13,
       13,
       12,
       SUCCESS},
      // 1, …, 512, then 1000 = Maxstepsize: ten doublings, a slope at each, a final gradient.
      {"Wolfe extrapolation at Maxstepsize",
       Linear(),
       {{"LineSearch_LS", WOLFE}},
       1000.0,
       12,
       13,
       11,
       MAXSTEPSIZE},
      // Doubling passes the window [4.5, 7.4]: f(4) has slope −0.368, f(8) = 2.11 no decrease;
      // the refinement's interpolated step 0.42 is raised to 0.2·Δ = 0.8, and 4.8 satisfies both
      // conditions (slope +0.092).
      {"Wolfe refinement",
       Quartic(wolfeWindow),
       {{"LineSearch_LS", WOLFE}, {"LS_beta", 0.1}},
       4.8,
       6,
       5,
       4,
       SUCCESS},
      // Zoom on [0, 1] interpolates the minimiser 0.1, where the slope is 0.
      {"StrongWolfe zoom", Quadratic(10), {{"LineSearch_LS", STRONGWOLFE}}, 0.1, 3, 2, 1, SUCCESS},
      {"StrongWolfe at Maxstepsize = Initstepsize",
       Linear(),
       {{"LineSearch_LS", STRONGWOLFE}, {"Maxstepsize", 1}},
       1.0,
       2,
       2,
       1,
       MAXSTEPSIZE},
      // Exact: 1 fails, backtracking to 0.1 (slope −0.7 gives curvature 3), the secant step
      // lands on 1/3.
      {"Exact with backtracking",
       Quadratic(3),
       {{"LineSearch_LS", EXACT}},
       1.0 / 3.0,
       4,
       3,
       2,
       SUCCESS},
      // Exact: 1 (slope −0.5, curvature 0.5), then the secant step to 2, beyond the first trial.
      {"Exact beyond the first trial",
       Quadratic(0.5),
       {{"LineSearch_LS", EXACT}},
       2.0,
       3,
       3,
       2,
       SUCCESS},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunFrom(c.curve, 0.0, c.params);
    ASSERT_TRUE(std::isfinite(o.step));
    EXPECT_NEAR(o.step, c.step, kTol * c.step);
    EXPECT_EQ(o.status, c.status) << LineSearchStatusName(o.status);
    EXPECT_EQ(o.nf, c.nf);
    EXPECT_EQ(o.ng, c.ng);
    EXPECT_EQ(o.nV, c.nV);
    // The accepted point is the trial at the final step, and its cost is the reported one.
    EXPECT_NEAR(o.point, c.step, kTol * c.step);
    EXPECT_NEAR(o.cost, c.curve.f(o.point), kTol);
    const std::string failure = c.status == SUCCESS ? ""
                                                    : std::string("Linesearch fails! LSstatus:") +
                                                          LineSearchStatusName(c.status) + "\n";
    const std::string warning = c.params.count("LineSearch_LS") ? kLockingWarning : "";
    EXPECT_EQ(o.out, warning + failure);
  }
}

TEST(LineSearch, WolfeConditionsHoldAtTheRefinedStep) {
  const Curve curve = Quartic(0.9 / (4.0 * 4.5 * 4.5 * 4.5));
  const double alpha = 1e-4, beta = 0.1;
  const Outcome o = RunFrom(curve, 0.0, {{"LineSearch_LS", WOLFE}, {"LS_beta", beta}});
  ASSERT_EQ(o.status, SUCCESS);
  EXPECT_LE(curve.f(o.step), -alpha * o.step);
  EXPECT_GE(curve.df(o.step), -beta);
}

TEST(LineSearch, MinimumStepEndsTheRunWithItsWarning) {
  // f(a) ≤ −α·a needs a ≤ 0.19998; halving from 1 reaches 0.25 < 0.3 = Minstepsize after the
  // trial at 0.5, which is kept (its cost 0.75 is above the start) and the run ends.
  const Outcome o =
      RunFrom(Quadratic(10), 0.0,
              {{"LS_ratio1", 0.5}, {"LS_ratio2", 0.5}, {"Minstepsize", 0.3}, {"Max_Iteration", 5}});
  EXPECT_EQ(o.out,
            "Warning: step size reaches the minimum:0.3!\n"
            "Linesearch fails! LSstatus:MINSTEPSIZE\n");
  EXPECT_EQ(o.status, MINSTEPSIZE);
  EXPECT_EQ(o.iterations, 1);
  EXPECT_DOUBLE_EQ(o.step, 0.25);
  EXPECT_DOUBLE_EQ(o.point, 0.5);
  EXPECT_DOUBLE_EQ(o.cost, 0.75);
  EXPECT_EQ(o.nf, 3);
}

TEST(LineSearch, ZoomAndExactEndByTheirBoundsWithLSERROR) {
  // After its bound the search re-takes the trial, with one more cost and slope, at the best step
  // it knew with a finite cost: the low end of Zoom's bracket, the exact search's latest base.
  struct BoundCase {
    const char* name;
    Curve curve;
    LineSearchKind kind;
    std::int64_t nf;
    double point;
  };
  const std::vector<BoundCase> cases = {
      // f(1) = 4 sends StrongWolfe to Zoom on [0, 1], whose first interpolated step 0.1 has a NaN
      // cost and slope; every later step is NaN. The low end stays 0, the current point.
      {"Zoom on NaN costs", NaNBetween(Quadratic(10), 0.0, 0.5), STRONGWOLFE,
       3 + SolversLS::kZoomMaxRepetitions, 0.0},
      // The first trial at 1 is NaN and becomes the base; its NaN slope makes the next secant
      // step NaN, which ends the search at once, at the last finite base 0.
      {"Exact on NaN costs", NaNBetween(Linear(), 0.5, 1e300), EXACT, 3, 0.0},
      // The secant steps go 1, 2, …, 1000 with the slope −1 at each.
      {"Exact with a slope that never changes sign", Linear(), EXACT,
       2 + SolversLS::kExactMaxTrials, 1000.0},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunFrom(c.curve, 0.0, {{"LineSearch_LS", c.kind}, {"Max_Iteration", 5}});
    EXPECT_EQ(o.status, LSERROR);
    EXPECT_EQ(o.iterations, 1);
    EXPECT_EQ(o.nf, c.nf);
    ASSERT_TRUE(std::isfinite(o.point));
    ASSERT_TRUE(std::isfinite(o.cost));
    EXPECT_EQ(o.point, c.point);
    EXPECT_EQ(o.cost, c.curve.f(c.point));
    EXPECT_EQ(o.out, kLockingWarning + "Linesearch fails! LSstatus:LSERROR\n");
  }
}

TEST(LineSearch, AStartWhoseCostIsNotANumberEndsTheRunAtOnce) {
  // Nothing can be learnt by iterating on NaN: no iteration, no search, the reason said.
  const Outcome o = RunFrom(NaNBetween(Linear(), -1.0, 1e300), 0.0, {{"Max_Iteration", 10}});
  EXPECT_EQ(o.reason, StopReason::kNonFinite);
  EXPECT_EQ(o.iterations, 0);
  EXPECT_EQ(o.nf, 1);
}

TEST(LineSearch, SearchesThatCannotProgressEndWithLSERRORAtAFinitePoint) {
  // Ratios, bounds and costs that would keep a search going for ever: the search ends with
  // LSERROR within its budget, and a trial whose cost is not a number is replaced by the current
  // point (step 0) with its own cost.
  const std::string noProgress = "Warning: the line search makes no progress at step size ";
  const std::string fails = "Linesearch fails! LSstatus:LSERROR\n";
  struct Case {
    const char* name;
    Curve curve;
    ParameterMap params;
    std::string out;  // what the standard output stream must start with
    double point;     // NaN: anywhere finite
  };
  const std::vector<Case> cases = {
      // f(1) = 4 fails the decrease; a ratio of 1 repeats the step, 2 doubles it.
      {"Armijo with LS_ratio1 = 1",
       Quadratic(10),
       {{"LS_ratio1", 1}, {"LS_ratio2", 1}},
       noProgress + "1; check LS_ratio1, LS_ratio2, Minstepsize and Maxstepsize.\n" + fails,
       1.0},
      {"Armijo with LS_ratio1 = 2",
       Quadratic(10),
       {{"LS_ratio1", 2}, {"LS_ratio2", 2}},
       noProgress + "1; check LS_ratio1, LS_ratio2, Minstepsize and Maxstepsize.\n" + fails,
       1.0},
      // The interpolation branch with LS_ratio2 = 2 may move the step away from 0.
      {"Armijo interpolation with LS_ratio2 = 2",
       Quadratic(1e6),
       {{"LS_ratio1", 1.5}, {"LS_ratio2", 2}},
       noProgress,
       1.0},
      // NaN costs beyond 0: NaN fails the decrease (it used to pass it), and the backtracking
      // with Minstepsize < 0 shrinks the step toward 0, which is no progress.
      {"Wolfe on NaN costs with Minstepsize < 0",
       NaNBetween(Linear(), 0.0, 1e300),
       {{"LineSearch_LS", WOLFE}, {"Minstepsize", -1}},
       kLockingWarning + noProgress,
       0.0},
      // The doubling without a largest step runs into the trial budget long before overflow.
      {"StrongWolfe with Maxstepsize = NaN",
       Linear(),
       {{"LineSearch_LS", STRONGWOLFE}, {"Maxstepsize", kNaN}},
       kLockingWarning + noProgress,
       kNaN},
      // A step that cannot be searched from: the message, and the current point.
      {"Initstepsize = -1",
       Quadratic(1),
       {{"Initstepsize", -1}},
       "Error: The initial step size (from Initstepsize or InitSteptype) is -1; it must be a "
       "positive finite number!\n" +
           fails,
       0.0},
      {"Finalstepsize = Inf",
       Quadratic(1),
       {{"Accuracy", 2}, {"Finalstepsize", kInf}},
       "Error: Finalstepsize is inf; it must be a finite number!\n" + fails,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunFrom(c.curve, 0.0, c.params);
    EXPECT_EQ(o.status, LSERROR);
    EXPECT_EQ(o.iterations, 1);
    EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
    EXPECT_LE(o.nf, 2 + SolversLS::kLineSearchMaxTrials);
    ASSERT_TRUE(std::isfinite(o.point));
    if (!std::isnan(c.point)) {
      EXPECT_EQ(o.point, c.point);
    }
    const double cost = c.curve.f(o.point);  // NaN for a start whose own cost is NaN
    EXPECT_TRUE(o.cost == cost || (std::isnan(o.cost) && std::isnan(cost))) << o.cost;
  }
}

TEST(LineSearch, NonMonotoneArmijoAcceptsAnIncreaseWithinTheEarlierCosts) {
  // f = 1.1·x² from x0 = 1, Initstepsize 0.1: x1 = 0.78 (f = 0.66924). The unit step of
  // iteration 2 reaches −0.936 (f = 0.9637): above f(x1) but below f(x0) = 1.1. Only the
  // non-monotone test accepts it; the monotone one halves to −0.078.
  const Curve curve{[](double x) { return 1.1 * x * x; }, [](double x) { return 2.2 * x; }};
  struct Case {
    double numPreFuns;
    double x2;
  };
  for (const Case& c : {Case{5, -0.936}, Case{0, -0.078}}) {
    SCOPED_TRACE(c.numPreFuns);
    const Outcome o = RunFrom(curve, 1.0,
                              {{"Num_pre_funs", c.numPreFuns},
                               {"Initstepsize", 0.1},
                               {"InitSteptype", ONESTEP},
                               {"LS_ratio1", 0.5},
                               {"LS_ratio2", 0.5},
                               {"Max_Iteration", 2}});
    EXPECT_EQ(o.status, SUCCESS);
    EXPECT_EQ(o.iterations, 2);
    EXPECT_NEAR(o.point, c.x2, kTol);
  }
}

TEST(LineSearch, InitialStepSizeRules) {
  // f = q·x²/2 from x0 = 1 with Initstepsize 0.45; the value is the proposal of iteration 2.
  // q = 2: x1 = 0.1, f0 = 1, f1 = 0.01, slope at x1 −0.04; s = −0.9, y = −1.8.
  // q = −1 (concave): ⟨s, y⟩ < 0, so BBSTEP falls back to Initstepsize/|gf| = 0.45/1.45.
  struct Case {
    double q;
    double type;
    double proposal;
    const char* out;
  };
  const std::vector<Case> cases = {
      {2, ONESTEP, 1.0, ""},
      {2, BBSTEP, 0.5, ""},  // 1/q
      {2, QUADINT, 49.5, ""},
      {2, QUADINTMOD, 1.0, ""},  // 49.995 capped at 1
      {2, 7, 1.0, "InitSteptype is incorrect. Use one instead.\n"},
      {-1, BBSTEP, 0.45 / 1.45, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "q = " << c.q << ", InitSteptype = " << c.type);
    const double q = c.q;
    const Curve curve{[q](double x) { return 0.5 * q * x * x; }, [q](double x) { return q * x; }};
    // NOOUTPUT: the message of an incorrect kind appears at every level.
    const Outcome o = RunFrom(
        curve, 1.0,
        {{"InitSteptype", c.type}, {"Initstepsize", 0.45}, {"Max_Iteration", 2}, {"DEBUG", 0}});
    EXPECT_EQ(o.iterations, 2);
    EXPECT_NEAR(o.initialStep, c.proposal, kTol * c.proposal);
    EXPECT_EQ(o.out, c.out);
  }
}

}  // namespace
}  // namespace KESTREL
