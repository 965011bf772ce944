// The host entry through the substitute host: arguments, results, callbacks and cleanup.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gateway/HostApi.h"
#include "support/ModuleCall.h"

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

std::vector<std::string> FieldNames(const mxArray* s) {
  std::vector<std::string> names;
  for (int i = 0; i < mxGetNumberOfFields(s); ++i) names.push_back(mxGetFieldNameByNumber(s, i));
  return names;
}

TEST(Gateway, DefaultRunReturnsFifteenResultsWithHistories) {
  Problem6x2 prob;
  const CallOutcome c = Solve(prob, Params("RSD", {}));
  ASSERT_TRUE(c.result.ok) << c.result.error_message;
  ASSERT_EQ(c.outputs.size(), 15u);
  // rfind with position 0 can match at the very start alone, so this asks that the size line comes
  // before all other output.
  EXPECT_EQ(c.out.rfind("(n, p):6,2\n", 0), 0u) << c.out;
  const double iterations = ScalarOut(c, 4);
  EXPECT_GT(iterations, 0);
  // Outputs 12 to 14 are the histories. They hold one row more than the iteration count because
  // row 0 describes the starting point, as the cost check below confirms.
  for (int i = 12; i < 15; ++i) {
    EXPECT_EQ(mxGetM(c.outputs[i].get()), static_cast<mwSize>(iterations + 1));
    EXPECT_EQ(mxGetN(c.outputs[i].get()), 1u);
  }
  EXPECT_NEAR(mxGetPr(c.outputs[12].get())[0], prob.Cost(prob.X), 1e-12);
  // The final point carries the cost's product and the QF factorisation; temporaries first, in
  // name order, then "main".
  const mxArray* point = c.outputs[0].get();
  EXPECT_EQ(FieldNames(point), (std::vector<std::string>{"BxD", "HHR", "HHRTau", "main"}));
  Dense Y(6, 2);
  // Index 3 relies on the field order checked above: a further temporary on the final point would
  // shift main. Its 12 values are the 6 by 2 point in one column.
  const mxArray* main = mxGetFieldByNumber(point, 0, 3);
  std::copy(mxGetPr(main), mxGetPr(main) + 12, Y.v.begin());
  EXPECT_LT(testing::OrthonormalityError(Y), 1e-12);
  // The reported cost is compared with one recomputed from the returned point, so the two outputs
  // must belong to the same iterate.
  EXPECT_NEAR(ScalarOut(c, 1), prob.Cost(Y), 1e-10);
  EXPECT_NE(c.console.find("=========================RSD========================="),
            std::string::npos);
}

TEST(Gateway, EverySolverReachesTheEigenvalueOptimum) {
  constexpr double kCostRelTol = 1e-8;
  Problem6x2 prob;
  // The reference value comes from B and the two entries of D alone, without running a solver, so
  // an error shared by all the solvers would still show.
  const double optimum = testing::BrockettOptimum(prob.B, {prob.D(0, 0), prob.D(1, 0)});
  for (const char* method : {"RSD", "RNewton", "RCG", "RBroydenFamily", "RWRBFGS", "RBFGS",
                             "LRBFGS", "RTRSD", "RTRNewton", "RTRSR1", "LRTRSR1"}) {
    const CallOutcome c = Solve(prob, Params(method, {{"Max_Iteration", 5000}}));
    ASSERT_TRUE(c.result.ok) << method << ": " << c.result.error_message;
    const double cost = ScalarOut(c, 1);
    ASSERT_TRUE(std::isfinite(cost)) << method;
    // The tolerance is relative: an optimum of magnitude 10 allows a difference of 1e-7.
    EXPECT_LE(std::fabs(cost - optimum), kCostRelTol * std::fabs(optimum)) << method;
    // Reaching the optimum does not prove that the named solver ran, since an unknown name falls
    // back to LRBFGS and could get there too. The banner settles it, and the equals signs on both
    // sides matter: RBFGS alone would also be found inside LRBFGS.
    EXPECT_NE(c.console.find(std::string("=========================") + method + "="),
              std::string::npos)
        << method;
    EXPECT_EQ(c.out.find("Unrecognized"), std::string::npos) << method;
  }
}

