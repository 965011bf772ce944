// The solver base and the line-search loop: parameters and their printout, the stopping test,
// the progress and summary lines on the host console, the histories, and the external stopping
// and line-search functions. Runs use RSD on quadratics f(x) = ½·Σ qᵢ·xᵢ² on the flat space,
// whose iterates are checked by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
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

class QuadraticProblem : public Problem {
 public:
  explicit QuadraticProblem(std::vector<double> q) : q_(std::move(q)) {}
  double Cost(const Element* x) const override {
    // A run whose iterations take a known minimum time, for the time bound.
    if (sleepPerCost_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Value(x->ReadData());
  }
  void EucGradient(const Element* x, Element* egf) const override {
    const double* v = x->ReadData();
    double* out = egf->WriteEntireData();
    ASSERT_NE(out, nullptr);
    for (std::size_t i = 0; i < q_.size(); ++i) out[i] = q_[i] * v[i];
  }
  double Value(const double* v) const {
    double f = 0.0;
    for (std::size_t i = 0; i < q_.size(); ++i) f += 0.5 * q_[i] * v[i] * v[i];
    return f;
  }
  void SetSleepPerCost(bool sleep) { sleepPerCost_ = sleep; }

 private:
  std::vector<double> q_;
  bool sleepPerCost_ = false;
};

// RSD that counts one Hessian action per iteration, to show the "nH:" field of the summary.
class CountingRSD : public RSD {
 public:
  using RSD::RSD;

 protected:
  void UpdateAfterStep() override { nH += 1; }
};

// Owns everything a run needs; the solver is kept for inspection afterwards.
struct QuadraticRun {
  QuadraticRun(std::vector<double> q, std::vector<double> x0)
      : manifold(static_cast<std::int64_t>(q.size())),
        problem(q),
        start(static_cast<std::int64_t>(q.size())) {
    problem.SetDomain(&manifold);
    start.Assign(x0);
  }
  template <typename Solver = RSD>
  void Run(const ParameterMap& params, StopTestFunctionType stop = nullptr,
           LinesearchInputType search = nullptr) {
    solver = std::make_unique<Solver>(&problem, &start);
    solver->SetParams(params);
    solver->SetStopTestFunction(stop);
    solver->SetLinesearchInput(search);
    testing::ConsoleCapture consoleCapture;
    testing::StdoutCapture outCapture;
    solver->Run();
    console = consoleCapture.Text();
    out = outCapture.Text();
  }
  std::vector<double> Point() const {
    const Element* x = solver->GetCurrentPoint();
    return std::vector<double>(x->ReadData(), x->ReadData() + x->GetLength());
  }

  FlatManifold manifold;
  QuadraticProblem problem;
  FlatVector start;
  std::unique_ptr<SolversLS> solver;
  std::string console, out;
};

// The elapsed time is the one field of the lines that is not reproducible; its format is.
std::string MaskTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("time:[0-9]\\.[0-9]{2}e[+-][0-9]{2},"), "time:T,");
}

std::string CheckParamsText(const ParameterMap& params) {
  QuadraticRun run({1.0}, {1.0});
  RSD solver(&run.problem, &run.start);
  solver.SetParams(params);
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  solver.CheckParams();
  EXPECT_EQ(console.Text(), "");
  return out.Text();
}

TEST(Solvers, CheckParamsPrintsTheDefaultsInTheArmijoLayout) {
  EXPECT_EQ(CheckParamsText({}),
            "GENERAL PARAMETERS:\n"
            "Stop_Criterion:       GRAD_F_0[YES],\tTolerance     :          1e-06[YES]\n"
            "Max_Iteration :            500[YES],\tMin_Iteration :              0[YES]\n"
            "OutputGap     :              1[YES],\tDEBUG         :     ITERRESULT[YES]\n"
            "LINE SEARCH TYPE METHODS PARAMETERS:\n"
            "LineSearch_LS :         ARMIJO[YES],\tLS_alpha      :         0.0001[YES]\n"
            "LS_ratio1     :            0.1[YES],\tLS_ratio2     :            0.9[YES]\n"
            "Initstepsize  :              1[YES]\n"
            "Minstepsize   :    2.22045e-16[YES],\tMaxstepsize   :           1000[YES]\n"
            "Accuracy      :              0[YES],\tFinalstepsize :              1[YES]\n"
            "Num_pre_funs  :              0[YES],\tInitSteptype  :         BBSTEP[YES]\n");
}

