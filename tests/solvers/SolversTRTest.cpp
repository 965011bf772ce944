// The trust-region family. Two kinds of truth:
//  - the Brockett cost trace(XᵀBXD) on St(p, n), built as the host entry builds it: with d
//    sorted in decreasing order and the eigenvalues λ of B in increasing order, its minimum is
//    Σ dᵢ·λᵢ (eigenvalues from LAPACK's dsyev);
//  - quadratics f(x) = ½xᵀAx + bᵀx + c on the flat space, whose inner steps (the Newton step
//    −A⁻¹g, boundary points of the ball) and one-dimensional ratios are known in closed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "linalg/BlasLapack.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/Problem.h"
#include "problems/brockett/StieBrockett.h"
#include "solvers/RTRSD.h"
#include "solvers/SolverRegistry.h"
#include "solvers/SolversTR.h"
#include "solvers/methods/LRTRSR1.h"
#include "solvers/methods/RCG.h"
#include "solvers/methods/RNewton.h"
#include "solvers/methods/RTRNewton.h"
#include "solvers/methods/RTRSR1.h"
#include "support/Brockett.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FlatManifold;
using testing::FlatVector;

constexpr double kCostRelTol = 1e-8;
constexpr double kStepRelTol = 1e-10;
constexpr double kTol = 1e-12;

// ---------------------------------------------------------------------------------------------
// The Brockett problem.

constexpr std::int64_t kN = 12;
constexpr std::int64_t kP = 3;
// The stopping test reads the gradient norm of the iterate before the last step (the loop
// computes the trial's only on acceptance), so the returned point may sit a little above the
// tolerance 1e-6.
constexpr double kFinalRelGradNormTol = 1e-5;

struct Brockett : testing::BrockettProblem {
  Brockett() : BrockettProblem(kN, testing::UnorderedWeights(), 21) {}
};

enum class Method { RTRSD, RTRNewton, RTRSR1, LRTRSR1, RNewton };

const char* Name(Method method) {
  switch (method) {
    case Method::RTRSD:
      return "RTRSD";
    case Method::RTRNewton:
      return "RTRNewton";
    case Method::RTRSR1:
      return "RTRSR1";
    case Method::LRTRSR1:
      return "LRTRSR1";
    case Method::RNewton:
      return "RNewton";
  }
  return "";
}

// As the host entry builds the solvers (the registry): the problem and the initial point, no
// initial operator.
std::unique_ptr<Solvers> MakeSolver(Method method, Problem* problem, const Element* x0) {
  return CreateSolver(Name(method), problem, x0);
}

struct BrockettResult {
  double cost;
  double relGradNorm;
  std::int64_t iterations;
  Dense X;
  std::vector<double> gradNormHistory;
};

// As the host entry: seed, the point, the manifold with its parameter set and the Householder
// flag, the problem on it, the parameter map, the solver, Run.
BrockettResult RunOnBrockett(const Brockett& b, Method method, int paramSet, bool hasHHR,
                             const ParameterMap& params) {
  SeedRandom(0);
  StieVariable X(kN, kP);
  double* data = X.WriteEntireData();
  EXPECT_NE(data, nullptr);
  std::copy(b.X0.v.begin(), b.X0.v.end(), data);
  Stiefel manifold(kN, kP);
  if (paramSet == 1) manifold.SelectParamSet1();
  if (paramSet == 2) manifold.SelectParamSet2();
  if (paramSet == 3) manifold.SelectParamSet3();
  manifold.SetHasHHR(hasHHR);
  StieBrockett problem(b.B.v.data(), b.d.data(), kN, kP);
  problem.SetDomain(&manifold);
  std::unique_ptr<Solvers> solver = MakeSolver(method, &problem, &X);
  solver->SetParams(params);
  {
    testing::ConsoleCapture console;
    testing::StdoutCapture out;
    solver->Run();
  }
  BrockettResult r;
  r.cost = solver->GetTrialCost();
  r.relGradNorm = solver->GetGradNorm() / solver->GetInitialGradNorm();
  r.iterations = solver->GetIterCount();
  r.X = testing::FromElement(*solver->GetCurrentPoint(), kN, kP);
  r.gradNormHistory.assign(solver->GetGradNormHistory(),
                           solver->GetGradNormHistory() + solver->GetHistoryLength());
  return r;
}

