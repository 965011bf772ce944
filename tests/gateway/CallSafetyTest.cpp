// What keeps a call of the module from harming its host, through the substitute host: an
// interrupt at any point of the work, a callback that returns nothing or calls the module
// again, an allocation that fails, and a B that only looks symmetric. Every call, whatever its
// end, leaves no array behind and no state that changes the next call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"
#include "storage/BlockCache.h"
#include "support/ModuleCall.h"
#include "utilities/Memory.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using host::ArrayPtr;
using testing::CallGateway;
using testing::CallOutcome;
using testing::Dense;
using testing::Matrix;
using testing::Params;
using testing::Problem6x2;
using testing::Scalar;
using testing::ScalarOut;
using testing::Solve;

constexpr double kEps = std::numeric_limits<double>::epsilon();

const char* const kSolvers[] = {"RSD",       "RNewton", "RCG",    "RBroydenFamily",
                                "RWRBFGS",   "RBFGS",   "LRBFGS", "RTRSD",
                                "RTRNewton", "RTRSR1",  "LRTRSR1"};

void ExpectError(const CallOutcome& c, const std::string& id) {
  EXPECT_FALSE(c.result.ok);
  EXPECT_EQ(c.result.error_id, id) << c.result.error_message;
  EXPECT_TRUE(c.outputs.empty());
}

// The same figures, bit for bit: a call after an interrupted or failed one, or beside a nested
// one, must not be moved by it.
void ExpectSameRun(const CallOutcome& a, const CallOutcome& b) {
  ASSERT_TRUE(a.result.ok && b.result.ok) << a.result.error_message << b.result.error_message;
  for (int i : {1, 2, 4, 5, 6, 7}) EXPECT_EQ(ScalarOut(a, i), ScalarOut(b, i)) << "output " << i;
}

// ---- Interrupts ---------------------------------------------------------------------------------

std::uint64_t PollsOf(const std::function<CallOutcome()>& call, CallOutcome* outcome) {
  const std::uint64_t before = host::InterruptPollCount();
  *outcome = call();
  return host::InterruptPollCount() - before;
}

TEST(CallSafety, EveryCostTrialAndHessianActionComesAfterAPoll) {
  Problem6x2 prob;
  for (const char* method : kSolvers) {
    SCOPED_TRACE(method);
    CallOutcome run;
    const std::uint64_t polls = PollsOf(
        [&] {
          return Solve(prob, Params(method, {{"Max_Iteration", 40}, {"DEBUG", 1}}));
        },
        &run);
    ASSERT_TRUE(run.result.ok) << run.result.error_message;
    // One poll at least per iteration, per cost trial after the first cost and per Hessian
    // action: no stretch of work longer than one evaluation goes without a poll.
    const double nf = ScalarOut(run, 5), nH = ScalarOut(run, 10);
    EXPECT_GE(static_cast<double>(polls), std::max({ScalarOut(run, 4), nf - 1, nH}));
  }
}

TEST(CallSafety, AnInterruptAtAnyPollEndsTheCallCleanlyAndLeavesTheNextCallAsItWas) {
  Problem6x2 prob;
  for (const char* method : kSolvers) {
    SCOPED_TRACE(method);
    // The gradient check polls too, so the last polls of the call lie inside it.
    const auto call = [&] {
      return Solve(prob, Params(method, {{"Max_Iteration", 40}, {"IsCheckGradHess", 1}}));
    };
    CallOutcome baseline;
    const std::uint64_t polls = PollsOf(call, &baseline);
    ASSERT_TRUE(baseline.result.ok) << baseline.result.error_message;
    ASSERT_GT(polls, 3u);
    const std::size_t live = host::LiveArrayCount();
    for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{2}, polls / 3, 2 * polls / 3, polls}) {
      SCOPED_TRACE("interrupted at poll " + std::to_string(k));
      host::InterruptAfterPolls(k);
      const CallOutcome interrupted = call();
      ExpectError(interrupted, "kestrel:gateway:interrupted");
      EXPECT_EQ(interrupted.result.error_message,
                "Interrupted: the solve was stopped at the user's request (Ctrl-C) and returned "
                "no results.");
      EXPECT_EQ(host::LiveArrayCount(), live);
      EXPECT_FALSE(host::InterruptPending());  // the host cleared it on its way back
    }
    ExpectSameRun(call(), baseline);
  }
}

