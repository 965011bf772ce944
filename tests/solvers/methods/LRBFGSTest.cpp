// LRBFGS on a flat space, where the truth is plain linear algebra: the two-loop recursion
// against the dense inverse-BFGS matrix of the same pairs, the ring of pairs, the cautious
// update, the memory checks of Run and the printed texts. Its Brockett runs on the Stiefel
// manifold are in the convergence table of QuasiNewtonTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "problems/brockett/StieBrockett.h"
#include "solvers/methods/LRBFGS.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FlatVector;
using Values = std::vector<double>;

constexpr std::int64_t kDim = 5;
constexpr double kRelTol = 1e-12;

double Dot(const Values& a, const Values& b) {
  double r = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) r += a[i] * b[i];
  return r;
}

Values Reversed(Values v) {
  std::reverse(v.begin(), v.end());
  return v;
}

Values Column(const Dense& a, std::int64_t j) {
  return Values(a.v.begin() + j * a.rows, a.v.begin() + (j + 1) * a.rows);
}

Values ValuesOf(const Element* e) { return Values(e->ReadData(), e->ReadData() + e->GetLength()); }

void Assign(Element* e, const Values& v) { dynamic_cast<FlatVector*>(e)->Assign(v); }

// A flat space whose transport reverses the coordinates: an isometry that, unlike the default
// copy, shows which vectors were transported. It also records the first vector of every inner
// product, to follow the order in which stored pairs are visited.
class ReversingFlat : public testing::FlatManifold {
 public:
  explicit ReversingFlat(std::int64_t dim) : FlatManifold(dim) {}
  void VectorTransport(const Element*, const Element*, const Element*, const Element* xix,
                       Element* result) override {
    Assign(result, Reversed(ValuesOf(xix)));
  }
  double Metric(const Element* x, const Element* etax, const Element* xix) override {
    metricFirst.push_back(etax);
    return FlatManifold::Metric(x, etax, xix);
  }
  std::vector<const Element*> metricFirst;
};

// f(x) = d·xᵀBx on ℝ^kDim, B positive definite: the Brockett cost with p = 1 on a flat space, a
// convex quadratic with its minimum 0 at x = 0.
Dense PositiveDefinite(std::int64_t n, unsigned seed) {
  const Dense A = testing::RandomNormal(n, n, seed);
  return testing::Transpose(A) * A + static_cast<double>(n) * testing::Identity(n);
}

template <class Space>
struct FlatBrockett {
  FlatBrockett()
      : manifold(kDim), B(PositiveDefinite(kDim, 21)), x0(kDim), problem(B.v.data(), &d, kDim, 1) {
    x0.Assign(Column(testing::RandomNormal(kDim, 1, 22), 0));
    problem.SetDomain(&manifold);
  }
  Space manifold;
  Dense B;
  double d = 1.5;
  FlatVector x0;
  StieBrockett problem;
};

// The solver with the parts a test drives by hand.
class LRBFGSProbe : public LRBFGS {
 public:
  using LRBFGS::ComputeSearchDirection;
  using LRBFGS::CurrentGradient;
  using LRBFGS::gamma;
  using LRBFGS::HistoryCount;
  using LRBFGS::HistoryStart;
  using LRBFGS::IsUpdateHessian;
  using LRBFGS::LRBFGS;
  using LRBFGS::nV;
  using LRBFGS::nVp;
  using LRBFGS::PrintMethodInfo;
  using LRBFGS::RhoHistory;
  using LRBFGS::SearchDirection;
  using LRBFGS::SHistory;
  using LRBFGS::UpdateAfterStep;
  using LRBFGS::YHistory;

  // Makes the pair memory (Run without iterations) with the given parameters.
  void Prepare(ParameterMap params) {
    params["Max_Iteration"] = 0;
    params["DEBUG"] = NOOUTPUT;
    SetParams(params);
    Run();
  }