TEST(Solvers, SetParamsTruncatesIgnoresUnknownKeysAndCheckParamsMarksInvalidValues) {
  const ParameterMap params = {
      {"LineSearch_LS", 1.7},   // WOLFE: the Wolfe layout
      {"Max_Iteration", 7.9},   // 7
      {"Min_Iteration", -2.5},  // -2
      {"OutputGap", 0},         // no gap
      {"DEBUG", 4294967298.0},  // 2^32 + 2 saturates; wrapping would make it ITERRESULT
      {"Stop_Criterion", -1},   // outside the enumeration
      {"max_iteration", 3},     // keys are case-sensitive
      {"Tolerance ", 5},        // and compared whole
      {"LS_beta", 1.5},         // not below 1
      {"Initstepsize", 0},      // not positive
      {"Minstepsize", 2000},    // above Maxstepsize: both marked
      {"Accuracy", 1},          // the upper end is valid
      {"Finalstepsize", -3},    // always valid
      {"Num_pre_funs", 3.99},   // 3
      {"InitSteptype", 4},      // outside the enumeration
      {"method", 17},           // a key of the host entry, not of the solver
  };
  EXPECT_EQ(CheckParamsText(params),
            "GENERAL PARAMETERS:\n"
            "Stop_Criterion:        UNKNOWN[NO],\tTolerance     :          1e-06[YES]\n"
            "Max_Iteration :              7[YES],\tMin_Iteration :             -2[NO]\n"
            "OutputGap     :              0[NO],\tDEBUG         :        UNKNOWN[NO]\n"
            "LINE SEARCH TYPE METHODS PARAMETERS:\n"
            "LineSearch_LS :          WOLFE[YES],\tLS_alpha      :         0.0001[YES]\n"
            "LS_beta       :            1.5[NO],\tInitstepsize  :              0[NO]\n"
            "Minstepsize   :           2000[NO],\tMaxstepsize   :           1000[NO]\n"
            "Accuracy      :              1[YES],\tFinalstepsize :             -3[YES]\n"
            "Num_pre_funs  :              3[YES],\tInitSteptype  :        UNKNOWN[NO]\n");
}

// f = 1.5·x² from x0 = 1 (f0 = 1.5, |gf| = 3), unit steps after an initial 0.2, halving:
// iteration 1 accepts 0.2 (x = 0.4, f = 0.24, |gf| = 1.2); iteration 2 halves the unit step once
// (x = −0.2, f = 0.06, |gf| = 0.6).
const ParameterMap kTwoIterations = {{"Initstepsize", 0.2}, {"InitSteptype", ONESTEP},
                                     {"LS_ratio1", 0.5},    {"LS_ratio2", 0.5},
                                     {"Max_Iteration", 2},  {"Tolerance", 0}};
const std::string kBanner = "=========================RSD=========================\n";
const std::string kInitialLine = "i:0,f:1.500e+00,|gf|:3.000e+00,\n";
const std::string kLine1 =
    "i:1,f:2.400e-01,df/f:5.250e+00,|gf|:1.200e+00,time:T,nf:2,ng:2,nR:1,LSstatus:SUCCESS,"
    "initslope:-9.000e+00,newslope:0.000e+00,initstepsize:2.000e-01,stepsize:2.000e-01,\n";
const std::string kLine2 =
    "i:2,f:6.000e-02,df/f:3.000e+00,|gf|:6.000e-01,time:T,nf:4,ng:3,nR:3,LSstatus:SUCCESS,"
    "initslope:-1.440e+00,newslope:0.000e+00,initstepsize:1.000e+00,stepsize:5.000e-01,\n";
const std::string kStopped2 =
    "Stopped: iteration limit 2 reached before ||gf||/||gf0|| < 0 (0.2)\n";
