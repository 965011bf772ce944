// What a run says about its end, through the module's 16th result, checked against the returned
// point itself: the gradient norm recomputed there with independent dense arithmetic (the
// Riemannian gradient of trace(XᵀBXD) under the Euclidean metric of every parameter set is
// P_X(2·B·X·D), P_X(G) = G − X·sym(XᵀG)), and the Brockett optimum from the eigenvalues of B.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gateway/HostApi.h"
#include "support/ModuleCall.h"

namespace KESTREL {
namespace {

using host::ArrayPtr;
using testing::CallGateway;
using testing::CallOutcome;
using testing::Dense;
using testing::Matrix;
using testing::Params;
using testing::Scalar;

constexpr int kWithInfo = 16;
constexpr double kTolerance = 1e-6;
// The recomputed ratio differs from the solver's by rounding: a ratio this close to the
// tolerance says nothing either way.
constexpr double kBoundaryRelTol = 1e-6;

const char* const kLineSearch[] = {"RSD",     "RNewton", "RCG",   "RBroydenFamily",
                                   "RWRBFGS", "RBFGS",   "LRBFGS"};
const char* const kTrustRegion[] = {"RTRSD", "RTRNewton", "RTRSR1", "LRTRSR1"};

std::vector<std::string> AllMethods() {
  std::vector<std::string> all(std::begin(kLineSearch), std::end(kLineSearch));
  all.insert(all.end(), std::begin(kTrustRegion), std::end(kTrustRegion));
  return all;
}

struct Problem {
  Dense B, D, X;
  double Cost(const Dense& Y) const {
    std::vector<double> d(D.v.begin(), D.v.end());
    return testing::Trace(testing::Transpose(Y) * B * Y * testing::Diag(d));
  }
  double GradientNorm(const Dense& Y) const {
    std::vector<double> d(D.v.begin(), D.v.end());
    const Dense G = 2.0 * (B * Y * testing::Diag(d));
    const Dense tangent = G - Y * testing::Sym(testing::Transpose(Y) * G);
    return testing::FrobeniusNorm(tangent);
  }
  double Optimum() const {
    return testing::BrockettOptimum(B, std::vector<double>(D.v.begin(), D.v.end()));
  }
};

// B with eigenvalues in two tight clusters (1, 1.001, 1.002, ... and 10, 10.001, ...), where
// the end of a run is slow and a stale stopping test shows.
Problem Clustered() {
  constexpr std::int64_t n = 12, p = 3;
  std::vector<double> lambda;
  for (std::int64_t k = 0; k < n; ++k) lambda.push_back((k < n / 2 ? 1.0 : 10.0) + 1e-3 * k);
  const Dense Q = testing::RandomOrthonormal(n, n, 31);
  Problem problem;
  problem.B = testing::Sym(Q * testing::Diag(lambda) * testing::Transpose(Q));
  problem.D = Dense(p, 1);
  problem.D.v = {3, 2, 1};
  problem.X = testing::RandomOrthonormal(n, p, 32);
  return problem;
}

// B scaled by c and D by e: the problem is c·e times the unit one, whatever the two factors.
Problem Small(double c = 1.0, double e = 1.0) {
  Problem problem;
  problem.B = c * testing::RandomSymmetric(8, 41);
  problem.D = Dense(2, 1);
  problem.D.v = {2 * e, 1 * e};
  problem.X = testing::RandomOrthonormal(8, 2, 42);
  return problem;
}

struct Outcome {
  CallOutcome call;
  std::string reason, criterion, lineSearchStatus, method;
  bool converged = false;
  double tolerance = 0.0;
  Dense Y;
};

std::string Text(const mxArray* info, const char* field) {
  const mxArray* value = mxGetField(info, 0, field);
  std::vector<char> text(mxGetNumberOfElements(value) + 1, '\0');
  mxGetString(value, text.data(), text.size());
  return text.data();
}

Outcome Solve(const Problem& problem, const ArrayPtr& params, double paramSet = 1) {
  ArrayPtr B = Matrix(problem.B), D = Matrix(problem.D), X = Matrix(problem.X);
  ArrayPtr flag = Scalar(0), set = Scalar(paramSet);
  Outcome run;
  run.call =
      CallGateway({B.get(), D.get(), X.get(), flag.get(), set.get(), params.get()}, kWithInfo);
  if (!run.call.result.ok) return run;
  const mxArray* info = run.call.outputs[15].get();
  run.reason = Text(info, "stop_reason");
  run.criterion = Text(info, "criterion");
  run.lineSearchStatus = Text(info, "line_search_status");
  run.method = Text(info, "method");
  run.converged = mxGetScalar(mxGetField(info, 0, "converged")) != 0;
  run.tolerance = mxGetScalar(mxGetField(info, 0, "tolerance"));
  run.Y = Dense(problem.X.rows, problem.X.cols);
  const mxArray* main = mxGetField(run.call.outputs[0].get(), 0, "main");
  std::copy(mxGetPr(main), mxGetPr(main) + run.Y.v.size(), run.Y.v.begin());
  return run;
}

// Whether the point returned meets ‖gf‖/‖gf0‖ < tolerance, recomputed; false for a ratio at the
// boundary, which `settled` then reports as not decidable.
bool MeetsTolerance(const Problem& problem, const Outcome& run, bool* settled) {
  const double ratio = problem.GradientNorm(run.Y) / problem.GradientNorm(problem.X);
  *settled = std::fabs(ratio - kTolerance) > kBoundaryRelTol * kTolerance;
  return ratio < kTolerance;
}

mxArray* AnsweringAfter(int calls, double answer) {
  auto count = std::make_shared<int>(0);
  return host::MakeFunctionHandle([calls, answer, count](int, mxArray* plhs[], int, mxArray*[]) {
    plhs[0] = mxCreateDoubleScalar(++*count >= calls ? answer : 0.0);
  });
}

TEST(StopReason, EveryMethodIntoEveryEndItCanReach) {
  const Problem problem = Small();
  struct End {
    const char* what;
    std::vector<std::pair<std::string, double>> numbers;
    std::function<mxArray*()> stop, search;  // null: none
    const char* reason;
    const char* criterion;
    bool lineSearchOnly, trustRegionOnly;
  };
  const std::vector<End> ends = {
      {"the criterion",
       {{"Max_Iteration", 5000}},
       nullptr,
       nullptr,
       "tolerance",
       "GRAD_F_0",
       false,
       false},
      {"the criterion, absolute",
       {{"Max_Iteration", 5000}, {"Stop_Criterion", 1}, {"Tolerance", 1e-4}},
       nullptr,
       nullptr,
       "tolerance",
       "GRAD_F",
       false,
       false},
      {"the iteration limit",
       {{"Max_Iteration", 2}},
       nullptr,
       nullptr,
       "max_iteration",
       "GRAD_F_0",
       false,
       false},
      {"the time bound",
       {{"TimeBound", -1}},
       nullptr,
       nullptr,
       "time_bound",
       "GRAD_F_0",
       false,
       false},
      {"the stopping function",
       {},
       [] { return AnsweringAfter(3, 1.0); },
       nullptr,
       "host_stop",
       "IsStopped",
       false,
       false},
      {"a line search that finds no step",
       {{"LineSearch_LS", 4}},
       nullptr,
       [] { return AnsweringAfter(1, 0.0); },
       "line_search_failed",
       "GRAD_F_0",
       true,
       false},
      {"no radius",
       {{"initial_Delta", -1}},
       nullptr,
       nullptr,
       "min_radius",
       "GRAD_F_0",
       false,
       true},
  };
  for (const std::string& method : AllMethods()) {
    const bool lineSearch =
        std::find(std::begin(kLineSearch), std::end(kLineSearch), method) != std::end(kLineSearch);
    for (const End& end : ends) {
      if ((end.lineSearchOnly && !lineSearch) || (end.trustRegionOnly && lineSearch)) continue;
      SCOPED_TRACE(method + ": " + end.what);
      std::vector<std::pair<std::string, mxArray*>> handles;
      if (end.stop) handles.emplace_back("IsStopped", end.stop());
      if (end.search) handles.emplace_back("LinesearchInput", end.search());
      const Outcome run = Solve(problem, Params(method, end.numbers, handles));
      ASSERT_TRUE(run.call.result.ok) << run.call.result.error_message;
      EXPECT_EQ(run.reason, end.reason);
      EXPECT_EQ(run.criterion, end.criterion);
      EXPECT_EQ(run.method, method);
      if (!lineSearch) {
        EXPECT_EQ(run.lineSearchStatus, "");
      } else if (std::string(end.reason) == "line_search_failed") {
        EXPECT_EQ(run.lineSearchStatus, "LSERROR");
      } else {
        EXPECT_NE(run.lineSearchStatus, "");
      }
      // converged is the returned point's own verdict.
      if (std::string(end.criterion) == "GRAD_F_0") {
        bool settled = true;
        const bool meets = MeetsTolerance(problem, run, &settled);
        if (settled) {
          EXPECT_EQ(run.converged, meets);
        }
      } else if (std::string(end.criterion) == "GRAD_F") {
        EXPECT_EQ(run.converged, problem.GradientNorm(run.Y) < 1e-4);
      } else {
        EXPECT_TRUE(run.converged);  // the function said stop at the returned point
      }
      // The console says the same.
      EXPECT_NE(run.call.console.find("Stopped: "), std::string::npos) << run.call.console;
    }
  }
}

TEST(StopReason, ARunThatStopsOnTheGradientReturnsAPointThatMeetsTheTolerance) {
  const Problem problem = Clustered();
  for (const std::string& method : AllMethods()) {
    for (double paramSet : {1.0, 3.0}) {
      SCOPED_TRACE(method + " under parameter set " + std::to_string(int(paramSet)));
      const Outcome run =
          Solve(problem, Params(method, {{"Max_Iteration", 20000}, {"DEBUG", 1}}), paramSet);
      ASSERT_TRUE(run.call.result.ok) << run.call.result.error_message;
      if (run.reason != "tolerance") continue;
      bool settled = true;
      EXPECT_TRUE(MeetsTolerance(problem, run, &settled) || !settled)
          << problem.GradientNorm(run.Y) / problem.GradientNorm(problem.X);
      EXPECT_TRUE(run.converged);
    }
  }
}

TEST(StopReason, EveryScaleOfBAndDReachesTheAccuracyOfTheUnitScale) {
  constexpr double kCostRelTol = 1e-8;
  // (scale of B, scale of D): B alone, D alone (under an ordinary B), and both together.
  const std::pair<double, double> scales[] = {
      {1e-200, 1},    {1e-100, 1},  {1e-8, 1},      {1, 1},       {1e8, 1},
      {1e100, 1},     {1e200, 1},   {1, 1e-300},    {1, 1e-200},  {1, 1e-160},
      {1, 1e-20},     {1, 1e20},    {1, 1e100},     {1, 1e200},   {1e-150, 1e-150},
      {1e-20, 1e-20}, {1e20, 1e20}, {1e150, 1e150}, {1e-8, 1e12}, {1e12, 1e-8}};
  for (const std::string& method : AllMethods()) {
    const Problem unit = Small();
    const Outcome reference = Solve(unit, Params(method, {{"Max_Iteration", 5000}, {"DEBUG", 1}}));
    ASSERT_TRUE(reference.call.result.ok);
    const double unitError = std::fabs(testing::ScalarOut(reference.call, 1) - unit.Optimum()) /
                             std::fabs(unit.Optimum());
    if (!(unitError <= kCostRelTol)) continue;  // only what the method reaches at c = 1
    for (const auto& [c, e] : scales) {
      SCOPED_TRACE(method + " with B scaled by " + std::to_string(c) + " and D by " +
                   std::to_string(e));
      const Problem scaled = Small(c, e);
      const Outcome run = Solve(scaled, Params(method, {{"Max_Iteration", 5000}, {"DEBUG", 1}}));
      ASSERT_TRUE(run.call.result.ok) << run.call.result.error_message;
      // The optimum and the cost of the returned point are the unit problem's times c·e (at
      // 1e-300 the squares of the test's own arithmetic would underflow).
      const double factor = c * e;
      const double cost = testing::ScalarOut(run.call, 1);
      EXPECT_LE(std::fabs(cost - factor * unit.Optimum()),
                kCostRelTol * std::fabs(factor * unit.Optimum()))
          << cost << " against " << factor * unit.Optimum();
      EXPECT_EQ(run.reason, reference.reason);
      // The figures are the caller's problem's: the cost and gradient norm at the point returned.
      EXPECT_NEAR(cost, factor * unit.Cost(run.Y), 1e-10 * std::fabs(cost));
      const double ratio = unit.GradientNorm(run.Y) / unit.GradientNorm(unit.X);
      EXPECT_NEAR(testing::ScalarOut(run.call, 2), factor * unit.GradientNorm(run.Y),
                  1e-6 * factor * unit.GradientNorm(unit.X));
      // "converged" only where the criterion holds at the returned point, recomputed.
      if (run.converged) {
        EXPECT_LT(ratio, (1 + kBoundaryRelTol) * kTolerance);
      }
    }
  }
}

TEST(StopReason, AGradientNormBelowTheSquareRootOfTheSmallestDoubleIsMeasuredNotTakenForZero) {
  // x = e1 + 1e-170·e2 is a unit vector in doubles; its gradient 2·(0, 1e-170, 0) has squares
  // that underflow to 0, which used to read as a critical point and as GRAD_F met.
  Problem problem;
  problem.B = Dense(3, 3);
  problem.B.v = {1, 0, 0, 0, 2, 0, 0, 0, 3};
  problem.D = Dense(1, 1);
  problem.D.v = {1};
  problem.X = Dense(3, 1);
  problem.X.v = {1, 1e-170, 0};
  const Outcome run = Solve(
      problem, Params("RSD", {{"Max_Iteration", 0}, {"Stop_Criterion", 1}, {"Tolerance", 1e-200}}));
  ASSERT_TRUE(run.call.result.ok) << run.call.result.error_message;
  EXPECT_FALSE(run.converged);
  EXPECT_NEAR(testing::ScalarOut(run.call, 2), 2e-170, 1e-12 * 2e-170);
}

// A well-conditioned B: eigenvalues spread evenly over [1, 10] in a random basis.
Problem Spread(std::int64_t n, std::int64_t p, unsigned seed) {
  std::vector<double> lambda;
  for (std::int64_t k = 0; k < n; ++k) lambda.push_back(1.0 + 9.0 * k / (n - 1));
  const Dense Q = testing::RandomOrthonormal(n, n, seed);
  Problem problem;
  problem.B = testing::Sym(Q * testing::Diag(lambda) * testing::Transpose(Q));
  problem.D = Dense(p, 1);
  for (std::int64_t j = 0; j < p; ++j) problem.D.v[j] = static_cast<double>(p - j);
  problem.X = testing::RandomOrthonormal(n, p, seed + 1);
  return problem;
}

// ‖B·x − (xᵀBx)·x‖ for each column x of Y, the largest.
double LargestEigenResidual(const Problem& problem, const Dense& Y) {
  double largest = 0.0;
  for (std::int64_t j = 0; j < Y.cols; ++j) {
    Dense x(Y.rows, 1);
    for (std::int64_t i = 0; i < Y.rows; ++i) x(i, 0) = Y(i, j);
    const Dense Bx = problem.B * x;
    const double rayleigh = testing::Trace(testing::Transpose(x) * Bx);
    largest = std::max(largest, testing::FrobeniusNorm(Bx - rayleigh * x));
  }
  return largest;
}

TEST(StopReason, AnEigensolversToleranceIsReachedAndHoldsAtTheReturnedPoint) {
  // Near the optimum a step lowers f by far less than the rounding of f, so no test that
  // compares two costs can see it; the runs used to fail their line search or reach the
  // smallest radius at gradient ratios of 1e-8 to 1e-11.
  constexpr double kEigTolerance = 1e-12;
  constexpr double kResidualTol = 1e-11;  // of ‖B‖, for every column
  Problem random;
  random.B = testing::RandomSymmetric(70, 61);
  random.D = Dense(4, 1);
  random.D.v = {4, 3, 2, 1};
  random.X = testing::RandomOrthonormal(70, 4, 62);
  const std::pair<const char*, Problem> problems[] = {{"spread spectrum", Spread(80, 5, 51)},
                                                      {"random symmetric", random}};
  for (const auto& [what, problem] : problems) {
    const std::vector<double> lambda = testing::SymmetricEigenvalues(problem.B);
    const double normB = std::max(std::fabs(lambda.front()), std::fabs(lambda.back()));
    for (const char* method : {"RTRNewton", "RNewton", "LRBFGS", "RCG"}) {
      SCOPED_TRACE(std::string(method) + " on the " + what + " B");
      const Outcome run = Solve(
          problem,
          Params(method, {{"Tolerance", kEigTolerance}, {"Max_Iteration", 5000}, {"DEBUG", 1}}));
      ASSERT_TRUE(run.call.result.ok) << run.call.result.error_message;
      EXPECT_EQ(run.reason, "tolerance") << run.lineSearchStatus;
      EXPECT_TRUE(run.converged);
      const double ratio = problem.GradientNorm(run.Y) / problem.GradientNorm(problem.X);
      EXPECT_LT(ratio, (1 + kBoundaryRelTol) * kEigTolerance);
      EXPECT_LE(LargestEigenResidual(problem, run.Y), kResidualTol * normB);
      EXPECT_NEAR(testing::ScalarOut(run.call, 1), problem.Optimum(),
                  kResidualTol * std::fabs(problem.Optimum()));
    }
  }
}

TEST(StopReason, ATrialWithoutPredictedDecreaseIsNeverTakenUphill) {
  // With no inner iterations the step is 0 and the model predicts no change, while the QF
  // retraction of a zero step moves the point by rounding and its cost may rise: the ratio is
  // then +Inf, and such trials used to be accepted, ending runs above their start.
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Problem problem;
    problem.B = testing::RandomSymmetric(30, seed);
    problem.D = Dense(4, 1);
    problem.D.v = {4, 3, 2, 1};
    problem.X = testing::RandomOrthonormal(30, 4, 100 + seed);
    const Outcome run =
        Solve(problem, Params("RTRNewton", {{"Max_Inner_Iter", 0}, {"Max_Iteration", 50}}));
    ASSERT_TRUE(run.call.result.ok) << run.call.result.error_message;
    // Against the module's own cost of the start (the first history entry), to the last bit.
    EXPECT_LE(testing::ScalarOut(run.call, 1), mxGetPr(run.call.outputs[12].get())[0]);
  }
}

TEST(StopReason, AtAnyScaleTheCallerSeesItsOwnProblem) {
  for (double c : {1.0, 1e100, 1e-100}) {
    SCOPED_TRACE(c);
    const Problem problem = Small(c);
    struct Seen {
      double f = 0, ngf = 0, ngf0 = 0, cost = 0, gradientError = 0, gradientNorm = 0;
    };
    auto seen = std::make_shared<Seen>();
    const Problem* p = &problem;
    mxArray* stop = host::MakeFunctionHandle([seen, p](int, mxArray* plhs[], int, mxArray* prhs[]) {
      Dense Y(p->X.rows, p->X.cols);
      const mxArray* main = mxGetField(prhs[0], 0, "main");
      std::copy(mxGetPr(main), mxGetPr(main) + Y.v.size(), Y.v.begin());
      seen->f = mxGetScalar(prhs[2]);
      seen->ngf = mxGetScalar(prhs[3]);
      seen->ngf0 = mxGetScalar(prhs[4]);
      seen->cost = p->Cost(Y);
      // The gradient the function is given, against its recomputation at the point.
      std::vector<double> d(p->D.v.begin(), p->D.v.end());
      const Dense G = 2.0 * (p->B * Y * testing::Diag(d));
      const Dense gradient = G - Y * testing::Sym(testing::Transpose(Y) * G);
      Dense given(Y.rows, Y.cols);
      const mxArray* gf = mxGetField(prhs[1], 0, "main");
      std::copy(mxGetPr(gf), mxGetPr(gf) + given.v.size(), given.v.begin());
      seen->gradientError = testing::MaxAbsDiff(given, gradient) / testing::MaxAbs(gradient);
      seen->gradientNorm = testing::FrobeniusNorm(gradient);
      plhs[0] = mxCreateLogicalScalar(true);
    });
    const Outcome run = Solve(problem, Params("RSD", {{"DEBUG", 2}}, {{"IsStopped", stop}}));
    ASSERT_TRUE(run.call.result.ok) << run.call.result.error_message;
    EXPECT_NEAR(seen->f, seen->cost, 1e-12 * std::fabs(seen->cost));
    EXPECT_NEAR(seen->ngf0, problem.GradientNorm(problem.X), 1e-12 * seen->ngf0);
    EXPECT_LT(seen->gradientError, 1e-10);
    EXPECT_NEAR(seen->ngf, seen->gradientNorm, 1e-10 * seen->gradientNorm);
    // The histories and the progress lines are the caller's figures too.
    const double* costs = mxGetPr(run.call.outputs[12].get());
    EXPECT_NEAR(costs[0], problem.Cost(problem.X), 1e-12 * std::fabs(costs[0]));
    char initial[64];
    std::snprintf(initial, sizeof initial, "i:0,f:%.3e,", problem.Cost(problem.X));
    EXPECT_NE(run.call.console.find(initial), std::string::npos) << run.call.console;
  }
}

}  // namespace
}  // namespace KESTREL