  // The step from x to x + e with gradients g1 and g2, as the loop leaves it before the update
  // (GradNorm still the norm at x), then the update.
  void Step(const Values& e, const Values& g1, const Values& g2, double initialGradNorm = 1.0) {
    Assign(StepVector.get(), e);
    Assign(CurrentGradient.get(), g1);
    Assign(TrialGradient.get(), g2);
    Values x2 = ValuesOf(CurrentPoint.get());
    for (std::size_t i = 0; i < x2.size(); ++i) x2[i] += e[i];
    Assign(TrialPoint.get(), x2);
    GradNorm = std::sqrt(Dot(g1, g1));
    InitialGradNorm = initialGradNorm;
    IterCount = 2;
    UpdateAfterStep();
  }

  Values Direction(const Values& g) {
    Assign(CurrentGradient.get(), g);
    ComputeSearchDirection();
    return ValuesOf(SearchDirection.get());
  }

  std::vector<std::pair<Values, Values>> Pairs() const {
    std::vector<std::pair<Values, Values>> pairs;
    for (std::int64_t i = 0; i < HistoryCount; ++i) {
      pairs.emplace_back(ValuesOf(SHistory[i].get()), ValuesOf(YHistory[i].get()));
    }
    return pairs;
  }
};

// A pair with positive curvature: e random, y = A·e with A positive definite; g1 random, g2 =
// g1 + y, so that on the flat space s = e and y = g2 − g1.
struct HandPair {
  Values e, g1, g2;
};
HandPair MakePair(unsigned seed) {
  const Dense A = testing::RandomNormal(kDim, kDim, 100);
  const Dense S = testing::Transpose(A) * A + testing::Identity(kDim);
  const Dense e = testing::RandomNormal(kDim, 1, seed);
  const Dense g1 = testing::RandomNormal(kDim, 1, seed + 1000);
  return {Column(e, 0), Column(g1, 0), Column(g1 + S * e, 0)};
}

Values YOf(const HandPair& p) {
  Values y = p.g2;
  for (std::size_t i = 0; i < y.size(); ++i) y[i] -= p.g1[i];
  return y;
}