TEST(Gateway, UnknownNamesFallBackToLRBFGSWithAHostWarning) {
  Problem6x2 prob;
  // 6 + 24 gives 30 characters, one more than is read. The warning therefore shows LRBFGS followed
  // by 23 x, which is what substr(0, 29) yields below.
  const std::string thirty = "LRBFGS" + std::string(24, 'x');  // read as 29 characters
  // The name rsd differs from a real solver in case alone, so this also pins down that names are
  // matched case-sensitively.
  for (const std::string& name : {std::string("rsd"), thirty}) {
    const CallOutcome c = Solve(prob, Params(name, {}));
    ASSERT_TRUE(c.result.ok) << c.result.error_message;
    ASSERT_EQ(c.result.warnings.size(), 1u);
    EXPECT_EQ(c.result.warnings[0].id, "kestrel:params:unknownMethod");
    // The warning is compared as a prefix, which leaves room for a hint after the fixed text, such
    // as the name that was probably meant.
    EXPECT_EQ(c.result.warnings[0].message.rfind(
                  "Unrecognized solver: " + name.substr(0, 29) + ". Use LRBFGS instead!", 0),
              0u)
        << c.result.warnings[0].message;
    EXPECT_EQ(c.out.find("Unrecognized"), std::string::npos) << "printed twice";
    EXPECT_NE(c.console.find("=========================LRBFGS="), std::string::npos);
  }
  // A method that is not text is no name at all: an error that says what is wanted.
  std::vector<std::pair<std::string, mxArray*>> numeric = {{"method", mxCreateDoubleScalar(3)}};
  const CallOutcome c = Solve(prob, Params("", {}, numeric));
  EXPECT_FALSE(c.result.ok);
  EXPECT_EQ(c.result.error_id, "kestrel:params:methodNotText");
}

TEST(Gateway, OutputLevelAndFlags) {
  Problem6x2 prob;
  // At DEBUG 1 the three history outputs still exist but have no rows, so a caller can ask for all
  // fifteen at any level. The additional arguments 0.7 and 4 must not make the call fail.
  const CallOutcome quiet = Solve(prob, Params("RSD", {{"DEBUG", 1}}), 0.7, 4);
  ASSERT_TRUE(quiet.result.ok);
  for (int i = 12; i < 15; ++i) EXPECT_EQ(mxGetM(quiet.outputs[i].get()), 0u);
  // NOOUTPUT is silence on both channels, the size line included.
  const CallOutcome silent = Solve(prob, Params("RTRNewton", {{"DEBUG", 0}}));
  ASSERT_TRUE(silent.result.ok);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.console, "");
  // The value 1e-20 is not zero, yet it must not print the parameters: the flag acts as the
  // integer it truncates to, here 0. A plain comparison with zero would turn the listing on.
  const CallOutcome tiny = Solve(prob, Params("RSD", {{"IsCheckParams", 1e-20}}));
  EXPECT_EQ(tiny.out.find("GENERAL PARAMETERS:"), std::string::npos);
  const CallOutcome shown = Solve(prob, Params("RSD", {{"IsCheckParams", 1}}));
  EXPECT_NE(shown.out.find("GENERAL PARAMETERS:"), std::string::npos);
}

TEST(Gateway, FewerResultsAskedThanFifteen) {
  Problem6x2 prob;
  for (int nlhs : {0, 1, 3}) {
    const CallOutcome c = Solve(prob, Params("RSD", {}), 0, 1, nlhs);
    ASSERT_TRUE(c.result.ok) << nlhs << ": " << c.result.error_message;
    // With no result asked for, one still comes back, because a host may use the first output for
    // its default answer variable. So 0 and 1 both give one output, and 3 gives three.
    EXPECT_EQ(c.outputs.size(), static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs));
  }
}

