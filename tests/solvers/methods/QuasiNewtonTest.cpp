// The dense quasi-Newton methods RBFGS, RWRBFGS and RBroydenFamily, and the convergence table
// of all five line-search methods of this group (LRBFGS and RCG included): each minimises the
// Brockett cost trace(XᵀBXD) on St(3, 20), built as the host entry builds it, under every
// parameter set, with and without the Householder transports, with ARMIJO and STRONGWOLFE. The
// truth is the eigenvalue optimum: with d sorted in decreasing order and the eigenvalues λ of B
// in increasing order, min trace(XᵀBXD) = Σ dᵢ·λᵢ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "linalg/BlasLapack.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/brockett/StieBrockett.h"
#include "solvers/SolverRegistry.h"
#include "solvers/methods/LRBFGS.h"
#include "solvers/methods/RBFGS.h"
#include "solvers/methods/RBroydenFamily.h"
#include "solvers/methods/RCG.h"
#include "solvers/methods/RWRBFGS.h"
#include "support/Brockett.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::Dense;

constexpr std::int64_t kN = 20;
constexpr std::int64_t kP = 3;
constexpr std::int64_t kMaxIterations = 5000;
constexpr double kCostRelTol = 1e-8;

struct Brockett : testing::BrockettProblem {
  Brockett() : BrockettProblem(kN, testing::UnorderedWeights(), 11) {}
};

enum class Method { LRBFGS, RCG, RBFGS, RWRBFGS, RBroydenFamily };

const char* Name(Method m) {
  switch (m) {
    case Method::LRBFGS:
      return "LRBFGS";
    case Method::RCG:
      return "RCG";
    case Method::RBFGS:
      return "RBFGS";
    case Method::RWRBFGS:
      return "RWRBFGS";
    case Method::RBroydenFamily:
      return "RBroydenFamily";
  }
  return "?";
}

bool IsDense(Method m) {
  return m == Method::RBFGS || m == Method::RWRBFGS || m == Method::RBroydenFamily;
}

// As the host entry builds the solvers (the registry); every method here is a line search.
std::unique_ptr<SolversLS> MakeSolver(Method m, Problem* problem, const Element* x) {
  std::unique_ptr<Solvers> solver = CreateSolver(Name(m), problem, x);
  auto* lineSearch = dynamic_cast<SolversLS*>(solver.get());
  if (lineSearch == nullptr) return nullptr;
  solver.release();
  return std::unique_ptr<SolversLS>(lineSearch);
}

struct RunResult {
  double cost = 0.0;
  std::int64_t iterations = 0, nH = 0;
  LineSearchStatus status = SUCCESS;
  std::string console, out;
};

