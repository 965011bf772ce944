// What `kestrel solve` writes about a run besides the module's own output: the JSON summary and
// the history table.
#ifndef KESTREL_TOOLS_COMMAND_REPORT_H
#define KESTREL_TOOLS_COMMAND_REPORT_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/checks/Optimum.h"
#include "tools/data/ModuleData.h"
#include "tools/system/Threads.h"

namespace KESTREL::tools {

struct RunSummary {
  // Where the problem came from: "default" or the --input path.
  std::string problem;
  std::optional<std::uint32_t> seed;  // the default problem's
  // Of an --input problem whose start the command drew (no X in the file, or --seed).
  std::optional<std::uint32_t> start_seed;
  ModuleInput input;
  // The solver the module ran (LRBFGS when the requested name is not one of the eleven).
  std::string method;
  ModuleResult result;
  // ||X^T X - I||_F of the returned point; absent when its "main" field is not n*p long.
  std::optional<double> feasibility;
  // Set by --verify.
  std::optional<ExactOptimum> optimum;
  // The BLAS threads the run had (none when the BLAS does not tell) and why.
  std::optional<int> threads;
  ThreadSource threads_source = ThreadSource::kUnavailable;
  // With a preconditioner: its name and sigma, and whether --precond auto chose it.
  std::string precond;
  std::optional<double> shift;
  bool precond_by_default = false;
  // The steps the warm start kept, when the drawn start had one.
  std::optional<int> warm_start;
  // Seconds to choose and make the preconditioner and to warm-start (before the module's solve,
  // whose time the result gives).
  double precond_seconds = 0;
};

// One JSON object. Always: problem, method, n, p, cost, gradnorm, gradnorm_ratio, iterations,
// nf, ng, nR, nV, nVp, nH, time, solve_seconds (the solve on a high-resolution clock),
// history_length, feasibility, hhr, paramset, params (the struct's fields), threads and
// threads_source; seed for the default problem; sparse (true) for a sparse B; start_seed for an
// --input problem whose start was drawn; with --verify optimum and relative_error (null with
// verify_note when D does not qualify); with
// --check-gradhess gradcheck, one entry per checked point; with a preconditioner precond
// ("cholesky", "amg" or "jacobi"), precond_default (true when --precond auto chose it), shift
// (its sigma), warm_start (its steps, 0 for none) and precond_time (the seconds of both, which
// time does not include).
nlohmann::json MakeJson(const RunSummary& summary);

// The shortest text that reads back as value ("0.011", "1e-06", "-3"): std::to_chars.
std::string ShortestText(double value);

// The history as CSV: a header "iteration,time,cost,gradnorm", then one row per entry: the time
// (seconds) as ShortestText, the cost and the gradient norm with 17 significant digits.
std::string HistoryCsv(const ModuleResult& result);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_REPORT_H
