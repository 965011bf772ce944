// A sparse B through the module: the same results as full(B), every damaged storage refused
// before an entry is read through it, the symmetry rule on sparse pairs, and the methods and
// parameter sets whose memory grows as n² refused for large n.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"
#include "support/Dense.h"
#include "support/ModuleCall.h"
#include "support/Sparse.h"

namespace KESTREL::testing {
namespace {

using host::ArrayPtr;

// Every solve stops at a gradient norm 1e-6 of the first; the cost is then within a few digits
// more of the optimum than that, relative to the cost's scale Σ|d|·max|λ|.
constexpr double kOptimumTolerance = 1e-8;
// The products with a full and a sparse B differ by rounding only, and so do two runs' costs.
constexpr double kAgreementTolerance = 1e-8;

// One Brockett problem with B held by columns, the weights d and the start X. `Full` expands B
// anew at each call, so a test that needs the dense matrix more than once keeps the result.
struct SparseProblem {
  SparseColumns B;
  std::vector<double> d;
  Dense X;
  Dense Full() const { return B.ToDense(); }
};

// B is drawn from `seed` and the start from `seed + 1`, so one number reproduces the whole
// problem. The weights fall from p to 1: p = 3 gives d = {3, 2, 1}, distinct and positive.
SparseProblem RandomProblem(std::int64_t n, std::int64_t p, unsigned seed) {
  SparseProblem problem{RandomSparseSymmetric(n, 4, seed), {}, RandomOrthonormal(n, p, seed + 1)};
  for (std::int64_t j = 0; j < p; ++j) problem.d.push_back(static_cast<double>(p - j));
  return problem;
}

// The module takes the weights as a p-by-1 matrix. The shape is fixed first, then the values
// replace the storage, which works because both have d.size() entries.
Dense Column(const std::vector<double>& d) {
  Dense c(static_cast<std::int64_t>(d.size()), 1);
  c.v = d;
  return c;
}

// B is only borrowed, so the caller may pass one array to several runs. The other arrays made here
// are owned by this frame and stay alive until the call has returned. No output count is given, so
// the call asks for the default number of results.
CallOutcome SolveWith(const mxArray* B, const SparseProblem& problem, const ArrayPtr& params,
                      double hhr = 0, double paramSet = 1) {
  ArrayPtr D = Matrix(Column(problem.d)), X = Matrix(problem.X);
  ArrayPtr flag = Scalar(hhr), set = Scalar(paramSet);
  return CallGateway({B, D.get(), X.get(), flag.get(), set.get(), params.get()});
}

// A bound on |cost| over orthonormal X: the cost is the sum of d_j·(x_j'·B·x_j), and each factor
// x_j'·B·x_j is at most max|λ| in size. Only the two ends of the spectrum are read, so the
// eigenvalues must come sorted. For d = {3, 2, 1} and λ within [-5, 4] it gives 6·5 = 30.
double CostScale(const Dense& B, const std::vector<double>& d) {
  const std::vector<double> lambda = SymmetricEigenvalues(B);
  double sum = 0.0;
  for (double v : d) sum += std::fabs(v);
  return sum * std::max(std::fabs(lambda.front()), std::fabs(lambda.back()));
}

TEST(SparseB, EveryMethodReachesTheOptimumOfFullBAndAgreesWithItsRun) {
  const SparseProblem problem = RandomProblem(40, 3, 7);
  const Dense full = problem.Full();
  const double optimum = BrockettOptimum(full, problem.d);
  const double scale = CostScale(full, problem.d);
  ArrayPtr sparseB = SparseMatrix(problem.B), fullB = Matrix(full);
  // Each of the eleven methods appears, LRBFGS twice so that parameter set 2 is run as well. Set 2
  // is accepted here because n = 40 is far below the order at which a sparse B rules it out.
  const struct {
    const char* method;
    double hhr, paramSet;
  } runs[] = {
      {"RSD", 0, 1},     {"RNewton", 0, 1},   {"RCG", 0, 3},    {"RBroydenFamily", 0, 1},
      {"RWRBFGS", 0, 1}, {"RBFGS", 1, 1},     {"LRBFGS", 0, 1}, {"LRBFGS", 0, 2},
      {"RTRSD", 0, 1},   {"RTRNewton", 0, 1}, {"RTRSR1", 0, 1}, {"LRTRSR1", 1, 3},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(std::string(r.method) + ", HasHHR " + std::to_string(r.hhr) + ", set " +
                 std::to_string(r.paramSet));
    ArrayPtr params = Params(r.method, {{"Max_Iteration", 5000}, {"DEBUG", 0}});
    // The two runs differ in the storage of B alone: start, weights, parameters and set are the
    // same, so a gap between their costs comes from the product with B.
    const CallOutcome sparse = SolveWith(sparseB.get(), problem, params, r.hhr, r.paramSet);
    const CallOutcome dense = SolveWith(fullB.get(), problem, params, r.hhr, r.paramSet);
    // The outputs are read only after both calls are known to have succeeded. A failed ASSERT
    // leaves the test body, so the remaining rows of the table are then not run.
    ASSERT_TRUE(sparse.result.ok) << sparse.result.error_message;
    ASSERT_TRUE(dense.result.ok) << dense.result.error_message;
    // The tolerance is multiplied by the scale, not by the optimum, because terms of opposite sign
    // can cancel and leave an optimum near zero. With a scale of 30 the cost may be off by 3e-7.
    EXPECT_NEAR(ScalarOut(sparse, 1), optimum, kOptimumTolerance * scale);
    EXPECT_NEAR(ScalarOut(sparse, 1), ScalarOut(dense, 1), kAgreementTolerance * scale);
  }
}

TEST(SparseB, GradientCheckRunsOnTheSparseProduct) {
  const SparseProblem problem = RandomProblem(30, 2, 3);
  ArrayPtr B = SparseMatrix(problem.B);
  // First the check runs while nobody asks for its judgement: the call must succeed and still
  // return just the usual results.
  const CallOutcome c =
      SolveWith(B.get(), problem, Params("RTRNewton", {{"IsCheckGradHess", 1}, {"DEBUG", 0}}));
  ASSERT_TRUE(c.result.ok) << c.result.error_message;
  ASSERT_EQ(c.outputs.size(), static_cast<std::size_t>(kModuleOutputs));
  // One output more than usual brings the info struct. The temporaries in the argument list live
  // until the end of this full expression, hence through the call; moving the raw pointers into a
  // variable beforehand would leave them dangling.
  const CallOutcome info = CallGateway(
      {B.get(), Matrix(Column(problem.d)).get(), Matrix(problem.X).get(), Scalar(0).get(),
       Scalar(1).get(), Params("RTRNewton", {{"IsCheckGradHess", 1}, {"DEBUG", 0}}).get()},
      kModuleOutputs + 1);
  ASSERT_TRUE(info.result.ok) << info.result.error_message;
  const mxArray* checks = mxGetField(info.outputs[15].get(), 0, "gradient_check");
  ASSERT_NE(checks, nullptr);
  ASSERT_EQ(mxGetNumberOfElements(checks), 2u);
  // Element 0 is the start and element 1 the final point. Both flags are required at both points.
  for (mwIndex k = 0; k < 2; ++k) {
    EXPECT_TRUE(mxGetScalar(mxGetField(checks, k, "gradient_ok")) != 0.0);
    EXPECT_TRUE(mxGetScalar(mxGetField(checks, k, "hessian_ok")) != 0.0);
  }
}

// The 3×3 grid Laplacian: columns 0 and 1 store rows {0, 1, 3} and {0, 1, 2, 4}, 33 entries
// in all.
struct Damage {
  // `apply` edits a valid array in place, and `what` only labels the trace. `message` is the
  // complete expected text, compared for equality, so a change of wording in the module must be
  // repeated here.
  const char* what;
  std::function<void(mxArray*)> apply;
  const char* id;
  std::string message;
};

// Only the middle of the message varies. The positions in it count from 1, while the edits in the
// table index from 0: setting row index 9 is reported as 10.
std::string DamagedText(const std::string& what) {
  return "The sparse storage of B is damaged: " + what +
         ". Build B with sparse(...), which stores it correctly.";
}

TEST(SparseB, DamagedStorageIsRefusedBeforeAnyEntryIsReadThroughIt) {
  const SparseColumns grid = GridLaplacian(3);
  const SparseProblem problem{grid, {2.0, 1.0}, RandomOrthonormal(9, 2, 5)};
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // Column starts begin 0, 3, 7. Setting start 2 to 2 puts it before start 1, which is 3. The huge
  // value at start 5 is not below start 4, so it is start 6 that fails, reported as column 7
  // before column 6. The non-finite values sit on the diagonal, where no symmetry pair can be at
  // fault: stored entry 4 is row 1 of column 1, linear index 1 + 1·9 + 1 = 11, and the last entry,
  // 32, is the corner, index 81.
  const Damage cases[] = {
      {"first column start", [](mxArray* a) { mxGetJc(a)[0] = 1; }, "kestrel:gateway:sparseStorage",
       DamagedText("its first column starts at entry 2 instead of entry 1")},
      {"column starts decrease", [](mxArray* a) { mxGetJc(a)[2] = 2; },
       "kestrel:gateway:sparseStorage",
       DamagedText("the start of column 3 comes before the start of column 2")},
      {"more entries than room", [](mxArray* a) { mxGetJc(a)[9] = 34; },
       "kestrel:gateway:sparseStorage",
       DamagedText("its columns hold 34 entries, more than the room for 33 it has")},
      {"a huge column start", [](mxArray* a) { mxGetJc(a)[5] = ~mwIndex{0}; },
       "kestrel:gateway:sparseStorage",
       DamagedText("the start of column 7 comes before the start of column 6")},
      {"row index out of range", [](mxArray* a) { mxGetIr(a)[0] = 9; },
       "kestrel:gateway:sparseStorage",
       DamagedText("entry 1 (in column 1) has row index 10, outside its 9 rows")},
      {"a repeated row", [](mxArray* a) { mxGetIr(a)[1] = 0; }, "kestrel:gateway:sparseStorage",
       DamagedText("the entries of column 1 are not in strictly increasing row order (row 1 "
                   "follows row 1)")},
      {"rows out of order",
       [](mxArray* a) {
         // Entries 3 and 4 are the first two of column 1. Swapping their rows keeps both in range
         // and distinct, so only the order is wrong.
         mxGetIr(a)[3] = 1;
         mxGetIr(a)[4] = 0;
       },
       "kestrel:gateway:sparseStorage",
       DamagedText("the entries of column 2 are not in strictly increasing row order (row 1 "
                   "follows row 2)")},
      {"NaN", [kNaN](mxArray* a) { mxGetPr(a)[4] = kNaN; }, "kestrel:gateway:notFinite",
       "B has a non-finite entry (NaN or Inf) at linear index 11; give finite values."},
      {"Inf", [kInf](mxArray* a) { mxGetPr(a)[32] = -kInf; }, "kestrel:gateway:notFinite",
       "B has a non-finite entry (NaN or Inf) at linear index 81; give finite values."},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    // The damage is done in place, so each case needs its own copy of the grid.
    ArrayPtr B = SparseMatrix(grid);
    c.apply(B.get());
    const CallOutcome outcome = SolveWith(B.get(), problem, Params("RSD", {{"DEBUG", 0}}));
    EXPECT_FALSE(outcome.result.ok);
    EXPECT_EQ(outcome.result.error_id, c.id);
    EXPECT_EQ(outcome.result.error_message, c.message);
  }
  // The shape is checked as for full B.
  SparseColumns wide = grid;
  // Dropping the last column leaves nine starts, the last being 30; the three entries of the
  // former column 8 then belong to no column. The starts are still in order, so the shape is what
  // gets refused.
  wide.cols = 8;
  wide.jc.resize(9);
  ArrayPtr B = SparseMatrix(wide);
  const CallOutcome outcome = SolveWith(B.get(), problem, Params("RSD", {{"DEBUG", 0}}));
  EXPECT_EQ(outcome.result.error_id, "kestrel:gateway:sizeOfB");
  EXPECT_EQ(outcome.result.error_message,
            "The size of matrix B is not correct.\nB must be square (n-by-n); it is 9-by-8.");
}

TEST(SparseB, SymmetryRuleOnSparsePairsIsTheDenseOne) {
  const SparseProblem base{GridLaplacian(3), {2.0, 1.0}, RandomOrthonormal(9, 2, 5)};
  // Changes are made on the dense form, where an entry is easy to set, and converted back.
  const auto with = [&](const std::function<void(Dense&)>& change) {
    Dense a = base.B.ToDense();
    change(a);
    return SparseFromDense(a);  // zeros are not stored: a pair may be on one side only
  };
  // Rows 0 and 8 are not neighbours in the grid, so both entries start as zero. The message names
  // the lower entry first whichever side is stored.
  const char* const kPair91 = "B must be symmetric: B(9,1) differs from B(1,9); pass (B + B')/2.";
  const struct {
    const char* what;
    SparseColumns B;
    const char* message;  // null: accepted
  } cases[] = {
      {"lower entry without its upper partner", with([](Dense& a) { a(8, 0) = 1e-3; }), kPair91},
      {"upper entry without its lower partner", with([](Dense& a) { a(0, 8) = 1e-3; }), kPair91},
      {"one side only, within 1e-10 of the diagonal", with([](Dense& a) { a(8, 0) = 1e-10; }),
       nullptr},
      {"beside a large diagonal, within its scale", with([](Dense& a) {
         // The allowed difference grows with the diagonal: against 1e6, 1e-5 is 1e-11 and passes,
         // while 1e-3 in the next case is 1e-9 and is refused. Without the large diagonal even a
         // difference of 1e-6 is refused, as a later case shows.
         a(0, 0) = 1e6;
         a(8, 0) = 1e-5;
       }),
       nullptr},
      {"beside a large diagonal, beyond its scale", with([](Dense& a) {
         a(0, 0) = 1e6;
         a(8, 0) = 1e-3;
       }),
       kPair91},
      {"both stored, values differ", with([](Dense& a) { a(1, 0) = -1 + 1e-6; }),
       "B must be symmetric: B(2,1) differs from B(1,2); pass (B + B')/2."},
      {"the first mismatch in column order is named", with([](Dense& a) {
         // The pairs are (8,3) and (6,2). The second is stored only above the diagonal, in column
         // 6, yet it must be named first: the order is that of the lower entry's column, 2 before
         // 3.
         a(7, 2) = 1e-3;
         a(1, 5) = 1e-3;
       }),
       "B must be symmetric: B(6,2) differs from B(2,6); pass (B + B')/2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArrayPtr B = SparseMatrix(c.B);
    const CallOutcome outcome = SolveWith(B.get(), base, Params("RSD", {{"DEBUG", 0}}));
    if (c.message == nullptr) {
      EXPECT_TRUE(outcome.result.ok) << outcome.result.error_message;
    } else {
      EXPECT_EQ(outcome.result.error_id, "kestrel:gateway:notSymmetric");
      EXPECT_EQ(outcome.result.error_message, c.message);
    }
  }
}

TEST(SparseB, WhatGrowsAsNSquaredIsRefusedForLargeNBeforeAllocating) {
  // n = 2025 > 2000, p = 10: d = n·p − p(p + 1)/2 = 20195, two d-by-d operators of 3.04 GiB.
  const SparseColumns grid = GridLaplacian(45);
  // Guards the premise: if the limit were raised to 2025 or more, the refusals below would no
  // longer be what is tested.
  ASSERT_GT(grid.rows, kLargestConstructedOrderSparse);
  const SparseProblem problem{grid, std::vector<double>(10, 1.0), RandomOrthonormal(2025, 10, 1)};
  ArrayPtr B = SparseMatrix(grid);
  // LRBFGS needs memory of order n·p and runs under set 1 at the end of this test, so this refusal
  // is due to the set alone.
  const CallOutcome set2 = SolveWith(B.get(), problem, Params("LRBFGS", {{"DEBUG", 0}}), 0, 2);
  EXPECT_EQ(set2.result.error_id, "kestrel:gateway:tooLargeForSet");
  EXPECT_EQ(set2.result.error_message,
            "Parameter set 2 builds and factorises n-by-n matrices at every retraction, which "
            "takes memory of order n^2 and time of order n^3 (n = 2025, p = 10); with a sparse B "
            "of order above 2000 use parameter set 1 or 3, whose memory is of order n*p.");
  // Here the set is 1, so the method is the cause. One operator takes 20195²·8 bytes = 3.04 GiB,
  // and two take 6.08 GiB.
  for (const char* method : {"RBroydenFamily", "RWRBFGS", "RBFGS", "RTRSR1"}) {
    SCOPED_TRACE(method);
    const CallOutcome c = SolveWith(B.get(), problem, Params(method, {{"DEBUG", 0}}));
    EXPECT_EQ(c.result.error_id, "kestrel:gateway:tooLargeForMethod");
    EXPECT_EQ(c.result.error_message,
              std::string(method) +
                  " (n = 2025, p = 10) would need 6.08 GiB for its operators, more than the "
                  "1 GiB allowed beside a sparse B. " +
                  method +
                  " keeps two dense d-by-d operators, d = 20195 being the entries of a tangent "
                  "vector here (3.04 GiB each); LRBFGS, LRTRSR1, RCG, RNewton, RSD, RTRNewton and "
                  "RTRSD need memory of order n*p only.");
  }
  // The methods of memory n·p run on it.
  const CallOutcome limited =
      SolveWith(B.get(), problem, Params("LRBFGS", {{"DEBUG", 0}, {"Max_Iteration", 3}}), 0, 1);
  // Three iterations keep the run short; what counts is that it is accepted and finishes, not that
  // it converges.
  EXPECT_TRUE(limited.result.ok) << limited.result.error_message;
}

}  // namespace
}  // namespace KESTREL::testing