// As the host entry: seed, the point, the manifold with its parameter set and then the
// Householder flag, the problem on it, the parameter map, the solver, Run.
RunResult RunOnBrockett(const Brockett& b, Method method, int paramSet, bool hasHHR,
                        const ParameterMap& params) {
  SeedRandom(0);
  StieVariable X(kN, kP);
  testing::ToElement(b.X0, &X);
  Stiefel manifold(kN, kP);
  if (paramSet == 1) manifold.SelectParamSet1();
  if (paramSet == 2) manifold.SelectParamSet2();
  if (paramSet == 3) manifold.SelectParamSet3();
  manifold.SetHasHHR(hasHHR);
  StieBrockett problem(b.B.v.data(), b.d.data(), kN, kP);
  problem.SetDomain(&manifold);
  std::unique_ptr<SolversLS> solver = MakeSolver(method, &problem, &X);
  solver->SetParams(params);
  RunResult r;
  {
    testing::ConsoleCapture console;
    testing::StdoutCapture out;
    solver->Run();
    r.console = console.Text();
    r.out = out.Text();
  }
  r.cost = solver->GetTrialCost();
  r.iterations = solver->GetIterCount();
  r.nH = solver->GetnH();
  r.status = solver->GetLSstatus();
  return r;
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

// The summary line of a run: the last console line, "Iter:…".
std::string SummaryLine(const std::string& console) {
  const std::size_t at = console.rfind("Iter:");
  return at == std::string::npos ? std::string() : console.substr(at);
}

TEST(LineSearchMethodsOnBrockett, ReachTheEigenvalueOptimum) {
  const Brockett b;
  const std::string copyNote =
      "Stiefel::TranHInvTran for vector transport by projection has not been done!\n";
  for (Method m :
       {Method::LRBFGS, Method::RCG, Method::RBFGS, Method::RWRBFGS, Method::RBroydenFamily}) {
    for (int set : {1, 2, 3}) {
      for (bool hhr : {false, true}) {
        for (LineSearchKind kind : {ARMIJO, STRONGWOLFE}) {
          SCOPED_TRACE(::testing::Message() << Name(m) << ", parameter set " << set << ", HasHHR "
                                            << hhr << ", " << LineSearchKindName(kind));
          const RunResult r = RunOnBrockett(
              b, m, set, hhr, {{"LineSearch_LS", kind}, {"Max_Iteration", kMaxIterations}});
          ASSERT_TRUE(std::isfinite(r.cost));
          EXPECT_LE(std::fabs(r.cost - b.optimum), kCostRelTol * std::fabs(b.optimum))
              << "cost " << r.cost << ", optimum " << b.optimum << ", " << r.iterations
              << " iterations";
          // Ended by the stopping test (default tolerance), not by a limit or a failed search.
          EXPECT_EQ(r.status, SUCCESS) << LineSearchStatusName(r.status);
          EXPECT_LT(r.iterations, kMaxIterations);
          // One operator product per direction, counted by RBFGS and RWRBFGS only.
          const bool countsH = m == Method::RBFGS || m == Method::RWRBFGS;
          EXPECT_EQ(r.nH, countsH ? r.iterations : 0);
          const std::string summary = SummaryLine(r.console);
          EXPECT_EQ(summary.find("nH:" + std::to_string(r.iterations) + ","),
                    countsH ? summary.find("nH:") : std::string::npos)
              << summary;
          EXPECT_EQ(summary.find("nH:") != std::string::npos, countsH) << summary;
          // Under PROJECTION the operator transport is the identity (announced on every call), so
          // a dense H mixes the tangent spaces of successive iterates and the theory no longer
          // promises convergence. On this problem the line search and the cautious test still
          // reach the optimum, as checked above; what holds by construction is the fallback,
          // taken once per iteration.
          const std::size_t notes = Count(r.out, copyNote);
          EXPECT_EQ(notes, IsDense(m) && set == 3 ? static_cast<std::size_t>(r.iterations) : 0u);
        }
      }
    }
  }
}

// ---- The dense methods on a flat space, where the truth is plain linear algebra. ----

constexpr std::int64_t kDim = 4;
constexpr double kRelTol = 1e-12;

using Values = std::vector<double>;

Values ValuesOf(const SmartSpace* e) {
  return Values(e->ReadData(), e->ReadData() + e->GetLength());
}

void Assign(Element* e, const Values& v) { dynamic_cast<testing::FlatVector*>(e)->Assign(v); }

Dense ColumnOf(const Values& v) {
  Dense c(static_cast<std::int64_t>(v.size()), 1);
  c.v = v;
  return c;
}

Dense OperatorOf(const LinearOPE& H) {
  Dense a(H.GetSize(0), H.GetSize(0));
  a.v = ValuesOf(&H);
  return a;
}

Dense PositiveDefinite(std::int64_t n, unsigned seed) {
  const Dense A = testing::RandomNormal(n, n, seed);
  return testing::Transpose(A) * A + testing::Identity(n);
}

// The reversal P of the coordinates: an isometry whose transport of vectors (P·v) and of
// operators (P·H·Pᵀ), unlike the default copies, shows what was transported.
Dense Reversal(std::int64_t n) {
  Dense P(n, n);
  for (std::int64_t i = 0; i < n; ++i) P(i, n - 1 - i) = 1.0;
  return P;
}

class ReversingFlat : public testing::FlatManifold {
 public:
  explicit ReversingFlat(std::int64_t dim) : FlatManifold(dim) {}
  void VectorTransport(const Element*, const Element*, const Element*, const Element* xix,
                       Element* result) override {
    Values v = ValuesOf(xix);
    std::reverse(v.begin(), v.end());
    Assign(result, v);
  }
  void TranHInvTran(const Element*, const Element*, const Element*, const LinearOPE* Hx,
                    LinearOPE* result) override {
    const Dense P = Reversal(Hx->GetSize(0));
    const Dense R = P * OperatorOf(*Hx) * testing::Transpose(P);
    double* values = result->WriteEntireData();
    std::copy(R.v.begin(), R.v.end(), values);
  }
};

// f(x) = d·xᵀBx on ℝ^kDim, B positive definite: the Brockett cost with p = 1 on a flat space.
template <class Space>
struct FlatBrockett {
  FlatBrockett()
      : manifold(kDim), B(PositiveDefinite(kDim, 41)), x0(kDim), problem(B.v.data(), &d, kDim, 1) {
    x0.Assign({0.5, -1.0, 2.0, 1.5});
    problem.SetDomain(&manifold);
  }
  Space manifold;
  Dense B;
  double d = 2.0;
  testing::FlatVector x0;
  StieBrockett problem;
};

// A dense method with the parts a test drives by hand.
template <class Base>
class DenseProbe : public Base {
 public:
  using Base::Base;
  using Base::ComputeSearchDirection;
  using Base::CurrentGradient;
  using Base::InvHessian;
  using Base::IsUpdateHessian;
  using Base::PrintMethodInfo;
  using Base::SearchDirection;
  using Base::UpdateAfterStep;

  // Makes the operators ready (Run without iterations) with the given parameters.
  void Prepare(ParameterMap params) {
    params["Max_Iteration"] = 0;
    params["DEBUG"] = NOOUTPUT;
    this->SetParams(params);
    this->Run();
  }

  // The step from x to x + e with gradients g1 and g2 as the loop leaves it before the update
  // of iteration `iteration` (GradNorm still the norm at x), then the update.
  void Step(const Values& e, const Values& g1, const Values& g2, std::int64_t iteration = 2,
            double initialGradNorm = 1.0) {
    Assign(this->StepVector.get(), e);
    Assign(this->CurrentGradient.get(), g1);
    Assign(this->TrialGradient.get(), g2);
    Values x2 = ValuesOf(this->CurrentPoint.get());
    for (std::size_t i = 0; i < x2.size(); ++i) x2[i] += e[i];
    Assign(this->TrialPoint.get(), x2);
    double norm = 0.0;
    for (double v : g1) norm += v * v;
    this->GradNorm = std::sqrt(norm);
    this->InitialGradNorm = initialGradNorm;
    this->IterCount = iteration;
    UpdateAfterStep();
  }
};

// Runs `check` on a probe of each dense method built on `flat` with the initial operator H0.
template <class Space, class Check>
void ForEachDenseMethod(FlatBrockett<Space>& flat, LinearOPE* H0, Check check) {
  {
    SCOPED_TRACE("RBFGS");
    DenseProbe<RBFGS> probe(&flat.problem, &flat.x0, H0);
    check(probe, Method::RBFGS);
  }
  {
    SCOPED_TRACE("RWRBFGS");
    DenseProbe<RWRBFGS> probe(&flat.problem, &flat.x0, H0);
    check(probe, Method::RWRBFGS);
  }
  {
    SCOPED_TRACE("RBroydenFamily");
    DenseProbe<RBroydenFamily> probe(&flat.problem, &flat.x0, H0);
    check(probe, Method::RBroydenFamily);
  }
}

std::unique_ptr<LinearOPE> MakeOperator(const Dense& a) {
  auto H = std::make_unique<LinearOPE>(a.rows);
  double* values = H->WriteEntireData();
  std::copy(a.v.begin(), a.v.end(), values);
  return H;
}

TEST(DenseQuasiNewton, AcceptedUpdateIsTheInverseBFGSUpdateAndSatisfiesTheSecantEquation) {
  // On a flat space every method forms the pair s = e, y = g2 − g1 and its update must be
  // (I − ρ s yᵀ) H (I − ρ y sᵀ) + ρ s sᵀ, ρ = 1/⟨s, y⟩, from the given operator, or, with
  // isconvex at the first iteration, from ⟨s, y⟩/⟨y, y⟩·I. For RBroydenFamily this is the
  // statement that its formula with Phic = 1 is the BFGS member.
  const Dense H0 = PositiveDefinite(kDim, 42);
  const Dense A = PositiveDefinite(kDim, 43);
  const Values e = {0.4, -0.3, 1.2, 0.7};
  const Values g1 = {1.0, 0.5, -0.25, 2.0};
  const Dense y = A * ColumnOf(e);
  const Values g2 = (ColumnOf(g1) + y).v;
  const Dense s = ColumnOf(e);
  const double rho = 1.0 / (testing::Transpose(s) * y).v[0];
  const Dense V = testing::Identity(kDim) - rho * (s * testing::Transpose(y));
  for (bool isconvex : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "isconvex " << isconvex);
    const Dense start =
        isconvex ? ((testing::Transpose(s) * y).v[0] / (testing::Transpose(y) * y).v[0]) *
                       testing::Identity(kDim)
                 : H0;
    const Dense expected = V * start * testing::Transpose(V) + rho * (s * testing::Transpose(s));
    FlatBrockett<testing::FlatManifold> flat;
    const std::unique_ptr<LinearOPE> given = MakeOperator(H0);
    ForEachDenseMethod(flat, given.get(), [&](auto& probe, Method) {
      probe.Prepare({{"isconvex", isconvex ? 1.0 : 0.0}});
      probe.Step(e, g1, g2, isconvex ? 1 : 2);
      EXPECT_TRUE(probe.IsUpdateHessian);
      const Dense H = OperatorOf(*probe.InvHessian);
      EXPECT_LE(testing::MaxAbsDiff(H, expected), kRelTol * testing::MaxAbs(expected));
      EXPECT_LE(testing::MaxAbsDiff(H * y, s), kRelTol * testing::MaxAbs(s)) << "H·y = s";
    });
    EXPECT_EQ(OperatorOf(*given).v, H0.v) << "the given operator stays the caller's, unchanged";
  }
}

