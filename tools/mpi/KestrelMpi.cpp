// kestrel-mpi: one solve of the Brockett cost spread over the ranks of `mpiexec`, with B a PETSc
// matrix (docs/distributed.md). The library's solver, manifold and problem run on every rank;
// rank 0 prints and writes.
#include <mpi.h>
#include <petscsys.h>
#include <sys/resource.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "linalg/Reduction.h"
#include "linalg/SkinnyProducts.h"
#include "linalg/Threads.h"
#include "manifolds/stiefel/StieVariable.h"
#include "problems/brockett/StieBrockett.h"
#include "solvers/SolverRegistry.h"
#include "tools/mpi/Distributed.h"
#include "utilities/Console.h"
#include "utilities/Interrupt.h"

namespace KESTREL::mpi {
namespace {

// The methods whose memory is O(n·p): the ones a row layout spreads.
const char* const kMethods[] = {"RTRNewton", "LRBFGS", "RCG", "RSD", "RTRSD", "LRTRSR1"};

// Exit statuses, as `kestrel solve` gives them.
constexpr int kUsageError = 2;
// Passed to MPI_Abort when one rank fails during the run for a reason other than its input file.
constexpr int kRunError = 3;
// Given only with --require-converged; without it a run that misses its criterion still ends with
// status 0.
constexpr int kNotConverged = 4;
// The shell's convention of 128 plus the signal number, here SIGINT's 2; SIGTERM ends with the
// same status.
constexpr int kInterrupted = 130;

// A usage error every rank finds alike (the options are the same on every rank): rank 0 says
// it, and every rank ends with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each rank parses the same command line into its own copy. Collective calls depend on these
// fields, so a value that differed between ranks could leave some of them waiting.
struct Options {
  std::string input;
  // 0 means that no grid was given, and B then comes from input.
  std::int64_t grid = 0;
  // 0 means not given: Weights then takes the length of d, or 8 when d is empty too.
  std::int64_t p = 0;
  std::string d;
  std::uint32_t seed = 1;
  std::string method = "RTRNewton";
  double tolerance = 1e-6;
  std::int64_t max_iter = 500;
  std::string criterion = "gradratio";
  std::vector<std::string> params;
  std::string precond = "none";
  // An optional, so that an explicit --shift 0 is told apart from no shift at all, which asks for
  // the Gershgorin bound.
  std::optional<double> shift;
  int threads = 1;
  // Empty for no report, "-" for standard output, otherwise a file name.
  std::string json;
  std::string output;
  bool quiet = false;
  bool require_converged = false;
};

// ---- Interrupts and injected failures ----------------------------------------------------------

std::atomic<int> g_signal{0};
// Only stores the signal number, since little else is allowed in a signal handler; PollRanks reads
// it later from ordinary code.
extern "C" void OnSignal(int signal) { g_signal.store(signal); }

// Not derived from std::exception, so a handler for std::exception does not take it for a failure.
struct Interrupted {};

// The ranks agree at every kPollsPerCheck-th poll whether any of them saw Ctrl-C or SIGTERM
// (one sum over the ranks); the polls come in the same order on every rank.
constexpr int kPollsPerCheck = 16;
// Advances in step on all ranks, which is what lets them enter the sum in PollRanks at the same
// poll.
int g_polls = 0;
// Ranks start from 0, so −1 matches none and the injected failure is off by default.
int g_fail_rank = -1;
int g_fail_poll = 0;
int g_rank = 0;

// Called by the solver through the installed interrupt poll. If rank 2 gets a signal after poll
// 20, all ranks learn of it at poll 32, where the sum becomes 1 everywhere, and all of them throw
// together. A rank that threw alone would leave the others waiting in a later sum.
void PollRanks() {
  ++g_polls;
  // Throws on one rank only and ahead of the collective check, which reproduces a rank that drops
  // out while the others continue.
  if (g_rank == g_fail_rank && g_polls == g_fail_poll) {
    throw RankFailure("the injected failure of KESTREL_MPI_FAIL_RANK");
  }
  if (g_polls % kPollsPerCheck != 0) return;
  // Needs the DistributedSums of Run: it is what makes this sum reach the other ranks.
  double seen = g_signal.load() != 0 ? 1.0 : 0.0;
  SumOverProcesses(&seen, 1);
  if (seen > 0) throw Interrupted{};
}

// ---- Output on rank 0 --------------------------------------------------------------------------

// Ranks other than 0 print nothing: their console and standard output go nowhere.
void Discard(const char*) {}
void ToStandardError(const char* text) { std::fputs(text, stderr); }
// A stream without a buffer is in a failed state, so whatever is inserted is dropped. It is static
// because callers keep the reference.
std::ostream& NullStream() {
  static std::ostream stream(nullptr);
  return stream;
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Returns the spelling of kMethods, which later exact comparisons such as method == "RTRNewton"
// rely on. The search of the registry only picks the better message: a solver that exists but is
// not offered here, or a name that is no solver.
std::string CanonicalMethod(const std::string& name) {
  for (const char* method : kMethods) {
    if (Lower(method) == Lower(name)) return method;
  }
  for (const SolverEntry& entry : SolverRegistry()) {
    if (Lower(entry.name) == Lower(name)) {
      throw UsageError(std::string(entry.name) +
                       " keeps dense d-by-d operators (or is not offered across ranks): "
                       "kestrel-mpi runs RTRNewton, LRBFGS, RCG, RSD, RTRSD and LRTRSR1");
    }
  }
  throw UsageError("--method '" + name +
                   "' is not a solver; kestrel-mpi runs RTRNewton, LRBFGS, RCG, RSD, RTRSD and "
                   "LRTRSR1");
}

// Gives the diagonal of D, whose length defines p. With --p 4 and no --d the result is 4, 3, 2, 1;
// with --d alone p follows from the list. When both are given their sizes must agree.
std::vector<double> Weights(const Options& options, std::int64_t n) {
  std::vector<double> d;
  if (!options.d.empty()) {
    std::stringstream list(options.d);
    std::string item;
    while (std::getline(list, item, ',')) {
      try {
        // stod stops at the first character it cannot use, so "3x" would be read as 3; comparing
        // the used length with the whole item rejects it. The throw lands in the handler just
        // below and gets the same message as text that is no number at all.
        std::size_t used = 0;
        d.push_back(std::stod(item, &used));
        if (used != item.size()) throw std::invalid_argument(item);
      } catch (const std::exception&) {
        throw UsageError("--d: '" + item + "' is not a number; give d1,d2,...,dp");
      }
    }
  } else {
    const std::int64_t p = options.p > 0 ? options.p : 8;
    for (std::int64_t j = 0; j < p; ++j) d.push_back(static_cast<double>(p - j));
  }
  if (options.p > 0 && static_cast<std::int64_t>(d.size()) != options.p) {
    throw UsageError("--p " + std::to_string(options.p) + " and the " + std::to_string(d.size()) +
                     " entries of --d disagree");
  }
  // This has to wait until n is known, which for a file means after B has been read.
  if (d.empty() || static_cast<std::int64_t>(d.size()) > n) {
    throw UsageError("p must be from 1 to n = " + std::to_string(n));
  }
  return d;
}

// Fills the map in order of rising priority: the options, then the defaults of RTRNewton, then
// each --param, so that a later --param kappa=0.5 replaces the 0.7. When a key is repeated, the
// last one wins.
ParameterMap SolverParameters(const Options& options, const std::string& method) {
  ParameterMap params;
  const std::map<std::string, double> criteria = {
      {"costchange", 0}, {"gradnorm", 1}, {"gradratio", 2}};
  // The names are matched in any case and become the numbers of Stop_Criterion.
  const auto criterion = criteria.find(Lower(options.criterion));
  if (criterion == criteria.end()) {
    throw UsageError("--criterion must be gradratio, gradnorm or costchange");
  }
  params["Stop_Criterion"] = criterion->second;
  params["Tolerance"] = options.tolerance;
  params["Max_Iteration"] = static_cast<double>(options.max_iter);
  params["DEBUG"] = 0;  // the summary only, unless --param DEBUG asks for the solver's lines
  if (method == "RTRNewton") {
    params["kappa"] = 0.7;
    params["theta"] = 0.5;
  }
  for (const std::string& assignment : options.params) {
    const std::size_t equals = assignment.find('=');
    // Without an '=' this takes the whole text as the key; the test that follows rejects that case
    // along with an empty key, as in "=3".
    const std::string key = assignment.substr(0, equals);
    if (equals == std::string::npos || key.empty()) {
      throw UsageError("--param '" + assignment + "': give KEY=VALUE");
    }
    if (key == "TimeBound") {
      throw UsageError(
          "--param TimeBound: a time bound would stop the ranks at different "
          "iterations; bound the iterations with --max-iter instead");
    }
    // These three have options of their own, and the summary prints the criterion and tolerance
    // from those options; setting them here would make the printed line disagree with the run.
    if (key == "Tolerance" || key == "Max_Iteration" || key == "Stop_Criterion") {
      throw UsageError("--param " + key + ": give it with --tolerance, --max-iter or --criterion");
    }
    // Checked against the chosen method, so a key that another solver reads is refused rather than
    // ignored. DEBUG is let through for every method.
    if (!SolverReadsKey(method, key) && key != "DEBUG") {
      throw UsageError("--param " + key + ": " + method +
                       " reads no such parameter ('kestrel methods " + method + "' lists them)");
    }
    try {
      std::size_t used = 0;
      const std::string value = assignment.substr(equals + 1);
      params[key] = std::stod(value, &used);
      // As in Weights, the whole text must be consumed: "1e-3s" is refused.
      if (used != value.size()) throw std::invalid_argument(value);
    } catch (const std::exception&) {
      throw UsageError("--param " + assignment + ": the value must be a number");
    }
  }
  return params;
}

// ‖XᵀX − I‖_F over the ranks.
double Feasibility(const double* X, std::int64_t local, std::int64_t p) {
  // Only the p×p Gram matrix is summed over the ranks, and the norm is then taken locally from the
  // same numbers everywhere. For p = 1 and a squared column norm of 1.0002 the result is 0.0002.
  // All ranks must call it, even if one alone prints.
  std::vector<double> G(static_cast<std::size_t>(p * p));
  SkinnyGram(local, p, p, X, local, X, local, G.data(), p);
  SumOverProcesses(G.data(), G.size());
  double sum = 0.0;
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < p; ++i) {
      const double e = G[static_cast<std::size_t>(i + j * p)] - (i == j ? 1.0 : 0.0);
      sum += e * e;
    }
  }
  return std::sqrt(sum);
}

// X gathered on rank 0 and written as a Matrix Market array (column by column).
void WriteX(const std::string& path, const double* X, const RowLayout& rows, std::int64_t p,
            MPI_Comm comm) {
  // Gathers one column at a time, so rank 0 needs room for n extra values and not for n·p. X is
  // this rank's column-major block, so column j starts at j·Local().
  std::vector<int> counts(static_cast<std::size_t>(rows.ranks)), offsets(counts.size());
  const int mine = static_cast<int>(rows.Local());
  MPI_Gather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
  // Running sums of the row counts: 3, 3, 2, 2 give the offsets 0, 3, 6, 8, which puts the parts
  // back in global row order.
  for (std::size_t r = 1; r < counts.size(); ++r) offsets[r] = offsets[r - 1] + counts[r - 1];
  std::vector<double> column(rows.rank == 0 ? static_cast<std::size_t>(rows.n) : 0);
  std::ofstream out;
  if (rows.rank == 0) {
    // A failed open only marks the stream. The loop still runs on every rank, so the gathers match
    // up, and the state is tested once after it.
    out.open(path);
    out << "%%MatrixMarket matrix array real general\n" << rows.n << " " << p << "\n";
    // 17 significant digits are enough to read each double back unchanged.
    out.precision(17);
  }
  for (std::int64_t j = 0; j < p; ++j) {
    MPI_Gatherv(X + j * rows.Local(), mine, MPI_DOUBLE, column.data(), counts.data(),
                offsets.data(), MPI_DOUBLE, 0, comm);
    if (rows.rank == 0) {
      for (const double value : column) out << value << "\n";
    }
  }
  if (rows.rank == 0 && !out) throw RankFailure("cannot write '" + path + "'");
}

// The Rayleigh quotients θ_k = x_kᵀBx_k of the columns and the residual norms ‖Bx_k − θ_k x_k‖,
// over the ranks, from one product with B.
void RitzValues(const SymmetricOperator& B, const double* X, std::int64_t local, std::int64_t p,
                std::vector<double>* theta, std::vector<double>* residual) {
  // Assumes columns of unit length, as the quotient is not divided by xᵀx. B.Apply and both sums
  // are collective, so each rank must take part.
  std::vector<double> BX(static_cast<std::size_t>(local * p));
  B.Apply(X, p, BX.data());
  theta->assign(static_cast<std::size_t>(p), 0.0);
  residual->assign(static_cast<std::size_t>(p), 0.0);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < local; ++i) {
      (*theta)[static_cast<std::size_t>(j)] +=
          X[i + j * local] * BX[static_cast<std::size_t>(i + j * local)];
    }
  }
  // The residuals need the complete θ, so this sum has to come before the second loop.
  SumOverProcesses(theta->data(), theta->size());
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < local; ++i) {
      const double r = BX[static_cast<std::size_t>(i + j * local)] -
                       (*theta)[static_cast<std::size_t>(j)] * X[i + j * local];
      (*residual)[static_cast<std::size_t>(j)] += r * r;
    }
  }
  // The squares are summed over the ranks before the root is taken: parts with norms 3 and 4 on
  // two ranks give √(9 + 16) = 5, not 7.
  SumOverProcesses(residual->data(), residual->size());
  for (double& r : *residual) r = std::sqrt(r);
}

