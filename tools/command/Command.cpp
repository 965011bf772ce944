#include "tools/command/Command.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <tuple>
#include <vector>

#include "manifolds/stiefel/RandomPoint.h"
#include "solvers/SolverRegistry.h"
#include "storage/BlockCache.h"
#include "tools/checks/Optimum.h"
#include "tools/command/Methods.h"
#include "tools/command/Module.h"
#include "tools/command/Preconditioners.h"
#include "tools/command/Report.h"
#include "tools/command/ShiftedCholesky.h"
#include "tools/data/ByteSize.h"
#include "tools/files/MatFile.h"
#include "tools/files/MatrixMarket.h"
#include "tools/files/OutputFile.h"
#include "tools/files/Plot.h"
#include "tools/system/Signals.h"
#include "tools/system/Threads.h"
#include "utilities/Memory.h"
#include "utilities/Random.h"
#include "utilities/Text.h"

namespace KESTREL::tools {
namespace {

constexpr const char kDescription[] =
    "kestrel: minimises the Brockett cost f(X) = trace(X^T B X D) over the Stiefel manifold\n"
    "St(p, n) = {X in R^(n x p) : X^T X = I} by calling the Kestrel module's mexFunction with\n"
    "the same six arguments and fifteen results a MATLAB or Octave caller has.";

constexpr const char kSolveFooter[] =
    "\nInput file (--input): a MAT-file with the variables B (n-by-n, symmetric), D (the p\n"
    "entries of the diagonal of D: a column, a row, or a 1-D array, which SciPy saves as a\n"
    "row) and X (n-by-p, the start point), real matrices of any numeric class (double,\n"
    "single, int8 ... uint64) or logical, converted to double (complex ones are refused), and\n"
    "optionally HasHHR and ParamSet (numbers) and params, a struct whose fields are the solver\n"
    "parameters (params.method = 'RSD', params.Tolerance = 1e-8, ...). From Octave or SciPy:\n"
    "  save -v7 problem.mat B D X params\n"
    "  scipy.io.savemat('problem.mat', {'B': B, 'D': d, 'X': X})\n"
    "B may be sparse (a sparse MAT-file variable, real, of any numeric class or logical), or\n"
    "the file a Matrix Market\n"
    "file holding B alone (--input B.mtx: coordinate format, real, integer or pattern values,\n"
    "general or symmetric; pattern entries are 1, duplicates are summed, a symmetric file\n"
    "holds the lower triangle only, a general file must be symmetric, and the size line's\n"
    "count of entries must be the file's), read by CHOLMOD (Debian: libcholmod3). D and X may\n"
    "then be absent:\n"
    "  --d d1,...,dp gives D (it replaces the file's D), else the file's D, else (p, ..., 1);\n"
    "  --seed S draws the start as kestrel_brockett('start', n, p, S) does (it replaces the\n"
    "  file's X), else the file's X, else the draw of seed 1;\n"
    "  --p P gives p; it, the length of D and the columns of X must agree where given.\n"
    "For a sparse B --verify takes the extreme eigenvalues it needs from ARPACK (Debian:\n"
    "libarpack2), which uses products with B only; it says so when ARPACK did not converge.\n"
    "Options override the file: --method, --hhr, --paramset, --tolerance, --max-iter,\n"
    "--criterion, and --param per field. --tolerance T, --max-iter N and --criterion C set\n"
    "the keys Tolerance, Max_Iteration and Stop_Criterion (gradratio 2, gradnorm 1,\n"
    "costchange 0) as --param would; giving one of them and --param with its key is a\n"
    "usage error. --param keys are case-sensitive (a key in another case, such as\n"
    "tolerance, is a usage error naming the key meant); solver names are not.\n"
    "Without --method and params.method the solver is RTRNewton. The Householder flag defaults\n"
    "to 0 and the parameter set to 1.\n"
    "For RTRNewton the command sets kappa = 0.7 and theta = 0.5 unless the file or --param\n"
    "gives them (the module's defaults are 0.1 and 1): its inner solves then stop at a looser\n"
    "residual, which reaches the tolerance with fewer Hessian actions (products with B).\n"
    "The gradient tolerance may go down to 1e-12, an eigensolver's accuracy (--param\n"
    "Tolerance=1e-12 --param Max_Iteration=5000): RTRNewton and RNewton reach it in tens of\n"
    "iterations, LRBFGS, RBFGS and RTRSR1 in hundreds to a few thousand, RCG and LRTRSR1\n"
    "mostly; below about 1e-15 the gradient itself is rounding.\n"
    "\n"
    "Output file (--output, MAT 5, read by load in MATLAB and Octave): point (a struct with the\n"
    "fields of the module's first result: the final point's temporaries and its values in\n"
    "\"main\", each an L-by-1 column), cost, gradnorm, gradnorm_ratio, iterations, nf, ng, nR,\n"
    "nV, nVp, nH, time (seconds), cost_history, gradnorm_history, time_history (L-by-1,\n"
    "recorded for every run), and method (the solver that ran); then what kestrel_solve\n"
    "returns: X (the final point as an n-by-p matrix), f (the final cost) and info (a\n"
    "struct: method, cost, iterations, gradnorm, gradnorm_ratio, stop_reason, converged,\n"
    "criterion, tolerance, line_search_status, nf, ng, nR, nV, nVp, nH, time and\n"
    "solve_seconds).\n"
    "\n"
    "JSON (--json FILE, or --json - for the standard output, which then holds the JSON\n"
    "alone: the header, progress lines, summary and messages go to standard error, so\n"
    "'kestrel solve --quiet --json - | python3 -m json.tool' parses): problem, seed (default "
    "problem), start_seed (a drawn start of an --input\n"
    "problem), sparse (true for a sparse B), method, n, p, hhr, paramset, params,\n"
    "cost, gradnorm, gradnorm_ratio, iterations, nf, ng, nR, nV, nVp, nH, time (in\n"
    "millisecond ticks), solve_seconds (the same on a high-resolution clock),\n"
    "history_length, feasibility (||X^T X - I||_F of the final point), threads and\n"
    "threads_source (BLAS threads, see below); with --verify optimum and relative_error;\n"
    "with --check-gradhess gradcheck (per point: gradient_ok, hessian_ok, the slopes seen\n"
    "and the verdict); stop_reason\n"
    "(tolerance, host_stop, max_iteration, time_bound, line_search_failed, min_radius,\n"
    "non_finite), converged (whether the returned point meets the stopping criterion),\n"
    "criterion and tolerance.\n"
    "\n"
    "History (--history): CSV with the columns iteration,time,cost,gradnorm (time in\n"
    "seconds as the shortest text that reads back exactly, e.g. 0.011; cost and gradnorm\n"
    "with 17 significant digits).\n"
    "\n"
    "What is printed: a header (problem, method, stopping rule); progress lines for the start,\n"
    "about once a second and the end, each with the iteration, the cost to full precision,\n"
    "the gradient norm over the initial one and the seconds so far; then the summary\n"
    "(iterations, cost, gradient norm, converged or NOT converged and why the run stopped,\n"
    "the feasibility of the final point, and with --verify the exact optimum and the relative\n"
    "error of the final cost). -v shows the module's own lines instead of the progress lines\n"
    "(DEBUG 2: per iteration i, f, df/f, |gf|, time, the counters and the method's figures;\n"
    "-vv DEBUG 3, with each method's details), --quiet only the summary, and --param DEBUG=N\n"
    "sets the module's level directly. README.md explains every field of the module's lines.\n"
    "\n"
    "Exit status: 0 the module ran; 2 usage error, unusable input file, unwritable output\n"
    "file, or a problem that does not fit in this machine's memory (also when the module\n"
    "says so: its out-of-memory error is printed); 3 the module stopped with another host\n"
    "error (printed); 4 with --require-converged, a run that does not meet its stopping\n"
    "criterion; 1 an unexpected internal error. Ctrl-C (SIGINT) or SIGTERM stops the\n"
    "solve, removes the files being written (a file being replaced keeps its previous\n"
    "content) and ends the command by that signal: the shell reports 130 or 143. A second\n"
    "Ctrl-C ends it at once.\n";

void Note(const std::string& text) { std::cerr << "kestrel: " << text << '\n'; }

// The module's error for a call the user interrupted.
constexpr const char kInterruptedId[] = "kestrel:gateway:interrupted";

// The end of a run stopped by Ctrl-C or SIGTERM (or an interrupt the module saw without one):
// the temporaries are gone by the time this runs, and only the fact is worth a line.
int StopInterrupted() {
  std::cout.flush();
  Note("interrupted");
  return InterruptedStatus();
}

// The module's error for a problem whose memory does not fit, and the host's for an array it
// could not allocate.
bool IsOutOfMemory(const std::string& error_id) {
  return error_id == "kestrel:gateway:outOfMemory" || error_id == host::errors::kOutOfMemory;
}

std::string NumberText(double value, int precision = 6) {
  std::ostringstream text;
  text.precision(precision);
  text << value;
  return text.str();
}

std::string ScientificText(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", digits, value);
  return text;
}

std::string SolverNames() {
  std::string names;
  for (const MethodInfo& method : Methods()) names += (names.empty() ? "" : ", ") + method.name;
  return names;
}

// "'Foo' is not a solver name; did you mean ...? The eleven are ...": for a name that is none.
std::string UnknownMethodText(const std::string& where, const std::string& name) {
  std::vector<std::string> names;
  for (const MethodInfo& method : Methods()) names.push_back(method.name);
  const std::string nearest = NearestName(name, names);
  return where + ": '" + name + "' is not a solver name" +
         (nearest.empty() ? std::string(".") : "; did you mean " + nearest + "?") +
         " The eleven are " + SolverNames() + ".";
}

// The output level the run will have: the DEBUG field truncated, or the default ITERRESULT.
double EffectiveDebug(const ModuleInput& input) {
  const Parameter* debug = input.Find("DEBUG");
  if (debug == nullptr) return 2;
  if (const auto* number = std::get_if<double>(&debug->value)) return std::trunc(*number);
  const auto& text = std::get<std::string>(debug->value);
  return text.empty() ? 0 : static_cast<unsigned char>(text[0]);
}

// The four result files, resolved before the solve: a path that cannot be written, and two
// options naming one file, are refused before the work rather than after it.
struct OutputPlan {
  std::optional<OutputTarget> output;
  std::optional<OutputTarget> json;
  std::optional<OutputTarget> history;
  std::optional<OutputTarget> plot;
};

// --json's name for the standard output.
constexpr const char kStandardOutputName[] = "-";

void WriteConsoleToError(const char* text) { std::cerr << text; }

// For --json -: the standard output holds the JSON alone. While it lives, what the command and
// the module print (the header, progress lines, the summary, the module's lines) goes to
// standard error, and Json() is the standard output as it was.
class StandardOutputAside {
 public:
  StandardOutputAside()
      : json_(std::cout.rdbuf()), previous_writer_(host::SetConsoleWriter(WriteConsoleToError)) {
    std::cout.flush();
    std::cout.rdbuf(std::cerr.rdbuf());
  }
  ~StandardOutputAside() {
    std::cout.rdbuf(json_.rdbuf());
    host::SetConsoleWriter(previous_writer_);
  }
  StandardOutputAside(const StandardOutputAside&) = delete;
  StandardOutputAside& operator=(const StandardOutputAside&) = delete;

