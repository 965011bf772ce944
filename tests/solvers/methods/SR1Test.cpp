// The SR1 trust-region methods on quadratics f(x) = ½xᵀAx + bᵀx + c on the flat space, where
// transports are identities, the gradient difference of a step s is exactly y = A·s, and the
// SR1 matrices can be built densely in the test:
//   B⁺ = B + v·vᵀ/⟨s, v⟩,  v = y − B·s,
// over the same pairs from the same start. (Their runs on the Brockett problem are tested with
// the family in SolversTRTest.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "problems/Problem.h"
#include "solvers/methods/LRTRSR1.h"
#include "solvers/methods/RTRSR1.h"
#include "storage/LinearOPE.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"
#include "utilities/Memory.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FlatManifold;
using testing::FlatVector;

constexpr double kModelRelTol = 1e-9;
constexpr double kTol = 1e-12;

using Vector = std::vector<double>;

Vector Values(const Element* e) { return static_cast<const FlatVector*>(e)->Values(); }

Vector Times(const Dense& A, const Vector& v) {
  Vector r(v.size(), 0.0);
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::size_t j = 0; j < v.size(); ++j) r[i] += A(i, j) * v[j];
  return r;
}

double Dot(const Vector& a, const Vector& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

double MaxAbsDiff(const Vector& a, const Vector& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double MaxAbs(const Vector& a) { return MaxAbsDiff(a, Vector(a.size(), 0.0)); }

// B + v·vᵀ/⟨s, v⟩ with v = y − B·s.
Dense SR1Update(const Dense& B, const Vector& s, const Vector& y) {
  Vector v = Times(B, s);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = y[i] - v[i];
  const double c = Dot(s, v);
  Dense r = B;
  for (std::size_t i = 0; i < v.size(); ++i)
    for (std::size_t j = 0; j < v.size(); ++j) r(i, j) += v[i] * v[j] / c;
  return r;
}

Dense FromOperator(const LinearOPE& B) {
  const std::int64_t n = B.GetSize(0);
  Dense r(n, n);
  std::copy(B.ReadData(), B.ReadData() + n * n, r.v.begin());
  return r;
}

// f(x) = ½xᵀAx + bᵀx + c: gradient Ax + b.
class QuadraticProblem : public Problem {
 public:
  QuadraticProblem(Dense A, Vector b, double c) : A(std::move(A)), b(std::move(b)), c(c) {}
  double Cost(const Element* x) const override {
    const Vector v = Values(x);
    return 0.5 * Dot(v, Times(A, v)) + Dot(b, v) + c;
  }
  void EucGradient(const Element* x, Element* egf) const override {
    Vector g = Times(A, Values(x));
    for (std::size_t i = 0; i < g.size(); ++i) g[i] += b[i];
    static_cast<FlatVector*>(egf)->Assign(g);
  }
  Dense A;
  Vector b;
  double c;
};

struct FlatQuadratic {
  FlatQuadratic(const Dense& A, Vector b, double c, const Vector& x0)
      : manifold(A.rows), problem(A, std::move(b), c), start(A.rows) {
    problem.SetDomain(&manifold);
    start.Assign(x0);
  }
  FlatManifold manifold;
  QuadraticProblem problem;
  FlatVector start;
};

// A = Q·diag(λ)·Qᵀ, λ = 1 … 6, and a start away from the minimiser.
FlatQuadratic SpdProblem() {
  const Dense Q = testing::RandomOrthonormal(6, 6, 51);
  const Dense A = Q * testing::Diag({1.0, 2.0, 3.0, 5.0, 7.0, 11.0}) * testing::Transpose(Q);
  return FlatQuadratic(A, {1.0, -2.0, 0.5, 3.0, -1.0, 2.0}, 0.0, {0.3, 0.1, -0.7, 0.2, 0.4, -0.5});
}

// f = 32·x² + 1 from 17/32: the first trial (step −1 with the identity model) is rejected.
FlatQuadratic RejectingProblem() {
  Dense A(1, 1);
  A(0, 0) = 64.0;
  return FlatQuadratic(A, {0.0}, 1.0, {0.53125});
}

void QuietRun(Solvers& solver) {
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  solver.Run();
}

class ExposedRTRSR1 : public RTRSR1 {
 public:
  using RTRSR1::RTRSR1;
  Vector LastS() const { return Values(s.get()); }
  Vector LastY() const { return Values(y.get()); }
};

TEST(RTRSR1, UpdateEqualsTheDenseClosedForm) {
  FlatQuadratic q = SpdProblem();
  const std::int64_t n = q.problem.A.rows;
  LinearOPE B0(n);
  B0.ScaledIdentity(1.0);
  double* b0 = B0.WritePartialData();
  ASSERT_NE(b0, nullptr);
  b0[0] = 3.0;
  b0[1 + 2 * n] = b0[2 + 1 * n] = 0.5;
  const struct {
    const char* what;
    const LinearOPE* initial;
  } cases[] = {{"from the identity", nullptr}, {"from a given operator", &B0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExposedRTRSR1 solver(&q.problem, &q.start, c.initial);
    solver.SetParams({{"Max_Iteration", 1}});
    QuietRun(solver);
    ASSERT_TRUE(solver.GetIsUpdateHessian());
    const Vector s = solver.LastS();
    // y = A·s on a quadratic, whatever was accepted.
    EXPECT_LE(MaxAbsDiff(solver.LastY(), Times(q.problem.A, s)), kTol);
    const Dense start = c.initial ? FromOperator(B0) : testing::Identity(n);
    const Dense expected = SR1Update(start, s, Times(q.problem.A, s));
    const Dense B = FromOperator(*solver.GetHessianApprox());
    EXPECT_LE(testing::MaxAbsDiff(B, expected), kModelRelTol * testing::MaxAbs(expected));
    // The secant equation B⁺·s = y.
    EXPECT_LE(MaxAbsDiff(Times(B, s), Times(q.problem.A, s)), kModelRelTol);
  }
}

TEST(RTRSR1, IsconvexScalesAtTheSecondIterationBeforeTheRankOneTerm) {
  // The second update is ⟨y, y⟩/⟨s, y⟩·I + v·vᵀ/⟨s, v⟩ with v = y − B₁·s from the B₁ that the
  // first iteration left (the rank-one term is built before the scaling).
  FlatQuadratic q = SpdProblem();
  const std::int64_t n = q.problem.A.rows;
  ExposedRTRSR1 first(&q.problem, &q.start);
  first.SetParams({{"Max_Iteration", 1}, {"isconvex", 1}});
  QuietRun(first);
  const Dense B1 = FromOperator(*first.GetHessianApprox());
  ExposedRTRSR1 second(&q.problem, &q.start);
  second.SetParams({{"Max_Iteration", 2}, {"isconvex", 1}});
  QuietRun(second);
  ASSERT_TRUE(second.GetIsUpdateHessian());
  const Vector s = second.LastS(), y = Times(q.problem.A, s);
  ASSERT_GT(Dot(s, y), 0.0);
  Vector v = Times(B1, s);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = y[i] - v[i];
  Dense expected = (Dot(y, y) / Dot(s, y)) * testing::Identity(n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) expected(i, j) += v[i] * v[j] / Dot(s, v);
  const Dense B2 = FromOperator(*second.GetHessianApprox());
  EXPECT_LE(testing::MaxAbsDiff(B2, expected), kModelRelTol * testing::MaxAbs(expected));
}

TEST(RTRSR1, AnInitialOperatorOfTheWrongOrderIsReplacedByTheIdentity) {
  FlatQuadratic q = SpdProblem();
  LinearOPE wrong(3);
  wrong.ScaledIdentity(5.0);
  testing::StdoutCapture out;
  RTRSR1 solver(&q.problem, &q.start, &wrong);
  EXPECT_EQ(out.Text(),
            "Warning: the initial Hessian approximation does not fit the tangent space; the "
            "identity is used!\n");
  const Dense B = FromOperator(*solver.GetHessianApprox());
  EXPECT_EQ(testing::MaxAbsDiff(B, testing::Identity(q.problem.A.rows)), 0.0);
}

TEST(RTRSR1, RunEndsWithAMessageWhenTheModelCannotBeAllocated) {
  // A model of 6×6 doubles beyond the allocation limit: construction reports the failed block,
  // and Run says why it does not start instead of handing dgemv a block that does not exist.
  FlatQuadratic q = SpdProblem();
  const std::size_t previous = SetAllocationLimit(6 * 6 * sizeof(double) - 1);
  std::string constructionText;
  std::unique_ptr<RTRSR1> solver;
  {
    testing::StdoutCapture out;
    solver = std::make_unique<RTRSR1>(&q.problem, &q.start);
    constructionText = out.Text();
  }
  testing::ConsoleCapture console;
  testing::StdoutCapture out;
  solver->Run();
  SetAllocationLimit(previous);
  EXPECT_EQ(constructionText, "Catch exception:std::bad_alloc\n");
  EXPECT_EQ(out.Text(),
            "Error: the 6-by-6 Hessian approximation cannot be allocated; the run does not "
            "start!\n");
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(solver->GetIterCount(), 0);
  EXPECT_EQ(solver->Getnf(), 0);
  EXPECT_TRUE(std::isnan(solver->GetTrialCost()));
}

TEST(SR1Methods, RejectedTrialStillTeachesTheModelAndEveryIterationCostsAGradient) {
  // In one dimension the first pair gives the exact curvature 64: RTRSR1 as B = 1 + (64 − 1),
  // LRTRSR1 as γ = ⟨y, y⟩/⟨s, y⟩ (the pair itself is not stored: y is a multiple of s).
  {
    FlatQuadratic q = RejectingProblem();
    RTRSR1 solver(&q.problem, &q.start);
    solver.SetParams({{"Max_Iteration", 1}});
    QuietRun(solver);
    EXPECT_EQ(Values(solver.GetCurrentPoint())[0], 0.53125);  // rejected
    EXPECT_NEAR(solver.GetHessianApprox()->ReadData()[0], 64.0, kTol * 64.0);
  }
  {
    FlatQuadratic q = RejectingProblem();
    LRTRSR1 solver(&q.problem, &q.start);
    solver.SetParams({{"Max_Iteration", 1}});
    QuietRun(solver);
    EXPECT_EQ(Values(solver.GetCurrentPoint())[0], 0.53125);
    EXPECT_NEAR(solver.GetGamma(), 64.0, kTol * 64.0);
    EXPECT_EQ(solver.GetHistoryCount(), 0);
    EXPECT_FALSE(solver.GetIsUpdateHessian());
  }
  // ng: one at the start and one per iteration, rejected or not; one inverse transport each.
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "LRTRSR1" : "RTRSR1");
    FlatQuadratic q = RejectingProblem();
    std::unique_ptr<Solvers> solver;
    if (limited) {
      solver = std::make_unique<LRTRSR1>(&q.problem, &q.start);
    } else {
      solver = std::make_unique<RTRSR1>(&q.problem, &q.start);
    }
    solver->SetParams({{"Max_Iteration", 3}});
    QuietRun(*solver);
    EXPECT_EQ(solver->GetIterCount(), 3);
    EXPECT_EQ(solver->Getng(), 1 + solver->GetnR());
    EXPECT_EQ(solver->GetnV(), solver->GetnR());
  }
}

// LRTRSR1 with its memory and its model reachable.
class ExposedLRTRSR1 : public LRTRSR1 {
 public:
  using LRTRSR1::LRTRSR1;
  // B·v at the current point.
  Vector Apply(const Vector& v) {
    FlatVector in(static_cast<std::int64_t>(v.size())), out(static_cast<std::int64_t>(v.size()));
    in.Assign(v);
    HessianAction(&in, &out);
    return out.Values();
  }
  // The stored pairs, oldest first.
  std::vector<std::pair<Vector, Vector>> Pairs() const {
    std::vector<std::pair<Vector, Vector>> pairs;
    for (std::int64_t k = 0; k < HistoryCount; ++k) {
      pairs.emplace_back(Values(SHistory[RingIndex(k)].get()),
                         Values(YHistory[RingIndex(k)].get()));
    }
    return pairs;
  }
  // Stores (sv, yv) as the newest pair, as an accepted update does.
  void Store(const Vector& sv, const Vector& yv) {
    static_cast<FlatVector*>(s.get())->Assign(sv);
    static_cast<FlatVector*>(y.get())->Assign(yv);
    StorePair();
  }
  void SetGammaValue(double value) {
    gamma = value;
    CompactStale = true;
  }
  std::int64_t storedPairs = 0;

 protected:
  void UpdateAfterStep() override {
    LRTRSR1::UpdateAfterStep();
    if (IsUpdateHessian) storedPairs += 1;
  }
};

// The dense SR1 matrix that the recursion builds from γ·I over the pairs, oldest first.
Dense DenseSR1(double gamma, const std::vector<std::pair<Vector, Vector>>& pairs, std::int64_t n) {
  Dense B = gamma * testing::Identity(n);
  for (const auto& [s, y] : pairs) B = SR1Update(B, s, y);
  return B;
}

TEST(LRTRSR1, CompactModelEqualsTheDenseSR1MatrixOfTheSamePairs) {
  const struct {
    std::int64_t lengthSY, iterations;
    bool wrapped;
  } cases[] = {{4, 3, false}, {2, 8, true}, {3, 8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "LengthSY " << c.lengthSY << ", " << c.iterations << " iterations");
    FlatQuadratic q = SpdProblem();
    const std::int64_t n = q.problem.A.rows;
    ExposedLRTRSR1 solver(&q.problem, &q.start);
    solver.SetParams({{"LengthSY", static_cast<double>(c.lengthSY)},
                      {"Max_Iteration", static_cast<double>(c.iterations)},
                      {"Tolerance", 0.0}});
    QuietRun(solver);
    if (c.wrapped) {
      ASSERT_GT(solver.storedPairs, c.lengthSY);
      EXPECT_EQ(solver.GetHistoryCount(), c.lengthSY);
    }
    ASSERT_GT(solver.GetHistoryCount(), 0);
    const Dense B = DenseSR1(solver.GetGamma(), solver.Pairs(), n);
    const Dense V = testing::RandomNormal(n, 3, 52);
    for (std::int64_t k = 0; k < V.cols; ++k) {
      const Vector v(V.v.begin() + k * n, V.v.begin() + (k + 1) * n);
      const Vector expected = Times(B, v);
      EXPECT_LE(MaxAbsDiff(solver.Apply(v), expected), kModelRelTol * MaxAbs(expected));
    }
  }
}

TEST(LRTRSR1, CompactModelOfArbitraryPairsFollowsTheRingOrder) {
  // Pairs from no quadratic (⟨s_i, y_j⟩ ≠ ⟨y_i, s_j⟩), stored directly; m = 3, so the fourth and
  // fifth overwrite the oldest and the memory holds pairs 2 to 4.
  constexpr std::int64_t n = 5;
  const Dense S = testing::RandomNormal(n, 5, 53), Y = testing::RandomNormal(n, 5, 54);
  FlatQuadratic q(testing::Identity(n), Vector(n, 0.0), 0.0, Vector(n, 0.0));
  ExposedLRTRSR1 solver(&q.problem, &q.start);
  solver.SetParams({{"LengthSY", 3}, {"Max_Iteration", 0}, {"DEBUG", NOOUTPUT}});
  solver.Run();  // makes the memory
  solver.SetGammaValue(1.5);
  std::vector<std::pair<Vector, Vector>> pairs;
  for (std::int64_t k = 0; k < 5; ++k) {
    pairs.emplace_back(Vector(S.v.begin() + k * n, S.v.begin() + (k + 1) * n),
                       Vector(Y.v.begin() + k * n, Y.v.begin() + (k + 1) * n));
    solver.Store(pairs.back().first, pairs.back().second);
  }
  ASSERT_EQ(solver.GetHistoryCount(), 3);
  const std::vector<std::pair<Vector, Vector>> kept(pairs.begin() + 2, pairs.end());
  EXPECT_EQ(solver.Pairs(), kept);
  const Dense B = DenseSR1(1.5, kept, n);
  const Vector v = {0.3, -1.0, 2.0, 0.5, 1.5};
  const Vector expected = Times(B, v);
  EXPECT_LE(MaxAbsDiff(solver.Apply(v), expected), kModelRelTol * MaxAbs(expected));
}

TEST(LRTRSR1, ASingularMiddleMatrixDropsTheOldestPairs) {
  // u = y − γs: a pair with u = 0 makes M = [0]; two copies of one pair make M = c·[1 1; 1 1].
  // What remains after the oldest go is the dense SR1 matrix of the newest pair (or γ·I).
  const double gamma = 2.0;
  const Vector s = {1.0, 0.5, -1.0}, y = {3.0, 1.0, -1.5}, flat = {2.0, 1.0, -2.0};
  const struct {
    const char* what;
    std::vector<std::pair<Vector, Vector>> stored;
    std::int64_t remaining;
  } cases[] = {{"y = γ·s", {{s, flat}}, 0}, {"one pair twice", {{s, y}, {s, y}}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dense A = testing::Identity(3);
    FlatQuadratic q(A, {0.0, 0.0, 0.0}, 0.0, {0.0, 0.0, 0.0});
    ExposedLRTRSR1 solver(&q.problem, &q.start);
    solver.SetParams({{"Max_Iteration", 0}, {"DEBUG", NOOUTPUT}});
    solver.Run();  // makes the memory
    solver.SetGammaValue(gamma);
    for (const auto& [sv, yv] : c.stored) solver.Store(sv, yv);
    const Vector v = {0.3, -1.0, 2.0};
    const Vector Bv = solver.Apply(v);
    EXPECT_EQ(solver.GetHistoryCount(), c.remaining);
    ASSERT_TRUE(std::isfinite(MaxAbs(Bv)));
    const std::vector<std::pair<Vector, Vector>> last(c.stored.end() - c.remaining, c.stored.end());
    const Vector expected = Times(DenseSR1(gamma, last, 3), v);
    EXPECT_LE(MaxAbsDiff(Bv, expected), kModelRelTol * MaxAbs(expected));
  }
}

TEST(LRTRSR1, NoMemoryGivesTheScaledIdentityModel) {
  for (double lengthSY : {0.0, -3.0}) {
    SCOPED_TRACE(::testing::Message() << "LengthSY " << lengthSY);
    FlatQuadratic q = SpdProblem();
    ExposedLRTRSR1 solver(&q.problem, &q.start);
    solver.SetParams({{"LengthSY", lengthSY}, {"Max_Iteration", 2000}});
    QuietRun(solver);
    EXPECT_EQ(solver.GetHistoryCount(), 0);
    EXPECT_GT(solver.storedPairs, 0);  // accepted updates still set γ
    ASSERT_TRUE(std::isfinite(solver.GetGradNorm()));
    EXPECT_LT(solver.GetGradNorm() / solver.GetInitialGradNorm(), 1e-5);
    EXPECT_LT(solver.GetIterCount(), 2000);
    const Vector v = {0.3, -1.0, 2.0, 0.5, 1.5, -0.2};
    const Vector Bv = solver.Apply(v);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(Bv[i], solver.GetGamma() * v[i]);
  }
}

TEST(LRTRSR1, ASecondRunStartsFromAnEmptyMemory) {
  // The second run of one object behaves as a new solver started from the first run's end.
  FlatQuadratic q = SpdProblem();
  const ParameterMap params = {{"Max_Iteration", 3}, {"Tolerance", 0.0}, {"LengthSY", 2}};
  ExposedLRTRSR1 twice(&q.problem, &q.start);
  twice.SetParams(params);
  QuietRun(twice);
  ASSERT_GT(twice.GetHistoryCount(), 0);
  FlatVector middle(q.problem.A.rows);
  middle.Assign(Values(twice.GetCurrentPoint()));
  ExposedLRTRSR1 fresh(&q.problem, &middle);
  fresh.SetParams(params);
  QuietRun(twice);
  QuietRun(fresh);
  EXPECT_EQ(twice.GetIterCount(), fresh.GetIterCount());
  EXPECT_EQ(twice.GetHistoryCount(), fresh.GetHistoryCount());
  EXPECT_EQ(twice.GetGamma(), fresh.GetGamma());
  EXPECT_EQ(Values(twice.GetCurrentPoint()), Values(fresh.GetCurrentPoint()));
  const Vector v = {0.3, -1.0, 2.0, 0.5, 1.5, -0.2};
  EXPECT_EQ(twice.Apply(v), fresh.Apply(v));
}

TEST(SR1Methods, CheckParamsEndsWithTheMethodBlock) {
  FlatQuadratic q = SpdProblem();
  RTRSR1 dense(&q.problem, &q.start);
  LRTRSR1 limited(&q.problem, &q.start);
  limited.SetParams({{"LengthSY", -1}});
  const struct {
    Solvers* solver;
    std::string block;
  } cases[] = {{&dense,
                "RTRSR1 METHOD PARAMETERS:\n"
                "isconvex      :              0[YES]\n"},
               {&limited,
                "LRTRSR1 METHOD PARAMETERS:\n"
                "isconvex      :              0[YES],\tLengthSY      :             -1[NO]\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.solver->GetMethodName());
    testing::StdoutCapture out;
    c.solver->CheckParams();
    const std::string text = out.Text();
    ASSERT_GE(text.size(), c.block.size());
    EXPECT_EQ(text.substr(text.size() - c.block.size()), c.block);
    // Both tighten the family's residual test.
    EXPECT_NE(
        text.find("theta         :            0.1[YES],\tkappa         :            0.1[YES]"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace KESTREL