const std::string kFinal2 =
    "Iter:2,f:6.000e-02,|gf|:6.000e-01,|gf|/|gf0|:2.000e-01,time:T,nf:4,ng:3,nR:3,\n" + kStopped2;

TEST(Solvers, ProgressLinesEveryOutputGapIterationsAndTheHistories) {
  struct Case {
    double gap;
    std::string lines;
  };
  // A gap of 0 or below would divide by zero; it prints every iteration, as a gap of 1.
  const std::vector<Case> cases = {
      {1, kLine1 + kLine2}, {2, kLine2}, {5, ""}, {0, kLine1 + kLine2}, {-3, kLine1 + kLine2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    QuadraticRun run({3.0}, {1.0});
    ParameterMap params = kTwoIterations;
    params["OutputGap"] = c.gap;
    run.Run(params);
    EXPECT_EQ(MaskTimes(run.console), kBanner + kInitialLine + c.lines + kFinal2);
    EXPECT_EQ(run.out, "");

    ASSERT_EQ(run.solver->GetHistoryLength(), 3);
    const double costs[] = {1.5, 0.24, 0.06};
    const double norms[] = {3.0, 1.2, 0.6};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(run.solver->GetCostHistory()[i], costs[i], kTol);
      EXPECT_NEAR(run.solver->GetGradNormHistory()[i], norms[i], kTol);
      const double t = run.solver->GetTimeHistory()[i];
      ASSERT_TRUE(std::isfinite(t));
      EXPECT_GE(t, i == 0 ? 0.0 : run.solver->GetTimeHistory()[i - 1]);
    }
  }
}

TEST(Solvers, SummaryShowsHessianAndTransportCountsOnlyWhenNonZero) {
  const std::string wolfeLine1 =
      "i:1,f:2.400e-01,df/f:5.250e+00,|gf|:1.200e+00,time:T,nf:2,ng:2,nR:1,nV(nVp):1(0),"
      "LSstatus:SUCCESS,initslope:-9.000e+00,newslope:-3.600e+00,initstepsize:2.000e-01,"
      "stepsize:2.000e-01,\n";
  const std::string wolfeFinal = "Iter:1,f:2.400e-01,|gf|:1.200e+00,|gf|/|gf0|:4.000e-01,time:T,";
  const std::string kStopped1 =
      "Stopped: iteration limit 1 reached before ||gf||/||gf0|| < 0 (0.4)\n";
  struct Case {
    const char* name;
    bool countH;
    ParameterMap extra;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"nH only",
       true,
       {{"OutputGap", 5}},
       kBanner + kInitialLine +
           "Iter:2,f:6.000e-02,|gf|:6.000e-01,|gf|/|gf0|:2.000e-01,time:T,nf:4,ng:3,nR:3,nH:2,\n" +
           kStopped2},
      {"nV only",
       false,
       {{"LineSearch_LS", WOLFE}, {"Max_Iteration", 1}},
       kBanner + kInitialLine + wolfeLine1 + wolfeFinal + "nf:2,ng:2,nR:1,nV(nVp):1(0),\n" +
           kStopped1},
      {"nH and nV",
       true,
       {{"LineSearch_LS", WOLFE}, {"Max_Iteration", 1}, {"OutputGap", 5}},
       kBanner + kInitialLine + wolfeFinal + "nf:2,ng:2,nR:1,nH:1,nV(nVp):1(0),\n" + kStopped1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuadraticRun run({3.0}, {1.0});
    ParameterMap params = c.extra;
    params.insert(kTwoIterations.begin(), kTwoIterations.end());
    if (c.countH) {
      run.Run<CountingRSD>(params);
    } else {
      run.Run(params);
    }
    EXPECT_EQ(MaskTimes(run.console), c.console);
    // The flat space has no locking condition: the Wolfe search warns, on the other channel.
    EXPECT_EQ(run.out, c.extra.count("LineSearch_LS")
                           ? "Warning: The locking condition is not satisfied. Line search may "
                             "fail!\n"
                           : "");
  }
}

