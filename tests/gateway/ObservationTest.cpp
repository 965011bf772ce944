// What a caller can observe of a run beyond the fifteen results: the histories recorded without
// the printed lines (RecordHistory), the short progress lines (ProgressInterval), and the
// judgement of the gradient check in the sixteenth result; and the catalogue of the solvers a
// front end lists.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/HostApi.h"
#include "support/ModuleCall.h"

namespace KESTREL {
namespace {

using testing::CallOutcome;
using testing::Params;
using testing::Problem6x2;
using testing::ScalarOut;
using testing::Solve;

constexpr int kWithInfo = 16;
constexpr int kIterations = 3;
constexpr int kCostHistory = 12;

std::size_t Rows(const CallOutcome& c, int i) { return mxGetM(c.outputs[i].get()); }

std::string Text(const mxArray* text) {
  std::vector<char> buffer(mxGetNumberOfElements(text) + 1, '\0');
  mxGetString(text, buffer.data(), buffer.size());
  return buffer.data();
}

std::size_t CountLines(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines;
}

TEST(Observation, RecordHistoryKeepsTheHistoriesWithoutPrinting) {
  const Problem6x2 prob;
  for (const char* method : {"RSD", "RTRNewton"}) {
    const CallOutcome silent =
        Solve(prob, Params(method, {{"DEBUG", 0}, {"RecordHistory", 1}, {"Tolerance", 1e-10}}));
    ASSERT_TRUE(silent.result.ok) << silent.result.error_message;
    EXPECT_EQ(silent.console + silent.out, "") << method;
    const auto iterations = static_cast<std::size_t>(ScalarOut(silent, 4));
    for (int i = 12; i < 15; ++i) EXPECT_EQ(Rows(silent, i), iterations + 1) << method;
    // The same run printed: the same history.
    const CallOutcome printed = Solve(prob, Params(method, {{"DEBUG", 2}, {"Tolerance", 1e-10}}));
    ASSERT_EQ(Rows(printed, kCostHistory), iterations + 1) << method;
    for (std::size_t k = 0; k <= iterations; ++k) {
      EXPECT_EQ(mxGetPr(silent.outputs[kCostHistory].get())[k],
                mxGetPr(printed.outputs[kCostHistory].get())[k])
          << method << " entry " << k;
    }
    // Without it, DEBUG 0 records none.
    const CallOutcome plain = Solve(prob, Params(method, {{"DEBUG", 0}}));
    EXPECT_EQ(Rows(plain, kCostHistory), 0u) << method;
  }
}

TEST(Observation, ProgressLinesAtTheStartAtMostOncePerIntervalAndAtTheEnd) {
  const Problem6x2 prob;
  struct Case {
    double interval;
    std::size_t lines;  // after the header
  };
  // 0: every iteration; a long interval: the start and the end only.
  for (const Case c : {Case{0, kIterations + 1}, Case{1e9, 2}}) {
    const CallOutcome run = Solve(prob, Params("RSD", {{"DEBUG", 0},
                                                       {"Max_Iteration", kIterations},
                                                       {"ProgressInterval", c.interval},
                                                       {"RecordHistory", 1}}));
    ASSERT_TRUE(run.result.ok) << run.result.error_message;
    ASSERT_EQ(CountLines(run.console), c.lines + 1) << run.console;
    std::istringstream lines(run.console);
    std::string header, first, line, last;
    std::getline(lines, header);
    EXPECT_NE(header.find("||gf||/||gf0||"), std::string::npos);
    std::getline(lines, first);
    while (std::getline(lines, line)) last = line;
    long long iteration = -1;
    double cost = 0, ratio = 0;
    ASSERT_EQ(std::sscanf(first.c_str(), "%lld %lf %lf", &iteration, &cost, &ratio), 3) << first;
    EXPECT_EQ(iteration, 0);
    EXPECT_EQ(ratio, 1.0);
    // The cost to full precision: it reads back as the recorded initial cost exactly.
    EXPECT_EQ(cost, mxGetPr(run.outputs[kCostHistory].get())[0]) << first;
    ASSERT_EQ(std::sscanf(last.c_str(), "%lld %lf", &iteration, &cost), 2) << last;
    EXPECT_EQ(iteration, kIterations);
    EXPECT_EQ(cost, ScalarOut(run, 1));
  }
  const CallOutcome negative = Solve(prob, Params("RSD", {{"ProgressInterval", -1}}));
  EXPECT_FALSE(negative.result.ok);
  EXPECT_EQ(negative.result.error_id, "kestrel:params:outOfRange");
}

TEST(Observation, GradientCheckJudgedAtBothPoints) {
  const Problem6x2 prob;
  const CallOutcome run =
      Solve(prob, Params("RTRNewton", {{"DEBUG", 0}, {"IsCheckGradHess", 1}, {"Tolerance", 1e-10}}),
            0, 1, kWithInfo);
  ASSERT_TRUE(run.result.ok) << run.result.error_message;
  const mxArray* checks = mxGetField(run.outputs[15].get(), 0, "gradient_check");
  ASSERT_NE(checks, nullptr);
  ASSERT_EQ(mxGetNumberOfElements(checks), 2u);
  const auto flag = [&](std::size_t k, const char* field) {
    return mxGetScalar(mxGetField(checks, k, field)) != 0;
  };
  // The Brockett gradient and Hessian are right: the gradient shows slope 2 at both points,
  // the Hessian slope 3 (or more) at the critical final point.
  EXPECT_TRUE(flag(0, "gradient_ok"));
  EXPECT_TRUE(flag(1, "gradient_ok"));
  EXPECT_TRUE(flag(1, "hessian_ok")) << Text(mxGetField(checks, 1, "verdict"));
  EXPECT_EQ(mxGetM(mxGetField(checks, 0, "step")), 35u);
  const std::string verdict = Text(mxGetField(checks, 1, "verdict"));
  EXPECT_EQ(verdict.rfind("Gradient check at the final point:\n", 0), 0u) << verdict;
  // Without the check the field is an empty struct.
  const CallOutcome plain = Solve(prob, Params("RSD", {{"DEBUG", 0}}), 0, 1, kWithInfo);
  const mxArray* none = mxGetField(plain.outputs[15].get(), 0, "gradient_check");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(mxIsStruct(none));
  EXPECT_EQ(mxGetNumberOfElements(none), 0u);
}

// The info's solve_seconds times the solve on a high-resolution clock: positive even for a
// solve of well under a millisecond, and within a tick of the millisecond time output.
TEST(Observation, SolveSecondsTimeEvenASubMillisecondSolve) {
  constexpr double kTick = 1e-3;
  const Problem6x2 prob;
  const CallOutcome run = Solve(prob, Params("RSD", {{"DEBUG", 0}}), 0, 1, kWithInfo);
  ASSERT_TRUE(run.result.ok) << run.result.error_message;
  const mxArray* seconds = mxGetField(run.outputs[15].get(), 0, "solve_seconds");
  ASSERT_NE(seconds, nullptr);
  EXPECT_GT(mxGetScalar(seconds), 0.0);
  EXPECT_NEAR(mxGetScalar(seconds), ScalarOut(run, 11), 2 * kTick);
}

// MATLAB's strings are objects, not text: the call forms 'methods' and 'start' given one say
// what to give instead, where they once fell through to the six-argument count error.
TEST(Observation, ShortCallFormsGivenAStringSayToGiveCharacters) {
  const host::ArrayPtr word(host::MakeObject("string", 1, 1));
  const host::ArrayPtr n(mxCreateDoubleScalar(5)), p(mxCreateDoubleScalar(2)),
      seed(mxCreateDoubleScalar(1));
  const std::vector<std::vector<const mxArray*>> calls = {
      {word.get()}, {word.get(), n.get(), p.get(), seed.get()}};
  for (const auto& args : calls) {
    const CallOutcome call = testing::CallGateway(args, 1);
    ASSERT_FALSE(call.result.ok);
    EXPECT_EQ(call.result.error_id, "kestrel:gateway:argumentType");
    EXPECT_NE(call.result.error_message.find("kestrel_brockett('methods')"), std::string::npos)
        << call.result.error_message;
    EXPECT_NE(call.result.error_message.find("char (word)"), std::string::npos);
  }
}

TEST(Observation, CatalogueListsEveryMethodWithTheKeysItReads) {
  const host::ArrayPtr methods(mxCreateString("methods"));
  const CallOutcome call = testing::CallGateway({methods.get()}, 1);
  ASSERT_TRUE(call.result.ok) << call.result.error_message;
  const mxArray* catalogue = call.outputs[0].get();
  ASSERT_EQ(mxGetNumberOfElements(catalogue), 11u);
  const auto find = [&](const std::string& name) -> std::size_t {
    for (std::size_t k = 0; k < 11; ++k) {
      if (Text(mxGetField(catalogue, k, "name")) == name) return k;
    }
    return 11;
  };
  const auto parameter = [&](std::size_t method, const std::string& key) -> int {
    const mxArray* parameters = mxGetField(catalogue, method, "parameters");
    for (std::size_t k = 0; k < mxGetNumberOfElements(parameters); ++k) {
      if (Text(mxGetField(parameters, k, "key")) == key) return static_cast<int>(k);
    }
    return -1;
  };
  const std::size_t lrbfgs = find("LRBFGS"), newton = find("RTRNewton");
  ASSERT_LT(lrbfgs, 11u);
  ASSERT_LT(newton, 11u);
  EXPECT_EQ(Text(mxGetField(catalogue, lrbfgs, "family")), "line search");
  EXPECT_EQ(Text(mxGetField(catalogue, newton, "family")), "trust region");
  // LengthSY is LRBFGS's own, with its default; RTRNewton does not read it.
  const int lengthSY = parameter(lrbfgs, "LengthSY");
  ASSERT_GE(lengthSY, 0);
  const mxArray* lrbfgsKeys = mxGetField(catalogue, lrbfgs, "parameters");
  EXPECT_EQ(mxGetScalar(mxGetField(lrbfgsKeys, lengthSY, "default")), 4);
  EXPECT_EQ(Text(mxGetField(lrbfgsKeys, lengthSY, "scope")), "method");
  EXPECT_EQ(parameter(newton, "LengthSY"), -1);
  // DEBUG is every solver's enumeration, its names in value order.
  const int debug = parameter(newton, "DEBUG");
  ASSERT_GE(debug, 0);
  const mxArray* newtonKeys = mxGetField(catalogue, newton, "parameters");
  EXPECT_EQ(Text(mxGetField(newtonKeys, debug, "kind")), "enumeration");
  EXPECT_EQ(Text(mxGetField(newtonKeys, debug, "scope")), "every solver");
  const mxArray* names = mxGetField(newtonKeys, debug, "values");
  ASSERT_EQ(mxGetNumberOfElements(names), 4u);
  EXPECT_EQ(Text(mxGetCell(names, 0)), "NOOUTPUT");
  // Two results are refused.
  const CallOutcome two = testing::CallGateway({methods.get()}, 2);
  EXPECT_EQ(two.result.error_id, "kestrel:gateway:argumentCount");
}

}  // namespace
}  // namespace KESTREL
