// RNewton's inner conjugate gradient and its printouts, on quadratics f(x) = ½xᵀAx + bᵀx on
// the flat space, where the Newton direction is −A⁻¹g with A⁻¹ known in closed form. (RTRNewton
// is the trust-region loop with the problem's Hessian; its inner solver and its runs on the
// Brockett problem are tested with the family in SolversTRTest.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "problems/Problem.h"
#include "solvers/methods/RNewton.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FlatManifold;
using testing::FlatVector;

constexpr double kStepRelTol = 1e-10;
constexpr double kTol = 1e-12;

std::vector<double> Values(const Element* e) { return static_cast<const FlatVector*>(e)->Values(); }

double Norm(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

std::vector<double> Times(const Dense& A, const std::vector<double>& v) {
  std::vector<double> r(v.size(), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::size_t j = 0; j < v.size(); ++j) r[i] += A(i, j) * v[j];
  return r;
}

// f(x) = ½xᵀAx + bᵀx: gradient Ax + b, Hessian A (or NaN everywhere).
class QuadraticProblem : public Problem {
 public:
  QuadraticProblem(Dense A, std::vector<double> b) : A(std::move(A)), b(std::move(b)) {}
  double Cost(const Element* x) const override {
    const std::vector<double> v = Values(x), Av = Times(A, v);
    double f = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) f += 0.5 * v[i] * Av[i] + b[i] * v[i];
    return f;
  }
  void EucGradient(const Element* x, Element* egf) const override {
    std::vector<double> g = Times(A, Values(x));
    for (std::size_t i = 0; i < g.size(); ++i) g[i] += b[i];
    static_cast<FlatVector*>(egf)->Assign(g);
  }
  void EucHessianAction(const Element*, const Element* etax, Element* exix) const override {
    std::vector<double> h = Times(A, Values(etax));
    if (nanHessian) std::fill(h.begin(), h.end(), std::numeric_limits<double>::quiet_NaN());
    static_cast<FlatVector*>(exix)->Assign(h);
  }
  Dense A;
  std::vector<double> b;
  bool nanHessian = false;
};

std::vector<double> GradientAt(const QuadraticProblem& q, const std::vector<double>& x) {
  std::vector<double> g = Times(q.A, x);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] += q.b[i];
  return g;
}

// RNewton with its direction reachable on its own.
class ExposedRNewton : public RNewton {
 public:
  using RNewton::RNewton;
  // The direction at x, as an iteration computes it.
  std::vector<double> Direction(const std::vector<double>& x) {
    static_cast<FlatVector*>(CurrentPoint.get())->Assign(x);
    Objective->Gradient(CurrentPoint.get(), CurrentGradient.get());
    ComputeSearchDirection();
    return Values(SearchDirection.get());
  }
};

struct FlatQuadratic {
  FlatQuadratic(const Dense& A, std::vector<double> b)
      : manifold(A.rows), problem(A, b), start(A.rows) {
    problem.SetDomain(&manifold);
    start.Assign(std::vector<double>(static_cast<std::size_t>(A.rows), 0.0));
  }
  FlatManifold manifold;
  QuadraticProblem problem;
  FlatVector start;
};

// A = Q·diag(1 … 5)·Qᵀ, A⁻¹ = Q·diag(1, ½, …, ⅕)·Qᵀ.
struct SpdModel {
  SpdModel() : Q(testing::RandomOrthonormal(5, 5, 41)) {
    A = Q * testing::Diag({1.0, 2.0, 3.0, 4.0, 5.0}) * testing::Transpose(Q);
    Ainv = Q * testing::Diag({1.0, 0.5, 1.0 / 3.0, 0.25, 0.2}) * testing::Transpose(Q);
  }
  Dense Q, A, Ainv;
  std::vector<double> x = {0.3, 0.1, -0.7, 0.2, 0.4};
};

// The gradient of the model problem at m.x is scale·(1, −2, ½, 3, −1).
FlatQuadratic ScaledModel(const SpdModel& m, double scale) {
  const std::vector<double> g = {scale, -2.0 * scale, 0.5 * scale, 3.0 * scale, -scale};
  std::vector<double> b = Times(m.A, m.x);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = g[i] - b[i];
  return FlatQuadratic(m.A, b);
}

TEST(RNewtonInnerCG, ReachesTheNewtonStep) {
  const SpdModel m;
  FlatQuadratic q = ScaledModel(m, 1.0);
  ExposedRNewton solver(&q.problem, &q.start);
  solver.SetParams({{"kappa", 1e-13}});
  std::vector<double> newton = Times(m.Ainv, GradientAt(q.problem, m.x));
  for (double& v : newton) v = -v;
  const std::vector<double> d = solver.Direction(m.x);
  double error = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) error = std::max(error, std::fabs(d[i] - newton[i]));
  EXPECT_LE(error, kStepRelTol * Norm(newton));
  EXPECT_EQ(solver.GetTCGStatus(), RNewton::LCON);
  // The residual test ends an iteration that is not counted.
  EXPECT_EQ(solver.GetnH(), solver.GetInnerIter() + 1);
}