  // Writes text on the standard output; a UsageError when it cannot be written.
  void WriteJson(const std::string& text) {
    std::cerr.flush();
    json_ << text;
    json_.flush();
    if (!json_) {
      throw UsageError(
          "--json -: the standard output cannot be written (closed, or a full disk); the other "
          "result files are written. Give --json a file name instead");
    }
  }

 private:
  std::ostream json_;
  host::ConsoleWriter previous_writer_;
};

OutputPlan PlanOutputs(const SolveOptions& options) {
  OutputPlan plan;
  if (!options.plot.empty()) CheckPlotPath(options.plot);
  std::vector<const OutputTarget*> targets;
  // --json - is no file: it is written apart, after the files (StandardOutputAside).
  const std::string json_file = options.json == kStandardOutputName ? "" : options.json;
  for (const auto& [option, path, target] :
       {std::tuple<const char*, const std::string&, std::optional<OutputTarget>&>{
            "--output", options.output, plan.output},
        {"--json", json_file, plan.json},
        {"--history", options.history, plan.history},
        {"--plot", options.plot, plan.plot}}) {
    if (path.empty()) continue;
    target = ResolveOutput(option, path);
    targets.push_back(&*target);
  }
  RequireDistinctFiles(targets, options.input);
  return plan;
}

// Refuses a Matrix Market run whose solve cannot fit, from the file's size line, before B is read.
void CheckMatrixMarketRunFits(const SolveOptions& options);

ModuleInput BuildInput(const SolveOptions& options, RunSummary& summary) {
  ModuleInput input;
  if (!options.input.empty()) {
    if (IsMatrixMarketFile(options.input)) {
      CheckMatrixMarketRunFits(options);
      input.sparse_B = std::make_shared<const SparseMatrix>(ReadMatrixMarket(options.input));
    } else {
      std::vector<std::string> warnings;
      input = ReadModuleInput(options.input, warnings, AvailableMemoryBytes(), true);
      for (const std::string& warning : warnings) Note("warning: " + warning);
    }
    summary.problem = options.input;
    summary.start_seed = CompleteInput(input, options);
  } else {
    // --d alone gives p by its length.
    const std::int64_t p =
        options.d && !options.p_given ? static_cast<std::int64_t>(options.d->size()) : options.p;
    CheckDefaultProblemFits(options.n, p, AvailableMemoryBytes());
    try {
      input = MakeDefaultProblem(options.n, p, static_cast<std::uint32_t>(options.seed));
    } catch (const std::bad_alloc&) {
      throw UsageError("--n " + std::to_string(options.n) + " and --p " + std::to_string(p) +
                       ": the default problem does not fit in this machine's memory (an "
                       "allocation failed while it was built); choose a smaller --n or --p");
    }
    summary.problem = "default";
    summary.seed = static_cast<std::uint32_t>(options.seed);
    if (options.d) {
      if (options.p_given && static_cast<std::int64_t>(options.d->size()) != options.p) {
        throw UsageError("--d has " + std::to_string(options.d->size()) + " entries but --p is " +
                         std::to_string(options.p) + "; give as many entries as p");
      }
      input.D = DenseMatrix(options.d->size(), 1, *options.d);
    }
  }
  if (options.method) {
    input.Set("method", *options.method);
  } else if (input.Find("method") == nullptr) {
    input.Set("method", std::string(kDefaultMethod));
  }
  if (options.hhr) input.hhr = *options.hhr;
  if (options.paramset) {
    input.paramset = *options.paramset;
  } else if (input.sparse_B && !input.paramset_given) {
    // The extrinsic representation: at the sizes of sparse B the intrinsic one's
    // transformations cost more than they save (18 % to 22 % of a solve on a 300×300 grid and a
    // random graph of 10^4 nodes).
    input.paramset = kSparseParamSet;
  }
  for (const auto& [key, value] : options.params) input.Set(key, value);
  ChooseInnerTest(input);
  if (options.check_params) input.Set("IsCheckParams", 1.0);
  if (options.check_gradhess) input.Set("IsCheckGradHess", 1.0);
  return input;
}

// How much of a run is shown: the module's output level (unset: the caller's DEBUG stands),
// whether the short progress lines are printed and whether the raw gradient-check tables are.
struct OutputMode {
  std::optional<double> debug;
  bool progress = false;
  bool header = true;
  bool check_tables = false;
};

OutputMode ChooseOutput(const SolveOptions& options, const ModuleInput& input) {
  OutputMode mode;
  if (options.quiet) {
    mode.debug = 0;
    mode.header = false;
  } else if (input.Find("DEBUG") != nullptr) {
    // The caller chose the module's level: its lines, and progress lines below that.
    mode.progress = EffectiveDebug(input) < 2;
    mode.check_tables = !mode.progress;
  } else if (options.verbosity > 0) {
    mode.debug = options.verbosity >= 2 ? 3 : 2;
    mode.check_tables = true;
  } else {
    mode.debug = 0;
    mode.progress = true;
  }
  return mode;
}

// The value of a key for this run: the number the input gives, else the method's default.
double EffectiveNumber(const ModuleInput& input, const MethodInfo& method, const char* key) {
  if (const Parameter* given = input.Find(key)) {
    if (const auto* number = std::get_if<double>(&given->value)) return *number;
  }
  const ParameterKey* declared = method.FindKey(key);
  return declared != nullptr ? declared->DefaultValue() : std::nan("");
}

// "||gf||/||gf0|| < 1e-06, at most 500 iterations": the rule the run will stop by.
std::string StoppingRuleText(const ModuleInput& input, const MethodInfo& method) {
  const double criterion = std::trunc(EffectiveNumber(input, method, "Stop_Criterion"));
  const std::string tolerance = NumberText(EffectiveNumber(input, method, "Tolerance"));
  std::string rule = criterion == 0   ? "|f - f_previous| / |f| < " + tolerance
                     : criterion == 1 ? "||gf|| < " + tolerance
                     : criterion == 2 ? "||gf||/||gf0|| < " + tolerance
                                      : "Stop_Criterion " + NumberText(criterion);
  rule += ", at most " + NumberText(EffectiveNumber(input, method, "Max_Iteration"), 15) +
          " iterations";
  // The default time bound (a year) is no rule a reader needs to see.
  if (input.Find("TimeBound") != nullptr) {
    rule += " or " + NumberText(EffectiveNumber(input, method, "TimeBound")) + " s";
  }
  return rule;
}

void PrintHeader(const RunSummary& summary) {
  const ModuleInput& input = summary.input;
  std::cout << "kestrel: problem "
            << (summary.seed ? "default (seed " + std::to_string(*summary.seed) + ")"
                             : summary.problem)
            << (input.sparse_B
                    ? ", sparse B with " + std::to_string(input.sparse_B->NonZeros()) + " entries"
                    : std::string())
            << (summary.start_seed ? ", start from seed " + std::to_string(*summary.start_seed)
                                   : std::string())
            << ", n = " << input.Rows() << ", p = " << input.D.rows << '\n';
  const MethodInfo* method = FindMethod(summary.method);
  if (method == nullptr) return;
  std::cout << "kestrel: method " << method->name << " (" << method->family << "), parameter set "
            << NumberText(input.paramset) << ", Householder flag " << NumberText(input.hhr)
            << (summary.threads ? ", " + std::to_string(*summary.threads) + " BLAS thread" +
                                      (*summary.threads == 1 ? "" : "s")
                                : std::string())
            << '\n'
            << "kestrel: stopping rule " << StoppingRuleText(input, *method) << '\n';
  std::cout.flush();
}

// What a reader of the run's end needs: "converged" or "NOT converged", the criterion and why
// the run stopped.
std::string ConvergenceText(const ModuleResult& result) {
  const std::string criterion = result.criterion == "IsStopped"
                                    ? std::string("the stopping function")
                                    : result.criterion + " < " + NumberText(result.tolerance);
  std::string reason = result.stop_reason;
  if (!result.line_search_status.empty() && result.stop_reason == "line_search_failed") {
    reason += " (" + result.line_search_status + ")";
  }
  return (result.converged
              ? "converged: " + criterion + " holds at the returned point"
              : "NOT converged: " + criterion + " does not hold at the returned point") +
         "; the run stopped by " + reason;
}

void PrintSummary(const RunSummary& summary) {
  const ModuleResult& result = summary.result;
  std::cout << "kestrel: " << summary.method << " finished after "
            << NumberText(result.iterations, 15) << " iterations: cost "
            << ScientificText(result.cost, 12) << ", gradient norm "
            << ScientificText(result.gradnorm, 3)
            << (std::isnan(result.gradnorm_ratio) && result.gradnorm == 0
                    ? std::string(" (zero, as at the start: a critical point), ")
                    : " (" + ScientificText(result.gradnorm_ratio, 3) + " of the initial one), ")
            << ScientificText(result.time, 2) << " s\n";
  std::cout << "kestrel: " << ConvergenceText(result) << '\n';
  if (summary.feasibility) {
    std::cout << "kestrel: feasibility of the final point ||X^T X - I||_F = "
              << ScientificText(*summary.feasibility, 3) << '\n';
  }
  for (const ModuleResult::GradientCheck& check : result.gradient_checks) {
    std::cout << "kestrel: " << check.verdict;
  }
  if (summary.optimum) {
    if (summary.optimum->value) {
      std::cout << "kestrel: exact optimum " << ScientificText(*summary.optimum->value, 12)
                << "; relative error of the final cost "
                << ScientificText(RelativeError(result.cost, *summary.optimum->value), 3) << '\n';
    } else {
      std::cout << "kestrel: --verify: " << summary.optimum->reason
                << ", so there is no exact optimum to compare with\n";
    }
  }
}

}  // namespace

// The command's own inner-solve test for RTRNewton, its default solver: the residual target
// min(0.7, ‖r0‖^0.5)·‖r0‖ (kappa 0.7, theta 0.5) instead of the module's min(0.1, ‖r0‖)·‖r0‖,
// with which the last Newton steps of a Brockett solve go far past what the tolerance needs.
// The looser test takes more outer iterations, each one product, but far fewer Hessian actions,
// also products with B (bench/README.md). A value the input gives stands, and the module's own
// defaults stay as they are for other callers.
constexpr std::pair<const char*, double> kRTRNewtonInnerTest[] = {{"kappa", 0.7}, {"theta", 0.5}};

void ChooseInnerTest(ModuleInput& input) {
  const Parameter* method = input.Find("method");
  const auto* name = method != nullptr ? std::get_if<std::string>(&method->value) : nullptr;
  if (name == nullptr || *name != "RTRNewton") return;
  for (const auto& [key, value] : kRTRNewtonInnerTest) {
    if (input.Find(key) == nullptr) input.Set(key, value);
  }
}

// The run's tolerance when its criterion is relative to the start's gradient (GRAD_F_0), else 0.
double RelativeTolerance(const ModuleInput& input) {
  const Parameter* name = input.Find("method");
  const auto* text = name != nullptr ? std::get_if<std::string>(&name->value) : nullptr;
  const MethodInfo* method = text != nullptr ? FindMethod(*text) : nullptr;
  if (method == nullptr || EffectiveNumber(input, *method, "Stop_Criterion") != 2) return 0.0;
  const double tolerance = EffectiveNumber(input, *method, "Tolerance");
  return tolerance > 0 ? tolerance : 0.0;
}

std::vector<double> ParseDiagonal(const std::string& text) {
  std::vector<double> entries;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    const std::string entry =
        text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    const double value = IsDecimalNumber(entry) ? std::strtod(entry.c_str(), nullptr) : NAN;
    if (!std::isfinite(value)) {
      throw UsageError("--d '" + text + "': '" + entry +
                       "' is not a finite number; give the diagonal of D as numbers separated "
                       "by commas, e.g. --d 3,2,1");
    }
    entries.push_back(value);
    if (comma == std::string::npos) return entries;
    begin = comma + 1;
  }
}