TEST(Solvers, LowerOutputLevelsPrintLessAndRecordNoHistories) {
  struct Case {
    double level;
    std::string console;
  };
  for (const Case& c : {Case{FINALRESULT, kBanner + kFinal2}, Case{NOOUTPUT, ""}}) {
    SCOPED_TRACE(c.level);
    QuadraticRun run({3.0}, {1.0});
    ParameterMap params = kTwoIterations;
    params["DEBUG"] = c.level;
    run.Run(params);
    EXPECT_EQ(MaskTimes(run.console), c.console);
    EXPECT_EQ(run.solver->GetIterCount(), 2);
    EXPECT_EQ(run.solver->GetHistoryLength(), 0);
    EXPECT_EQ(run.solver->GetCostHistory(), nullptr);
    EXPECT_EQ(run.solver->GetTimeHistory(), nullptr);
    EXPECT_EQ(run.solver->GetGradNormHistory(), nullptr);
  }
}

// f = ½·(x² + 3y²) from (1, 1): f0 = 2, |gf0| = √10.
void ExpectConsistentResults(const QuadraticRun& run) {
  const SolversLS& s = *run.solver;
  const std::vector<double> x = run.Point();
  ASSERT_TRUE(std::isfinite(s.GetTrialCost()));
  EXPECT_NEAR(s.GetTrialCost(), run.problem.Value(x.data()), kTol);
  EXPECT_EQ(s.GetTrialCost(), s.GetCurrentCost());
  ASSERT_EQ(s.GetHistoryLength(), s.GetIterCount() + 1);
  for (std::int64_t i = 0; i < s.GetHistoryLength(); ++i) {
    ASSERT_TRUE(std::isfinite(s.GetCostHistory()[i])) << i;
    ASSERT_TRUE(std::isfinite(s.GetGradNormHistory()[i])) << i;
    ASSERT_TRUE(std::isfinite(s.GetTimeHistory()[i])) << i;
  }
  EXPECT_DOUBLE_EQ(s.GetCostHistory()[0], 2.0);
  EXPECT_DOUBLE_EQ(s.GetGradNormHistory()[0], std::sqrt(10.0));
  EXPECT_DOUBLE_EQ(s.GetCostHistory()[s.GetIterCount()], s.GetTrialCost());
}

TEST(Solvers, TheLoopEndsWhereTheLimitsAndTheCriterionSay) {
  struct Case {
    const char* name;
    ParameterMap params;
    std::int64_t iterations;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"Tolerance 0 never stops by the criterion", {{"Tolerance", 0}, {"Max_Iteration", 7}}, 7, ""},
      // No iteration: the reported cost is the initial one and one history entry exists.
      {"Max_Iteration 0", {{"Max_Iteration", 0}}, 0, ""},
      {"negative Max_Iteration", {{"Max_Iteration", -5}}, 0, ""},
      // The histories are sized for the larger bound, so every iteration is recorded.
      {"Min_Iteration above Max_Iteration",
       {{"Max_Iteration", 2}, {"Min_Iteration", 6}, {"Tolerance", 0.5}},
       6,
       ""},
      {"FUN_REL", {{"Stop_Criterion", FUN_REL}, {"Tolerance", 1e300}}, 1, ""},
      {"GRAD_F", {{"Stop_Criterion", GRAD_F}, {"Tolerance", 1e300}}, 1, ""},
      {"GRAD_F_0", {{"Stop_Criterion", GRAD_F_0}, {"Tolerance", 1e300}}, 1, ""},
      {"out-of-range Stop_Criterion",
       {{"Stop_Criterion", 5}},
       1,
       "Error: Stopping Criterion is not specefic!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuadraticRun run({1.0, 3.0}, {1.0, 1.0});
    run.Run(c.params);
    EXPECT_EQ(run.solver->GetIterCount(), c.iterations);
    EXPECT_EQ(run.out, c.out);
    ExpectConsistentResults(run);
  }
}

TEST(Solvers, HistoriesGrowWithTheRunUnderAHugeIterationBound) {
  // 1e19 saturates to the largest int64: no memory holds that many entries, so the histories
  // start small and grow with the run; this one stops after one iteration.
  QuadraticRun run({1.0, 3.0}, {1.0, 1.0});
  run.Run({{"Max_Iteration", 1e19}, {"Tolerance", 1e300}});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.solver->GetIterCount(), 1);
  EXPECT_EQ(run.solver->GetHistoryLength(), 2);
  ASSERT_NE(run.solver->GetCostHistory(), nullptr);
}