TEST(DenseQuasiNewton, RejectedPairStillTransportsTheOperator) {
  // With the reversing transport the operator must come out as P·H0·Pᵀ and nothing else. The
  // second row passes the cautious test itself (nu = 0 near convergence), but ⟨s, y⟩ = 0 would
  // put 1/0 into H; it is rejected as well. Palindromic e and g1 make s = e and y = g2 − g1 for
  // all three methods.
  struct Row {
    const char* why;
    double nu, initialGradNorm;
    Values e, g2;
  };
  const Values g1 = {1, -1, -1, 1};
  const std::vector<Row> rows = {
      {"negative curvature", 1e-4, 1.0, {1, 2, 2, 1}, {0, -3, -3, 0}},
      {"zero curvature passing the test", 0.0, 1e6, {1, 0, 0, 1}, {1, 0, 0, 1}},
  };
  const Dense H0 = PositiveDefinite(kDim, 44);
  const Dense P = Reversal(kDim);
  const Dense expected = P * H0 * testing::Transpose(P);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FlatBrockett<ReversingFlat> flat;
    const std::unique_ptr<LinearOPE> given = MakeOperator(H0);
    ForEachDenseMethod(flat, given.get(), [&](auto& probe, Method) {
      probe.Prepare({{"nu", row.nu}});
      probe.Step(row.e, g1, row.g2, 2, row.initialGradNorm);
      EXPECT_FALSE(probe.IsUpdateHessian);
      EXPECT_EQ(OperatorOf(*probe.InvHessian).v, expected.v);
    });
  }
}