namespace {

// "--p 4", "the 3 entries of --d", "D in the file (5 entries)": where a value of p comes from.
struct PSource {
  std::size_t p;
  std::string what;
};

std::vector<PSource> PSources(const ModuleInput& input, const SolveOptions& options) {
  std::vector<PSource> sources;
  if (options.p_given) {
    sources.push_back({static_cast<std::size_t>(options.p), "--p " + std::to_string(options.p)});
  }
  if (options.d) {
    sources.push_back(
        {options.d->size(), "--d with " + std::to_string(options.d->size()) + " entries"});
  } else if (input.D.size() > 0) {
    sources.push_back(
        {input.D.size(), "the file's D with " + std::to_string(input.D.size()) + " entries"});
  }
  if (!options.seed_given && input.X.size() > 0) {
    sources.push_back(
        {input.X.cols, "the file's X with " + std::to_string(input.X.cols) + " columns"});
  }
  return sources;
}

// The solver a run will use: --method, else the file's, else the command's default.
std::string RunMethod(const ModuleInput& input, const SolveOptions& options) {
  if (options.method) return *options.method;
  if (input.Find("method") != nullptr) return SolverUsed(input.Find("method"));
  return kDefaultMethod;
}

// Refuses a run whose start point and solve (the method's blocks at their peak) cannot fit in the
// available memory beside B, before the start point is drawn; b_bytes is what B will take when
// it is yet to be read (0 once it is held). The message gives the largest p that fits.
void CheckRunFits(const std::string& what, const std::string& method, std::uint64_t n,
                  std::uint64_t p, double b_bytes, std::optional<std::uint64_t> available) {
  if (!available) return;
  const double column = static_cast<double>(n) * sizeof(double);
  const double blocks = SolvePeakBlocks(method) + 1;  // the start point is one block more
  const double needed = b_bytes + blocks * column * static_cast<double>(p);
  if (needed <= static_cast<double>(*available)) return;
  const double room = static_cast<double>(*available) - b_bytes;
  const auto fits = room > 0 ? static_cast<long long>(room / (blocks * column)) : 0;
  throw UsageError(
      what + " (n = " + std::to_string(n) + ", p = " + std::to_string(p) + ") with " +
      SolverNameFor(method) + " needs about " + ByteSizeText(needed) + " of memory" +
      (b_bytes > 0 ? " (B's arrays " + ByteSizeText(b_bytes) + ", then " : " beside B (") +
      "the start point and the solve's " + std::to_string(static_cast<long long>(blocks)) +
      " blocks of n*p doubles, " + ByteSizeText(column * static_cast<double>(p)) + " each); " +
      ByteSizeText(static_cast<double>(*available)) + " are available. " +
      (fits >= 1 ? "At most p = " + std::to_string(fits) +
                       " fits beside this B; give a smaller --p, or free memory"
                 : "Not even p = 1 fits beside this B; use a smaller B, or free memory"));
}

void CheckMatrixMarketRunFits(const SolveOptions& options) {
  const std::vector<PSource> sources = PSources(ModuleInput{}, options);
  if (sources.empty()) return;  // refused with its own message once B is read
  const MatrixMarketShape shape = ReadMatrixMarketShape(options.input);
  if (sources[0].p < 1 || sources[0].p > shape.n) return;  // likewise
  CheckRunFits("--input '" + options.input + "'", RunMethod(ModuleInput{}, options), shape.n,
               sources[0].p, shape.bytes, AvailableMemoryBytes());
}

DenseMatrix DrawStart(std::size_t n, std::size_t p, std::uint32_t seed) {
  const double bytes = static_cast<double>(n) * static_cast<double>(p) * sizeof(double);
  if (!MayAllocate(bytes, AvailableMemoryBytes())) {
    throw UsageError("the " + std::to_string(n) + "-by-" + std::to_string(p) +
                     " start point needs " + ByteSizeText(bytes) +
                     ", more than this machine has available; choose a smaller --p");
  }
  DenseMatrix x(n, p, std::vector<double>(n * p));
  SeedRandom(seed);
  if (const BlasInt info =
          DrawStiefelPoint(x.values.data(), static_cast<BlasInt>(n), static_cast<BlasInt>(p));
      info != 0) {
    throw std::runtime_error("the QR factorisation of the start failed with info " +
                             std::to_string(info));
  }
  return x;
}

}  // namespace

