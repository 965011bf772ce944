// The kestrel command: argument parsing and the two subcommands, `solve` and `methods`.
//
// Exit statuses: 0 when the module ran (and `methods` / --help), 2 for a usage error, an input
// file that cannot be used, an output file that cannot be written or a problem that does not fit
// in the machine's memory (the command's own check, a failed allocation or the module's
// out-of-memory error), 3 when the module raised another host error, 1 for an unexpected
// internal failure. A run stopped by Ctrl-C or SIGTERM returns 128 plus the signal's number
// (Signals.h), and the command's main then ends by that signal.
#ifndef KESTREL_TOOLS_COMMAND_COMMAND_H
#define KESTREL_TOOLS_COMMAND_COMMAND_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/SubstituteHost.h"
#include "tools/command/DefaultProblem.h"
#include "tools/system/ExitStatus.h"

namespace KESTREL::tools {

struct SolveOptions {
  std::int64_t n = kDefaultN;
  std::int64_t p = kDefaultP;
  std::int64_t seed = kDefaultSeed;
  // Whether --p and --seed were given (with --input they say how to make D and the start).
  bool p_given = false;
  bool seed_given = false;
  // --d d1,d2,...: the diagonal of D.
  std::optional<std::vector<double>> d;
  std::string input;
  std::optional<std::string> method;
  std::optional<int> hhr;
  std::optional<int> paramset;
  // --threads: the BLAS thread count, over the environment and the size rule
  // (tools/system/Threads.h).
  std::optional<int> threads;
  // --precond: "auto" (tools/command/Preconditioners.h), "none", "cholesky", "amg" or "jacobi"
  // (a sparse B); --shift: its sigma, else DefaultShift.
  std::string precond = "auto";
  std::optional<double> shift;
  // --warm-start: steps of the warm start of a drawn start under a preconditioner (default
  // kWarmStartSteps; 0: none).
  std::optional<int> warm_start;
  // --param KEY=VALUE in the order given.
  std::vector<std::pair<std::string, double>> params;
  bool check_params = false;
  bool check_gradhess = false;
  bool verify = false;
  bool require_converged = false;
  // -v: the module's own per-iteration lines (DEBUG 2), -vv also its details (DEBUG 3).
  int verbosity = 0;
  // --quiet: the summary only.
  bool quiet = false;
  std::string output;
  std::string json;
  std::string history;
  std::string plot;
};

// The solver the command runs when neither --method nor the input file names one: it converges
// on the default problem to the exact optimum within rounding, in a few dozen milliseconds.
inline constexpr const char kDefaultMethod[] = "RTRNewton";
// The parameter set for a sparse B when neither --paramset nor the input file gives one.
inline constexpr int kSparseParamSet = 3;
// Seconds between the default output's progress lines.
inline constexpr double kProgressSeconds = 1.0;

// The command's inner-solve test for RTRNewton: kappa 0.7 and theta 0.5 for a key the input
// does not give (another solver, or a value given, leaves the input as it is).
void ChooseInnerTest(ModuleInput& input);

// The entries of --d "d1,d2,...": finite numbers separated by commas; a UsageError otherwise.
std::vector<double> ParseDiagonal(const std::string& text);

// Completes an --input problem with the options: D from --d, else the file's D, else
// (p, ..., 1); the start drawn from --seed when given, else the file's X, else drawn from seed
// 1 (the module's 'start' draw). p is --p, the length of D, or the columns of X: those given must
// agree. Returns the seed of a drawn start. A UsageError says what is missing or contradicts.
std::optional<std::uint32_t> CompleteInput(ModuleInput& input, const SolveOptions& options);

// Splits "KEY=VALUE" into a field name and a number; a UsageError says what is wrong.
std::pair<std::string, double> ParseParamAssignment(const std::string& text);

struct ParsedCommand {
  enum class Kind { kSolve, kMethods, kExit };
  Kind kind = Kind::kExit;
  // For kExit: the status after help (0) or a usage error (2), both already printed.
  int exit_status = kExitSuccess;
  SolveOptions solve;
  // For kMethods: the solver to detail, empty for the overview.
  std::string method;
};

// Parses the command line (argv[0] is the program name). Help and usage errors are printed
// here (help on standard output, errors on standard error).
ParsedCommand ParseCommandLine(int argc, const char* const* argv);

// `kestrel solve`: builds the six arguments, calls gateway (normally mexFunction) through the
// substitute host, reports and writes the results. Returns the exit status.
int RunSolve(const SolveOptions& options, const host::GatewayFunction& gateway);

// The whole command: ParseCommandLine, then the subcommand. Returns the exit status.
int RunKestrel(int argc, const char* const* argv, const host::GatewayFunction& gateway);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_COMMAND_H