// Linux reports ru_maxrss in kilobytes, hence the factor 1024. It is the peak of the whole process
// so far, not of the solve alone.
double PeakBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// The BLAS runs one thread per rank unless --threads asks for more.
void SetBlasThreads(int threads) {
  using Setter = void (*)(int);
  // The function is looked up at run time, so with a BLAS that does not have it the call is
  // skipped and that library keeps its own setting.
  if (auto set = reinterpret_cast<Setter>(FindBlasFunction("openblas_set_num_threads"))) {
    set(threads);
  }
}

// Runs the same sequence on every rank: check the options, build B, install the sums and the poll,
// draw the start, solve, then measure and report. Much of it is collective, so a step may depend
// on the rank only where it makes no MPI or PETSc call. It returns the exit status and leaves
// errors to main.
int Run(const Options& options, MPI_Comm comm) {
  int rank = 0, ranks = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &ranks);
  // With --json - standard output belongs to the report, so the progress lines move to standard
  // error.
  std::ostream& out = rank != 0 ? NullStream() : options.json == "-" ? std::cerr : std::cout;

  const std::string method = CanonicalMethod(options.method);
  // Checked here because ShiftedPreconditioner takes any name other than gamg as jacobi.
  if (options.precond != "none" && options.precond != "jacobi" && options.precond != "gamg") {
    throw UsageError("--precond must be none, jacobi or gamg");
  }
  std::int64_t n = 0;
  Mat B = nullptr;
  std::string problem;
  if (options.grid > 0) {
    n = options.grid * options.grid;
    B = GridLaplacian(options.grid, SplitRows(n, comm), comm);
    problem = "grid " + std::to_string(options.grid) + "x" + std::to_string(options.grid);
  } else {
    B = ReadMatrix(options.input, comm, &n);
    problem = options.input;
  }
  // Gives the layout that B was built with, since it depends only on n and the communicator; the
  // blocks of X and the rows of B must line up.
  const RowLayout rows = SplitRows(n, comm);
  const std::vector<double> d = Weights(options, n);
  const auto p = static_cast<std::int64_t>(d.size());
  // n / ranks is the size of the smallest share: n = 10 on 4 ranks leaves 2 rows on the last one,
  // so p may be at most 2.
  if (n / ranks < p) {
    throw UsageError("each rank needs at least p = " + std::to_string(p) + " rows, and n = " +
                     std::to_string(n) + " gives the last of " + std::to_string(ranks) + " ranks " +
                     std::to_string(n / ranks) + ": use fewer ranks");
  }
  ParameterMap params = SolverParameters(options, method);

  SetBlasThreads(options.threads);
  const KernelThreadCap kernels(options.threads);
  // Must come before the poll, which sums over the ranks, and before DrawStart, which
  // orthonormalises over them. The scope guards end in reverse order, so the poll is gone before
  // the sum is.
  const DistributedSums sums(comm);
  const ScopedInterruptPoll poll(PollRanks);

  const std::vector<double> start = DrawStart(rows, p, options.seed);
  StieVariable initial(rows.Local(), p);
  std::copy(start.begin(), start.end(), initial.WriteEntireData());
  DistributedStiefel manifold(rows.Local(), p);
  // Shared with the problem, and used again after the solve for the Ritz values.
  const auto product = std::make_shared<PetscOperator>(B);
  StieBrockett brockett(product, d.data(), p);
  brockett.SetDomain(&manifold);
  // Owned here, while the problem's callback holds only a raw pointer to it; it has to outlive the
  // solver's run.
  std::unique_ptr<ShiftedPreconditioner> preconditioner;
  double sigma = 0.0;
  if (options.precond != "none") {
    // A given shift is used as it stands, without a check that it lies below the spectrum.
    sigma = options.shift ? *options.shift : GershgorinShift(B, comm);
    preconditioner = std::make_unique<ShiftedPreconditioner>(B, sigma, options.precond);
    ShiftedPreconditioner* solve = preconditioner.get();
    brockett.SetPreconditioner(
        [solve](const double* R, std::int64_t m, double* Y) { solve->Solve(R, m, Y); });
  }

  out << "kestrel-mpi: problem " << problem << ", n = " << n << ", p = " << p << ", " << ranks
      << (ranks == 1 ? " rank" : " ranks") << "\n"
      << "kestrel-mpi: method " << method << ", parameter set 3, preconditioner " << options.precond
      << ", stopping rule " << options.criterion << " < " << options.tolerance << ", at most "
      << options.max_iter << " iterations" << std::endl;

  // The solver gets plain pointers to the problem and the start, which therefore stay in scope
  // until the report is written.
  std::unique_ptr<Solvers> solver = CreateSolver(method, &brockett, &initial);
  solver->SetParams(params);
  solver->SetRecordHistory(true);
  // The clock starts after B, the start and the preconditioner are ready, so solve_seconds covers
  // the iterations alone.
  const auto began = std::chrono::steady_clock::now();
  solver->Run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const double* X = solver->GetCurrentPoint()->ReadData();
  // This and the Ritz values involve all ranks, so they stay outside the block for rank 0 even
  // though only that rank reports them.
  const double feasibility = Feasibility(X, rows.Local(), p);
  std::vector<double> theta, residual;
  RitzValues(*product, X, rows.Local(), p, &theta, &residual);
  double relative = 0.0;
  for (std::size_t k = 0; k < theta.size(); ++k) {
    // The largest residual relative to its own quotient: 1e-8 at θ = 0.02 counts as 5e-7.
    relative = std::max(relative, residual[k] / std::fabs(theta[k]));
  }
  // Two copies of one measurement, because one is reduced to the largest and the other to the
  // total: ranks at 100 MB and 140 MB give 140 and 240.
  double peak[2] = {PeakBytes(), PeakBytes()};
  MPI_Allreduce(MPI_IN_PLACE, &peak[0], 1, MPI_DOUBLE, MPI_MAX, comm);
  MPI_Allreduce(MPI_IN_PLACE, &peak[1], 1, MPI_DOUBLE, MPI_SUM, comm);
  // Collective, and decided by an option that is equal on all ranks.
  if (!options.output.empty()) WriteX(options.output, X, rows, p, comm);

  const double ratio = solver->GetGradNorm() / solver->GetInitialGradNorm();
  char line[512];
  std::snprintf(line, sizeof line,
                "kestrel-mpi: %s finished after %lld iterations: cost %.12e, gradient norm %.3e "
                "(%.3e of the initial one), %.2e s\n",
                method.c_str(), static_cast<long long>(solver->GetIterCount()),
                solver->GetCurrentCost(), solver->GetGradNorm(), ratio, seconds);
  out << line;
  const char* criterion = StoppingCriterionName(solver->GetStopCriterion());
  // Two separate facts are printed: whether the criterion holds at the returned point, and what
  // ended the run.
  out << "kestrel-mpi: " << (solver->Converged() ? "converged: " : "NOT converged: ") << criterion
      << " < " << solver->GetTolerance() << (solver->Converged() ? " holds" : " does not hold")
      << " at the returned point; the run "
      << "stopped by " << StopReasonName(solver->GetStopReason()) << "\n";
  std::snprintf(line, sizeof line,
                "kestrel-mpi: feasibility of the final point ||X^T X - I||_F = %.3e; peak memory "
                "per rank %.1f MB (largest), %.1f MB in all\n",
                feasibility, peak[0] / 1e6, peak[1] / 1e6);
  out << line << std::flush;

  // Only rank 0 enters, so a collective call added inside would wait forever; the sums over ranks
  // were finished above.
  if (rank == 0 && !options.json.empty()) {
    nlohmann::json report = {
        {"problem", problem},
        {"n", n},
        {"p", p},
        {"ranks", ranks},
        {"threads_per_rank", options.threads},
        {"method", method},
        {"paramset", 3},
        {"precond", options.precond},
        {"start_seed", options.seed},
        {"cost", solver->GetCurrentCost()},
        {"gradnorm", solver->GetGradNorm()},
        {"gradnorm_ratio", ratio},
        {"iterations", solver->GetIterCount()},
        {"nf", solver->Getnf()},
        {"ng", solver->Getng()},
        {"nR", solver->GetnR()},
        {"nV", solver->GetnV()},
        {"nVp", solver->GetnVp()},
        {"nH", solver->GetnH()},
        {"solve_seconds", seconds},
        {"feasibility", feasibility},
        {"ritz_values", theta},
        {"residual_norms", residual},
        {"relative_residual", relative},
        {"peak_bytes_per_rank", peak[0]},
        {"peak_bytes_total", peak[1]},
        {"stop_reason", StopReasonName(solver->GetStopReason())},
        {"converged", solver->Converged()},
        {"criterion", criterion},
        {"tolerance", solver->GetTolerance()},
    };
    // Records the parameters as they were handed to the solver, with the defaults and the --param
    // values merged.
    nlohmann::json used = nlohmann::json::object();
    for (const auto& [key, value] : params) used[key] = value;
    report["params"] = used;
    if (options.precond != "none") report["shift"] = sigma;
    if (options.json == "-") {
      std::cout << report.dump(2) << std::endl;
    } else {
      std::ofstream file(options.json);
      file << report.dump(2) << "\n";
      if (!file) throw RankFailure("cannot write '" + options.json + "'");
    }
  }
  // PETSc objects must be gone before main calls PetscFinalize. The preconditioner has its own
  // copy of B, and the operator frees only its vectors, so B can be destroyed while the operator
  // still exists.
  preconditioner.reset();
  MatDestroy(&B);
  return options.require_converged && !solver->Converged() ? kNotConverged : 0;
}

}  // namespace
}  // namespace KESTREL::mpi