TEST(Solvers, MinIterationContinuesPastTheFirstStop) {
  QuadraticRun run({1.0, 3.0}, {1.0, 1.0});
  run.Run({{"Tolerance", 1e-3}});
  const std::int64_t firstStop = run.solver->GetIterCount();
  ASSERT_GT(firstStop, 0);
  ASSERT_LT(firstStop, 500);

  run.Run({{"Tolerance", 1e-3}, {"Min_Iteration", static_cast<double>(firstStop + 3)}});
  EXPECT_EQ(run.solver->GetIterCount(), firstStop + 3);
  EXPECT_EQ(run.solver->GetLSstatus(), SUCCESS);
  ExpectConsistentResults(run);
}

// What the external stopping test received on its latest call.
struct StopCall {
  int calls = 0;
  double f = 0, ngf = 0, ngf0 = 0;
  std::vector<double> x, gf;
};
StopCall g_stop;

bool StopOnThirdCall(const Element* x, const Element* gf, double f, double ngf, double ngf0) {
  g_stop.calls += 1;
  g_stop.f = f;
  g_stop.ngf = ngf;
  g_stop.ngf0 = ngf0;
  g_stop.x.assign(x->ReadData(), x->ReadData() + x->GetLength());
  g_stop.gf.assign(gf->ReadData(), gf->ReadData() + gf->GetLength());
  return g_stop.calls == 3;
}

TEST(Solvers, ExternalStopTestOverridesAnOutOfRangeCriterion) {
  g_stop = StopCall();
  QuadraticRun run({1.0, 3.0}, {1.0, 1.0});
  run.Run({{"Stop_Criterion", 9}, {"Tolerance", 1e300}}, StopOnThirdCall);
  EXPECT_EQ(run.out, "") << "the criterion is not consulted";
  EXPECT_EQ(g_stop.calls, 3);
  EXPECT_EQ(run.solver->GetIterCount(), 3);
  // It saw the new iterate with its gradient (x, 3y), cost and norms.
  const std::vector<double> x = run.Point();
  EXPECT_EQ(g_stop.x, x);
  ASSERT_EQ(g_stop.gf.size(), 2u);
  EXPECT_NEAR(g_stop.gf[0], x[0], kTol);
  EXPECT_NEAR(g_stop.gf[1], 3.0 * x[1], kTol);
  EXPECT_EQ(g_stop.f, run.solver->GetTrialCost());
  EXPECT_EQ(g_stop.ngf, run.solver->GetGradNorm());
  EXPECT_DOUBLE_EQ(g_stop.ngf0, std::sqrt(10.0));
}

TEST(Solvers, ZeroTimeBoundStopsAtTheFirstTestAfterAMillisecond) {
  QuadraticRun run({1.0, 3.0}, {1.0, 1.0});
  run.problem.SetSleepPerCost(true);  // each iteration takes at least 2 ms
  run.Run({{"TimeBound", 0}, {"Tolerance", 0}, {"Max_Iteration", 50}});
  EXPECT_EQ(run.solver->GetIterCount(), 1);
  EXPECT_GT(run.solver->GetElapsedTime(), 0.0);
}

// What the external line search received on its latest call.
struct SearchCall {
  int calls = 0;
  double initialStep = 0, initialSlope = 0;
  std::vector<double> x, eta;
};
SearchCall g_search;

double QuarterStep(const Element* x, const Element* eta, double initialStep, double initialSlope) {
  g_search.calls += 1;
  g_search.initialStep = initialStep;
  g_search.initialSlope = initialSlope;
  g_search.x.assign(x->ReadData(), x->ReadData() + x->GetLength());
  g_search.eta.assign(eta->ReadData(), eta->ReadData() + eta->GetLength());
  return 0.25;
}

