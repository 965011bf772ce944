/*
 * Drives the kestrel command as a user would and checks its exit status, its printed text and its
 * files. The parsing tests stop at ParseCommandLine; others go through RunCommand in this process
 * with the output captured, or through RunChild where a memory limit or a fatal signal needs a
 * process of its own. Results are read back from the scratch folder and compared with each other
 * or with a direct CallModule. State that belongs to the process, such as PATH and the interrupt
 * countdown, is put back before the next run.
 */
#include "tools/command/Command.h"

#include <gtest/gtest.h>

#include <matio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/ChildProcess.h"
#include "tools/CommandRun.h"
#include "tools/command/DefaultProblem.h"
#include "tools/command/Methods.h"
#include "tools/command/Module.h"
#include "tools/files/MatFile.h"
#include "tools/files/Plot.h"
#include "tools/system/IsolatedLibrary.h"
#include "tools/system/Threads.h"
#include "utilities/Memory.h"

namespace KESTREL::tools {
namespace {

using test_support::Outcome;
using test_support::Quiet;
using test_support::RunCommand;

// ParseCommandLine gets its arguments as main would, so the program name comes first. Errors and
// help go to std::cerr and std::cout; a test that expects them holds a Quiet around this call and
// reads them there.
ParsedCommand Parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "kestrel");
  return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

// A missing, empty or cut-off file makes parse throw, which fails the test, so a report that was
// not written cannot pass as an empty one.
nlohmann::json ReadJson(const std::string& path) {
  std::ifstream file(path);
  return nlohmann::json::parse(file);
}

class CommandTest : public test_support::FolderTest {};

TEST(CommandParsing, DefaultsAndEveryOption) {
  const ParsedCommand defaults = Parse({"solve"});
  ASSERT_EQ(defaults.kind, ParsedCommand::Kind::kSolve);
  EXPECT_EQ(defaults.solve.n, 200);
  EXPECT_EQ(defaults.solve.p, 8);
  EXPECT_EQ(defaults.solve.seed, 1);
  // Method and threads stay unset instead of getting a default here, so that later steps can tell
  // a choice of the user from none. A run without --method then uses RTRNewton, as a test below
  // shows.
  EXPECT_FALSE(defaults.solve.method);
  EXPECT_FALSE(defaults.solve.threads) << "the size rule or the environment decides";

  const ParsedCommand all = Parse({"solve",
                                   "--n",
                                   "20",
                                   "--p",
                                   "3",
                                   "--seed",
                                   "4294967295",
                                   "--method",
                                   "RTRSR1",
                                   "--hhr",
                                   "1",
                                   "--paramset",
                                   "3",
                                   "--threads",
                                   "6",
                                   "--param",
                                   "Tolerance=1e-9",
                                   "--param",
                                   "Max_Iteration=50",
                                   "--param",
                                   "Tolerance=2e-9",
                                   "--check-params",
                                   "--check-gradhess",
                                   "--verify",
                                   "--output",
                                   "o.mat",
                                   "--json",
                                   "o.json",
                                   "--history",
                                   "h.csv",
                                   "--plot",
                                   "p.png"});
  ASSERT_EQ(all.kind, ParsedCommand::Kind::kSolve);
  const SolveOptions& o = all.solve;
  EXPECT_EQ(o.n, 20);
  EXPECT_EQ(o.p, 3);
  // This is 2^32 - 1, the largest 32-bit seed; held in a signed 32-bit integer it would turn
  // negative.
  EXPECT_EQ(o.seed, 4294967295);
  EXPECT_EQ(o.method, "RTRSR1");
  EXPECT_EQ(o.hhr, 1);
  EXPECT_EQ(o.paramset, 3);
  EXPECT_EQ(o.threads, 6);
  using Assignment = std::pair<std::string, double>;
  // The parser keeps the assignments in the order given and does not merge repeats: Tolerance
  // appears twice, first with 1e-9 and then with 2e-9.
  EXPECT_EQ(o.params, (std::vector<Assignment>{
                          {"Tolerance", 1e-9}, {"Max_Iteration", 50}, {"Tolerance", 2e-9}}));
  // The three flags take no value; were one of them to swallow the next word, the option after it
  // would be lost and a check below would fail.
  EXPECT_TRUE(o.check_params && o.check_gradhess && o.verify);
  EXPECT_EQ(o.output, "o.mat");
  EXPECT_EQ(o.json, "o.json");
  EXPECT_EQ(o.history, "h.csv");
  EXPECT_EQ(o.plot, "p.png");

  const ParsedCommand methods = Parse({"methods", "RCG"});
  ASSERT_EQ(methods.kind, ParsedCommand::Kind::kMethods);
  EXPECT_EQ(methods.method, "RCG");
}

TEST(CommandParsing, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
  // Each row pairs the arguments with a piece of the message they must cause. A full sentence is
  // given where the wording itself helps the user, as in the suggestion of the right spelling, and
  // only the option's name elsewhere.
  const std::vector<std::pair<std::vector<const char*>, const char*>> cases = {
      {{}, "subcommand"},
      {{"solve", "--hhr", "2"}, "--hhr"},
      {{"solve", "--paramset", "4"}, "--paramset"},
      {{"solve", "--n", "0"}, "--n"},
      {{"solve", "--seed", "-1"}, "--seed"},
      {{"solve", "--input", "f.mat", "--n", "5"}, "excludes"},
      {{"solve", "--bogus"}, "--bogus"},
      {{"solve", "--param", "Tolerance"}, "has no '='"},
      {{"solve", "--param", "Tolerance=abc"}, "'abc' is not a number"},
      {{"solve", "--param", "Tolerance="}, "'' is not a number"},
      // strtod's other forms, which used to be taken.
      {{"solve", "--param", "Max_Iteration=0x10"}, "'0x10' is not a number in decimal notation"},
      {{"solve", "--param", "Tolerance=nan"}, "'nan' is not a number in decimal notation"},
      {{"solve", "--d", "3,0x2,1"}, "'0x2' is not a finite number"},
      {{"solve", "--param", "1x=2"}, "'1x' is not a field name"},
      {{"solve", "--param", "method=RSD"}, "--method RSD"},
      {{"solve", "--threads", "0"}, "--threads 0: a run needs at least one BLAS thread"},
      {{"solve", "--threads", "x"}, "--threads 'x' is not a whole number"},
      {{"solve", "--threads", "2.5"}, "--threads '2.5' is not a whole number"},
      {{"solve", "--threads"}, "--threads"},
      // A key in another case would be ignored by the module, which then runs with the default.
      {{"solve", "--param", "tolerance=1e-8"},
       "--param 'tolerance=1e-8': no parameter is called tolerance; did you mean Tolerance? Keys "
       "are case-sensitive: write --param Tolerance=1e-8"},
      {{"solve", "--param", "debug=1"}, "did you mean DEBUG?"},
      {{"solve", "--param", "Method=RSD"}, "--method RSD"},
      {{"solve", "--tolerance", "1e-3", "--param", "Tolerance=1e-9"},
       "--tolerance 1e-3 and --param Tolerance=... both set Tolerance; give it once"},
      {{"solve", "--param", "Max_Iteration=9", "--max-iter", "3"}, "both set Max_Iteration"},
      {{"solve", "--criterion", "gradnorm", "--param", "Stop_Criterion=1"},
       "both set Stop_Criterion"},
      {{"solve", "--tolerance", "-1e-3"}, "--tolerance '-1e-3' is not a finite number >= 0"},
      {{"solve", "--tolerance", "inf"}, "--tolerance 'inf' is not a finite number >= 0"},
      {{"solve", "--max-iter", "2.5"}, "--max-iter '2.5' is not a whole number >= 0"},
      {{"solve", "--max-iter", "-1"}, "--max-iter '-1' is not a whole number >= 0"},
      {{"solve", "--criterion", "gradient"}, "--criterion"},
      {{"solve", "--method", "lrbgfs"}, "--method: 'lrbgfs' is not a solver name. The eleven"},
  };
  for (const auto& [arguments, message] : cases) {
    // A new Quiet for each row means that the text searched is that row's alone; with a shared
    // one, the message of an earlier row could satisfy a later one.
    Quiet quiet;
    const ParsedCommand parsed = Parse(arguments);
    EXPECT_EQ(parsed.kind, ParsedCommand::Kind::kExit) << message;
    EXPECT_EQ(parsed.exit_status, kExitUsage) << message;
    EXPECT_NE(quiet.Err().find(message), std::string::npos) << quiet.Err();
  }
}

TEST(CommandParsing, HelpExitsWithZeroAndDocumentsTheRecipe) {
  Quiet quiet;
  const ParsedCommand parsed = Parse({"solve", "--help"});
  EXPECT_EQ(parsed.kind, ParsedCommand::Kind::kExit);
  EXPECT_EQ(parsed.exit_status, kExitSuccess);
  EXPECT_NE(quiet.Out().find("SeedRandom(seed)"), std::string::npos);
  EXPECT_NE(quiet.Out().find("gradnorm_history"), std::string::npos);
  EXPECT_NE(quiet.Out().find("OPENBLAS_NUM_THREADS"), std::string::npos);
  // The whole text of BlasThreadsHelp() must appear in the help, so the two cannot drift apart
  // when the rule is reworded.
  EXPECT_NE(quiet.Out().find(BlasThreadsHelp()), std::string::npos)
      << "the rule, as Threads.cpp has it";
}

// A parameter name the host cannot make a field of, handed to the module, is a usage error of
// the command: the host's struct creation raised its error outside any module call, and the
// process ended (exit 134).
TEST_F(CommandTest, AParameterNameTheHostRefusesIsAUsageError) {
  // One name has a hyphen and the other starts with a digit. The command line already refuses such
  // names (see '1x' above), so the input is built by hand to get past the parser and reach
  // CallModule.
  for (const char* name : {"Tol-rance", "9lives"}) {
    ModuleInput input = MakeDefaultProblem(12, 3, 3);
    input.Set("method", "RSD");
    input.Set(name, 1.0);
    try {
      // Declared inside the try block, so the streams are already restored when the handler runs.
      Quiet quiet;
      CallModule(mexFunction, input);
      ADD_FAILURE() << name << ": no error";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find("cannot be handed to the module"), std::string::npos)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
  }
}

// The command reports exactly the figures of a direct call with the same six arguments.
TEST_F(CommandTest, ReportsTheFiguresOfTheDirectCallForEverySolver) {
  for (const MethodInfo& method : Methods()) {
    const std::string json = Path(method.name + ".json");
    // The list of solvers comes from Methods(), so a solver added there is tested without a change
    // here. The problem is small and the iteration limit high, which lets slow methods reach the
    // tolerance as well.
    const Outcome run = RunCommand({"solve", "--n", "12", "--p", "3", "--seed", "3", "--method",
                                    method.name, "--param", "Max_Iteration=3000", "--param",
                                    "Tolerance=1e-10", "--verify", "--json", json});
    ASSERT_EQ(run.status, kExitSuccess) << method.name << ": " << run.err;

    // Size, seed and keys repeat the options given above. A key set on one side only would let the
    // two runs take different paths and their figures part.
    ModuleInput input = MakeDefaultProblem(12, 3, 3);
    input.Set("method", method.name);
    input.Set("Max_Iteration", 3000.0);
    input.Set("Tolerance", 1e-10);
    ChooseInnerTest(input);  // the command's own values for RTRNewton
    // Declared outside the block so that it outlives quiet, whose end gives the streams back
    // before the checks below.
    ModuleCall direct;
    {
      Quiet quiet;
      direct = CallModule(mexFunction, input);
    }
    ASSERT_TRUE(direct.ok) << direct.error_message;

    const nlohmann::json report = ReadJson(json);
    EXPECT_EQ(report["method"], direct.result.method) << method.name;
    EXPECT_EQ(report["n"], 12);
    EXPECT_EQ(report["p"], 3);
    // The figures must be equal to the last bit, not merely close. That holds only if both runs
    // take the same steps and the JSON carries enough digits to give back the same double.
    EXPECT_EQ(report["cost"].get<double>(), direct.result.cost) << method.name;
    EXPECT_EQ(report["gradnorm"].get<double>(), direct.result.gradnorm) << method.name;
    EXPECT_EQ(report["iterations"].get<double>(), direct.result.iterations) << method.name;
    EXPECT_EQ(report["nf"].get<double>(), direct.result.nf) << method.name;
    EXPECT_EQ(report["nH"].get<double>(), direct.result.nH) << method.name;
    EXPECT_EQ(report["history_length"], direct.result.cost_history.size()) << method.name;
    EXPECT_LT(report["feasibility"].get<double>(), 1e-12) << method.name;
    // This key is in the report because the run was given --verify, which compares the cost with
    // the exact optimum.
    EXPECT_LT(report["relative_error"].get<double>(), 1e-8) << method.name;
    EXPECT_EQ(report["stop_reason"], direct.result.stop_reason) << method.name;
    EXPECT_EQ(report["converged"], direct.result.converged) << method.name;
    EXPECT_EQ(report["criterion"], "GRAD_F_0");
    EXPECT_EQ(report["tolerance"], 1e-10);
  }
}

TEST_F(CommandTest, SaysWhetherTheRunConvergedAndRequireConvergedMakesItTheStatus) {
  struct Case {
    std::vector<std::string> options;
    const char* summary;
    int status;
  };
  // RSD gets three iterations, too few to reach 1e-06, so the rows cover both verdicts. The lines
  // are matched whole, including the newline, because the verdict, the rule and the reason for
  // stopping have to agree.
  const Case cases[] = {
      {{"--method", "RTRNewton"},
       "kestrel: converged: GRAD_F_0 < 1e-06 holds at the returned point; the run stopped by "
       "tolerance\n",
       kExitSuccess},
      {{"--method", "RSD", "--param", "Max_Iteration=3"},
       "kestrel: NOT converged: GRAD_F_0 < 1e-06 does not hold at the returned point; the run "
       "stopped by max_iteration\n",
       kExitNotConverged},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {
        "solve", "--n", "10", "--p", "2", "--require-converged", "--json", Path("run.json")};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome run = RunCommand(arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
    // The JSON is written whatever the verdict.
    EXPECT_EQ(ReadJson(Path("run.json"))["converged"], c.status == kExitSuccess);
  }
  // Without the option a run that did not converge still exits with 0.
  const Outcome plain = RunCommand(
      {"solve", "--n", "10", "--p", "2", "--method", "RSD", "--param", "Max_Iteration=3"});
  EXPECT_EQ(plain.status, kExitSuccess) << plain.err;
}

TEST_F(CommandTest, WritesResultsHistoryAndJsonThatAgree) {
  const Outcome run =
      RunCommand({"solve", "--n", "10", "--p", "2", "--method", "RSD", "--output", Path("out.mat"),
                  "--json", Path("out.json"), "--history", Path("out.csv")});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  const nlohmann::json report = ReadJson(Path("out.json"));
  EXPECT_EQ(report["problem"], "default");
  EXPECT_EQ(report["seed"], 1);
  EXPECT_EQ(report["params"]["method"], "RSD");
  // The history includes the starting point: a run of 12 iterations has 13 entries, numbered 0 to
  // 12.
  EXPECT_EQ(report["history_length"].get<double>(), report["iterations"].get<double>() + 1);
  EXPECT_FALSE(report.contains("optimum")) << "only with --verify";

  mat_t* file = Mat_Open(Path("out.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(file, nullptr);
  matvar_t* cost = Mat_VarRead(file, "cost");
  ASSERT_NE(cost, nullptr);
  // The MAT file holds the double itself while the JSON holds its decimal form; equality means
  // that nothing was lost in the text.
  EXPECT_EQ(*static_cast<const double*>(cost->data), report["cost"].get<double>());
  Mat_VarFree(cost);
  matvar_t* history = Mat_VarRead(file, "cost_history");
  ASSERT_NE(history, nullptr);
  // Histories are stored as columns, so the length is the first dimension.
  EXPECT_EQ(history->dims[0], report["history_length"].get<std::size_t>());
  Mat_VarFree(history);
  matvar_t* x = Mat_VarRead(file, "X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->dims[0], 10u);
  EXPECT_EQ(x->dims[1], 2u);
  Mat_VarFree(x);
  matvar_t* info = Mat_VarRead(file, "info");
  ASSERT_NE(info, nullptr);
  // This pointer belongs to info and is released with it below; freeing it separately would
  // release it twice.
  const matvar_t* iterations = Mat_VarGetStructFieldByName(info, "iterations", 0);
  ASSERT_NE(iterations, nullptr);
  EXPECT_EQ(*static_cast<const double*>(iterations->data), report["iterations"].get<double>());
  Mat_VarFree(info);
  Mat_Close(file);

  std::ifstream csv(Path("out.csv"));
  std::string header;
  // The header is read off first, so the loop below counts data rows only.
  std::getline(csv, header);
  EXPECT_EQ(header, "iteration,time,cost,gradnorm");
  std::size_t rows = 0;
  for (std::string line; std::getline(csv, line);) ++rows;
  EXPECT_EQ(rows, report["history_length"].get<std::size_t>());
}

// Counts newline characters, so a last line without one is left out: "a\nb" gives 1.
std::size_t CountLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The default output fits a screen: a header, progress lines, the summary; -v gives the module's
// own lines, --quiet the summary alone; the histories are there whatever is printed.
TEST_F(CommandTest, OutputLevelsShowWhatTheySayAndHistoriesAreAlwaysRecorded) {
  // The pieces searched for are the unchanging parts of the output, without figures that vary from
  // run to run. kProgress is the end of the progress table's heading, and kModuleLine starts with
  // a newline so that it matches only at the start of a line.
  constexpr const char kHeader[] = "kestrel: stopping rule ||gf||/||gf0|| < 1e-06, at most 500";
  constexpr const char kProgress[] = "||gf||/||gf0||    time (s)\n";
  constexpr const char kModuleLine[] = "\ni:1,f:";
  constexpr const char kSummary[] = "kestrel: converged: ";
  struct Case {
    std::vector<std::string> options;
    bool header, progress, module_lines;
  };
  // With -v the module's own lines take the place of the progress table instead of joining it. The
  // DEBUG=0 row must look like the default, which shows that giving this value by hand does not
  // silence the command's own lines.
  const Case cases[] = {
      {{}, true, true, false},
      {{"-v"}, true, false, true},
      {{"--quiet"}, false, false, false},
      {{"--param", "DEBUG=0"}, true, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"solve",          "--verify",  "--json",
                                          Path("run.json"), "--history", Path("run.csv")};
    // The level's options are appended to arguments that all rows share, so a difference in the
    // output comes from the level alone.
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const Outcome run = RunCommand(arguments);
    ASSERT_EQ(run.status, kExitSuccess) << run.err;
    const std::string what = c.options.empty() ? "default" : c.options[0];
    EXPECT_EQ(run.out.find(kHeader) != std::string::npos, c.header) << what << "\n" << run.out;
    EXPECT_EQ(run.out.find(kProgress) != std::string::npos, c.progress) << what;
    EXPECT_EQ(run.out.find(kModuleLine) != std::string::npos, c.module_lines) << what;
    EXPECT_NE(run.out.find(kSummary), std::string::npos) << what;
    // The module prints a line per iteration, so the limit of 12 lines applies only where those
    // lines are absent.
    if (!c.module_lines) {
      EXPECT_LE(CountLines(run.out), 12u) << what << "\n" << run.out;
    }
    const nlohmann::json report = ReadJson(Path("run.json"));
    EXPECT_EQ(report["history_length"].get<double>(), report["iterations"].get<double>() + 1)
        << what;
    // The default problem's default run reaches the optimum within rounding.
    EXPECT_LT(report["relative_error"].get<double>(), 1e-12) << what;
  }
}

// Only a missing key is filled in: with kappa given as 0.2, it stays 0.2 and theta becomes 0.5. A
// method other than RTRNewton gets neither, so its parameters reach the module as they were.
TEST(CommandInput, RTRNewtonGetsTheCommandsInnerTestWhereTheInputGivesNone) {
  const struct {
    const char* what;
    std::vector<Parameter> given;
    double kappa, theta;  // NaN: not set
  } cases[] = {
      {"RTRNewton, neither given", {{"method", std::string("RTRNewton")}}, 0.7, 0.5},
      {"RTRNewton, kappa given", {{"method", std::string("RTRNewton")}, {"kappa", 0.2}}, 0.2, 0.5},
      {"RTRNewton, both given",
       {{"method", std::string("RTRNewton")}, {"kappa", 0.1}, {"theta", 1.0}},
       0.1,
       1.0},
      {"another trust-region method", {{"method", std::string("RTRSR1")}}, NAN, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleInput input;
    input.params = c.given;
    ChooseInnerTest(input);
    // The first element names std::pair, which fixes the list's type; the second can then be
    // written in plain braces.
    for (const auto& [key, expected] : {std::pair{"kappa", c.kappa}, {"theta", c.theta}}) {
      const Parameter* found = input.Find(key);
      // NaN is unequal even to itself, so the mark for "not set" has to be recognised with isnan
      // and not by comparison.
      if (std::isnan(expected)) {
        EXPECT_EQ(found, nullptr) << key;
      } else {
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(std::get<double>(found->value), expected) << key;
      }
    }
  }
}

TEST_F(CommandTest, DefaultRunRecordsTheInnerTestItUsedAndHelpSaysSo) {
  const Outcome run = RunCommand({"solve", "--n", "10", "--p", "2", "--json", Path("d.json")});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  const nlohmann::json params = ReadJson(Path("d.json"))["params"];
  EXPECT_EQ(params["method"], "RTRNewton");
  EXPECT_EQ(params["kappa"], 0.7);
  EXPECT_EQ(params["theta"], 0.5);
  // Parse captures nothing itself, unlike RunCommand, whose own Quiet has already ended here.
  Quiet quiet;
  Parse({"solve", "--help"});
  EXPECT_NE(quiet.Out().find("kappa = 0.7 and theta = 0.5"), std::string::npos);
}

// Every parameter of the method with the value the run had, given or default; not the fields the
// command adds for itself.
TEST_F(CommandTest, JsonRecordsTheEffectiveValueOfEveryParameter) {
  const Outcome run = RunCommand({"solve", "--n", "10", "--p", "2", "--method", "LRBFGS", "--param",
                                  "Tolerance=1e-9", "--json", Path("p.json")});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  const nlohmann::json params = ReadJson(Path("p.json"))["params"];
  // The expected names come from the method table, so a parameter added to LRBFGS there must also
  // appear in the report. The pointer is checked because FindMethod has to find the name before
  // its keys can be read.
  const MethodInfo* lrbfgs = FindMethod("LRBFGS");
  ASSERT_NE(lrbfgs, nullptr);
  for (const ParameterKey& key : lrbfgs->keys) EXPECT_TRUE(params.contains(key.name)) << key.name;
  // Tolerance was given on the command line. LengthSY and DEBUG were not, so their values are the
  // ones that the run had by default.
  EXPECT_EQ(params["Tolerance"], 1e-9);
  EXPECT_EQ(params["LengthSY"], 4);
  EXPECT_EQ(params["DEBUG"], 0);
  EXPECT_EQ(params["method"], "LRBFGS");
  EXPECT_FALSE(params.contains("RecordHistory"));
  EXPECT_FALSE(params.contains("ProgressInterval"));
}

// The stopping rule by name, over the file's params, and a solver named in any case: the run
// is the module's with the keys those options stand for.
TEST_F(CommandTest, StoppingOptionsOverrideTheFileAndMethodNamesIgnoreCase) {
  constexpr double kTolerance = 1e-9;
  mat_t* file = Mat_CreateVer(Path("loose.mat").c_str(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(file, nullptr);
  const ModuleInput problem = MakeDefaultProblem(12, 2, 5);
  std::size_t square[2] = {12, 12}, column[2] = {2, 1}, start[2] = {12, 2}, one[2] = {1, 1};
  // Each value contradicts an option used below: 1e-2 against 1e-9, 5 iterations against 3000 and
  // criterion 2 against 1. A run that followed the file in even one of them would fail a check.
  double loose = 1e-2, iterations = 5, criterion = 2;
  matvar_t* fields[] = {
      Mat_VarCreate("Tolerance", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &loose, 0),
      Mat_VarCreate("Max_Iteration", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &iterations, 0),
      Mat_VarCreate("Stop_Criterion", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &criterion, 0)};
  const char* names[] = {"Tolerance", "Max_Iteration", "Stop_Criterion", nullptr};
  matvar_t* params = Mat_VarCreateStruct2("params", 2, one, names);
  for (matvar_t* field : fields) {
    // The fields now belong to params and are released with it in the next loop; what is freed
    // here is the former value of the field, which is null in a new struct.
    Mat_VarFree(Mat_VarSetStructFieldByName(params, field->name, 0, field));
  }
  // The casts are needed because Mat_VarCreate takes a plain void*. With 0 as its last argument it
  // copies the data, so problem stays unchanged and keeps its own memory.
  for (matvar_t* variable : {Mat_VarCreate("B", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, square,
                                           const_cast<double*>(problem.B.data()), 0),
                             Mat_VarCreate("D", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, column,
                                           const_cast<double*>(problem.D.data()), 0),
                             Mat_VarCreate("X", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, start,
                                           const_cast<double*>(problem.X.data()), 0),
                             params}) {
    Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE);
    Mat_VarFree(variable);
  }
  // Closing flushes the file; the command opens it by name in the next step and must find it
  // complete.
  Mat_Close(file);

  const Outcome run = RunCommand({"solve", "--input", Path("loose.mat"), "--method", "lrbfgs",
                                  "--tolerance", "1e-9", "--max-iter", "3000", "--criterion",
                                  "GradNorm", "--json", Path("run.json")});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  // The solver was named in lower case; the command prints and records the spelling of its own
  // table.
  EXPECT_NE(run.out.find("kestrel: method LRBFGS (line search)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("stopping rule ||gf|| < 1e-09, at most 3000 iterations"),
            std::string::npos)
      << run.out;
  const nlohmann::json report = ReadJson(Path("run.json"));
  EXPECT_EQ(report["method"], "LRBFGS");
  EXPECT_EQ(report["params"]["method"], "LRBFGS");
  EXPECT_EQ(report["params"]["Tolerance"], kTolerance);
  EXPECT_EQ(report["params"]["Max_Iteration"], 3000);
  // The name GradNorm, again in mixed case, stands for value 1. The report calls it GRAD_F, the
  // gradient norm itself, not its ratio to the norm at the start.
  EXPECT_EQ(report["params"]["Stop_Criterion"], 1);
  EXPECT_EQ(report["criterion"], "GRAD_F");
  EXPECT_EQ(report["tolerance"], kTolerance);
  EXPECT_TRUE(report["converged"].get<bool>()) << report.dump(2);
  // Under this criterion the norm is compared with the tolerance directly, so the reported
  // gradnorm can be checked without knowing the starting norm.
  EXPECT_LT(report["gradnorm"].get<double>(), kTolerance);
  EXPECT_GT(report["iterations"].get<double>(), 5) << "the file's Max_Iteration 5 is overridden";
}

// --json - makes the standard output the JSON alone, for a pipe into a parser, whatever is
// printed: the command's lines and the module's own go to standard error.
TEST_F(CommandTest, JsonOnStandardOutputIsPureJson) {
  // The three rows go from the least output to the most, the last with the module's detailed lines
  // and the tables of the gradient check. The more is printed, the more could stray into the JSON.
  for (const std::vector<std::string>& shown :
       {std::vector<std::string>{"--quiet"}, {}, {"-vv", "--check-gradhess"}}) {
    std::vector<std::string> arguments = {"solve", "--n", "10", "--p", "2", "--json", "-"};
    arguments.insert(arguments.end(), shown.begin(), shown.end());
    const Outcome run = RunCommand(arguments);
    const std::string label = shown.empty() ? "default output" : shown[0];
    ASSERT_EQ(run.status, kExitSuccess) << label << "\n" << run.err;
    nlohmann::json report;
    // Parsing takes the whole output and fails on any text before or after the JSON value, so a
    // single stray line is enough to fail the test.
    ASSERT_NO_THROW(report = nlohmann::json::parse(run.out)) << label << "\n" << run.out;
    EXPECT_EQ(report["method"], "RTRNewton") << label;
    // The finishing line must be on standard error at every level, even with --quiet: it is moved
    // there, not dropped.
    EXPECT_NE(run.err.find("kestrel: RTRNewton finished after"), std::string::npos) << label << "\n"
                                                                                    << run.err;
  }
}

// St(1, 1) = {-1, 1}: every start is a critical point, with a zero gradient.
TEST_F(CommandTest, AStartAtACriticalPointConvergesAtOnceAndSaysSo) {
  const Outcome run = RunCommand({"solve", "--n", "1", "--p", "1"});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_NE(run.out.find("(zero, as at the start: a critical point)"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("kestrel: converged: "), std::string::npos) << run.out;
  // The default rule divides the gradient norm by the one at the start. Both are zero here, and an
  // unguarded 0/0 would be printed as nan.
  EXPECT_EQ(run.out.find("nan"), std::string::npos) << run.out;
}

TEST_F(CommandTest, PrintsAndRecordsTheModulesGradientCheckVerdicts) {
  const Outcome run = RunCommand({"solve", "--n", "10", "--p", "2", "--method", "RTRNewton",
                                  "--check-gradhess", "--json", Path("check.json")});
  ASSERT_EQ(run.status, kExitSuccess) << run.err;
  EXPECT_NE(run.out.find("kestrel: Gradient check at the initial point:\n  gradient: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("kestrel: Gradient check at the final point:\n"), std::string::npos);
  // The raw tables are shown with -v only.
  EXPECT_EQ(run.out.find("|eta|:"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("CHECK GRADIENT:"), std::string::npos) << run.out;
  // The same run with -v, without the JSON, must show the raw tables whose absence was just
  // checked. This also proves that the two search strings are spelt as the module prints them.
  const Outcome verbose = RunCommand(
      {"solve", "--n", "10", "--p", "2", "--method", "RTRNewton", "--check-gradhess", "-v"});
  EXPECT_NE(verbose.out.find("i:0,|eta|:"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("CHECK GRADIENT:"), std::string::npos) << verbose.out;
  const nlohmann::json checks = ReadJson(Path("check.json"))["gradcheck"];
  // One entry for each point, in the order of the run: the initial point first, then the final
  // one.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0]["point"], "the initial point");
  // The Brockett gradient passes its own check at both points, the Hessian at the converged
  // final point, a critical one.
  EXPECT_TRUE(checks[0]["gradient_ok"].get<bool>()) << checks[0]["verdict"];
  EXPECT_TRUE(checks[1]["gradient_ok"].get<bool>()) << checks[1]["verdict"];
  EXPECT_TRUE(checks[1]["hessian_ok"].get<bool>()) << checks[1]["verdict"];
  // With a right gradient the error of the linear model falls with the square of the step, so its
  // slope in a log-log plot is 2. A wrong gradient leaves a first-order error and a slope near 1,
  // far outside the margin of 0.25.
  EXPECT_NEAR(checks[0]["gradient_slope"].get<double>(), 2.0, 0.25);
}

TEST_F(CommandTest, ExitStatusSaysWhoFailed) {
  // A MAT-file whose X has a row too many for its B: the module itself rejects it.
  {
    mat_t* file = Mat_CreateVer(Path("tall.mat").c_str(), nullptr, MAT_FT_MAT5);
    ASSERT_NE(file, nullptr);
    // Data is in column-major order: the six values of x form the columns (1, 0, 0) and (0, 1, 0).
    // They are orthonormal, so the only thing wrong with X is its three rows against the two of B.
    double b[4] = {2, 0, 0, 1}, d[2] = {2, 1}, x[6] = {1, 0, 0, 0, 1, 0};
    std::size_t square[2] = {2, 2}, column[2] = {2, 1}, tall[2] = {3, 2};
    for (matvar_t* variable : {Mat_VarCreate("B", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, square, b, 0),
                               Mat_VarCreate("D", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, column, d, 0),
                               Mat_VarCreate("X", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, tall, x, 0)}) {
      Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE);
      Mat_VarFree(variable);
    }
    Mat_Close(file);
  }
  // A D saved as a row (SciPy's 1-D array) is the column the module takes.
  test_support::WriteTinyProblem(Path("row.mat"), true);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* message;
  };
  // The rows separate three outcomes: the module rejected the data, the caller asked for something
  // impossible, or the run went well. The row-shaped D sits next to the tall X to show that one
  // shape is accepted and the other is not.
  const Case cases[] = {
      {{"solve", "--input", Path("tall.mat"), "--method", "RSD"},
       kExitModuleError,
       "The size of the initial X is not correct!"},
      {{"solve", "--input", Path("row.mat"), "--method", "RSD"}, kExitSuccess, ""},
      {{"solve", "--input", Path("missing.mat")}, kExitUsage, "is not a readable file"},
      {{"solve", "--n", "5", "--p", "6"}, kExitUsage, "1 <= p <= n"},
      {{"solve", "--n", "5", "--p", "2", "--method", "rtrnewtn"},
       kExitUsage,
       "--method: 'rtrnewtn' is not a solver name; did you mean RTRNewton?"},
      {{"solve", "--n", "5", "--p", "2", "--plot", Path("it's.png")}, kExitUsage, "a quote"},
      {{"solve", "--n", "5", "--p", "2", "--json", Path("no/such/folder.json")},
       kExitUsage,
       "does not exist"},
      {{"methods", "rsdd"}, kExitUsage, "'rsdd' is not a solver name; did you mean RSD?"},
      {{"methods", "lrbfgs"}, kExitSuccess, ""},
      {{"methods"}, kExitSuccess, ""},
  };
  for (const Case& c : cases) {
    const Outcome run = RunCommand(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.message << "\n" << run.err;
    // An empty message is found at position 0 of any text, so the rows that succeed are judged by
    // their status alone.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(CommandTest, PlotNeedsGnuplotAndDrawsAPng) {
  const std::vector<std::string> plot = {"solve",    "--n", "10",       "--p",    "2",
                                         "--method", "RSD", "--verify", "--plot", Path("c.png")};
  const char* saved = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string path = saved != nullptr ? saved : "";
  // An empty PATH hides gnuplot even where it is installed, so the refusal is tested on every
  // machine.
  setenv("PATH", "", 1);
  const Outcome missing = RunCommand(plot);
  // Restored before the first check, so that a failure cannot leave later tests, or the search for
  // gnuplot below, without a PATH.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing.status, kExitUsage);
  EXPECT_NE(missing.err.find("needs gnuplot"), std::string::npos) << missing.err;

  // Only the drawing depends on gnuplot; the refusal above has been tested by now either way.
  if (FindGnuplot().empty()) GTEST_SKIP() << "gnuplot is not installed";
  const Outcome drawn = RunCommand(plot);
  ASSERT_EQ(drawn.status, kExitSuccess) << drawn.err;
  std::ifstream png(Path("c.png"), std::ios::binary);
  char signature[8] = {};
  png.read(signature, sizeof signature);
  // A PNG file starts with these eight fixed bytes. If the file is missing or shorter, the buffer
  // keeps zeros and the comparison fails.
  EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// A problem the machine cannot hold is the caller's to change: exit status 2 with a message
// that says so, whether the command finds out before building it, while building it, or the
// module does (its own out-of-memory error, printed).
TEST_F(CommandTest, AProblemTooLargeForTheMachineExitsWithTwo) {
  // RBFGS would keep two dense operators of (n p - p (p + 1) / 2)^2 values: 1.1 TiB each.
  const Outcome dense = RunCommand({"solve", "--method", "RBFGS", "--n", "1000", "--p", "500"});
  // The module raised this error, yet the status is the usage one and not kExitModuleError as for
  // an X of the wrong size, because smaller sizes would cure it.
  EXPECT_EQ(dense.status, kExitUsage) << dense.err;
  EXPECT_NE(dense.err.find("the module stopped with an error (kestrel:gateway:outOfMemory):\n"
                           "Out of memory: RBFGS (n = 1000, p = 500) needs"),
            std::string::npos)
      << dense.err;

  // Built, the largest default problem would take minutes before running out of memory; the
  // check refuses it at once, where the machine cannot hold it.
  const std::optional<std::uint64_t> available = AvailableMemoryBytes();
  // Where the available memory is unknown or large enough, the run would really start, so this
  // part is left out. A matrix of 20000 by 20000 doubles alone takes 3.2 GB.
  if (available && DefaultProblemBytes(20000, 20000) > static_cast<double>(*available)) {
    const Outcome largest = RunCommand({"solve", "--n", "20000", "--p", "20000"});
    EXPECT_EQ(largest.status, kExitUsage) << largest.err;
    EXPECT_NE(largest.err.find("--n 20000 and --p 20000: the default problem needs at least"),
              std::string::npos)
        << largest.err;
  }

  // An allocation that fails while the problem is built (here for want of address space).
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer needs more address space itself
  test_support::ChildOptions limited;
  // The limit is 1 GiB, while B with 15000 by 15000 doubles needs 1.8 GB. The allocation therefore
  // fails however much memory the machine has, and p = 1 keeps the rest of the problem small.
  limited.address_space_limit = 1ull << 30;
  // The limit has to apply to a separate process; set in this one it would also restrict the test
  // program and the tests after it.
  const test_support::ChildOutcome built =
      test_support::RunChild({"solve", "--n", "15000", "--p", "1"}, folder_.string(), limited);
  EXPECT_TRUE(built.exited && built.status == kExitUsage)
      << "status " << built.status << ", signal " << built.signal << "\n"
      << built.err;
  EXPECT_NE(built.err.find("--n 15000 and --p 1: the default problem"), std::string::npos)
      << built.err;
  // A failed allocation must be reported in terms of the sizes asked for and not fall through to
  // the general message for unexpected errors.
  EXPECT_EQ(built.err.find("internal error"), std::string::npos) << built.err;
#endif
}

// Under an address-space limit (ulimit -v) OpenBLAS could not map the buffers of the threads it
// starts, one per CPU, and spun for ever. The command keeps them to what the limit holds, and
// every run ends: solved, or refused with what fits.
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer needs more address space itself
TEST_F(CommandTest, UnderAnAddressSpaceLimitTheBlasThreadsFitAndEveryRunEnds) {
  constexpr rlim_t kLimit = rlim_t{1} << 30;
  // The cap is asked from the command's own rule instead of being written here as a number, so
  // that the messages expected below follow it.
  const int cap = BlasThreadsWithin(kLimit);
  const std::vector<std::string> solve = {"solve", "--n", "400", "--p", "4", "--json", "run.json"};
  std::vector<std::string> too_many = solve;
  // Six more than the cap, so this count is beyond the limit whatever the cap is.
  too_many.insert(too_many.end(), {"--threads", std::to_string(cap + 6)});
  // OpenBLAS starts min(count, CPUs) threads; the limit cannot hold six.
  const bool six_cpus = HardwareThreads() >= 6;
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::string environment;
    int status;
    std::string message;  // in the standard error, when refused
  } rows[] = {
      {"no thread count given", solve, "OPENBLAS_NUM_THREADS=", 0, ""},
      {"a count the limit holds", solve, "OPENBLAS_NUM_THREADS=2", 0, ""},
      {"--threads beyond what fits", too_many, "OPENBLAS_NUM_THREADS=", kExitUsage,
       "leaves room for " + std::to_string(cap) + " BLAS threads"},
      {"a count the limit cannot hold", solve, "OMP_NUM_THREADS=64", kExitUsage,
       "kestrel: OMP_NUM_THREADS=64 starts more BLAS threads than this process's address-space "
       "limit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // On a machine with four CPUs, for example, a request for 64 starts only four threads, which
    // the limit may hold, so no refusal could be expected there.
    if (row.environment == "OMP_NUM_THREADS=64" && !six_cpus) continue;
    // Without this, a row whose run wrote nothing would be judged by the report of the row before.
    std::filesystem::remove(Path("run.json"));
    test_support::ChildOptions limited;
    limited.address_space_limit = kLimit;
    limited.timeout = 60;
    // Listed first, so the entry the child reads (the second OPENBLAS_NUM_THREADS is unread).
    limited.environment = {row.environment, "OPENBLAS_NUM_THREADS="};
    const test_support::ChildOutcome run =
        test_support::RunChild(row.arguments, folder_.string(), limited);
    // Spinning for ever shows up as a timeout, so this is checked first and ends the test; the
    // status of a killed child would say nothing more.
    ASSERT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.exited && run.status == row.status)
        << "status " << run.status << ", signal " << run.signal << "\n"
        << run.err;
    if (row.status != 0) {
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
      // A refused run has no report to read, so the checks below are for solved rows only.
      continue;
    }
    const nlohmann::json summary = nlohmann::json::parse(test_support::ReadFile(Path("run.json")));
    // The 2 in the maximum allows for the row that asks for two threads by name, should the cap
    // itself be lower.
    EXPECT_LE(summary["threads"].get<int>(), std::max(cap, 2)) << summary.dump();
    // The command's own restart leaves the environment as the user gave it.
    if (row.environment == "OPENBLAS_NUM_THREADS=") {
      EXPECT_EQ(summary["threads_source"], "rule");
    }
  }
}
#endif

// An interrupt the module sees (here at its 40th poll, as after Ctrl-C) stops the run with the
// status of an interrupt and one line saying so, and no result file is written or replaced.
TEST_F(CommandTest, AnInterruptedSolveWritesNothing) {
  // Known contents in one output and no file at the other let the end of the test tell "not
  // replaced" from "not created".
  test_support::WriteFile(Path("run.json"), "previous\n");
  host::InterruptAfterPolls(40);
  // A gradient norm is never below a tolerance of 0, so the run cannot converge before the
  // interrupt arrives.
  const Outcome run = RunCommand({"solve", "--n", "40", "--p", "3", "--method", "RSD", "--param",
                                  "Max_Iteration=100000", "--param", "Tolerance=0", "--json",
                                  Path("run.json"), "--output", Path("run.mat")});
  // Set back before the first check, so that the countdown cannot reach into a later run of this
  // process.
  host::InterruptAfterPolls(0);
  // 130 is 128 + 2, the shell's status for a command ended by SIGINT. In this process the command
  // can only return it; the tests with a child below see the signal itself.
  EXPECT_EQ(run.status, 130);
  EXPECT_EQ(run.err, "kestrel: interrupted\n");
  EXPECT_EQ(run.out.find("finished after"), std::string::npos) << run.out;
  EXPECT_EQ(test_support::ReadFile(Path("run.json")), "previous\n");
  // The full listing also rules out a leftover temporary file under a name that this test does not
  // know.
  EXPECT_EQ(Entries(), std::vector<std::string>{"run.json"});
}

// Ctrl-C or SIGTERM during a long solve, or while a result is written (to a FIFO nobody reads,
// which blocks): the command ends by that signal at once, says so in one line after complete
// output lines, and every file is complete or as it was, with no temporary left behind.
TEST_F(CommandTest, CtrlCAndSigtermEndTheRunCleanly) {
  // With a tolerance of 0 and a hundred million iterations this run lasts far longer than the half
  // second before the signal, so the signal finds it solving.
  const std::vector<std::string> long_solve = {"solve",    "--method",    "RSD",
                                               "--n",      "400",         "--p",
                                               "10",       "--param",     "Max_Iteration=100000000",
                                               "--param",  "Tolerance=0", "--json",
                                               "run.json", "--history",   "run.csv"};
  // Small enough to be solved well before the signal, so that the command is by then waiting to
  // write its JSON.
  const std::vector<std::string> blocked_write = {"solve",
                                                  "--n",
                                                  "10",
                                                  "--p",
                                                  "2",
                                                  "--method",
                                                  "RSD",
                                                  "--output",
                                                  "run.mat",
                                                  "--json",
                                                  "nobody-reads.fifo",
                                                  "--history",
                                                  "run.csv"};
  struct Row {
    const char* what;
    int signal;
    // A reference, so the argument lists above must outlive the rows; the signal rows can then
    // share one list without a copy.
    const std::vector<std::string>& arguments;
    std::vector<std::string> left;  // the folder afterwards
  };
  const Row rows[] = {
      {"Ctrl-C during the solve", SIGINT, long_solve, {"nobody-reads.fifo", "run.csv", "run.json"}},
      {"SIGTERM during the solve",
       SIGTERM,
       long_solve,
       {"nobody-reads.fifo", "run.csv", "run.json"}},
      // The results are one set: a stream is written before any file is put in place, so the
      // interrupted FIFO leaves every file as it was (run.mat is not made).
      {"Ctrl-C while a result is written",
       SIGINT,
       blocked_write,
       {"nobody-reads.fifo", "run.csv", "run.json"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty folder, since the listing at the end would otherwise include
    // what the row before left.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    test_support::WriteFile(Path("run.json"), "previous\n");
    test_support::WriteFile(Path("run.csv"), "previous\n");
    // Opening a FIFO for writing waits until somebody opens it for reading. Nobody does here,
    // which holds the command in the middle of its output.
    ASSERT_EQ(::mkfifo(Path("nobody-reads.fifo").c_str(), 0600), 0);
    test_support::ChildOptions options;
    options.signal_after = 0.5;
    options.signal = row.signal;
    // A command that ignores the signal is stopped after this time, and the test fails instead of
    // hanging.
    options.timeout = 30;
    // A result written in place goes through a scratch file in TMPDIR: here, where it shows.
    options.environment = {"TMPDIR=" + folder_.string()};
    const test_support::ChildOutcome outcome =
        test_support::RunChild(row.arguments, folder_.string(), options);
    // The command has to die by the signal, not exit with a number, so that a shell or script that
    // started it can see that it was interrupted.
    EXPECT_FALSE(outcome.exited) << "status " << outcome.status << "\n" << outcome.err;
    EXPECT_EQ(outcome.signal, row.signal);
    EXPECT_LT(outcome.seconds_after_signal, 2.0);
    // Compared whole: a second message, or the same one printed twice, would fail.
    EXPECT_EQ(outcome.err, "kestrel: interrupted\n");
    // The test for emptiness comes first because back() is undefined on an empty string.
    EXPECT_TRUE(!outcome.out.empty() && outcome.out.back() == '\n') << "output cut mid-line";
    EXPECT_EQ(test_support::ReadFile(Path("run.json")), "previous\n");
    EXPECT_EQ(test_support::ReadFile(Path("run.csv")), "previous\n");
    EXPECT_TRUE(std::filesystem::is_fifo(Path("nobody-reads.fifo")));
    // Entries() is sorted, so the lists in the rows have to be in alphabetical order.
    EXPECT_EQ(Entries(), row.left);
    if (std::filesystem::exists(Path("run.mat"))) {
      // Put in place before the signal, so complete.
      mat_t* file = Mat_Open(Path("run.mat").c_str(), MAT_ACC_RDONLY);
      ASSERT_NE(file, nullptr);
      matvar_t* cost = Mat_VarRead(file, "cost");
      EXPECT_NE(cost, nullptr);
      Mat_VarFree(cost);
      Mat_Close(file);
    }
  }
}

// Ctrl-C during a solve preconditioned by multigrid: the command ends as with any other run,
// and MPI, which hypre started, is finished first, so Open MPI leaves no session folder in
// TMPDIR (here, where it shows).
TEST_F(CommandTest, CtrlCDuringAMultigridSolveLeavesNoMpiFiles) {
  if (!DeepBindAvailable()) GTEST_SKIP() << "hypre cannot be loaded under the address sanitizer";
  constexpr int kSide = 40;
  std::ostringstream mtx;
  // The symmetric form lists one triangle only, so an entry below the diagonal also stands for its
  // mirror image.
  mtx << "%%MatrixMarket matrix coordinate real symmetric\n";
  // The size line gives rows, columns and the number of entries that follow: 1600 on the diagonal
  // and 2 * 40 * 39 = 3120 neighbour pairs, 4720 in all. It must match what the loops write.
  mtx << kSide * kSide << ' ' << kSide * kSide << ' ' << kSide * kSide + 2 * kSide * (kSide - 1)
      << '\n';
  for (int j = 0; j < kSide; ++j) {
    for (int i = 0; i < kSide; ++i) {
      // Matrix Market counts from 1, hence the + 1: the first grid point is 1 and the last is 39 *
      // 40 + 39 + 1 = 1600.
      const int a = j * kSide + i + 1;
      mtx << a << ' ' << a << " 4\n";
      // The neighbours written are the next point in the row and the one a row further on. Both
      // have the larger number, which puts the entries below the diagonal, and the conditions
      // leave out neighbours beyond the grid's edge.
      if (i + 1 < kSide) mtx << a + 1 << ' ' << a << " -1\n";
      if (j + 1 < kSide) mtx << a + kSide << ' ' << a << " -1\n";
    }
  }
  test_support::WriteFile(Path("grid.mtx"), mtx.str());
  test_support::ChildOptions options;
  options.signal_after = 1.5;  // past MPI's start (0.3 s) and the hierarchy's set-up
  options.signal = SIGINT;
  options.timeout = 30;
  options.environment = {"TMPDIR=" + folder_.string()};
  // No output file is asked for, so anything in the folder besides the input was left behind by
  // the run.
  const test_support::ChildOutcome outcome =
      test_support::RunChild({"solve", "--input", "grid.mtx", "--p", "3", "--precond", "amg",
                              "--param", "Max_Iteration=100000000", "--param", "Tolerance=0"},
                             folder_.string(), options);
  EXPECT_FALSE(outcome.exited) << "status " << outcome.status << "\n" << outcome.err;
  EXPECT_EQ(outcome.signal, SIGINT);
  EXPECT_LT(outcome.seconds_after_signal, 2.0);
  EXPECT_EQ(outcome.err, "kestrel: interrupted\n");
  // TMPDIR is this folder, so a session folder of MPI would appear in the listing next to
  // grid.mtx.
  EXPECT_EQ(Entries(), std::vector<std::string>{"grid.mtx"});
}

}  // namespace
}  // namespace KESTREL::tools