TEST(CallSafety, AnInterruptDuringAnExternalLineSearchEndsTheCall) {
  Problem6x2 prob;
  // The callback runs between two polls: the interrupt it makes pending ends the call at the
  // next one.
  mxArray* search = host::MakeFunctionHandle([](int, mxArray* plhs[], int, mxArray*[]) {
    host::RequestInterrupt();
    plhs[0] = mxCreateDoubleScalar(0.01);
  });
  const CallOutcome c =
      Solve(prob, Params("RSD", {{"LineSearch_LS", 4}}, {{"LinesearchInput", search}}));
  ExpectError(c, "kestrel:gateway:interrupted");
}

// ---- Callbacks that return nothing ---------------------------------------------------------

TEST(CallSafety, ACallbackThatReturnsNothingIsAWrongAnswer) {
  Problem6x2 prob;
  const auto nothing = [] {
    return host::MakeFunctionHandle([](int, mxArray*[], int, mxArray*[]) {},
                                    host::UnsetResults::kNull);
  };
  const struct {
    const char* field;
    std::vector<std::pair<std::string, double>> numbers;
    const char* message;
  } cases[] = {
      {"IsStopped",
       {},
       "IsStopped returned nothing; it must return one real number or logical (nonzero stops "
       "the run)."},
      {"LinesearchInput",
       {{"LineSearch_LS", 4}},
       "LinesearchInput returned nothing; it must return one real number (the step size)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const std::size_t live = host::LiveArrayCount();
    const CallOutcome outcome = Solve(prob, Params("RSD", c.numbers, {{c.field, nothing()}}));
    ExpectError(outcome, "kestrel:gateway:callbackResult");
    EXPECT_EQ(outcome.result.error_message, c.message);
    EXPECT_EQ(host::LiveArrayCount(), live);
  }
}

// A wrong answer ends the call there and then: the solver never reports a step or a stop made
// of it ("Error: The step size of the external line search is nan" used to come first, at every
// output level, and said nan for an answer that was text).
TEST(CallSafety, AWrongAnswerEndsTheCallBeforeTheSolverUsesIt) {
  Problem6x2 prob;
  const auto text = [] {
    return host::MakeFunctionHandle(
        [](int, mxArray* plhs[], int, mxArray*[]) { plhs[0] = mxCreateString("0.5"); });
  };
  for (const char* field : {"IsStopped", "LinesearchInput"}) {
    SCOPED_TRACE(field);
    const std::string search = field;
    const CallOutcome outcome = Solve(
        prob, Params("RSD", {{"LineSearch_LS", search == "LinesearchInput" ? 4 : 0}, {"DEBUG", 0}},
                     {{field, text()}}));
    ExpectError(outcome, "kestrel:gateway:callbackResult");
    EXPECT_NE(outcome.result.error_message.find("returned a 1x3 char array"), std::string::npos)
        << outcome.result.error_message;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.console, "");
  }
}