double MaxAbsDiff(const Values& a, const Values& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double MaxAbs(const Values& a) {
  double m = 0.0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

TEST(LRBFGS, TwoLoopRecursionAppliesTheInverseBFGSMatrixOfTheStoredPairs) {
  // Five pairs into a memory of four: the ring wraps once, and the direction must be −H·g with
  // H built densely from γ·I, γ = ⟨s, y⟩/⟨y, y⟩ of the newest pair, by the BFGS inverse update
  // with pairs 2 to 5, oldest first.
  FlatBrockett<testing::FlatManifold> flat;
  LRBFGSProbe solver(&flat.problem, &flat.x0);
  solver.Prepare({{"LengthSY", 4}});
  std::vector<HandPair> pairs;
  for (unsigned k = 0; k < 5; ++k) {
    pairs.push_back(MakePair(k + 1));
    solver.Step(pairs[k].e, pairs[k].g1, pairs[k].g2);
    ASSERT_TRUE(solver.IsUpdateHessian);
  }
  EXPECT_EQ(solver.HistoryCount, 4);
  EXPECT_EQ(solver.HistoryStart, 1);

  const Values& sNew = pairs[4].e;
  const double gamma = Dot(sNew, YOf(pairs[4])) / Dot(YOf(pairs[4]), YOf(pairs[4]));
  Dense H = gamma * testing::Identity(kDim);
  for (int k = 1; k < 5; ++k) {
    Dense s(kDim, 1), y(kDim, 1);
    s.v = pairs[k].e;
    y.v = YOf(pairs[k]);
    const double rho = 1.0 / Dot(s.v, y.v);
    const Dense V = testing::Identity(kDim) - rho * (y * testing::Transpose(s));
    H = testing::Transpose(V) * H * V + rho * (s * testing::Transpose(s));
  }
  Dense g = testing::RandomNormal(kDim, 1, 99);
  const Values expected = Column(-1.0 * (H * g), 0);
  const Values direction = solver.Direction(g.v);
  EXPECT_LE(MaxAbsDiff(direction, expected), kRelTol * MaxAbs(expected));
}

TEST(LRBFGS, RingIsVisitedNewestFirstThenOldestFirst) {
  // After the fifth pair with LengthSY = 4 the newest pair sits at ring index 0 and the oldest
  // at 1: the first loop visits 0, 3, 2, 1 and the second 1, 2, 3, 0.
  FlatBrockett<ReversingFlat> flat;
  LRBFGSProbe solver(&flat.problem, &flat.x0);
  solver.Prepare({{"LengthSY", 4}});
  for (unsigned k = 0; k < 5; ++k) {
    const HandPair p = MakePair(k + 1);
    // With g1 = 0 and the reversing transport P, s = P·e and y = g2: g2 = P·(A·e) keeps the
    // curvature ⟨s, y⟩ = ⟨e, A·e⟩ positive.
    solver.Step(p.e, Values(kDim, 0.0), Reversed(YOf(p)));
    ASSERT_TRUE(solver.IsUpdateHessian) << "pair " << k;
  }
  ASSERT_EQ(solver.HistoryStart, 1);
  flat.manifold.metricFirst.clear();
  solver.Direction(Values(kDim, 1.0));
  std::vector<std::string> visits;
  for (const Element* v : flat.manifold.metricFirst) {
    for (std::int64_t i = 0; i < 4; ++i) {
      if (v == solver.SHistory[i].get()) visits.push_back("s" + std::to_string(i));
      if (v == solver.YHistory[i].get()) visits.push_back("y" + std::to_string(i));
    }
  }
  EXPECT_EQ(visits, (std::vector<std::string>{"s0", "s3", "s2", "s1", "y1", "y2", "y3", "y0"}));
}

TEST(LRBFGS, StoredPairsFollowEveryStepWhetherThePairIsKeptOrNot) {
  // The reversing transport marks every transported vector. A rejected pair (negative
  // curvature) transports every stored pair and changes nothing else; an accepted one transports
  // every stored pair but the one it adds.
  FlatBrockett<ReversingFlat> flat;
  LRBFGSProbe solver(&flat.problem, &flat.x0);
  solver.Prepare({{"LengthSY", 3}});
  const Values zero(kDim, 0.0);
  const Values e1 = {1, 0, 0, 0, 0}, e2 = {0, 2, 0, 0, 0}, e3 = {0, 0, 0, 3, 1};
  solver.Step(e1, zero, Values{0, 0, 0, 0, 2});  // s = P·e1 = (0,0,0,0,1), y = 2·s
  solver.Step(e2, zero, Values{0, 0, 0, 4, 0});  // s = (0,0,0,2,0), y = 2·s
  ASSERT_EQ(solver.HistoryCount, 2);
  const auto before = solver.Pairs();
  const double gammaBefore = solver.gamma;
  const std::vector<double> rhoBefore = {solver.RhoHistory[0], solver.RhoHistory[1]};
  const std::int64_t nVpBefore = solver.nVp;

  solver.Step(e3, zero, Values{-1, -3, 0, 0, 0});  // ⟨s, y⟩ = −10: rejected
  EXPECT_FALSE(solver.IsUpdateHessian);
  EXPECT_EQ(solver.HistoryCount, 2);
  EXPECT_EQ(solver.HistoryStart, 0);
  EXPECT_EQ(solver.gamma, gammaBefore);
  EXPECT_EQ(solver.RhoHistory[0], rhoBefore[0]);
  EXPECT_EQ(solver.RhoHistory[1], rhoBefore[1]);
  EXPECT_EQ(solver.nVp - nVpBefore, 1 + 2 * 2) << "the gradient and both stored pairs";
  const auto after = solver.Pairs();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i].first, Reversed(before[i].first)) << "s of pair " << i;
    EXPECT_EQ(after[i].second, Reversed(before[i].second)) << "y of pair " << i;
  }

  // Accepted into the full ring's oldest slot: the new pair as computed, the two others carried.
  solver.Step(e1, zero, Values{0, 0, 0, 0, 5});  // third pair, ring now full
  const auto full = solver.Pairs();
  solver.Step(e2, zero, Values{0, 0, 0, 7, 0});  // s = (0,0,0,2,0), y = (0,0,0,7,0)
  EXPECT_EQ(solver.HistoryStart, 1);
  const auto wrapped = solver.Pairs();
  EXPECT_EQ(wrapped[0].first, (Values{0, 0, 0, 2, 0}));
  EXPECT_EQ(wrapped[0].second, (Values{0, 0, 0, 7, 0}));
  EXPECT_EQ(solver.RhoHistory[0], 1.0 / 14.0);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(wrapped[i].first, Reversed(full[i].first)) << "s of pair " << i;
    EXPECT_EQ(wrapped[i].second, Reversed(full[i].second)) << "y of pair " << i;
  }
  EXPECT_EQ(solver.gamma, 14.0 / 49.0);
}