TEST(DenseQuasiNewton, BroydenFamilyRejectsAPairTheOperatorGivesNoCurvature) {
  // A caller's singular operator with y in its null space: ⟨s, y⟩ = 1 passes the cautious test,
  // but the Broyden formula divides by ⟨y, H̃y⟩ = 0.
  const Dense H0 = testing::Diag({0, 1, 1, 1});
  const std::unique_ptr<LinearOPE> given = MakeOperator(H0);
  FlatBrockett<testing::FlatManifold> flat;
  DenseProbe<RBroydenFamily> probe(&flat.problem, &flat.x0, given.get());
  probe.Prepare({});
  probe.Step({1, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0});
  EXPECT_FALSE(probe.IsUpdateHessian);
  EXPECT_EQ(OperatorOf(*probe.InvHessian).v, H0.v);
}

TEST(DenseQuasiNewton, FirstDirectionIsTheNegativeGradientWithoutAFittingInitialOperator) {
  // No operator, or one of the wrong order (which every product would read past), starts from
  // the identity; only the latter says so.
  for (bool misfit : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "misfit " << misfit);
    FlatBrockett<testing::FlatManifold> flat;
    const std::unique_ptr<LinearOPE> wrong = MakeOperator(testing::Identity(kDim - 1));
    testing::StdoutCapture out;
    ForEachDenseMethod(flat, misfit ? wrong.get() : nullptr, [&](auto& probe, Method m) {
      probe.Prepare({});
      const Values g = ValuesOf(probe.CurrentGradient.get());
      probe.ComputeSearchDirection();
      Values minusG = g;
      for (double& v : minusG) v = -v;
      EXPECT_EQ(ValuesOf(probe.SearchDirection.get()), minusG);
      EXPECT_EQ(probe.GetnH(), m == Method::RBroydenFamily ? 0 : 1);
    });
    const std::string warning =
        "Warning: the initial inverse Hessian approximation is not a 4-by-4 operator with "
        "values; the identity is used instead!\n";
    EXPECT_EQ(out.Text(), misfit ? warning + warning + warning : "");
  }
}

