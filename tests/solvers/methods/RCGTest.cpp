// RCG on a flat space: each conjugate-gradient formula on hand-made vectors against its
// textbook value, the clamps, the descent test, the restarts every ManDim iterations, the
// fallback for an unknown formula and the printed texts. Its Brockett runs on the Stiefel
// manifold are in the convergence table of QuasiNewtonTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "problems/brockett/StieBrockett.h"
#include "solvers/RSD.h"
#include "solvers/methods/RCG.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FlatVector;
using Values = std::vector<double>;

constexpr std::int64_t kDim = 4;
constexpr double kRelTol = 1e-14;
constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2^-52

double Dot(const Values& a, const Values& b) {
  double r = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) r += a[i] * b[i];
  return r;
}

Values Reversed(Values v) {
  std::reverse(v.begin(), v.end());
  return v;
}

Values Combination(double a, const Values& u, double b, const Values& v) {
  Values r(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) r[i] = a * u[i] + b * v[i];
  return r;
}

Values ValuesOf(const Element* e) { return Values(e->ReadData(), e->ReadData() + e->GetLength()); }

void Assign(Element* e, const Values& v) { dynamic_cast<FlatVector*>(e)->Assign(v); }

// A flat space whose transport reverses the coordinates: an isometry that, unlike the default
// copy, shows which vectors a formula transports.
class ReversingFlat : public testing::FlatManifold {
 public:
  explicit ReversingFlat(std::int64_t dim) : FlatManifold(dim) {}
  void VectorTransport(const Element*, const Element*, const Element*, const Element* xix,
                       Element* result) override {
    Assign(result, Reversed(ValuesOf(xix)));
  }
};

Dense PositiveDefinite(std::int64_t n, unsigned seed) {
  const Dense A = testing::RandomNormal(n, n, seed);
  return testing::Transpose(A) * A + testing::Identity(n);
}

// f(x) = d·xᵀBx on ℝ^kDim, B positive definite: the Brockett cost with p = 1 on a flat space, a
// convex quadratic with its minimum 0 at x = 0.
template <class Space>
struct FlatBrockett {
  FlatBrockett()
      : manifold(kDim), B(PositiveDefinite(kDim, 31)), x0(kDim), problem(B.v.data(), &d, kDim, 1) {
    x0.Assign({1.0, -2.0, 0.5, 3.0});
    problem.SetDomain(&manifold);
  }
  Space manifold;
  Dense B;
  double d = 0.75;
  FlatVector x0;
  StieBrockett problem;
};

// The solver with the parts a test drives by hand.
class RCGProbe : public RCG {
 public:
  using RCG::ComputeSearchDirection;
  using RCG::IterCount;
  using RCG::PrintMethodInfo;
  using RCG::RCG;
  using RCG::SearchDirection;
  using RCG::UpdateAfterStep;

  // The state after a step along d from x with gradients g1 at x and g2 at the new point, as
  // the loop leaves it before the update of iteration `iteration`.
  void SetStep(const Values& d, const Values& g1, const Values& g2, std::int64_t iteration = 1) {
    Assign(SearchDirection.get(), d);
    Assign(StepVector.get(), d);
    Assign(CurrentGradient.get(), g1);
    Assign(TrialGradient.get(), g2);
    Assign(TrialPoint.get(), ValuesOf(CurrentPoint.get()));
    IterCount = iteration;
  }
  Values Direction() const { return ValuesOf(SearchDirection.get()); }
};