std::optional<std::uint32_t> CompleteInput(ModuleInput& input, const SolveOptions& options) {
  const std::size_t n = input.Rows();
  const std::vector<PSource> sources = PSources(input, options);
  if (sources.empty()) {
    throw UsageError("--input '" + options.input +
                     "' gives B alone: give p with --p P (D is then (p, ..., 1)) or D with "
                     "--d d1,...,dp");
  }
  for (const PSource& source : sources) {
    if (source.p != sources[0].p) {
      throw UsageError(sources[0].what + " and " + source.what +
                       " contradict each other: p must be the same for both; change or drop "
                       "the option");
    }
  }
  const std::size_t p = sources[0].p;
  if (p < 1 || p > n) {
    throw UsageError(sources[0].what + " asks for p = " + std::to_string(p) + ", but B is " +
                     std::to_string(n) + "-by-" + std::to_string(n) +
                     ": the Stiefel manifold St(p, n) needs 1 <= p <= n");
  }
  if (options.d) {
    input.D = DenseMatrix(p, 1, *options.d);
  } else if (input.D.size() == 0) {
    input.D = DenseMatrix(p, 1, std::vector<double>(p));
    for (std::size_t i = 0; i < p; ++i) input.D.values[i] = static_cast<double>(p - i);
  }
  CheckRunFits("--input '" + options.input + "'", RunMethod(input, options), n, p, 0,
               AvailableMemoryBytes());
  if (!options.seed_given && input.X.size() > 0) return std::nullopt;
  const auto seed = static_cast<std::uint32_t>(options.seed_given ? options.seed : kDefaultSeed);
  input.X = DrawStart(n, p, seed);
  return seed;
}

