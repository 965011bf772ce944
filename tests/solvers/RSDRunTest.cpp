// The first complete run: RSD minimises the Brockett cost trace(XᵀBXD) on St(3, 20) from
// objects built as the host entry builds them, under parameter sets 1 and 2 and with every line
// search. The truth is the eigenvalue optimum: with d sorted in decreasing order and the
// eigenvalues λ of B in increasing order, min trace(XᵀBXD) = Σ dᵢ·λᵢ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "linalg/BlasLapack.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/brockett/StieBrockett.h"
#include "solvers/RSD.h"
#include "support/Brockett.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::Dense;

constexpr std::int64_t kN = 20;
constexpr std::int64_t kP = 3;
constexpr double kCostRelTol = 1e-8;
constexpr double kOrthonormalityTol = 1e-12;
constexpr double kTangentTol = 1e-12;

struct Brockett : testing::BrockettProblem {
  Brockett() : BrockettProblem(kN, testing::UnorderedWeights(), 11) {}
};

struct RunResult {
  double cost;
  Dense X;
  std::int64_t iterations, historyLength;
  double lastHistoryCost;
  LineSearchStatus status;
  bool startUnchanged;
};

// As the host entry: seed, the point, the manifold with its parameter set and the Householder
// flag, the problem on it, the parameter map, the solver, Run.
RunResult RunRSD(const Brockett& b, int paramSet, const ParameterMap& params,
                 LinesearchInputType search = nullptr, bool hasHHR = false) {
  SeedRandom(0);
  StieVariable X(kN, kP);
  double* data = X.WriteEntireData();
  EXPECT_NE(data, nullptr);
  std::copy(b.X0.v.begin(), b.X0.v.end(), data);
  Stiefel manifold(kN, kP);
  if (paramSet == 1) manifold.SelectParamSet1();
  if (paramSet == 2) manifold.SelectParamSet2();
  if (paramSet == 3) manifold.SelectParamSet3();
  StieBrockett problem(b.B.v.data(), b.d.data(), kN, kP);
  problem.SetDomain(&manifold);
  manifold.SetHasHHR(hasHHR);
  RSD solver(&problem, &X);
  solver.SetParams(params);
  solver.SetLinesearchInput(search);
  {
    testing::ConsoleCapture console;
    testing::StdoutCapture out;
    solver.Run();
  }
  RunResult r;
  r.cost = solver.GetTrialCost();
  r.X = testing::FromElement(*solver.GetCurrentPoint(), kN, kP);
  r.iterations = solver.GetIterCount();
  r.historyLength = solver.GetHistoryLength();
  r.lastHistoryCost = solver.GetCostHistory()[r.iterations];
  r.status = solver.GetLSstatus();
  r.startUnchanged = testing::FromElement(X, kN, kP).v == b.X0.v;
  return r;
}

TEST(RSDRun, ReachesTheEigenvalueOptimumOfTheBrockettCost) {
  const Brockett b;
  for (int paramSet : {1, 2}) {
    for (LineSearchKind kind : {ARMIJO, WOLFE, STRONGWOLFE, EXACT}) {
      SCOPED_TRACE(::testing::Message()
                   << "parameter set " << paramSet << ", " << LineSearchKindName(kind));
      const RunResult r = RunRSD(b, paramSet, {{"LineSearch_LS", kind}, {"Max_Iteration", 5000}});
      ASSERT_TRUE(std::isfinite(r.cost));
      EXPECT_LE(std::fabs(r.cost - b.optimum), kCostRelTol * std::fabs(b.optimum))
          << "cost " << r.cost << ", optimum " << b.optimum << ", " << r.iterations
          << " iterations, status " << LineSearchStatusName(r.status);
      // The run ended by the stopping criterion (default tolerance), not by a limit or failure.
      EXPECT_EQ(r.status, SUCCESS) << LineSearchStatusName(r.status);
      EXPECT_LT(r.iterations, 5000);
      EXPECT_LE(testing::OrthonormalityError(r.X), kOrthonormalityTol);
      // The reported cost is the cost of the returned point, recorded as the last history entry.
      const Dense XtBX = testing::Transpose(r.X) * b.B * r.X;
      double trace = 0.0;
      for (std::int64_t j = 0; j < kP; ++j) trace += b.d[j] * XtBX(j, j);
      EXPECT_NEAR(r.cost, trace, kCostRelTol * std::fabs(b.optimum));
      EXPECT_EQ(r.historyLength, r.iterations + 1);
      EXPECT_EQ(r.lastHistoryCost, r.cost);
      EXPECT_TRUE(r.startUnchanged) << "the solver works on its own copy of the point";
    }
  }
}

TEST(RSDRun, EveryParameterSetWithAndWithoutTheHouseholderTransports) {
  const Brockett b;
  for (int paramSet : {1, 2, 3}) {
    for (bool hasHHR : {false, true}) {
      for (LineSearchKind kind : {ARMIJO, WOLFE}) {
        SCOPED_TRACE(::testing::Message() << "parameter set " << paramSet << ", HasHHR " << hasHHR
                                          << ", " << LineSearchKindName(kind));
        const RunResult r = RunRSD(b, paramSet, {{"LineSearch_LS", kind}, {"Max_Iteration", 5000}},
                                   nullptr, hasHHR);
        ASSERT_TRUE(std::isfinite(r.cost));
        EXPECT_LE(std::fabs(r.cost - b.optimum), kCostRelTol * std::fabs(b.optimum))
            << r.iterations << " iterations, status " << LineSearchStatusName(r.status);
        EXPECT_LE(testing::OrthonormalityError(r.X), kOrthonormalityTol);
      }
    }
  }
}

// The largest departure from tangency |XᵀV + VᵀX| of the directions the external line search
// received, and how many it received.
struct Received {
  int calls = 0;
  std::int64_t length = 0;
  double tangencyError = 0.0;
};
Received g_received;

double AcceptInitialStep(const Element* x, const Element* eta, double initialStep, double) {
  g_received.calls += 1;
  g_received.length = eta->GetLength();
  if (eta->GetLength() == kN * kP) {
    const Dense X = testing::FromElement(*x, kN, kP);
    const Dense V = testing::FromElement(*eta, kN, kP);
    const Dense S = testing::Transpose(X) * V + testing::Transpose(V) * X;
    g_received.tangencyError = std::max(g_received.tangencyError, testing::MaxAbs(S));
  }
  return initialStep;
}

TEST(RSDRun, ExternalLineSearchSeesTheDirectionInExtrinsicForm) {
  // Parameter set 1 holds tangent vectors in intrinsic coordinates (n·p − p(p+1)/2 numbers);
  // the external search must get the n×p tangent matrix.
  const Brockett b;
  g_received = Received();
  const RunResult r =
      RunRSD(b, 1, {{"LineSearch_LS", INPUTFUN}, {"Max_Iteration", 3}}, AcceptInitialStep);
  EXPECT_EQ(r.iterations, 3);
  EXPECT_EQ(g_received.calls, 3);
  EXPECT_EQ(g_received.length, kN * kP);
  ASSERT_TRUE(std::isfinite(g_received.tangencyError));
  EXPECT_LE(g_received.tangencyError, kTangentTol);
  ASSERT_TRUE(std::isfinite(r.cost));
}

}  // namespace
}  // namespace KESTREL