TEST(LRBFGS, PairsWithoutUsableCurvatureAreNotStored) {
  // Each row is rejected by one clause of the cautious test, the last by the finiteness guard:
  // with nu = 0 near convergence the test itself lets ⟨s, y⟩ = 0 through, and ρ = 1/0 would
  // reach every later direction.
  struct Row {
    const char* why;
    double nu, initialGradNorm;
    Values e, g2;
  };
  const Values g1 = {1, 0, 0, 0, 0};
  const std::vector<Row> rows = {
      {"ratio below nu·|g|^mu", 0.5, 1.0, {1, 0, 0, 0, 0}, {1.25, 0, 0, 0, 0}},
      {"<s, s> not above 2^-52", 1e-4, 1.0, {1e-9, 0, 0, 0, 0}, {1.001, 0, 0, 0, 0}},
      {"<s, y> = 0 with a zero threshold", 0.0, 1e6, {0, 1, 0, 0, 0}, {2, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FlatBrockett<testing::FlatManifold> flat;
    LRBFGSProbe solver(&flat.problem, &flat.x0);
    solver.Prepare({{"LengthSY", 4}, {"nu", row.nu}});
    solver.Step(row.e, g1, row.g2, row.initialGradNorm);
    EXPECT_FALSE(solver.IsUpdateHessian);
    EXPECT_EQ(solver.HistoryCount, 0);
    EXPECT_EQ(solver.gamma, 1.0);
    const Values direction = solver.Direction({0, 3, 0, 0, 0});
    EXPECT_EQ(direction, (Values{0, -3, 0, 0, 0}));
  }
}

TEST(LRBFGS, FirstDirectionIsTheNegativeGradientAndAnEmptyMemoryScalesIt) {
  for (std::int64_t length : {4, 0}) {
    SCOPED_TRACE(::testing::Message() << "LengthSY " << length);
    FlatBrockett<testing::FlatManifold> flat;
    LRBFGSProbe solver(&flat.problem, &flat.x0);
    solver.Prepare({{"LengthSY", static_cast<double>(length)}});
    const Values g = ValuesOf(solver.CurrentGradient.get());
    solver.ComputeSearchDirection();
    Values minusG = g;
    for (double& v : minusG) v = -v;
    EXPECT_EQ(ValuesOf(solver.SearchDirection.get()), minusG);
  }
  // LengthSY = 0 stores nothing, yet an accepted pair still sets γ = ⟨s, y⟩/⟨y, y⟩.
  FlatBrockett<testing::FlatManifold> flat;
  LRBFGSProbe solver(&flat.problem, &flat.x0);
  solver.Prepare({{"LengthSY", 0}});
  solver.Step({1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {5, 0, 0, 0, 0});  // s = e1, y = 4·e1
  EXPECT_TRUE(solver.IsUpdateHessian);
  EXPECT_EQ(solver.HistoryCount, 0);
  EXPECT_EQ(solver.Direction({0, 8, 0, 0, 0}), (Values{0, -2, 0, 0, 0}));
}

TEST(LRBFGS, RunRefusesAMemoryItCannotHave) {
  // A negative length would size the allocations negatively; 2^62 pairs exceed the address
  // space. Either ends Run with its message before anything is evaluated.
  struct Row {
    double length;
    std::string message;
  };
  const std::vector<Row> rows = {
      {-1,
       "Error: LengthSY = -1 is negative; LRBFGS needs a memory of 0 or more pairs and does "
       "not run!\n"},
      {4611686018427387904.0,
       "Error: the memory of LengthSY = 4611686018427387904 pairs cannot "
       "be allocated; LRBFGS does not run!\n"},
  };
  for (const Row& row : rows) {
    FlatBrockett<testing::FlatManifold> flat;
    LRBFGS solver(&flat.problem, &flat.x0);
    solver.SetParams({{"LengthSY", row.length}});
    testing::ConsoleCapture console;
    testing::StdoutCapture out;
    solver.Run();
    EXPECT_EQ(out.Text(), row.message);
    EXPECT_EQ(console.Text(), "");
    EXPECT_EQ(solver.GetIterCount(), 0);
    EXPECT_EQ(solver.Getnf(), 0);
    EXPECT_TRUE(std::isnan(solver.GetTrialCost()));
  }
}

TEST(LRBFGS, RunningTwiceStartsWithAnEmptyMemory) {
  // The second run continues from the point the first reached; the pairs of the first run
  // belong to its tangent spaces and are dropped.
  FlatBrockett<testing::FlatManifold> flat;
  LRBFGSProbe solver(&flat.problem, &flat.x0);
  solver.SetParams({{"Max_Iteration", 6}, {"DEBUG", NOOUTPUT}});
  solver.Run();
  ASSERT_EQ(solver.GetIterCount(), 6);
  ASSERT_EQ(solver.HistoryCount, 4);
  solver.SetParams({{"Max_Iteration", 0}});
  solver.Run();
  EXPECT_EQ(solver.HistoryCount, 0);
  solver.SetParams({{"Max_Iteration", 500}});
  solver.Run();
  ASSERT_TRUE(std::isfinite(solver.GetGradNorm()));
  EXPECT_LT(solver.GetGradNorm(), 1e-6 * solver.GetInitialGradNorm());
  EXPECT_LT(solver.GetIterCount(), 500);
}

TEST(LRBFGS, CheckParamsPrintsItsBlockAfterTheLineSearchBlock) {
  struct Row {
    ParameterMap params;
    std::string block;
  };
  const std::vector<Row> rows = {
      {{},
       "InitSteptype  :     QUADINTMOD[YES]\n"
       "LRBFGS METHOD PARAMETERS:\n"
       "nu            :         0.0001[YES],\tmu            :              1[YES]\n"
       "isconvex      :              0[YES],\tLengthSY      :              4[YES]\n"},
      {{{"nu", 1}, {"mu", -0.5}, {"isconvex", 3}, {"LengthSY", -2}},
       "InitSteptype  :     QUADINTMOD[YES]\n"
       "LRBFGS METHOD PARAMETERS:\n"
       "nu            :              1[NO],\tmu            :           -0.5[NO]\n"
       "isconvex      :              1[YES],\tLengthSY      :             -2[NO]\n"},
  };
  for (const Row& row : rows) {
    FlatBrockett<testing::FlatManifold> flat;
    LRBFGS solver(&flat.problem, &flat.x0);
    solver.SetParams(row.params);
    testing::StdoutCapture out;
    solver.CheckParams();
    const std::string text = out.Text();
    EXPECT_EQ(text.rfind("GENERAL PARAMETERS:\n", 0), 0u) << text;
    const std::size_t at = text.find("InitSteptype  :");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at), row.block);
  }
}

TEST(LRBFGS, ProgressTextOfAnAcceptedAndARejectedPair) {
  FlatBrockett<testing::FlatManifold> flat;
  LRBFGSProbe solver(&flat.problem, &flat.x0);
  solver.Prepare({});
  const Values g1 = {1, 0, 0, 0, 0};
  // s = e1, y = 2·e1: ⟨s, y⟩ = 2, ⟨s, s⟩ = 1, ρ = γ = 1/2.
  solver.Step({1, 0, 0, 0, 0}, g1, {3, 0, 0, 0, 0});
  {
    testing::ConsoleCapture console;
    solver.PrintMethodInfo();
    EXPECT_EQ(console.Text(),
              "\n\tbetay:1.000e+00,rho:5.000e-01,gamma:5.000e-01,inpss:1.000e+00,"
              "inpsy:2.000e+00,IsUpdateHessian:1,\n");
  }
  // y = −e1: rejected; ρ = −1 is printed, γ keeps its value.
  solver.Step({1, 0, 0, 0, 0}, g1, {0, 0, 0, 0, 0});
  testing::ConsoleCapture console;
  solver.PrintMethodInfo();
  EXPECT_EQ(console.Text(),
            "\n\tbetay:1.000e+00,rho:-1.000e+00,gamma:5.000e-01,inpss:1.000e+00,"
            "inpsy:-1.000e+00,IsUpdateHessian:0,\n");
}

}  // namespace
}  // namespace KESTREL