TEST(Solvers, ExternalLineSearchChoosesTheStep) {
  g_search = SearchCall();
  QuadraticRun run({3.0}, {1.0});
  run.Run({{"LineSearch_LS", INPUTFUN}, {"Max_Iteration", 1}, {"DEBUG", NOOUTPUT}}, nullptr,
          QuarterStep);
  // At x = 1 the direction is −3, the slope −9, and the first step Initstepsize = 1.
  EXPECT_EQ(g_search.calls, 1);
  EXPECT_EQ(g_search.x, std::vector<double>{1.0});
  EXPECT_EQ(g_search.eta, std::vector<double>{-3.0});
  EXPECT_EQ(g_search.initialStep, 1.0);
  EXPECT_EQ(g_search.initialSlope, -9.0);
  EXPECT_EQ(run.solver->GetStepSize(), 0.25);
  EXPECT_EQ(run.solver->GetLSstatus(), SUCCESS);
  EXPECT_DOUBLE_EQ(run.Point()[0], 0.25);
  EXPECT_EQ(run.solver->Getnf(), 2);
  EXPECT_EQ(run.solver->Getng(), 2);
}

TEST(Solvers, UndefinedBarzilaiBorweinProposalFallsBackToInitstepsizeOverGradNorm) {
  // A zero first step (Finalstepsize 0, taken directly since Accuracy 2 exceeds every relative
  // gradient norm) makes s = y = 0, so the Barzilai–Borwein size of iteration 2 is 0/0; like a
  // proposal below 2^-52 it becomes Initstepsize/|gf| = 0.5/3 at x = 1.
  QuadraticRun run({3.0}, {1.0});
  run.Run({{"Accuracy", 2},
           {"Finalstepsize", 0},
           {"InitSteptype", BBSTEP},
           {"Initstepsize", 0.5},
           {"Max_Iteration", 2},
           {"Tolerance", 0},
           {"DEBUG", NOOUTPUT}});
  EXPECT_EQ(run.solver->GetIterCount(), 2);
  EXPECT_DOUBLE_EQ(run.solver->GetInitialStepSize(), 0.5 / 3.0);
}

TEST(Solvers, MissingExternalLineSearchEndsTheRunWithUnsetFigures) {
  QuadraticRun run({3.0}, {1.0});
  run.Run({{"LineSearch_LS", INPUTFUN}});
  EXPECT_EQ(run.out,
            "Warning: The locking condition is not satisfied. Line search may fail!\n"
            "Error: linesearch function pointer does not exist!\n");
  EXPECT_EQ(run.console, kBanner);
  const SolversLS& s = *run.solver;
  EXPECT_EQ(s.GetIterCount(), 0);
  EXPECT_EQ(s.Getnf(), 0);
  EXPECT_EQ(s.Getng(), 0);
  EXPECT_EQ(s.GetHistoryLength(), 0);
  // Nothing was evaluated, and the figures say so.
  EXPECT_TRUE(std::isnan(s.GetTrialCost()));
  EXPECT_TRUE(std::isnan(s.GetCurrentCost()));
  EXPECT_TRUE(std::isnan(s.GetGradNorm()));
  EXPECT_TRUE(std::isnan(s.GetInitialGradNorm()));
  ASSERT_TRUE(std::isfinite(s.GetElapsedTime()));
  EXPECT_GE(s.GetElapsedTime(), 0.0);
  EXPECT_EQ(run.Point(), std::vector<double>{1.0});
}

TEST(Solvers, AccuracyTakesTheFinalStepWithoutASearchOnceTheGradientHasShrunk) {
  // Iteration 1 has relative gradient norm exactly 1 and searches (x = 0.4); iteration 2 takes
  // 0.25 along −1.2 directly: x = 0.1, one cost and one gradient per iteration.
  QuadraticRun run({3.0}, {1.0});
  ParameterMap params = kTwoIterations;
  params["Accuracy"] = 1;
  params["Finalstepsize"] = 0.25;
  run.Run(params);
  EXPECT_EQ(run.solver->GetIterCount(), 2);
  EXPECT_NEAR(run.Point()[0], 0.1, kTol);
  EXPECT_EQ(run.solver->Getnf(), 3);
  EXPECT_EQ(run.solver->Getng(), 3);
}

}  // namespace
}  // namespace KESTREL