std::pair<std::string, double> ParseParamAssignment(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    throw UsageError("--param '" + text +
                     "' has no '='; write KEY=VALUE, e.g. --param Tolerance=1e-8");
  }
  const std::string key = text.substr(0, equals);
  const std::string value = text.substr(equals + 1);
  const std::string meant = KeyInAnotherCase(key);
  if (key == "method" || meant == "method") {
    throw UsageError("--param '" + text + "': give the solver name with --method " + value);
  }
  if (!IsFieldName(key)) {
    throw UsageError("--param '" + text + "': '" + key +
                     "' is not a field name (a letter, then letters, digits or underscores, at "
                     "most 63 characters); 'kestrel methods' lists the keys");
  }
  // The module matches keys exactly and would ignore this one, running with the default.
  if (!meant.empty()) {
    throw UsageError("--param '" + text + "': no parameter is called " + key + "; did you mean " +
                     meant + "? Keys are case-sensitive: write --param " + meant + "=" + value);
  }
  // Decimal notation only: strtod would also take hexadecimal numbers, inf and nan.
  if (!IsDecimalNumber(value)) {
    throw UsageError("--param '" + text + "': '" + value +
                     "' is not a number in decimal notation; write e.g. " + key + "=1e-8");
  }
  const double number = std::strtod(value.c_str(), nullptr);
  return {key, number};
}