TEST(TrustRegionBrockett, EachMethodReachesTheEigenvalueOptimum) {
  const Brockett b;
  constexpr std::int64_t kMaxIterations = 5000;
  for (Method method :
       {Method::RTRSD, Method::RTRNewton, Method::RTRSR1, Method::LRTRSR1, Method::RNewton}) {
    for (int paramSet : {1, 2, 3}) {
      for (bool hasHHR : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << Name(method) << ", parameter set " << paramSet << ", HasHHR " << hasHHR);
        const BrockettResult r =
            RunOnBrockett(b, method, paramSet, hasHHR, {{"Max_Iteration", kMaxIterations}});
        ASSERT_TRUE(std::isfinite(r.cost));
        EXPECT_LE(std::fabs(r.cost - b.optimum), kCostRelTol * std::fabs(b.optimum))
            << "cost " << r.cost << ", optimum " << b.optimum << ", " << r.iterations
            << " iterations";
        // Ended by the stopping criterion, not by the iteration limit.
        EXPECT_LT(r.iterations, kMaxIterations);
        ASSERT_TRUE(std::isfinite(r.relGradNorm));
        EXPECT_LT(r.relGradNorm, kFinalRelGradNormTol);
        // The reported cost is the cost of the returned point.
        const Dense XtBX = testing::Transpose(r.X) * b.B * r.X;
        double trace = 0.0;
        for (std::int64_t j = 0; j < kP; ++j) trace += b.d[j] * XtBX(j, j);
        EXPECT_NEAR(r.cost, trace, kCostRelTol * std::fabs(b.optimum));
      }
    }
  }
}

TEST(TrustRegionBrockett, RTRNewtonConvergesSuperlinearly) {
  const Brockett b;
  const BrockettResult r = RunOnBrockett(b, Method::RTRNewton, 1, false, {{"Tolerance", 1e-12}});
  ASSERT_TRUE(std::isfinite(r.cost));
  // The gradient norms of the accepted iterates (a rejected trial repeats the norm).
  std::vector<double> g;
  for (double v : r.gradNormHistory) {
    if (g.empty() || v != g.back()) g.push_back(v);
  }
  ASSERT_GE(g.size(), 4u);
  // Over the last three steps each contraction factor is far smaller than the one before it:
  // a linear rate would keep it about constant.
  const std::size_t k = g.size() - 1;
  const double q1 = g[k - 2] / g[k - 3];
  const double q2 = g[k - 1] / g[k - 2];
  const double q3 = g[k] / g[k - 1];
  EXPECT_LT(q2, 0.1 * q1) << q1 << " " << q2 << " " << q3;
  EXPECT_LT(q3, 0.1 * q2) << q1 << " " << q2 << " " << q3;
}

// ---------------------------------------------------------------------------------------------
// Quadratics on the flat space.

// f(x) = ½xᵀAx + bᵀx + c: gradient Ax + b, Hessian A (or NaN everywhere, for the inner solver's
// bound).
class QuadraticProblem : public Problem {
 public:
  QuadraticProblem(Dense A, std::vector<double> b, double c) : A_(std::move(A)), b_(b), c_(c) {}
  double Cost(const Element* x) const override {
    const double* v = x->ReadData();
    double f = c_;
    for (std::int64_t i = 0; i < A_.rows; ++i) {
      double Av = 0.0;
      for (std::int64_t j = 0; j < A_.rows; ++j) Av += A_(i, j) * v[j];
      f += 0.5 * v[i] * Av + b_[i] * v[i];
    }
    return f;
  }
  void EucGradient(const Element* x, Element* egf) const override {
    Apply(x->ReadData(), egf);
    double* out = egf->WritePartialData();
    ASSERT_NE(out, nullptr);
    for (std::int64_t i = 0; i < A_.rows; ++i) out[i] += b_[i];
  }
  void EucHessianAction(const Element*, const Element* etax, Element* exix) const override {
    Apply(etax->ReadData(), exix);
    if (!nanHessian) return;
    double* out = exix->WritePartialData();
    ASSERT_NE(out, nullptr);
    for (std::int64_t i = 0; i < A_.rows; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
  }
  std::vector<double> GradientAt(const std::vector<double>& x) const {
    std::vector<double> g(b_);
    for (std::int64_t i = 0; i < A_.rows; ++i)
      for (std::int64_t j = 0; j < A_.rows; ++j) g[i] += A_(i, j) * x[j];
    return g;
  }
  bool nanHessian = false;

 private:
  void Apply(const double* v, Element* out) const {
    std::vector<double> r(static_cast<std::size_t>(A_.rows), 0.0);
    for (std::int64_t i = 0; i < A_.rows; ++i)
      for (std::int64_t j = 0; j < A_.rows; ++j) r[i] += A_(i, j) * v[j];
    static_cast<FlatVector*>(out)->Assign(r);
  }
  Dense A_;
  std::vector<double> b_;
  double c_;
};

// Everything a flat run needs, kept alive for the checks after the run.
struct FlatQuadratic {
  FlatQuadratic(Dense A, std::vector<double> b, double c, std::vector<double> x0)
      : manifold(A.rows), problem(A, std::move(b), c), start(A.rows) {
    problem.SetDomain(&manifold);
    start.Assign(x0);
  }
  FlatManifold manifold;
  QuadraticProblem problem;
  FlatVector start;
};

std::vector<double> Values(const Element* e) { return static_cast<const FlatVector*>(e)->Values(); }

double Norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

double MaxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// A trust-region method with its inner solver reachable on its own.
template <typename Method>
class Exposed : public Method {
 public:
  using Method::Method;
  // The inner solve at x with radius Δ, as the loop runs it; returns the step.
  std::vector<double> InnerStep(const std::vector<double>& x, double radius) {
    static_cast<FlatVector*>(this->CurrentPoint.get())->Assign(x);
    this->Objective->Gradient(this->CurrentPoint.get(), this->CurrentGradient.get());
    this->Radius = radius;
    this->InitialInnerVector();
    this->tCG();
    return Values(this->Step.get());
  }
  // H·η as the inner solve left it for the model decrease.
  std::vector<double> HessianOfStep() const { return Values(this->HessianStep.get()); }
};
using ExposedRTRNewton = Exposed<RTRNewton>;

// A = Q·diag(λ)·Qᵀ with A⁻¹ = Q·diag(1/λ)·Qᵀ known, λ = 1 … 5.
struct SpdModel {
  SpdModel() : Q(testing::RandomOrthonormal(5, 5, 31)) {
    const std::vector<double> lambda = {1.0, 2.0, 3.0, 4.0, 5.0};
    std::vector<double> inverse;
    for (double l : lambda) inverse.push_back(1.0 / l);
    A = Q * testing::Diag(lambda) * testing::Transpose(Q);
    Ainv = Q * testing::Diag(inverse) * testing::Transpose(Q);
  }
  Dense Q, A, Ainv;
  std::vector<double> b = {1.0, -2.0, 0.5, 3.0, -1.0};
  std::vector<double> x = {0.3, 0.1, -0.7, 0.2, 0.4};
};

std::vector<double> NewtonStep(const SpdModel& m, const std::vector<double>& g) {
  std::vector<double> step(g.size(), 0.0);
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = 0; j < g.size(); ++j) step[i] -= m.Ainv(i, j) * g[j];
  return step;
}