TEST(DenseQuasiNewton, RunEndsWithAMessageWhenTheOperatorCannotBeAllocated) {
  // d = 2^31: the d×d operator needs 2^62 doubles. Construction reports the failed allocation,
  // Run says why it does not start, and nothing is evaluated (and, under the sanitizer, nothing
  // leaks).
  const std::int64_t d = std::int64_t{1} << 31;
  testing::FlatManifold huge(d);
  const double unused = 1.0;
  StieBrockett problem(&unused, &unused, d, 1);
  problem.SetDomain(&huge);
  const testing::FlatVector x0(d);
  auto check = [&](SolversLS& solver, const std::string& constructionText) {
    EXPECT_EQ(constructionText.rfind("Catch exception:", 0), 0u) << constructionText;
    testing::ConsoleCapture console;
    testing::StdoutCapture out;
    solver.Run();
    EXPECT_EQ(out.Text(),
              "Error: the 2147483648-by-2147483648 inverse Hessian approximation cannot be "
              "allocated; the run does not start!\n");
    EXPECT_EQ(console.Text(), "");
    EXPECT_EQ(solver.GetIterCount(), 0);
    EXPECT_EQ(solver.Getnf(), 0);
    EXPECT_TRUE(std::isnan(solver.GetTrialCost()));
  };
  for (Method m : {Method::RBFGS, Method::RWRBFGS, Method::RBroydenFamily}) {
    SCOPED_TRACE(Name(m));
    std::unique_ptr<SolversLS> solver;
    std::string constructionText;
    {
      testing::StdoutCapture out;
      solver = MakeSolver(m, &problem, &x0);
      constructionText = out.Text();
    }
    check(*solver, constructionText);
  }
}

TEST(DenseQuasiNewton, ProgressTextOfEachMethod) {
  // s = e1, y = 2·e1: ⟨s, y⟩ = 2, ⟨s, s⟩ = 1, β = 1 on the flat space.
  const std::map<Method, std::string> expected = {
      {Method::RBFGS, "\n\tbetay:1.000e+00,inpss:1.000e+00,inpsy:2.000e+00,IsUpdateHessian:1,\n"},
      {Method::RWRBFGS, "\n\tinpss:1.000e+00,inpsy:2.000e+00,IsUpdateHessian:1,\n"},
      {Method::RBroydenFamily,
       "\n\tbetay:1.000e+00,Phic:1.000e+00,inpss:1.000e+00,inpsy:2.000e+00,IsUpdateHessian:1,\n"},
  };
  FlatBrockett<testing::FlatManifold> flat;
  ForEachDenseMethod(flat, nullptr, [&](auto& probe, Method m) {
    probe.Prepare({});
    probe.Step({1, 0, 0, 0}, {1, 0, 0, 0}, {3, 0, 0, 0});
    testing::ConsoleCapture console;
    probe.PrintMethodInfo();
    EXPECT_EQ(console.Text(), expected.at(m));
  });
}

TEST(DenseQuasiNewton, CheckParamsPrintsTheMethodBlockAfterTheLineSearchBlock) {
  struct Row {
    Method method;
    ParameterMap params;
    std::string block;
  };
  const std::vector<Row> rows = {
      {Method::RBFGS,
       {},
       "InitSteptype  :     QUADINTMOD[YES]\n"
       "RBFGS METHOD PARAMETERS:\n"
       "nu            :         0.0001[YES],\tmu            :              1[YES]\n"
       "isconvex      :              0[YES]\n"},
      {Method::RWRBFGS,
       {{"nu", 1}, {"mu", -1}, {"isconvex", 1}},
       "InitSteptype  :     QUADINTMOD[YES]\n"
       "RWRBFGS METHOD PARAMETERS:\n"
       "nu            :              1[NO],\tmu            :             -1[NO]\n"
       "isconvex      :              1[YES]\n"},
      {Method::RBroydenFamily,
       {{"nu", -0.25}, {"mu", 0}},
       "InitSteptype  :     QUADINTMOD[YES]\n"
       "RBROYDENFAMILY METHOD PARAMETERS:\n"
       "nu            :          -0.25[NO],\tmu            :              0[YES]\n"
       "isconvex      :              0[YES]\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Name(row.method));
    FlatBrockett<testing::FlatManifold> flat;
    std::unique_ptr<SolversLS> solver = MakeSolver(row.method, &flat.problem, &flat.x0);
    solver->SetParams(row.params);
    testing::StdoutCapture out;
    solver->CheckParams();
    const std::string text = out.Text();
    EXPECT_EQ(text.rfind("GENERAL PARAMETERS:\n", 0), 0u) << text;
    const std::size_t at = text.find("InitSteptype  :");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at), row.block);
  }
}

}  // namespace
}  // namespace KESTREL