namespace {

// What `solve`'s options leave for after CLI11 has parsed: the options whose presence matters and
// the texts that are checked and converted by the command's own rules.
struct SolveLine {
  CLI::Option* p = nullptr;
  CLI::Option* seed = nullptr;
  CLI::Option* d = nullptr;
  CLI::Option* input = nullptr;
  CLI::Option* threads = nullptr;
  CLI::Option* shift = nullptr;
  CLI::Option* output = nullptr;
  CLI::Option* json = nullptr;
  CLI::Option* history = nullptr;
  CLI::Option* plot = nullptr;
  std::string diagonal_text;
  std::string threads_text;
  std::string shift_text;
  std::vector<std::string> assignments;
  // --tolerance, --max-iter and --criterion: the stopping rule's keys by name.
  CLI::Option* tolerance = nullptr;
  std::string tolerance_text;
  CLI::Option* max_iter = nullptr;
  std::string max_iter_text;
  std::optional<std::string> criterion;
};

// The problem: the default one's size and seed, D, or a file.
void AddProblemOptions(CLI::App& command, SolveOptions& solve, SolveLine& line) {
  CLI::Option* n_option = command.add_option("--n", solve.n, "Rows n of the default problem")
                              ->check(CLI::Range(std::int64_t{1}, std::int64_t{20000}))
                              ->capture_default_str();
  line.p = command
               .add_option("--p", solve.p,
                           "Columns p of the default problem (p <= n), or of an --input problem "
                           "without D or X")
               ->check(CLI::Range(std::int64_t{1}, std::int64_t{20000}))
               ->capture_default_str();
  line.seed = command
                  .add_option("--seed", solve.seed,
                              "Seed of the default problem, or of the start of an --input problem "
                              "(replacing its X)")
                  ->check(CLI::Range(std::int64_t{0}, std::int64_t{4294967295}))
                  ->capture_default_str();
  line.d = command
               .add_option("--d", line.diagonal_text,
                           "The diagonal of D as d1,d2,...,dp (default p, ..., 1; replaces the "
                           "file's D)")
               ->type_name("LIST");
  line.input = command
                   .add_option("--input", solve.input,
                               "MAT-file with B, D, X [, HasHHR, ParamSet, params], B possibly "
                               "sparse; or a Matrix Market file with a sparse B")
                   ->excludes(n_option);
}

// An option whose text the command checks and converts itself, after CLI11.
CLI::Option* AddTextOption(CLI::App& command, const char* name, std::string& text,
                           const std::string& help, const char* type) {
  return command.add_option(name, text, help)->type_name(type);
}

// The solver: its name, the manifold's settings, threads, parameters and checks.
void AddSolverOptions(CLI::App& command, SolveOptions& solve, SolveLine& line) {
  command.add_option(
      "--method", solve.method,
      "Solver name, one of: " + SolverNames() + " (in any case; default " + kDefaultMethod + ")");
  command
      .add_option("--hhr", solve.hhr,
                  "Householder flag: 1 makes transports satisfy "
                  "the locking condition (default 0)")
      ->check(CLI::IsMember({0, 1}));
  command
      .add_option("--paramset", solve.paramset,
                  "Parameter set 1, 2 or 3 of the Stiefel manifold (default 1; 3 for a sparse B)")
      ->check(CLI::IsMember({1, 2, 3}));
  command
      .add_option("--precond", solve.precond,
                  "Preconditioner of RTRNewton, RTRSD, RTRSR1, LRTRSR1, RNewton, LRBFGS and RCG "
                  "(a sparse B): auto (default), none, cholesky (a sparse factorisation of "
                  "B - sigma*I), amg (a multigrid cycle on it) or jacobi (its diagonal). auto "
                  "takes cholesky where the factor is sparse, else amg for mesh-like B (at most "
                  "8 entries per row), else jacobi; none for a dense B or a D that is not "
                  "positive")
      ->check(CLI::IsMember({"auto", "none", "cholesky", "amg", "jacobi"}));
  command
      .add_option("--warm-start", solve.warm_start,
                  "At most this many blocks of a Krylov space of the preconditioner whose "
                  "Rayleigh-Ritz vectors refine a drawn start before the solve, until the "
                  "gradient there is 1e-4 of the drawn start's (default 10 with a "
                  "preconditioner; 0: the drawn start as it is)")
      ->check(CLI::Range(0, 100))
      ->type_name("STEPS");
  line.shift = AddTextOption(command, "--shift", line.shift_text,
                             "sigma of --precond, below the eigenvalues wanted (default: just "
                             "below Gershgorin's bound)",
                             "SIGMA");
  line.threads = AddTextOption(command, "--threads", line.threads_text,
                               "BLAS threads for the run (default: by problem size, or "
                               "OPENBLAS_NUM_THREADS if set)",
                               "N");
  line.tolerance =
      AddTextOption(command, "--tolerance", line.tolerance_text,
                    "Stopping tolerance, a number >= 0 (the key Tolerance; default 1e-6)", "T");
  line.max_iter = AddTextOption(
      command, "--max-iter", line.max_iter_text,
      "The most iterations, a whole number >= 0 (the key Max_Iteration; default 500)", "N");
  command
      .add_option("--criterion", line.criterion,
                  "What must fall below the tolerance: gradratio (||gf||/||gf0||, the default), "
                  "gradnorm (||gf||) or costchange (|f - f_previous|/|f|); the key "
                  "Stop_Criterion 2, 1 or 0")
      ->check(CLI::IsMember({"gradratio", "gradnorm", "costchange"}, CLI::ignore_case));
  command
      .add_option("--param", line.assignments,
                  "Solver parameter KEY=VALUE (numeric; repeatable; overrides the "
                  "file; 'kestrel methods' lists the keys)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command.add_flag("--check-params", solve.check_params,
                   "Let the solver print its parameters before the run (IsCheckParams)");
  command.add_flag("--check-gradhess", solve.check_gradhess,
                   "Check gradient and Hessian at the initial and final points "
                   "(IsCheckGradHess) and print a verdict per table");
  command.add_flag("--require-converged", solve.require_converged,
                   "Exit with status 4 when the run does not meet its stopping criterion");
  command.add_flag("--verify", solve.verify,
                   "Compare the final cost with the exact optimum from the eigenvalues "
                   "of B (any D: its entries, padded with zeros, against the eigenvalues)");
}

// The results and what is printed.
void AddOutputOptions(CLI::App& command, SolveOptions& solve, SolveLine& line) {
  line.output = command.add_option("--output", solve.output,
                                   "Write the fifteen results, and X, f and info, to a MAT-file");
  line.json = command.add_option("--json", solve.json, "Write a JSON summary of the run");
  line.history =
      command.add_option("--history", solve.history, "Write the per-iteration history as CSV");
  line.plot = command.add_option("--plot", solve.plot,
                                 "Draw the convergence on a log scale into a PNG with gnuplot");
  CLI::Option* verbose_option = command.add_flag(
      "-v,--verbose", solve.verbosity,
      "Show the module's own lines instead of the progress lines (DEBUG 2; -vv DEBUG 3)");
  command.add_flag("-q,--quiet", solve.quiet, "Print only the summary")->excludes(verbose_option);
}

// --tolerance, --max-iter and --criterion as the assignments of their keys, after those of
// --param: each sets its key over the input file's, and a key set both ways is a usage error
// rather than a rule of which one wins.
void AddStoppingOptions(const SolveLine& line,
                        std::vector<std::pair<std::string, double>>& params) {
  std::vector<std::tuple<const char*, std::string, double>> options;
  if (line.tolerance->count() > 0) {
    const double tolerance = IsDecimalNumber(line.tolerance_text)
                                 ? std::strtod(line.tolerance_text.c_str(), nullptr)
                                 : NAN;
    if (!std::isfinite(tolerance) || tolerance < 0) {
      throw UsageError("--tolerance '" + line.tolerance_text +
                       "' is not a finite number >= 0 in decimal notation; give the stopping "
                       "tolerance, e.g. --tolerance 1e-8");
    }
    options.emplace_back("Tolerance", "--tolerance " + line.tolerance_text, tolerance);
  }
  if (line.max_iter->count() > 0) {
    const std::string& text = line.max_iter_text;
    if (!IsDecimalNumber(text, true) || text[0] == '-' ||
        !std::isfinite(std::strtod(text.c_str(), nullptr))) {
      throw UsageError("--max-iter '" + text +
                       "' is not a whole number >= 0; give the most iterations, e.g. --max-iter "
                       "5000");
    }
    options.emplace_back("Max_Iteration", "--max-iter " + text, std::strtod(text.c_str(), nullptr));
  }
  if (line.criterion) {
    std::string name = *line.criterion;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The module's Stop_Criterion: 0 FUN_REL, 1 GRAD_F, 2 GRAD_F_0.
    const double value = name == "costchange" ? 0 : name == "gradnorm" ? 1 : 2;
    options.emplace_back("Stop_Criterion", "--criterion " + name, value);
  }
  for (const auto& [key, option, value] : options) {
    for (const auto& [given, ignored] : params) {
      if (given == key) {
        throw UsageError(option + " and --param " + key + "=... both set " + key +
                         "; give it once (" + option + " is the same as --param " + key + "=" +
                         NumberText(value, 17) + ")");
      }
    }
  }
  for (const auto& [key, option, value] : options) params.emplace_back(key, value);
}

// After CLI11: the texts by the command's rules, and what was given; a UsageError says what is
// wrong.
void CompleteSolveOptions(const SolveLine& line, SolveOptions& solve) {
  for (const std::string& assignment : line.assignments) {
    solve.params.push_back(ParseParamAssignment(assignment));
  }
  AddStoppingOptions(line, solve.params);
  if (solve.method) {
    const MethodInfo* method = FindMethodIgnoringCase(*solve.method);
    if (method == nullptr) throw UsageError(UnknownMethodText("--method", *solve.method));
    solve.method = method->name;
  }
  if (line.threads->count() > 0) solve.threads = ParseThreadCount(line.threads_text);
  if (line.shift->count() > 0) {
    if (!IsDecimalNumber(line.shift_text) ||
        !std::isfinite(std::strtod(line.shift_text.c_str(), nullptr))) {
      throw UsageError("--shift '" + line.shift_text +
                       "' is not a finite number in decimal notation; give sigma, e.g. "
                       "--shift -0.01");
    }
    if (solve.precond == "none") {
      throw UsageError(
          "--shift is the sigma of --precond; give --precond cholesky, amg or jacobi too");
    }
    solve.shift = std::strtod(line.shift_text.c_str(), nullptr);
  }
  solve.p_given = line.p->count() > 0;
  solve.seed_given = line.seed->count() > 0;
  if (line.d->count() > 0) solve.d = ParseDiagonal(line.diagonal_text);
  // An empty name (an unset shell variable, say) would otherwise pass for no option at all.
  for (const auto& [option, value, example] :
       {std::tuple<const CLI::Option*, const std::string&, const char*>{line.input, solve.input,
                                                                        "problem.mat"},
        {line.output, solve.output, "run.mat"},
        {line.json, solve.json, "run.json"},
        {line.history, solve.history, "run.csv"},
        {line.plot, solve.plot, "run.png"}}) {
    if (option->count() > 0 && value.empty()) {
      throw UsageError(option->get_name() + " needs a file name, e.g. " + option->get_name() + " " +
                       example);
    }
  }
}

}  // namespace