TEST(RNewtonInnerCG, ResidualTestStatusFollowsTheInitialResidual) {
  // Defaults: the solve stops once ‖Ad + g‖ ≤ min(0.1, ‖g‖)·‖g‖, as SCON when ‖g‖ ≤ 0.1.
  const SpdModel m;
  const struct {
    double scale;
    RNewton::NewtonInnerStatus status;
  } cases[] = {{1.0, RNewton::LCON}, {0.01, RNewton::SCON}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gradient scale " << c.scale);
    FlatQuadratic q = ScaledModel(m, c.scale);
    ExposedRNewton solver(&q.problem, &q.start);
    const std::vector<double> d = solver.Direction(m.x);
    const std::vector<double> g = GradientAt(q.problem, m.x);
    std::vector<double> residual = Times(m.A, d);
    for (std::size_t i = 0; i < g.size(); ++i) residual[i] += g[i];
    EXPECT_EQ(solver.GetTCGStatus(), c.status)
        << RNewton::NewtonInnerStatusName(solver.GetTCGStatus());
    EXPECT_LE(Norm(residual), std::min(0.1, Norm(g)) * Norm(g) * (1 + kTol));
  }
}

TEST(RNewtonInnerCG, EdgeCases) {
  const SpdModel m;
  const struct {
    const char* what;
    ParameterMap params;
    bool negativeCurvature, nanHessian;
    RNewton::NewtonInnerStatus status;
    std::int64_t innerIter, hessianActions;
    bool steepestDescent;  // d = −g (else d = 0)
  } cases[] = {
      {"negative curvature at once: one full step along −g",
       {},
       true,
       false,
       RNewton::NEGCURVTURE,
       0,
       1,
       true},
      {"Max_Inner_Iter = 0: the zero direction",
       {{"Max_Inner_Iter", 0}},
       false,
       false,
       RNewton::MAXITER,
       0,
       0,
       false},
      {"a curvature that is not a number ends the solve",
       {},
       false,
       true,
       RNewton::MAXITER,
       0,
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlatQuadratic q = ScaledModel(m, 1.0);
    if (c.negativeCurvature) q.problem.A = -1.0 * m.A;
    q.problem.nanHessian = c.nanHessian;
    ExposedRNewton solver(&q.problem, &q.start);
    solver.SetParams(c.params);
    const std::vector<double> d = solver.Direction(m.x);
    EXPECT_EQ(solver.GetTCGStatus(), c.status)
        << RNewton::NewtonInnerStatusName(solver.GetTCGStatus());
    EXPECT_EQ(solver.GetInnerIter(), c.innerIter);
    EXPECT_EQ(solver.GetnH(), c.hessianActions);
    const std::vector<double> g = GradientAt(q.problem, m.x);
    for (std::size_t i = 0; i < g.size(); ++i) {
      EXPECT_NEAR(d[i], c.steepestDescent ? -g[i] : 0.0, kTol);
    }
  }
}

TEST(RNewtonInnerCG, MinInnerIterDelaysTheResidualTest) {
  // Without a minimum the defaults stop early; with Min_Inner_Iter = k the test first applies at
  // j = k, so at least k + 1 Hessian actions are made.
  const SpdModel m;
  for (std::int64_t k : {0, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "Min_Inner_Iter " << k);
    FlatQuadratic q = ScaledModel(m, 1.0);
    ExposedRNewton solver(&q.problem, &q.start);
    solver.SetParams({{"Min_Inner_Iter", static_cast<double>(k)}});
    solver.Direction(m.x);
    EXPECT_GE(solver.GetInnerIter(), k);
    EXPECT_EQ(solver.GetnH(), solver.GetInnerIter() + 1);
  }
}

TEST(RNewton, ProgressLineEndsWithTheInnerFigures) {
  // f = ½x² from x0 = 2: one inner iteration gives the exact Newton step −2 (r = 0, ‖r0‖ = 2 >
  // 0.1: LCON, not counted in innerIter), and the unit step reaches the minimiser.
  FlatQuadratic q(testing::Identity(1), {0.0});
  q.start.Assign({2.0});
  RNewton solver(&q.problem, &q.start);
  solver.SetParams({{"Max_Iteration", 1}});
  testing::ConsoleCapture console;
  solver.Run();
  const std::string text = console.Text();
  EXPECT_NE(text.find("stepsize:1.000e+00,\n\tnH:1,tCGstatus:LCON,innerIter:0,\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Values(solver.GetCurrentPoint())[0], 0.0);
}

TEST(RNewton, CheckParamsEndsWithTheInnerSolverBlock) {
  FlatQuadratic q(testing::Identity(1), {0.0});
  RNewton solver(&q.problem, &q.start);
  testing::StdoutCapture out;
  solver.CheckParams();
  const std::string block =
      "RNEWTON METHOD PARAMETERS:\n"
      "Min_Inner_Iter:              0[YES],\tMax_Inner_Iter:           1000[YES]\n"
      "theta         :              1[YES],\tkappa         :            0.1[YES]\n"
      "useRand       :              0[YES]\n";
  const std::string text = out.Text();
  ASSERT_GE(text.size(), block.size());
  EXPECT_EQ(text.substr(text.size() - block.size()), block);
  // The initial step of the method is its own.
  EXPECT_NE(text.find("InitSteptype  :     QUADINTMOD[YES]\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace KESTREL