TEST(TruncatedCG, InteriorSolutionIsTheNewtonStep) {
  const SpdModel m;
  FlatQuadratic q(m.A, m.b, 0.0, m.x);
  ExposedRTRNewton solver(&q.problem, &q.start);
  solver.SetParams({{"kappa", 1e-13}});
  const std::vector<double> newton = NewtonStep(m, q.problem.GradientAt(m.x));
  const std::vector<double> eta = solver.InnerStep(m.x, 1e3);
  EXPECT_LE(MaxAbsDiff(eta, newton), kStepRelTol * Norm(newton));
  EXPECT_EQ(solver.GetTCGStatus(), LCON) << InnerStatusName(solver.GetTCGStatus());
}

TEST(TruncatedCG, StopsOnTheBoundaryAtExactlyTheRadius) {
  const SpdModel m;
  FlatQuadratic q(m.A, m.b, 0.0, m.x);
  ExposedRTRNewton solver(&q.problem, &q.start);
  // Just inside the Newton step's length, and no residual test before it: the conjugate
  // gradient iterates grow in norm, so the boundary is met late, after the recurrences for
  // ⟨η, δ⟩ and ⟨δ, δ⟩ have run.
  solver.SetParams({{"kappa", 1e-13}});
  const double radius = 0.99 * Norm(NewtonStep(m, q.problem.GradientAt(m.x)));
  const std::vector<double> eta = solver.InnerStep(m.x, radius);
  EXPECT_EQ(solver.GetTCGStatus(), EXCREGION) << InnerStatusName(solver.GetTCGStatus());
  EXPECT_GE(solver.GetInnerIter(), 2);
  EXPECT_NEAR(Norm(eta), radius, kTol * radius);
}

TEST(TruncatedCG, NonPositiveCurvatureAtTheFirstStepGivesTheBoundaryPointAlongMinusG) {
  // g = (3, 0) at x = 0: the first direction is −g, with curvature A(0, 0)·9.
  const struct {
    double a00;
    InnerStatus status;
  } cases[] = {{-1.0, NEGCURVTURE}, {0.0, EXCREGION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "A(0, 0) = " << c.a00);
    Dense A(2, 2);
    A(0, 0) = c.a00;
    A(1, 1) = 2.0;
    FlatQuadratic q(A, {3.0, 0.0}, 0.0, {0.0, 0.0});
    ExposedRTRNewton solver(&q.problem, &q.start);
    const double radius = 0.7;
    const std::vector<double> eta = solver.InnerStep({0.0, 0.0}, radius);
    EXPECT_EQ(solver.GetTCGStatus(), c.status) << InnerStatusName(solver.GetTCGStatus());
    EXPECT_EQ(solver.GetInnerIter(), 0);
    EXPECT_LE(MaxAbsDiff(eta, {-radius, 0.0}), kTol);
  }
}