ParsedCommand ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommand parsed;
  SolveOptions& solve = parsed.solve;
  CLI::App app(kDescription, "kestrel");
  app.require_subcommand(1);
  app.set_version_flag("--version", "kestrel 0.1.0");

  CLI::App* solve_command = app.add_subcommand(
      "solve", "Run one solver on the default problem or on a MAT-file, as mexFunction does");
  solve_command->footer(std::string("\n") + kDefaultProblemRecipe + kSolveFooter +
                        BlasThreadsHelp());
  SolveLine line;
  AddProblemOptions(*solve_command, solve, line);
  AddSolverOptions(*solve_command, solve, line);
  AddOutputOptions(*solve_command, solve, line);

  CLI::App* methods_command = app.add_subcommand(
      "methods", "List the eleven solvers and their parameter keys with defaults");
  methods_command->add_option("NAME", parsed.method, "Show every key of this solver");

  try {
    app.parse(argc, argv);
    if (solve_command->parsed()) CompleteSolveOptions(line, solve);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, std::cout, std::cerr);
    parsed.exit_status = status == 0 ? kExitSuccess : kExitUsage;
    return parsed;
  } catch (const UsageError& error) {
    Note(error.what());
    parsed.exit_status = kExitUsage;
    return parsed;
  }
  parsed.kind =
      solve_command->parsed() ? ParsedCommand::Kind::kSolve : ParsedCommand::Kind::kMethods;
  return parsed;
}