// Each case replaces as little as possible in an otherwise valid call, so the error that comes
// back can be tied to that one argument. The identifier and the full message are both compared,
// which means that rewording a message in the gateway needs the same change here.
TEST(Gateway, ArgumentErrors) {
  Problem6x2 prob;
  // These owners must outlive the table below, which holds raw pointers to their arrays.
  ArrayPtr B = Matrix(prob.B), D = Matrix(prob.D), X = Matrix(prob.X);
  ArrayPtr zero = Scalar(0), one = Scalar(1), params = Params("RSD", {});
  ArrayPtr rowD = Matrix(testing::Transpose(prob.D));
  ArrayPtr wideX = Matrix(testing::RandomOrthonormal(6, 3, 3));
  ArrayPtr notSquare = Matrix(testing::RandomNormal(6, 5, 4));
  Dense asymmetric = prob.B;
  // Only the upper entry changes, so it no longer equals its mirror. The message names the pair
  // from the lower side, B(2,1) against B(1,2), counting from 1.
  asymmetric(0, 1) += 1e-3;
  ArrayPtr asymB = Matrix(asymmetric);
  Dense withNaN = prob.X;
  // Row 3 of column 1, counted from 0, is linear index 1 * 6 + 3 + 1 = 10 in the host's column
  // order counted from 1, the number the message must give.
  withNaN(3, 1) = std::nan("");
  ArrayPtr nanX = Matrix(withNaN);
  ArrayPtr complexB(mxCreateDoubleMatrix(6, 6, mxCOMPLEX));
  ArrayPtr intD(mxCreateNumericMatrix(2, 1, mxINT32_CLASS, mxREAL));
  ArrayPtr charX(mxCreateString("not a matrix"));
  ArrayPtr sparseD(host::MakeSparseFlagged(2, 1));
  // For p = 0 both D and X have to be empty. With the usual 6 by 2 X, the sizes would disagree and
  // the call could end in the size error instead of the column count error.
  ArrayPtr emptyD(mxCreateDoubleMatrix(0, 1, mxREAL)), emptyX(mxCreateDoubleMatrix(6, 0, mxREAL));
  ArrayPtr noMethod = Params("", {{"DEBUG", 0}}), notStruct = Scalar(3);
  const char* methodField[] = {"method"};
  ArrayPtr emptyStruct(mxCreateStructMatrix(0, 0, 1, methodField));
  const struct {
    const char* what;
    std::vector<const mxArray*> inputs;
    const char* id;
    const char* message;
  } cases[] = {
      {"five arguments",
       {B.get(), D.get(), X.get(), zero.get(), one.get()},
       "kestrel:gateway:argumentCount",
       "The number of arguments should be at least six.\nThe six are B, D, X0, HasHHR, ParamSet "
       "and params; the call gave 5."},
      {"B not square",
       {notSquare.get(), D.get(), X.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:sizeOfB",
       "The size of matrix B is not correct.\nB must be square (n-by-n); it is 6-by-5."},
      {"D a row",
       {B.get(), rowD.get(), X.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:sizeOfD",
       "The size of the D is not correct!\nD must be one column of p entries, the diagonal of D, "
       "one per column of X0; it is 1-by-2."},
      {"X columns",
       {B.get(), D.get(), wideX.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:sizeOfX",
       "The size of the initial X is not correct!\nX0 must be 6-by-2 (n, the order of B, by p, "
       "the length of D); it is 6-by-3."},
      {"no method",
       {B.get(), D.get(), X.get(), zero.get(), one.get(), noMethod.get()},
       "kestrel:gateway:noMethod",
       "A method must be specified. Set params.method to the name of a solver: RSD, RNewton, "
       "RCG, RBroydenFamily, RWRBFGS, RBFGS, LRBFGS, RTRSD, RTRNewton, RTRSR1, LRTRSR1."},
      {"not a struct",
       {B.get(), D.get(), X.get(), zero.get(), one.get(), notStruct.get()},
       "kestrel:gateway:noMethod",
       "A method must be specified. The sixth argument must be a struct whose field method names "
       "the solver (one of RSD, RNewton, RCG, RBroydenFamily, RWRBFGS, RBFGS, LRBFGS, RTRSD, "
       "RTRNewton, RTRSR1, LRTRSR1); it is a 1x1 double array."},
      {"p = 0",
       {B.get(), emptyD.get(), emptyX.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:columnCount",
       "The number of columns p = 0 (the length of D) must be at least 1 and at most n = 6 "
       "(the order of B)."},
      {"complex B",
       {complexB.get(), D.get(), X.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:argumentType",
       "B must be a real double matrix, full or sparse (it is complex)."},
      {"sparse D",
       {B.get(), sparseD.get(), X.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:argumentType",
       "D must be a real, full double matrix (it is sparse)."},
      {"int32 D",
       {B.get(), intD.get(), X.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:argumentType",
       "D must be a real, full double matrix (it is of class int32)."},
      {"char X",
       {B.get(), D.get(), charX.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:argumentType",
       "X must be a real, full double matrix (it is of class char)."},
      {"NaN in X",
       {B.get(), D.get(), nanX.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:notFinite",
       "X has a non-finite entry (NaN or Inf) at linear index 10; give finite values."},
      {"asymmetric B",
       {asymB.get(), D.get(), X.get(), zero.get(), one.get(), params.get()},
       "kestrel:gateway:notSymmetric",
       "B must be symmetric: B(2,1) differs from B(1,2); pass (B + B')/2."},
  };
  for (const auto& c : cases) {
    // The count is taken anew for each case, so a leak is reported against the case that caused
    // it. The outcome is still in scope at the second count, so an output left over from a failed
    // call would show as well.
    const std::size_t live = host::LiveArrayCount();
    const CallOutcome outcome = CallGateway(c.inputs);
    EXPECT_FALSE(outcome.result.ok) << c.what;
    EXPECT_EQ(outcome.result.error_id, c.id) << c.what;
    EXPECT_EQ(outcome.result.error_message, c.message) << c.what;
    EXPECT_EQ(host::LiveArrayCount(), live) << c.what;
  }
}

// B is compared in tiles, yet the entry named is the first mismatch in column order: here it
// lies in a later tile than another mismatch further up.
TEST(Gateway, AsymmetryNamedIsTheFirstInColumnOrder) {
  constexpr std::size_t n = 130;
  Dense b = testing::RandomSymmetric(n, 7);
  // RandomSymmetric gives equal mirror entries, so changing one side is enough to break a pair.
  // Counted from 1, the two mismatches are B(6,3) and B(101,2). Column 2 comes before column 3, so
  // B(101,2) must be named although its row is much further down.
  b(5, 2) += 1.0;
  b(100, 1) += 1.0;
  Dense d(2, 1);
  d.v = {2, 1};
  ArrayPtr B = Matrix(b), D = Matrix(d), X = Matrix(testing::RandomOrthonormal(n, 2, 8));
  ArrayPtr zero = Scalar(0), one = Scalar(1), params = Params("RSD", {});
  const CallOutcome outcome =
      CallGateway({B.get(), D.get(), X.get(), zero.get(), one.get(), params.get()});
  EXPECT_FALSE(outcome.result.ok);
  EXPECT_EQ(outcome.result.error_message,
            "B must be symmetric: B(101,2) differs from B(2,101); pass (B + B')/2.");
}

TEST(Gateway, StopFunctionSeesTheTrialPointAndAnExtrinsicGradient) {
  Problem6x2 prob;
  int calls = 0;
  mwSize gradientLength = 0;
  // The handler captures locals by reference, which works because the callback runs inside Solve,
  // while they are alive.
  mxArray* stop = host::MakeFunctionHandle([&](int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    EXPECT_EQ(nrhs, 5);
    gradientLength = mxGetM(mxGetField(prhs[1], 0, "main"));
    // The third call answers 1 and stops the run. The iteration count of 3 expected below thus
    // also shows that the test is asked once per iteration and not at the starting point.
    plhs[0] = mxCreateDoubleScalar(++calls >= 3 ? 1.0 : 0.0);
  });
  const CallOutcome c = Solve(prob, Params("RSD", {}, {{"IsStopped", stop}}));
  ASSERT_TRUE(c.result.ok) << c.result.error_message;
  EXPECT_EQ(ScalarOut(c, 4), 3.0);
  // The 9 is 12 - 3: the orthonormality of two columns removes 2 * 3 / 2 = 3 of the 12 degrees of
  // freedom.
  EXPECT_EQ(gradientLength, 12u);  // n·p, although the solver works in 9 coordinates
}

TEST(Gateway, ExternalLineSearchGetsAnExtrinsicDirectionAndItsStepIsUsed) {
  Problem6x2 prob;
  mwSize directionLength = 0;
  mxArray* search = host::MakeFunctionHandle([&](int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
    EXPECT_EQ(nrhs, 4);
    directionLength = mxGetM(mxGetField(prhs[1], 0, "main"));
    // The step is constant, so it can be recognised in the printed progress as 1.000e-02.
    // Max_Iteration 3 keeps the run short, since such a step need not converge quickly.
    plhs[0] = mxCreateDoubleScalar(0.01);
  });
  // LineSearch_LS 4 selects the caller's function; supplying LinesearchInput goes together with
  // it.
  const CallOutcome c = Solve(prob, Params("RSD", {{"LineSearch_LS", 4}, {"Max_Iteration", 3}},
                                           {{"LinesearchInput", search}}));
  ASSERT_TRUE(c.result.ok) << c.result.error_message;
  EXPECT_EQ(directionLength, 12u);
  EXPECT_NE(c.console.find("stepsize:1.000e-02"), std::string::npos) << c.console;
}

TEST(Gateway, AnErrorInsideACallbackUnwindsTheWholeCall) {
  Problem6x2 prob;
  // Counted before the handle is created, so the final comparison covers the handle too, which the
  // parameter structure owns once it is passed to Params.
  const std::size_t live = host::LiveArrayCount();
  mxArray* stop = host::MakeFunctionHandle(
      [](int, mxArray*[], int, mxArray*[]) { mexErrMsgTxt("stop function failed"); });
  {
    // The inner scope releases the parameters and the outcome before the last count. Without it,
    // their arrays would still be alive and the comparison would fail even after a complete
    // unwind.
    ArrayPtr params = Params("RSD", {}, {{"IsStopped", stop}});
    const CallOutcome c = Solve(prob, params);
    EXPECT_FALSE(c.result.ok);
    EXPECT_EQ(c.result.error_message, "stop function failed");
  }
  EXPECT_EQ(host::LiveArrayCount(), live);
}

}  // namespace
}  // namespace KESTREL