double MaxAbsDiff(const Values& a, const Values& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

double Scale(const Values& a) {
  double m = 0.0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

// The formulas in their textbook form, with T = the reversal: y = g2 − T(g1).
struct Textbook {
  Textbook(const Values& d, const Values& g1, const Values& g2)
      : g1(g1), g2(g2), Td(Reversed(d)), y(Combination(1, g2, -1, Reversed(g1))) {}
  double FR() const { return Dot(g2, g2) / Dot(g1, g1); }
  double PR() const { return Dot(y, g2) / Dot(g1, g1); }
  double HS() const { return Dot(y, g2) / Dot(Td, y); }
  double DY() const { return Dot(g2, g2) / Dot(Td, y); }
  double HZ() const {
    const double c = Dot(y, Td);
    return Dot(Combination(1, y, -2 * Dot(y, y) / c, Td), g2) / c;
  }
  Values g1, g2, Td, y;
};

TEST(RCG, EachFormulaGivesItsCoefficientAndDirection) {
  const Values d = {0.3, -1.2, 0.8, 2.0};
  const Values g1 = {1.5, 0.2, -0.7, 0.4};
  const Values g2 = {0.6, -0.9, 0.25, 1.1};
  const Textbook book(d, g1, g2);
  // FR_PR takes the Polak–Ribière value here: it lies inside [−FR, FR].
  ASSERT_LT(std::fabs(book.PR()), book.FR());
  const std::map<RCGmethodKind, double> expected = {
      {FLETCHER_REEVES, book.FR()}, {POLAK_RIBIERE_MOD, book.PR()}, {HESTENES_STIEFEL, book.HS()},
      {FR_PR, book.PR()},           {DAI_YUAN, book.DY()},          {HAGER_ZHANG, book.HZ()},
  };
  for (const auto& [method, sigma] : expected) {
    SCOPED_TRACE(RCGmethodName(method));
    FlatBrockett<ReversingFlat> flat;
    RCGProbe solver(&flat.problem, &flat.x0);
    solver.SetParams({{"RCGmethod", method}});
    solver.SetStep(d, g1, g2);
    solver.UpdateAfterStep();
    EXPECT_NEAR(solver.GetSigma(), sigma, kRelTol * std::fabs(sigma));
    const Values direction = Combination(sigma, book.Td, -1, g2);
    EXPECT_LE(MaxAbsDiff(solver.Direction(), direction), kRelTol * Scale(direction));
  }
}

TEST(RCG, ClampsOfThePolakRibiereFormulas) {
  // FR_PR clamps the Polak–Ribière value to [−FR, FR] whatever the line search;
  // POLAK_RIBIERE_MOD clamps a negative value at 0 (and steps along −g2) only under STRONGWOLFE.
  const Values g1 = {1, 0, 0, 0};
  const Values d = {0, 0, 1, 0};
  struct Row {
    const char* why;
    RCGmethodKind method;
    LineSearchKind search;
    Values g2;
    double sigma;  // as a multiple of the value named in `why`
    bool negativeGradientStep;
  };
  // T(g1) = (0,0,0,1). g2 = (0,0,0,a): y = (0,0,0,a−1), PR = a(a−1), FR = a².
  const std::vector<Row> rows = {
      {"PR below -FR: -FR", FR_PR, ARMIJO, {0, 0, 0, 0.25}, -0.0625, false},
      {"PR above FR: FR", FR_PR, ARMIJO, {0, 0, 0, -2}, 4, false},
      {"PR inside: PR", FR_PR, ARMIJO, {0, 0, 0, 2}, 2, false},
      {"negative PR kept with ARMIJO", POLAK_RIBIERE_MOD, ARMIJO, {0, 0, 0, 0.5}, -0.25, false},
      {"negative PR is 0 with STRONGWOLFE",
       POLAK_RIBIERE_MOD,
       STRONGWOLFE,
       {0, 0, 0, 0.5},
       0,
       true},
      {"positive PR kept with STRONGWOLFE", POLAK_RIBIERE_MOD, STRONGWOLFE, {0, 0, 0, 2}, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FlatBrockett<ReversingFlat> flat;
    RCGProbe solver(&flat.problem, &flat.x0);
    solver.SetParams({{"RCGmethod", row.method}, {"LineSearch_LS", row.search}});
    solver.SetStep(d, g1, row.g2);
    solver.UpdateAfterStep();
    EXPECT_EQ(solver.GetSigma(), row.sigma);
    const Values direction = row.negativeGradientStep
                                 ? Combination(0, d, -1, row.g2)
                                 : Combination(row.sigma, Reversed(d), -1, row.g2);
    EXPECT_EQ(solver.Direction(), direction);
  }
}

TEST(RCG, KeepsOnlyAClearDescentDirection) {
  // ⟨d, g⟩ must be a number below −2^-52; exactly −2^-52, a NaN or an infinite slope (a
  // coefficient from a zero denominator) resets to −g.
  const Values g = {1, 0, 0, 0};
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double slope;
    bool kept;
  };
  const std::vector<Row> rows = {{-2 * kEps, true},
                                 {-kEps, false},
                                 {0.5, false},
                                 {std::numeric_limits<double>::quiet_NaN(), false},
                                 {-inf, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "slope " << row.slope);
    FlatBrockett<testing::FlatManifold> flat;
    RCGProbe solver(&flat.problem, &flat.x0);
    const Values d = {row.slope, 0.5, 0, 0};
    solver.SetStep(d, g, g);
    solver.ComputeSearchDirection();
    const Values direction = solver.Direction();
    if (row.kept) {
      EXPECT_EQ(direction, d);
    } else {
      EXPECT_EQ(direction, (Values{-1, 0, 0, 0}));
    }
  }
}

struct RunText {
  std::vector<double> costs;
  std::int64_t iterations;
  std::map<std::int64_t, bool> resetNote;  // per printed iteration
  std::string out;
};

// Runs on the flat Brockett cost and reads, for every printed iteration, whether its method
// part carries the reset note.
template <class Solver>
RunText RunFlat(const ParameterMap& params) {
  FlatBrockett<testing::FlatManifold> flat;
  Solver solver(&flat.problem, &flat.x0);
  solver.SetParams(params);
  RunText r;
  testing::ConsoleCapture console;
  {
    testing::StdoutCapture out;
    solver.Run();
    r.out = out.Text();
  }
  r.iterations = solver.GetIterCount();
  r.costs.assign(solver.GetCostHistory(), solver.GetCostHistory() + solver.GetHistoryLength());
  std::istringstream lines(console.Text());
  std::int64_t iteration = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("i:", 0) == 0) iteration = std::stoll(line.substr(2));
    if (line.rfind("\tsigma:", 0) == 0) {
      r.resetNote[iteration] =
          line.find("Reset search direction to the negative gradient,") != std::string::npos;
    }
  }
  return r;
}