int RunSolve(const SolveOptions& options, const host::GatewayFunction& gateway) {
  RunSummary summary;
  std::optional<StandardOutputAside> json_on_standard_output;
  if (options.json == kStandardOutputName) json_on_standard_output.emplace();
  try {
    const OutputPlan outputs = PlanOutputs(options);
    summary.input = BuildInput(options, summary);
    ThrowIfInterrupted();
    const ModuleInput& input = summary.input;
    summary.method = SolverUsed(input.Find("method"));

    const OutputMode mode = ChooseOutput(options, input);
    std::string gnuplot;
    if (!options.plot.empty()) {
      gnuplot = FindGnuplot();
      if (gnuplot.empty()) {
        throw UsageError(
            "--plot needs gnuplot, which is not on PATH; install it (Debian: "
            "apt-get install gnuplot-nox) or drop --plot");
      }
    }

    // The preconditioner's factorisation, made before the solve and kept for its whole length.
    // The choice and the set-up are timed together: both come before the module's solve.
    const auto setup = std::chrono::steady_clock::now();
    std::string precond = options.precond;
    if (precond == "auto") {
      std::string why;
      precond = DefaultPreconditioner(input.sparse_B.get(), input.D.ToVector(), &why);
      if (precond != "none" && !options.quiet) {
        Note("preconditioner " + precond + ", the default for this B (" + why +
             "); --precond none runs without one");
      }
      summary.precond_by_default = true;
    } else if (precond != "none") {
      const std::string name = "--precond " + precond;
      if (!input.sparse_B) {
        throw UsageError(name +
                         " preconditions with a sparse B (a Matrix Market file or a sparse "
                         "MAT-file variable); for a dense B drop --precond");
      }
      for (std::size_t j = 0; j < input.D.size(); ++j) {
        if (!(input.D.data()[j] > 0)) {
          throw UsageError(name +
                           " preconditions the search for the smallest eigenvalues: every "
                           "entry of D must be positive (D(" +
                           std::to_string(j + 1) + ") is not); drop --precond for this D");
        }
      }
    }
    if (precond != "none") {
      const double sigma = options.shift ? *options.shift : DefaultShift(*input.sparse_B);
      summary.shift = sigma;
      summary.precond = precond;
      summary.input.preconditioner = MakePreconditioner(precond, *input.sparse_B, sigma);
      const int steps = options.warm_start.value_or(kWarmStartSteps);
      if (summary.start_seed && steps > 0 && summary.input.X.shared == nullptr) {
        summary.warm_start =
            WarmStart(*input.sparse_B, summary.input.preconditioner, input.D.ToVector(), steps,
                      RelativeTolerance(summary.input), summary.input.X.values);
      }
      summary.precond_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - setup).count();
    }

    // What the verification will need is checked before the solve, which may take hours.
    if (options.verify && input.sparse_B) RequireOptimumLibraries(*input.sparse_B);

    // n and p are known only now, and the count must be in place before the module's first
    // product; it is put back when RunSolve returns.
    const ScopedBlasThreads threads(
        DecideBlasThreads(options.threads, std::getenv("OPENBLAS_NUM_THREADS"),
                          static_cast<std::int64_t>(input.Rows()),
                          static_cast<std::int64_t>(input.D.rows), HardwareThreads(),
                          BlasThreadCap()),
        FindBlasThreadControl());
    summary.threads = threads.Threads();
    summary.threads_source = threads.Source();

    // The histories are recorded whatever is printed, for --history, --plot and --json.
    summary.input.Set("RecordHistory", 1.0);
    if (mode.debug) summary.input.Set("DEBUG", *mode.debug);
    if (mode.progress) summary.input.Set("ProgressInterval", kProgressSeconds);
    if (mode.header) PrintHeader(summary);
    ModuleCall call = CallModule(gateway, input, !mode.check_tables);
    // The module's call empties the cache of freed blocks itself; a gateway that does not
    // must not leave them held through the verification, which needs memory of its own.
    ReleaseCachedBlocks();
    if (call.leaked_arrays > 0) {
      Note("note: the module left " + std::to_string(call.leaked_arrays) +
           " host arrays unfreed; the host freed them");
    }
    if (!call.ok) {
      if (call.error_id == kInterruptedId || ReceivedSignal() != 0) throw Interrupted();
      std::cout.flush();
      std::cerr << "kestrel: the module stopped with an error"
                << (call.error_id.empty() ? std::string() : " (" + call.error_id + ")") << ":\n"
                << call.error_message
                << (call.error_message.empty() || call.error_message.back() != '\n' ? "\n" : "");
      // A problem too large for the machine is the caller's to change, like a usage error.
      return IsOutOfMemory(call.error_id) ? kExitUsage : kExitModuleError;
    }
    // A signal after the module's last poll: the user asked to stop, so nothing is written.
    ThrowIfInterrupted();
    summary.result = std::move(call.result);
    // The module names the solver that ran; trust it over the name rule when they differ.
    if (const std::string ran = summary.result.method; !ran.empty() && ran != summary.method) {
      Note("note: the module ran " + ran + " where " + summary.method + " was expected");
      summary.method = ran;
    }
    const std::size_t n = input.Rows();
    const std::size_t p = input.D.rows;
    if (const std::vector<double>* x = summary.result.MainField();
        x != nullptr && x->size() == n * p) {
      summary.feasibility = Feasibility(*x, n, p);
    } else {
      Note("note: the final point's \"main\" field is not n*p = " + std::to_string(n * p) +
           " long, so its feasibility is not computed");
    }
    // A verification that fails all the same does not lose the solve: the results are
    // written, and the failure is reported after them.
    std::string verification_error;
    if (options.verify) {
      try {
        summary.optimum = input.sparse_B ? BrockettOptimum(*input.sparse_B, input.D)
                                         : BrockettOptimum(input.B, input.D);
      } catch (const UsageError& error) {
        verification_error = error.what();
      }
    }
    PrintSummary(summary);

    // The result files are one set: all are made and checked before any is put in place.
    std::vector<std::unique_ptr<PendingOutput>> pending;
    const auto add = [&](const OutputTarget& target) -> PendingOutput& {
      pending.push_back(std::make_unique<PendingOutput>(target));
      return *pending.back();
    };
    if (outputs.output) PrepareResults(add(*outputs.output), summary.result, summary.method);
    if (outputs.json) add(*outputs.json).Write(MakeJson(summary).dump(2) + "\n");
    if (outputs.history) add(*outputs.history).Write(HistoryCsv(summary.result));
    if (outputs.plot) {
      const std::optional<double> optimum =
          summary.optimum ? summary.optimum->value : std::optional<double>();
      PreparePlot(add(*outputs.plot), gnuplot, summary.result, summary.method, n, p, optimum);
    }
    CommitAll(pending);
    if (json_on_standard_output)
      json_on_standard_output->WriteJson(MakeJson(summary).dump(2) + "\n");
    if (!verification_error.empty()) {
      std::cout.flush();
      Note(verification_error + " (the results of the solve are written)");
      return kExitUsage;
    }
    if (options.require_converged && !summary.result.converged) return kExitNotConverged;
  } catch (const Interrupted&) {
    return StopInterrupted();
  } catch (const UsageError& error) {
    // What failed because of the signal (gnuplot killed by the same Ctrl-C, a FIFO's open cut
    // short) is no usage error.
    if (ReceivedSignal() != 0) return StopInterrupted();
    std::cout.flush();
    Note(error.what());
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    Note(
        "the run does not fit in this machine's memory (an allocation failed); solve a smaller "
        "problem or free memory");
    return kExitUsage;
  }
  return kExitSuccess;
}

namespace {

int RunParsed(const ParsedCommand& parsed, const host::GatewayFunction& gateway) {
  switch (parsed.kind) {
    case ParsedCommand::Kind::kExit:
      return parsed.exit_status;
    case ParsedCommand::Kind::kMethods:
      if (parsed.method.empty()) {
        PrintMethodOverview(std::cout);
      } else if (const MethodInfo* method = FindMethodIgnoringCase(parsed.method)) {
        PrintMethodDetails(std::cout, *method);
      } else {
        Note(UnknownMethodText("'kestrel methods'", parsed.method));
        return kExitUsage;
      }
      return kExitSuccess;
    case ParsedCommand::Kind::kSolve:
      return RunSolve(parsed.solve, gateway);
  }
  return kExitUsage;
}

}  // namespace

int RunKestrel(int argc, const char* const* argv, const host::GatewayFunction& gateway) {
  try {
    return RunParsed(ParseCommandLine(argc, argv), gateway);
  } catch (const std::exception& error) {
    std::cout.flush();
    Note(std::string("internal error: ") + error.what() +
         "; please report it with the command line that caused it");
    return kExitInternal;
  }
}

}  // namespace KESTREL::tools