TEST(TruncatedCG, MaxInnerIterBoundsTheInnerIterations) {
  const SpdModel m;
  for (std::int64_t limit : {0, 1, 2}) {
    SCOPED_TRACE(::testing::Message() << "Max_Inner_Iter " << limit);
    FlatQuadratic q(m.A, m.b, 0.0, m.x);
    ExposedRTRNewton solver(&q.problem, &q.start);
    solver.SetParams({{"Max_Inner_Iter", static_cast<double>(limit)}, {"kappa", 1e-13}});
    const std::vector<double> eta = solver.InnerStep(m.x, 1e3);
    EXPECT_EQ(solver.GetTCGStatus(), MAXITER) << InnerStatusName(solver.GetTCGStatus());
    EXPECT_EQ(solver.GetInnerIter(), limit);
    EXPECT_EQ(solver.GetnH(), limit);  // one Hessian action per inner iteration
    if (limit == 0) {
      EXPECT_EQ(Norm(eta), 0.0);
    }
  }
}

// A·η, the Hessian of the quadratic applied to η.
std::vector<double> Apply(const Dense& A, const std::vector<double>& eta) {
  std::vector<double> result(eta.size(), 0.0);
  for (std::size_t i = 0; i < eta.size(); ++i)
    for (std::size_t j = 0; j < eta.size(); ++j) result[i] += A(i, j) * eta[j];
  return result;
}

TEST(TruncatedCG, CarriesTheHessianOfItsStepOnEveryExit) {
  // The recurrence H·η_{j+1} = H·η_j + α·Hδ_j (+ τ·Hδ at the boundary) against A·η.
  const SpdModel m;
  const double newtonLength = [&] {
    FlatQuadratic q(m.A, m.b, 0.0, m.x);
    return Norm(NewtonStep(m, q.problem.GradientAt(m.x)));
  }();
  Dense indefinite(2, 2);
  indefinite(0, 0) = -1.0;
  indefinite(1, 1) = 2.0;
  const struct {
    const char* what;
    Dense A;
    std::vector<double> b, x;
    double radius;
    ParameterMap params;
    InnerStatus status;
  } cases[] = {
      {"interior", m.A, m.b, m.x, 1e3, {{"kappa", 1e-13}}, LCON},
      {"boundary", m.A, m.b, m.x, 0.99 * newtonLength, {{"kappa", 1e-13}}, EXCREGION},
      {"negative curvature", indefinite, {3.0, 1.0}, {0.0, 0.0}, 10.0, {}, NEGCURVTURE},
      {"Max_Inner_Iter 0", m.A, m.b, m.x, 1e3, {{"Max_Inner_Iter", 0}}, MAXITER},
      {"Max_Inner_Iter 2", m.A, m.b, m.x, 1e3, {{"Max_Inner_Iter", 2}, {"kappa", 1e-13}}, MAXITER},
      {"useRand", m.A, m.b, m.x, 1e3, {{"useRand", 1}, {"kappa", 1e-13}}, LCON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlatQuadratic q(c.A, c.b, 0.0, c.x);
    ExposedRTRNewton solver(&q.problem, &q.start);
    solver.SetParams(c.params);
    const std::vector<double> eta = solver.InnerStep(c.x, c.radius);
    EXPECT_EQ(solver.GetTCGStatus(), c.status) << InnerStatusName(solver.GetTCGStatus());
    const std::vector<double> truth = Apply(c.A, eta);
    EXPECT_LE(MaxAbsDiff(solver.HessianOfStep(), truth), kStepRelTol * (Norm(truth) + 1.0));
  }
}

TEST(TruncatedCG, CurvatureThatIsNotANumberEndsTheInnerSolveAtOnce) {
  const SpdModel m;
  FlatQuadratic q(m.A, m.b, 0.0, m.x);
  q.problem.nanHessian = true;
  ExposedRTRNewton solver(&q.problem, &q.start);
  const std::vector<double> eta = solver.InnerStep(m.x, 1.0);
  EXPECT_EQ(solver.GetTCGStatus(), MAXITER) << InnerStatusName(solver.GetTCGStatus());
  EXPECT_EQ(solver.GetInnerIter(), 0);
  EXPECT_EQ(solver.GetnH(), 1);
  EXPECT_EQ(Norm(eta), 0.0);
}

TEST(RTRSD, InnerStepIsTheScaledNegativeGradient) {
  // g = b at x = 0 against the radius 1: ‖g‖ ≥ 1 gives the boundary point −g/‖g‖ in the first
  // inner iteration; less gives −g there, SCON when ‖g‖^0.1 ≤ 0.9 (‖g‖ ≤ 0.9^10), else LCON.
  const struct {
    std::vector<double> g;
    std::vector<double> step;
    InnerStatus status;
  } cases[] = {{{1.8, 2.4}, {-0.6, -0.8}, EXCREGION},
               {{0.0, 1.0}, {0.0, -1.0}, EXCREGION},
               {{0.48, 0.64}, {-0.48, -0.64}, LCON},
               {{0.12, 0.16}, {-0.12, -0.16}, SCON}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "g = (" << c.g[0] << ", " << c.g[1] << ")");
    FlatQuadratic q(testing::Identity(2), c.g, 0.0, {0.0, 0.0});
    Exposed<RTRSD> solver(&q.problem, &q.start);
    const std::vector<double> eta = solver.InnerStep({0.0, 0.0}, 1.0);
    EXPECT_EQ(solver.GetTCGStatus(), c.status) << InnerStatusName(solver.GetTCGStatus());
    EXPECT_EQ(solver.GetInnerIter(), 0);
    EXPECT_LE(MaxAbsDiff(eta, c.step), kTol);
  }
}