// A solve is refused before its first n-by-p block when its blocks (the method's measured count)
// cannot fit: a small MAT-file declaring a sparse B of 1.25e8 rows grew to 20 GB until the
// kernel ended it.
TEST(CallSafety, ASolveWhoseBlocksCannotFitIsRefusedNamingItsSize) {
  CallFacts huge;
  huge.method = "RTRNewton";
  huge.n = 1000000000;
  huge.p = 10;
  const CallError refused = CheckSolveFits(huge);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.id, "kestrel:gateway:outOfMemory");
  EXPECT_NE(refused.message.find("RTRNewton (n = 1000000000, p = 10) needs about"),
            std::string::npos)
      << refused.message;
  EXPECT_NE(refused.message.find("28 blocks of n*p doubles"), std::string::npos) << refused.message;
  CallFacts other = huge;
  other.method = "LRTRSR1";
  EXPECT_NE(CheckSolveFits(other).message.find("40 blocks"), std::string::npos);
  EXPECT_NE(refused.message.find("Not even p = 1 fits at this n"), std::string::npos)
      << refused.message;
  CallFacts small = huge;
  small.n = 1000;
  EXPECT_FALSE(CheckSolveFits(small).failed());

  // Where some p fits, the message gives the largest: its blocks fit and one column more does
  // not (up to what the machine frees or takes between the two readings).
  CallFacts wide = huge;
  wide.n = 10000000;
  wide.p = 100000;
  const CallError tooWide = CheckSolveFits(wide);
  const std::optional<std::uint64_t> available = AvailableMemoryBytes();
  ASSERT_TRUE(tooWide.failed() && available);
  const std::size_t at = tooWide.message.find("At most p = ");
  ASSERT_NE(at, std::string::npos) << tooWide.message;
  const double fits = std::stod(tooWide.message.substr(at + 12));
  const double column = 28.0 * 8.0 * 1e7;
  constexpr double kDrift = 0.02;  // the available memory moves between the two readings
  EXPECT_LE(fits * column, static_cast<double>(*available) * (1 + kDrift));
  EXPECT_GT((fits + 1) * column, static_cast<double>(*available) * (1 - kDrift));
}

// ---- Nested calls
// ---------------------------------------------------------------------------------

// A stopping function that stops as the default criterion does (‖gf‖/‖gf0‖ < 1e-6) and, on its
// first `nestedCalls` calls, first runs `nested`.
mxArray* StopByRatio(std::function<void()> nested, int nestedCalls) {
  auto calls = std::make_shared<int>(0);
  return host::MakeFunctionHandle(
      [nested, nestedCalls, calls](int, mxArray* plhs[], int, mxArray* prhs[]) {
        if (nested && (*calls)++ < nestedCalls) nested();
        plhs[0] = mxCreateLogicalScalar(mxGetScalar(prhs[3]) < 1e-6 * mxGetScalar(prhs[4]));
      });
}

CallOutcome SolveWithStop(const Problem6x2& prob, const char* method, mxArray* stop) {
  return Solve(prob, Params(method, {{"DEBUG", 1}}, {{"IsStopped", stop}}));
}

TEST(CallSafety, ACallbackMayCallTheModuleAgainAndTheOuterRunIsUnchanged) {
  Problem6x2 prob;
  // Three deep: the outer call's stopping function solves with RTRNewton, whose own stopping
  // function solves with RSD.
  std::vector<double> innermostCosts, middleCosts;
  const auto innermost = [&] {
    const CallOutcome c = Solve(prob, Params("RSD", {{"DEBUG", 0}}));
    ASSERT_TRUE(c.result.ok) << c.result.error_message;
    innermostCosts.push_back(ScalarOut(c, 1));
  };
  const auto middle = [&] {
    const CallOutcome c = SolveWithStop(prob, "RTRNewton", StopByRatio(innermost, 2));
    ASSERT_TRUE(c.result.ok) << c.result.error_message;
    middleCosts.push_back(ScalarOut(c, 1));
  };
  for (const char* method : {"LRBFGS", "RTRSR1"}) {
    SCOPED_TRACE(method);
    innermostCosts.clear();
    middleCosts.clear();
    const CallOutcome alone = SolveWithStop(prob, method, StopByRatio(nullptr, 0));
    const CallOutcome nesting = SolveWithStop(prob, method, StopByRatio(middle, 3));
    ExpectSameRun(nesting, alone);
    // Each nested call got the answer it gets on its own.
    const CallOutcome middleAlone = SolveWithStop(prob, "RTRNewton", StopByRatio(nullptr, 0));
    const CallOutcome innermostAlone = Solve(prob, Params("RSD", {{"DEBUG", 0}}));
    ASSERT_EQ(middleCosts.size(), 3u);
    ASSERT_EQ(innermostCosts.size(), 6u);
    for (double cost : middleCosts) EXPECT_EQ(cost, ScalarOut(middleAlone, 1));
    for (double cost : innermostCosts) EXPECT_EQ(cost, ScalarOut(innermostAlone, 1));
  }
}