TEST(RCG, ManDimOneIsSteepestDescentWithTheResetNoteEveryLine) {
  const RunText rcg = RunFlat<RCG>({{"ManDim", 1}});
  const RunText rsd = RunFlat<RSD>({});
  ASSERT_GT(rcg.iterations, 2);
  EXPECT_EQ(rcg.costs, rsd.costs) << "the same steps as RSD (both start with BBSTEP)";
  EXPECT_EQ(static_cast<std::int64_t>(rcg.resetNote.size()), rcg.iterations);
  for (const auto& [iteration, reset] : rcg.resetNote) EXPECT_TRUE(reset) << "i:" << iteration;
}

TEST(RCG, RestartsEveryManDimIterationsAndManDimZeroNeverDoes) {
  const RunText every3 = RunFlat<RCG>({{"ManDim", 3}, {"Tolerance", 1e-12}});
  ASSERT_GT(every3.iterations, 6);
  bool conjugateStep = false;
  for (const auto& [iteration, reset] : every3.resetNote) {
    if (iteration % 3 == 0) {
      EXPECT_TRUE(reset) << "i:" << iteration;
    }
    conjugateStep = conjugateStep || !reset;
  }
  EXPECT_TRUE(conjugateStep) << "between restarts the directions are conjugate ones";
  // ManDim = 0 would divide by zero; it is the period that never comes, as the default is.
  const RunText never = RunFlat<RCG>({{"ManDim", 0}});
  const RunText byDefault = RunFlat<RCG>({});
  ASSERT_TRUE(std::isfinite(never.costs.back()));
  EXPECT_EQ(never.costs, byDefault.costs);
  EXPECT_LT(never.iterations, 500);
}

TEST(RCG, AnUnknownFormulaIsWarnedAboutAndComputedAsHestenesStiefel) {
  const RunText unknown = RunFlat<RCG>({{"RCGmethod", 7}});
  const RunText hs = RunFlat<RCG>({{"RCGmethod", HESTENES_STIEFEL}});
  EXPECT_EQ(unknown.out, "Warning: RCGmethod 7 does not exist!\nUse RCGmethod HESTENES_STIEFEL!\n");
  EXPECT_EQ(hs.out, "");
  EXPECT_EQ(unknown.costs, hs.costs);
}

TEST(RCG, CheckParamsPrintsItsBlockAfterTheLineSearchBlock) {
  struct Row {
    ParameterMap params;
    std::string block;
  };
  const std::vector<Row> rows = {
      {{},
       "InitSteptype  :         BBSTEP[YES]\n"
       "RCG METHOD PARAMETERS:\n"
       "ManDim        :9223372036854775807[YES],\tRCGmethod     :HESTENES_STIEFEL[YES]\n"},
      {{{"ManDim", 0}, {"RCGmethod", 3}},
       "InitSteptype  :         BBSTEP[YES]\n"
       "RCG METHOD PARAMETERS:\n"
       "ManDim        :              0[YES],\tRCGmethod     :          FR_PR[YES]\n"},
      {{{"ManDim", -4}, {"RCGmethod", 6}},
       "InitSteptype  :         BBSTEP[YES]\n"
       "RCG METHOD PARAMETERS:\n"
       "ManDim        :             -4[NO],\tRCGmethod     :        UNKNOWN[NO]\n"},
  };
  for (const Row& row : rows) {
    FlatBrockett<testing::FlatManifold> flat;
    RCG solver(&flat.problem, &flat.x0);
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

TEST(RCG, ProgressTextWithAndWithoutTheResetNote) {
  // FLETCHER_REEVES with |g1|² = 4, |g2|² = 1: σ = 0.25. The new direction σ·T(d) − g2 has
  // slope −0.5 against g1 (the gradient the print sees), so no note; at a restart iteration the
  // update is skipped, σ keeps its value and the note is printed.
  FlatBrockett<ReversingFlat> flat;
  RCGProbe solver(&flat.problem, &flat.x0);
  solver.SetParams({{"RCGmethod", FLETCHER_REEVES}, {"ManDim", 2}});
  solver.SetStep({0, 0, 0, -1}, {2, 0, 0, 0}, {0, 1, 0, 0});
  solver.UpdateAfterStep();
  {
    testing::ConsoleCapture console;
    solver.PrintMethodInfo();
    EXPECT_EQ(console.Text(), "\n\tsigma:2.500e-01,\n");
  }
  solver.SetStep({0, 0, 0, -1}, {2, 0, 0, 0}, {0, 1, 0, 0}, 2);
  solver.UpdateAfterStep();
  testing::ConsoleCapture console;
  solver.PrintMethodInfo();
  EXPECT_EQ(console.Text(),
            "\n\tsigma:2.500e-01,Reset search direction to the negative gradient,\n");
}

}  // namespace
}  // namespace KESTREL