FlatQuadratic OneDimensional(double a, double x0, double c = 1.0) {
  Dense A(1, 1);
  A(0, 0) = a;
  return FlatQuadratic(A, {0.0}, c, {x0});
}

double OneDimensionalCost(double a, double x, double c = 1.0) { return 0.5 * a * x * x + c; }

struct RunOutput {
  std::string console, out;
};

// Runs the solver with both channels captured; elapsed times become "T".
RunOutput CapturedRun(Solvers& solver) {
  RunOutput r;
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  solver.Run();
  r.console = std::regex_replace(console.Text(), std::regex("time:[^,]*,"), "time:T,");
  r.out = out.Text();
  return r;
}

TEST(TrustRegionLoop, RadiusUpdateFollowsTheRatio) {
  // One RTRSD iteration on f = ½·a·x² + c from x0 with radius 1; g = a·x0. On the boundary
  // (a·x0 ≥ 1) the step is −1 and rho = a·(x0 − ½)/(a·x0 − ½); inside it is −g and rho = 2 − a.
  const struct {
    const char* what;
    double a, x0;
    ParameterMap extra;
    double rho, radius;
    bool accepted;
    const char* out;
    double c = 1.0;
    double rhoTol = kTol;  // the cost's rounding, relative to the decrease
  } cases[] = {
      {"boundary, rho > 0.75: enlarged", 1.4, 1.0, {}, 1.4 / 1.8, 2.0, true, ""},
      {"boundary, rho < 0.75: kept", 1.6, 1.0, {}, 1.6 / 2.2, 1.0, true, ""},
      {"inside, rho > 0.75: kept", 1.0, 0.5, {}, 1.0, 1.0, true, ""},
      {"inside, 0.25 < rho < 0.75: kept", 1.5, 0.5, {}, 0.5, 1.0, true, ""},
      {"rho < 0.25, accepted: shrunk", 2.0, 0.55, {}, 0.1 / 0.6, 0.25, true, ""},
      {"rho < Acceptence_Rho: shrunk and rejected",
       2.0,
       0.52,
       {},
       0.04 / 0.54,
       0.25,
       false,
       "X_{1} WAS REJECTED.\n"},
      {"above maximum_Delta: clamped",
       1.4,
       1.0,
       {{"maximum_Delta", 1.5}},
       1.4 / 1.8,
       1.5,
       true,
       "reach the maximum of radius\n"},
      {"below minimum_Delta: the run ends",
       2.0,
       0.52,
       {{"minimum_Delta", 0.5}},
       0.04 / 0.54,
       0.25,
       false,
       "reach the minimum of radius\n"},
      {"a relative decrease below √ε: accepted whatever rho",
       2.0,
       0.52,
       {},
       0.04 / 0.54,
       0.25,
       true,
       "",
       0x1p30,
       1e-5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlatQuadratic q = OneDimensional(c.a, c.x0, c.c);
    RTRSD solver(&q.problem, &q.start);
    ParameterMap params = c.extra;
    params["Max_Iteration"] = 1;
    solver.SetParams(params);
    const RunOutput output = CapturedRun(solver);
    EXPECT_EQ(output.out, c.out);
    EXPECT_NEAR(solver.GetRho(), c.rho, c.rhoTol);
    EXPECT_EQ(solver.GetRadius(), c.radius);
    const double trial = c.x0 + (c.a * c.x0 >= 1.0 ? -1.0 : -c.a * c.x0);
    const double x = Values(solver.GetCurrentPoint())[0];
    EXPECT_NEAR(x, c.accepted ? trial : c.x0, kTol);
    // The reported cost is that of the returned point, also after a rejected last trial.
    EXPECT_NEAR(solver.GetTrialCost(), OneDimensionalCost(c.a, x, c.c), kTol * c.c);
    const bool endedByMinimum = c.extra.count("minimum_Delta") != 0;
    EXPECT_EQ(solver.GetIterCount(), endedByMinimum ? 0 : 1);
    if (!endedByMinimum) {
      // The history keeps the trial's cost, accepted or not.
      EXPECT_NEAR(solver.GetCostHistory()[1], OneDimensionalCost(c.a, trial, c.c), kTol * c.c);
    }
  }
}

TEST(TrustRegionLoop, RadiusThatIsNotAPositiveFiniteNumberIsNeverUsed) {
  const struct {
    const char* what;
    double a, x0;
    ParameterMap params;
    std::int64_t iterations;
    double radius;
    const char* out;
  } cases[] = {
      {"initial_Delta = 0: no iteration",
       1.0,
       0.5,
       {{"initial_Delta", 0.0}},
       0,
       0.0,
       "reach the minimum of radius\n"},
      {"a shrink to 0 ends the run",
       2.0,
       0.52,
       {{"Shrinked_tau", 0.0}, {"minimum_Delta", 0.0}},
       0,
       0.0,
       "reach the minimum of radius\n"},
      {"an infinite radius is capped",
       1.0,
       0.5,
       {{"initial_Delta", HUGE_VAL}, {"maximum_Delta", HUGE_VAL}},
       1,
       SolversTR::kLargestRadius,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlatQuadratic q = OneDimensional(c.a, c.x0);
    RTRSD solver(&q.problem, &q.start);
    ParameterMap params = c.params;
    params["Max_Iteration"] = 1;
    solver.SetParams(params);
    const RunOutput output = CapturedRun(solver);
    EXPECT_EQ(output.out, c.out);
    EXPECT_EQ(solver.GetIterCount(), c.iterations);
    EXPECT_EQ(solver.GetRadius(), c.radius);
    ASSERT_TRUE(std::isfinite(solver.GetTrialCost()));
  }
}

TEST(TrustRegionLoop, RejectedTrialIsPrintedWithItsCost) {
  // f = 32·x² + 1 from x0 = 17/32 (g = 34): the identity model overshoots to x = −15/32,
  // rho = 2/33.5 is rejected and the radius shrinks to 1/4; the second step −1/4 reaches 9/32
  // with rho = 6.5/8.46875 on the boundary, so the radius doubles. All figures are exact.
  FlatQuadratic q = OneDimensional(64.0, 0.53125);
  RTRSD solver(&q.problem, &q.start);
  solver.SetParams({{"Max_Iteration", 2}});
  const RunOutput output = CapturedRun(solver);
  EXPECT_EQ(output.out, "X_{1} WAS REJECTED.\n");
  EXPECT_EQ(output.console,
            "=========================RTRSD=========================\n"
            "i:0,f:1.003e+01,|gf|:3.400e+01,\n"
            "i:1,f:8.031e+00,df/f:2.490e-01,|gf|:3.400e+01,time:T,nf:2,ng:1,nR:1,nH:2,"
            "rho:5.97e-02,radius:2.500e-01,tCGstatus:EXCREGION,innerIter:0,\n"
            "i:2,f:3.531e+00,df/f:1.841e+00,|gf|:1.800e+01,time:T,nf:3,ng:2,nR:2,nH:4,"
            "rho:7.68e-01,radius:5.000e-01,tCGstatus:EXCREGION,innerIter:0,\n"
            "Iter:2,f:3.531e+00,|gf|:1.800e+01,|gf|/|gf0|:5.294e-01,time:T,nf:3,ng:2,nR:2,nH:4,"
            "\n"
            "Stopped: iteration limit 2 reached before ||gf||/||gf0|| < 1e-06 (0.529)\n");
  ASSERT_EQ(solver.GetHistoryLength(), 3);
  const double* costs = solver.GetCostHistory();
  EXPECT_EQ(costs[0], 10.03125);
  EXPECT_EQ(costs[1], 8.03125);  // the rejected trial
  EXPECT_EQ(costs[2], 3.53125);
}

TEST(TrustRegionLoop, CheckParamsPrintsTheTrustRegionBlock) {
  FlatQuadratic q = OneDimensional(1.0, 1.0);
  RTRSD solver(&q.problem, &q.start);
  solver.SetParams({{"Acceptence_Rho", 0.3}, {"Max_Inner_Iter", -1}, {"useRand", 1}});
  testing::StdoutCapture out;
  solver.CheckParams();
  EXPECT_EQ(out.Text(),
            "GENERAL PARAMETERS:\n"
            "Stop_Criterion:       GRAD_F_0[YES],\tTolerance     :          1e-06[YES]\n"
            "Max_Iteration :            500[YES],\tMin_Iteration :              0[YES]\n"
            "OutputGap     :              1[YES],\tDEBUG         :     ITERRESULT[YES]\n"
            "TRUST REGION TYPE METHODS PARAMETERS:\n"
            "initial_Delta :              1[YES],\tAcceptence_Rho:            0.3[NO]\n"
            "Shrinked_tau  :           0.25[YES],\tMagnified tau :              2[YES]\n"
            "minimum_Delta :    2.22045e-16[YES],\tmaximum_Delta :           1000[YES]\n"
            "Min_Inner_Iter:              0[NO],\tMax_Inner_Iter:             -1[NO]\n"
            "theta         :            0.1[YES],\tkappa         :            0.9[YES]\n"
            "useRand       :              1[YES]\n");
}

TEST(TrustRegionLoop, MaxInnerIterZeroRejectsEveryTrial) {
  // η = 0: the trial is the current point, the predicted change 0 and rho NaN, so neither the
  // radius nor the point ever changes and the run ends by Max_Iteration.
  FlatQuadratic q = OneDimensional(1.0, 0.5);
  RTRSD solver(&q.problem, &q.start);
  solver.SetParams({{"Max_Inner_Iter", 0}, {"Max_Iteration", 4}, {"DEBUG", FINALRESULT}});
  CapturedRun(solver);
  EXPECT_EQ(solver.GetIterCount(), 4);
  EXPECT_TRUE(std::isnan(solver.GetRho()));
  EXPECT_EQ(solver.GetRadius(), 1.0);
  EXPECT_EQ(Values(solver.GetCurrentPoint())[0], 0.5);
  EXPECT_EQ(solver.GetInnerIter(), 0);
  EXPECT_EQ(solver.GetTCGStatus(), MAXITER);
  EXPECT_EQ(solver.Getng(), 1);  // no trial accepted, no trial gradient
}

TEST(TrustRegionLoop, RTRNewtonTakesTheModelDecreaseFromTheInnerSolve) {
  // One inner iteration per outer one, hence one Hessian action per retraction; on a quadratic
  // the model is the cost, so a correct H·η gives the ratio 1.
  const SpdModel m;
  FlatQuadratic q(m.A, m.b, 0.0, m.x);
  RTRNewton solver(&q.problem, &q.start);
  solver.SetParams({{"Max_Inner_Iter", 1}, {"Max_Iteration", 3}, {"initial_Delta", 1e3}});
  CapturedRun(solver);
  EXPECT_EQ(solver.GetIterCount(), 3);
  EXPECT_EQ(solver.GetnH(), solver.GetnR());
  EXPECT_NEAR(solver.GetRho(), 1.0, kStepRelTol);
}

TEST(TrustRegionLoop, UseRandAddsOneHessianActionPerIterationAndTheSameSteps) {
  const SpdModel m;
  for (Method method : {Method::RTRSD, Method::RTRNewton}) {
    SCOPED_TRACE(Name(method));
    FlatQuadratic q(m.A, m.b, 0.0, m.x);
    std::unique_ptr<Solvers> plain = MakeSolver(method, &q.problem, &q.start);
    std::unique_ptr<Solvers> random = MakeSolver(method, &q.problem, &q.start);
    plain->SetParams({{"Tolerance", 1e-10}});
    random->SetParams({{"Tolerance", 1e-10}, {"useRand", 1}});
    CapturedRun(*plain);
    CapturedRun(*random);
    ASSERT_EQ(plain->GetIterCount(), random->GetIterCount());
    EXPECT_GT(plain->GetIterCount(), 1);
    // One per inner solve, and each inner solve is followed by one retraction (an iteration
    // ended by the minimum radius runs them without being counted).
    EXPECT_EQ(random->GetnH() - plain->GetnH(), plain->GetnR());
    const std::vector<double> a(plain->GetCostHistory(),
                                plain->GetCostHistory() + plain->GetHistoryLength());
    const std::vector<double> b(random->GetCostHistory(),
                                random->GetCostHistory() + random->GetHistoryLength());
    EXPECT_EQ(a, b);
  }
}

// What the external stopping test received: the largest difference between the gradient it was
// given and the true gradient at the point it was given.
struct StopTestLog {
  const QuadraticProblem* problem = nullptr;
  int calls = 0;
  double gradientError = 0.0;
};
StopTestLog g_stopLog;

bool RecordStopTest(const Element* x, const Element* gf, double, double, double) {
  g_stopLog.calls += 1;
  const std::vector<double> truth = g_stopLog.problem->GradientAt(Values(x));
  g_stopLog.gradientError = std::max(g_stopLog.gradientError, MaxAbsDiff(Values(gf), truth));
  return false;
}

TEST(TrustRegionLoop, ExternalStopTestSeesTheTrialPointWithItsOwnGradient) {
  // The run of RejectedTrialIsPrintedWithItsCost: a rejected trial, then an accepted one. The
  // test sees the accepted trial, the point the run would return, with its own gradient, the one
  // the acceptance computes anyway; a rejected trial leaves the current point, which the test
  // has seen, so it costs no gradient, with a test or without.
  for (bool withTest : {false, true}) {
    SCOPED_TRACE(withTest ? "with a stopping test" : "without");
    FlatQuadratic q = OneDimensional(64.0, 0.53125);
    RTRSD solver(&q.problem, &q.start);
    solver.SetParams({{"Max_Iteration", 2}});
    g_stopLog = StopTestLog();
    g_stopLog.problem = &q.problem;
    if (withTest) solver.SetStopTestFunction(RecordStopTest);
    CapturedRun(solver);
    EXPECT_EQ(solver.GetIterCount(), 2);
    EXPECT_EQ(g_stopLog.calls, withTest ? 1 : 0);
    EXPECT_EQ(g_stopLog.gradientError, 0.0);
    EXPECT_EQ(solver.Getng(), 2);
    EXPECT_EQ(Values(solver.GetCurrentGradient()), q.problem.GradientAt({0.28125}));
  }
}

// ---------------------------------------------------------------------------------------------
// The problem's preconditioner in the truncated CG.

// The problem of the preconditioning tests: the 1-D Dirichlet Laplacian (tridiagonal 2, −1) with
// n = 400, p = 3, D = (3, 2, 1), whose Hessian's condition number grows as n², from one random
// start, and its exact shift-and-invert preconditioner K = B − σI.
struct LaplacianRun {
  static constexpr std::int64_t n = 400, p = 3;
  static constexpr double kSigma = -0.01;
  static constexpr double kOptimumRelTol = 1e-9;

  LaplacianRun() : B(n, n), X0(testing::RandomOrthonormal(n, p, 7)) {
    for (std::int64_t i = 0; i < n; ++i) {
      B(i, i) = 2.0;
      if (i + 1 < n) B(i + 1, i) = B(i, i + 1) = -1.0;
    }
    optimum = testing::BrockettOptimum(B, d);
    solve = testing::ShiftedInverse(B, kSigma);
  }

  struct Outcome {
    std::int64_t hessianActions, iterations;
  };
  // A run of method to Tolerance 1e-10 in parameter set 1 or 3, checked to reach the optimum.
  Outcome Run(const char* method, int set, bool preconditioned, ParameterMap params) const {
    SeedRandom(0);
    StieVariable X(n, p);
    testing::ToElement(X0, &X);
    Stiefel manifold(n, p);
    if (set == 1) manifold.SelectParamSet1();
    if (set == 3) manifold.SelectParamSet3();
    StieBrockett problem(B.v.data(), d.data(), n, p);
    problem.SetDomain(&manifold);
    if (preconditioned) problem.SetPreconditioner(solve);
    std::unique_ptr<Solvers> solver = CreateSolver(method, &problem, &X);
    params["Tolerance"] = 1e-10;
    params["DEBUG"] = 0;
    solver->SetParams(params);
    solver->Run();
    EXPECT_NEAR(solver->GetTrialCost(), optimum, kOptimumRelTol * std::fabs(optimum));
    EXPECT_TRUE(solver->Converged()) << solver->GetIterCount() << " iterations";
    return {solver->GetnH(), solver->GetIterCount()};
  }

  testing::Dense B;
  const std::vector<double> d = {3.0, 2.0, 1.0};
  double optimum = 0;
  testing::Dense X0;
  std::function<void(const double*, std::int64_t, double*)> solve;
};

// With the exact preconditioner each preconditioned method reaches the same optimum with a
// small fraction of the work it needs without, under the intrinsic (set 1) and the extrinsic
// (set 3) representations. The work is the Hessian actions of the Newton methods and the
// iterations of the others (RTRNewton: 5015 actions without, 126 with; RCG: 4813 iterations
// without, 103 with).
TEST(Preconditioning, EachPreconditionedMethodNeedsFarLessWork) {
  const LaplacianRun problem;
  // The work without is more than this many times the work with (28 to 47 times here).
  constexpr std::int64_t kFactor = 10;
  struct Case {
    const char* method;
    bool countsHessianActions;  // else iterations
  };
  for (const Case& c : {Case{"RTRNewton", true}, Case{"RNewton", true}, Case{"LRBFGS", false},
                        Case{"RCG", false}}) {
    for (const int set : {1, 3}) {
      std::int64_t work[2] = {0, 0};
      for (const bool preconditioned : {false, true}) {
        SCOPED_TRACE(std::string(c.method) + ", set " + std::to_string(set) +
                     (preconditioned ? ", preconditioned" : ""));
        const LaplacianRun::Outcome run =
            problem.Run(c.method, set, preconditioned, {{"Max_Iteration", 100000}});
        work[preconditioned ? 1 : 0] = c.countsHessianActions ? run.hessianActions : run.iterations;
      }
      EXPECT_LT(kFactor * work[1], work[0])
          << c.method << " set " << set << ": without " << work[0] << ", with " << work[1];
    }
  }
}

// Every preconditioned formula of RCG reaches the optimum of the same problem in far fewer
// iterations than without: 74 to 100 against 4836 to 35391, and Dai–Yuan, slow without a strong
// Wolfe search, 3720 against 70269.
TEST(Preconditioning, EveryRCGFormulaConvergesPreconditioned) {
  const LaplacianRun problem;
  constexpr double kIterationBound = 5000;
  for (const RCGmethodKind formula :
       {FLETCHER_REEVES, POLAK_RIBIERE_MOD, HESTENES_STIEFEL, FR_PR, DAI_YUAN, HAGER_ZHANG}) {
    SCOPED_TRACE(RCGmethodName(formula));
    problem.Run("RCG", 3, true,
                {{"Max_Iteration", kIterationBound}, {"RCGmethod", static_cast<double>(formula)}});
  }
}

}  // namespace
}  // namespace KESTREL