TEST(CallSafety, ACallLeavesTheCallersRandomSequenceWhereItWas) {
  Problem6x2 prob;
  SeedRandom(42);
  const std::uint32_t first = NextRandomWord();
  const std::uint32_t second = NextRandomWord();
  SeedRandom(42);
  EXPECT_EQ(NextRandomWord(), first);
  // The gradient check draws from the generator inside the call.
  const CallOutcome c = Solve(prob, Params("RSD", {{"IsCheckGradHess", 1}, {"DEBUG", 0}}));
  ASSERT_TRUE(c.result.ok) << c.result.error_message;
  EXPECT_EQ(NextRandomWord(), second);
}

// ---- Memory
// ----------------------------------------------------------------------------------------

// Blocks beyond `bytes` fail while it lives.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes) : previous_(SetAllocationLimit(bytes)) {}
  ~AllocationLimit() { SetAllocationLimit(previous_); }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

 private:
  std::size_t previous_;
};

TEST(CallSafety, EveryWayOutOfACallLeavesNoFreedBlockHeldForTheHost) {
  Problem6x2 prob;
  const struct {
    const char* what;
    std::function<CallOutcome()> call;
    const char* errorId;  // null: the call succeeds
  } cases[] = {
      {"a finished run",
       [&] {
         return Solve(prob, Params("RSD", {{"DEBUG", 1}}));
       },
       nullptr},
      {"an interrupt",
       [&] {
         host::InterruptAfterPolls(1);
         return Solve(prob, Params("RSD", {{"DEBUG", 1}}));
       },
       "kestrel:gateway:interrupted"},
      {"a failed allocation",
       [&] {
         AllocationLimit limit(64);
         return Solve(prob, Params("RSD", {{"DEBUG", 1}}));
       },
       "kestrel:gateway:outOfMemory"},
      {"an argument error", [] { return CallGateway({}); }, "kestrel:gateway:argumentCount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A block some earlier work left in the cache: the call must hand it back to the host too.
    DeleteBlock(NewBlock(kCachedBlockMinLength), kCachedBlockMinLength);
    ASSERT_EQ(CachedBlockCount(), 1u);
    const CallOutcome outcome = c.call();
    if (c.errorId == nullptr) {
      EXPECT_TRUE(outcome.result.ok) << outcome.result.error_message;
    } else {
      ExpectError(outcome, c.errorId);
    }
    EXPECT_EQ(CachedBlockCount(), 0u);
  }
}

TEST(CallSafety, AnAllocationThatFailsEndsTheCallWithAnOutOfMemoryError) {
  Problem6x2 prob;
  // Under parameter set 1 a tangent vector has d = 9 coordinates: a dense operator needs
  // 81 doubles (648 bytes), a point or vector at most 12, a history of 501 entries 4008 bytes.
  const std::string dense =
      " keeps two dense d-by-d operators, d = 9 being the entries of a tangent vector here (648 "
      "bytes each); LRBFGS, LRTRSR1, RCG, RNewton, RSD, RTRNewton and RTRSD need memory of "
      "order n*p only.";
  const struct {
    const char* what;
    const char* method;
    std::size_t limit;
    std::vector<std::pair<std::string, double>> numbers;
    std::string message;
  } cases[] = {
      {"the initial point",
       "RSD",
       64,
       {{"DEBUG", 1}},
       "Out of memory: a block of 96 bytes could not be allocated for the call (n = 6, p = 2). "
       "Free memory, or solve a smaller problem; DEBUG = 1 records no histories."},
      {"the histories",
       "RSD",
       2000,
       {{"DEBUG", 2}},
       "Out of memory: a block of 3.91 KiB could not be allocated for RSD (n = 6, p = 2). Free "
       "memory, or solve a smaller problem; DEBUG = 1 records no histories."},
      {"the inverse Hessian of RBFGS",
       "RBFGS",
       600,
       {{"DEBUG", 1}},
       "Out of memory: a block of 648 bytes could not be allocated for RBFGS (n = 6, p = 2). "
       "RBFGS" +
           dense},
      {"the inverse Hessian of RWRBFGS",
       "RWRBFGS",
       600,
       {{"DEBUG", 1}},
       "Out of memory: a block of 648 bytes could not be allocated for RWRBFGS (n = 6, p = 2). "
       "RWRBFGS" +
           dense},
      {"the inverse Hessian of RBroydenFamily",
       "RBroydenFamily",
       600,
       {{"DEBUG", 1}},
       "Out of memory: a block of 648 bytes could not be allocated for RBroydenFamily (n = 6, p = "
       "2). RBroydenFamily" +
           dense},
      {"the Hessian of RTRSR1",
       "RTRSR1",
       600,
       {{"DEBUG", 1}},
       "Out of memory: a block of 648 bytes could not be allocated for RTRSR1 (n = 6, p = 2). "
       "RTRSR1" +
           dense},
      {"the compact matrices of LRTRSR1",
       "LRTRSR1",
       600,
       {{"DEBUG", 1}, {"LengthSY", 9}},
       "Out of memory: a block of 1.9 KiB could not be allocated for LRTRSR1 (n = 6, p = 2). "
       "LRTRSR1 stores up to LengthSY pairs of tangent vectors of 9 entries (LengthSY = 9 here); "
       "choose a smaller LengthSY."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t live = host::LiveArrayCount();
    CallOutcome outcome;
    {
      AllocationLimit limit(c.limit);
      outcome = Solve(prob, Params(c.method, c.numbers));
    }
    ExpectError(outcome, "kestrel:gateway:outOfMemory");
    EXPECT_EQ(outcome.result.error_message, c.message);
    EXPECT_EQ(host::LiveArrayCount(), live);
    // With the memory back the same call runs to the optimum.
    const CallOutcome after = Solve(prob, Params(c.method, c.numbers));
    ASSERT_TRUE(after.result.ok) << after.result.error_message;
    EXPECT_NEAR(ScalarOut(after, 1), prob.Optimum(), 1e-6 * std::fabs(prob.Optimum()));
  }
}

TEST(CallSafety, DenseOperatorsThatCannotFitAreRefusedBeforeTheyAreAllocated) {
  // RTRSR1 at n = 3000, p = 50 would allocate two operators of (150000 - 1275)^2 doubles
  // (165 GiB each); it used to take the host down.
  constexpr std::int64_t n = 3000, p = 50;
  Dense b(n, n), d(p, 1), x(n, p);
  for (std::int64_t i = 0; i < n; ++i) b(i, i) = static_cast<double>(i % 7);
  for (std::int64_t j = 0; j < p; ++j) {
    d(j, 0) = static_cast<double>(p - j);
    x(j, j) = 1.0;
  }
  ArrayPtr B = Matrix(b), D = Matrix(d), X = Matrix(x), zero = Scalar(0), one = Scalar(1);
  ArrayPtr params = Params("RTRSR1", {{"DEBUG", 0}});
  const CallOutcome c =
      CallGateway({B.get(), D.get(), X.get(), zero.get(), one.get(), params.get()});
  ExpectError(c, "kestrel:gateway:outOfMemory");
  EXPECT_EQ(c.result.error_message.rfind("Out of memory: RTRSR1 (n = 3000, p = 50) needs 330 GiB "
                                         "for its operators, and the machine has ",
                                         0),
            0u)
      << c.result.error_message;
}

// ---- Symmetry
// --------------------------------------------------------------------------------------

TEST(CallSafety, EachMismatchOfBIsJudgedAgainstTheScaleOfTheEntriesItInvolves) {
  // A Gram matrix AᵀA whose upper triangle is summed in the other order: asymmetric by rounding
  // only, relative to sqrt(B(i,i)·B(j,j)), here after a grading of its rows and columns by
  // 1e-6 … 1e6.
  Dense gram(4, 4);
  {
    const Dense a = testing::RandomNormal(5, 4, 3);
    const double grade[] = {1e-6, 1e-2, 1e2, 1e6};
    for (std::int64_t i = 0; i < 4; ++i) {
      for (std::int64_t j = 0; j < 4; ++j) {
        double sum = 0.0;
        for (std::int64_t k = 0; k < 5; ++k) {
          const std::int64_t r = i <= j ? k : 4 - k;
          sum += (a(r, i) * grade[i]) * (a(r, j) * grade[j]);
        }
        gram(i, j) = sum;
      }
    }
  }
  const auto with = [](Dense m, std::int64_t i, std::int64_t j, double value) {
    m(i, j) = value;
    return m;
  };
  const Dense graded = testing::Diag({1e10, 2, 1});
  const Dense unitDiagonal = testing::Identity(3);
  const struct {
    const char* what;
    Dense B;
    const char* error;  // null: accepted
  } cases[] = {
      {"0.9 against 0 beside 1e10", with(graded, 2, 1, 0.9),
       "B must be symmetric: B(3,2) differs from B(2,3); pass (B + B')/2."},
      {"a pair that agrees to rounding beside 1e10",
       with(with(graded, 2, 1, 0.9), 1, 2, 0.9 * (1 + 4 * kEps)), nullptr},
      {"a graded Gram matrix summed in two orders", gram, nullptr},
      {"a zero diagonal and a pair off by 1e-9", with(with(Dense(3, 3), 1, 0, 1), 0, 1, 1 + 1e-9),
       "B must be symmetric: B(2,1) differs from B(1,2); pass (B + B')/2."},
      {"noise far below the diagonal", with(with(unitDiagonal, 2, 0, 1e-30), 0, 2, -1e-30),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t n = c.B.rows;
    Dense d(2, 1);
    d.v = {2, 1};
    ArrayPtr B = Matrix(c.B), D = Matrix(d), X = Matrix(testing::RandomOrthonormal(n, 2, 4));
    ArrayPtr zero = Scalar(0), one = Scalar(1), params = Params("RTRNewton", {{"DEBUG", 0}});
    const CallOutcome outcome =
        CallGateway({B.get(), D.get(), X.get(), zero.get(), one.get(), params.get()});
    if (c.error == nullptr) {
      EXPECT_TRUE(outcome.result.ok) << outcome.result.error_message;
    } else {
      ExpectError(outcome, "kestrel:gateway:notSymmetric");
      EXPECT_EQ(outcome.result.error_message, c.error);
    }
  }
}

// B's finiteness, largest magnitude and exact symmetry come from one tiled pass over the lower
// triangle and its transpose; a non-finite entry anywhere (either triangle, the diagonal, the
// tile edges of an order that is not a multiple of the tile) is still named by its first linear
// index, and an Inf that the transposed entry matches still counts.
TEST(CallSafety, ANonFiniteEntryOfASquareBIsNamedWhereverItIs) {
  const std::int64_t n = 130;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> at;  // (i, j) set to the value
    double value;
    std::int64_t index;  // the first linear index (from 1) the message names
  } cases[] = {
      {"NaN in the upper triangle", {{3, 100}}, nan, 3 + 100 * n + 1},
      {"NaN in the lower triangle", {{100, 3}}, nan, 100 + 3 * n + 1},
      {"Inf on the diagonal", {{129, 129}}, inf, 129 + 129 * n + 1},
      {"a matched pair of -Inf", {{64, 127}, {127, 64}}, -inf, 127 + 64 * n + 1},
      {"two NaN, the first in column order named", {{0, 129}, {129, 1}}, nan, 129 + 1 * n + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dense b = testing::RandomSymmetric(n, 5);
    for (const auto& [i, j] : c.at) b(i, j) = c.value;
    Dense d(2, 1);
    d.v = {2, 1};
    ArrayPtr B = Matrix(b), D = Matrix(d), X = Matrix(testing::RandomOrthonormal(n, 2, 4));
    ArrayPtr zero = Scalar(0), one = Scalar(1), params = Params("RTRNewton", {{"DEBUG", 0}});
    const CallOutcome outcome =
        CallGateway({B.get(), D.get(), X.get(), zero.get(), one.get(), params.get()});
    ExpectError(outcome, "kestrel:gateway:notFinite");
    EXPECT_EQ(outcome.result.error_message,
              "B has a non-finite entry (NaN or Inf) at linear index " + std::to_string(c.index) +
                  "; give finite values.");
  }
}

}  // namespace
}  // namespace KESTREL