int main(int argc, char** argv) {
  using namespace KESTREL::mpi;
  // MPI starts before the options are parsed, because the rank decides who prints a parse error or
  // the help text.
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  g_rank = rank;

  Options options;
  CLI::App app{"One solve of the Brockett cost over the ranks of mpiexec, B a PETSc matrix"};
  auto* input =
      app.add_option("--input", options.input,
                     "Matrix Market file of a sparse symmetric B (read on rank 0), or "
                     "PETSc's binary format (a name ending in .petsc, read by every rank)");
  auto* grid = app.add_option("--grid", options.grid,
                              "B the 2-D Laplacian of a K-by-K grid, assembled on the ranks");
  input->excludes(grid);
  app.add_option("--p", options.p, "Columns p (default 8; the length of --d)");
  app.add_option("--d", options.d, "The diagonal of D as d1,...,dp (default p, ..., 1)");
  app.add_option("--seed", options.seed,
                 "Seed of the start: the single process's draw, orthonormalised by Cholesky-QR2");
  app.add_option("--method", options.method,
                 "RTRNewton (default), LRBFGS, RCG, RSD, RTRSD or LRTRSR1 (any case)");
  app.add_option("--tolerance", options.tolerance, "The stopping tolerance (default 1e-6)");
  app.add_option("--max-iter", options.max_iter, "The most iterations (default 500)");
  app.add_option("--criterion", options.criterion, "gradratio (default), gradnorm or costchange");
  app.add_option("--param", options.params, "Solver parameter KEY=VALUE (repeatable)");
  app.add_option("--precond", options.precond,
                 "none (default), jacobi or gamg: PETSc's preconditioner of B - sigma*I");
  app.add_option("--shift", options.shift, "sigma (default: just below Gershgorin's bound)");
  app.add_option("--threads", options.threads, "BLAS and kernel threads per rank (default 1)");
  app.add_option("--json", options.json, "Write a JSON summary (rank 0); - for stdout alone");
  app.add_option("--output", options.output, "Write X as a Matrix Market array (rank 0)");
  app.add_flag("--require-converged", options.require_converged,
               "Exit with status 4 when the run does not meet its stopping criterion");
  app.footer(
      "Run under mpiexec: mpiexec -n 4 kestrel-mpi --grid 250 --p 4 --tolerance 1e-8.\n"
      "Ctrl-C or SIGTERM stops every rank (status 130); a rank that fails ends every rank with "
      "its message.");
  int status = 0;
  try {
    app.parse(argc, argv);
    if (options.input.empty() && options.grid <= 0) {
      throw UsageError("give B with --input FILE or --grid K");
    }
  } catch (const CLI::ParseError& error) {
    // --help arrives here as well, with exit code 0. app.exit prints the text and returns the
    // code; the other ranks take the code without printing.
    if (rank == 0)
      status = app.exit(error);
    else
      status = error.get_exit_code();
    // PETSc has not been started yet, so MPI alone is shut down.
    MPI_Finalize();
    // The parser's various error codes are folded into the one status for usage errors.
    return status == 0 ? 0 : kUsageError;
  } catch (const UsageError& error) {
    if (rank == 0) std::cerr << "kestrel-mpi: " << error.what() << std::endl;
    MPI_Finalize();
    return kUsageError;
  }
  if (const char* fail = std::getenv("KESTREL_MPI_FAIL_RANK")) {
    g_fail_rank = std::atoi(fail);
    const char* at = std::getenv("KESTREL_MPI_FAIL_POLL");
    // Poll 5 comes before the first agreement at poll 16, so by default the failure strikes
    // between two checks.
    g_fail_poll = at != nullptr ? std::atoi(at) : 5;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // PETSc does not see the command line, so its own options cannot be given there. MPI is already
  // running, which leaves MPI_Finalize to this function.
  PetscInitializeNoArguments();
  // Makes PETSc hand its error codes back without printing a trace; Check in Distributed.cpp turns
  // them into a RankFailure with a readable message.
  PetscPushErrorHandler(PetscReturnErrorHandler, nullptr);
  // With --json -, standard output holds the JSON alone.
  const bool json_out = options.json == "-";
  // Both redirections last until main returns, so they also cover output while errors are handled.
  // A null argument is passed on rank 0 when standard output is not reserved for the report.
  KESTREL::ScopedHostConsole console(rank != 0 ? Discard : json_out ? ToStandardError : nullptr);
  KESTREL::ScopedStandardOutput standard(rank != 0  ? &NullStream()
                                         : json_out ? &std::cerr
                                                    : nullptr);
  // The handlers fall into two groups. A UsageError or Interrupted is thrown by all ranks alike,
  // so each falls through to the orderly shutdown below. Other exceptions may exist on one rank
  // only, while the rest wait in a collective call, so that rank aborts the job. InputFailure has
  // to stand before std::exception, its base, to keep its own status.
  try {
    status = Run(options, MPI_COMM_WORLD);
  } catch (const UsageError& error) {
    if (rank == 0) std::cerr << "kestrel-mpi: " << error.what() << std::endl;
    status = kUsageError;
  } catch (const Interrupted&) {
    if (rank == 0) {
      std::cerr << "kestrel-mpi: interrupted: every rank stopped the solve, which returned no "
                   "results"
                << std::endl;
    }
    status = kInterrupted;
  } catch (const InputFailure& error) {
    // Only this rank knows: it says so and ends them all, so that none waits for it.
    std::cerr << "kestrel-mpi: rank " << rank << ": " << error.what() << std::endl;
    MPI_Abort(MPI_COMM_WORLD, kUsageError);
  } catch (const std::exception& error) {
    std::cerr << "kestrel-mpi: rank " << rank << ": " << error.what() << std::endl;
    MPI_Abort(MPI_COMM_WORLD, kRunError);
  }
  // PETSc uses MPI while it shuts down, so it goes first.
  PetscFinalize();
  MPI_Finalize();
  return status;
}
