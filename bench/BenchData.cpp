/*
 * Draws reproducible test problems, packs them into host arrays and runs mexFunction on them
 * in-process with its output muted. Problem caches what Make draws, ModuleArguments copies that
 * data into the positional inputs of a call, and RunModule turns the outputs into plain numbers.
 * MethodIsRegistered takes the same route but captures the text instead of dropping it. Problem
 * data depends on the shared random generator, which Make reseeds before drawing, so the order of
 * draws there is part of the result.
 */
#include "bench/BenchData.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <utility>

#include "linalg/BlasLapack.h"
#include "utilities/Random.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

namespace KESTREL::bench {
namespace {

constexpr std::uint32_t kSeed = 1;
constexpr int kResultCount = 15;

// X ← the orthonormal factor of its thin QR factorisation.
void Orthonormalise(std::vector<double>& X, std::int64_t n, std::int64_t p) {
  const BlasInt m = static_cast<BlasInt>(n), k = static_cast<BlasInt>(p);
  std::vector<double> tau(static_cast<std::size_t>(p));
  // With lwork = -1 LAPACK only reports the workspace it would like, in query and queryQ, and
  // leaves X alone.
  BlasInt info = 0, lwork = -1;
  double query = 0, queryQ = 0;
  dgeqrf_(&m, &k, X.data(), &m, tau.data(), &query, &lwork, &info);
  dorgqr_(&m, &k, &k, X.data(), &m, tau.data(), &queryQ, &lwork, &info);
  // One buffer serves both routines, so the larger wish counts; the extra 1 covers a fraction lost
  // in the cast from double.
  lwork = static_cast<BlasInt>(std::max(query, queryQ)) + 1;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgeqrf_(&m, &k, X.data(), &m, tau.data(), work.data(), &lwork, &info);
  // Needs the reflectors dgeqrf has just left in X and tau, and overwrites X with the explicit n×p
  // factor.
  dorgqr_(&m, &k, &k, X.data(), &m, tau.data(), work.data(), &lwork, &info);
}

ProblemData Make(std::int64_t n, std::int64_t p) {
  ProblemData data;
  data.n = n;
  data.p = p;
  const auto rows = static_cast<std::size_t>(n), cols = static_cast<std::size_t>(p);
  // Reseeding here makes the data independent of which problems were made earlier. A must be drawn
  // before X, since both come from the same stream.
  SeedRandom(kSeed);
  std::vector<double> A(rows * rows);
  for (double& value : A) value = NextNormal();
  data.B.resize(rows * rows);
  for (std::size_t j = 0; j < rows; ++j) {
    for (std::size_t i = 0; i < rows; ++i) {
      // Both (i, j) and (j, i) average the same two draws, so B is symmetric to the last bit:
      // draws 1 and 4 give 2.5 in both places.
      data.B[i + j * rows] = (A[i + j * rows] + A[j + i * rows]) / 2;
    }
  }
  data.D.resize(cols);
  for (std::size_t i = 0; i < cols; ++i) data.D[i] = static_cast<double>(cols - i);
  data.X.resize(rows * cols);
  for (double& value : data.X) value = NextNormal();
  Orthonormalise(data.X, n, p);
  return data;
}

host::ArrayPtr Matrix(const std::vector<double>& values, std::int64_t rows, std::int64_t cols) {
  host::ArrayPtr array(
      mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL));
  // The copy length comes from values, which must therefore hold exactly rows·cols entries in
  // column-major order.
  std::copy(values.begin(), values.end(), mxGetPr(array.get()));
  return array;
}

// Swallows whatever is written to it.
class NullBuffer : public std::streambuf {
 protected:
  // Returning the character rather than EOF reports success; a failure would set the stream's
  // error state.
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

void DiscardConsole(const char*) {}

// Sends the standard output stream and the host console to `sink` (null: nowhere) while it
// lives.
class SilencedOutput {
 public:
  // null_ is declared first and so is already constructed when its address is installed. Only
  // std::cout reaches a given sink; host console text is dropped either way.
  explicit SilencedOutput(std::streambuf* sink)
      : previous_buffer_(std::cout.rdbuf(sink != nullptr ? sink : &null_)),
        previous_writer_(host::SetConsoleWriter(DiscardConsole)) {}
  ~SilencedOutput() {
    std::cout.rdbuf(previous_buffer_);
    host::SetConsoleWriter(previous_writer_);
  }
  SilencedOutput(const SilencedOutput&) = delete;
  SilencedOutput& operator=(const SilencedOutput&) = delete;

 private:
  NullBuffer null_;
  std::streambuf* previous_buffer_;
  host::ConsoleWriter previous_writer_;
};

// A missing result reads as 0, the same as a true zero.
double Scalar(const std::vector<mxArray*>& outputs, std::size_t index) {
  return index < outputs.size() && outputs[index] != nullptr ? mxGetScalar(outputs[index]) : 0.0;
}

}  // namespace

// Entry 0 must stay small, because the dense cases run on it: (100, 5) gives d = 500 − 15 = 485
// and a 485×485 operator.
const Shape kShapes[3] = {{100, 5}, {1000, 10}, {4000, 10}};

const std::vector<Shape> kThreadShapes = {
    {100, 1},  {200, 1},  {300, 1},   {500, 1},    {700, 1},    {1000, 1},  {1500, 1},  {2000, 1},
    {200, 5},  {300, 5},  {400, 5},   {500, 5},    {700, 5},    {1000, 5},  {1500, 5},  {2000, 5},
    {100, 10}, {200, 10}, {300, 10},  {400, 10},   {500, 10},   {700, 10},  {1500, 10}, {2000, 10},
    {100, 50}, {200, 50}, {300, 50},  {500, 50},   {700, 50},   {1000, 50}, {200, 20},  {300, 20},
    {500, 20}, {700, 20}, {700, 100}, {1000, 100}, {1500, 100}, {2000, 100}};

const ProblemData& Problem(std::int64_t n, std::int64_t p) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<ProblemData>> made;
  auto& slot = made[{n, p}];
  // An empty slot means not made yet. If Make throws, the slot stays empty and the next call tries
  // again.
  if (!slot) slot = std::make_unique<ProblemData>(Make(n, p));
  return *slot;
}

ModuleArguments::ModuleArguments(const ProblemData& data, const std::string& method,
                                 double paramSet,
                                 const std::vector<std::pair<std::string, double>>& extra,
                                 double hhr) {
  owned_.push_back(Matrix(data.B, data.n, data.n));
  owned_.push_back(Matrix(data.D, data.p, 1));
  owned_.push_back(Matrix(data.X, data.n, data.p));
  // The flag goes before the parameter set, the reverse of the constructor's parameter order; the
  // module reads its inputs by position.
  owned_.emplace_back(mxCreateDoubleScalar(hhr));
  owned_.emplace_back(mxCreateDoubleScalar(paramSet));

  std::vector<std::pair<std::string, double>> numeric = {
      {"Stop_Criterion", 2}, {"Tolerance", 1e-6}, {"DEBUG", 0}};
  for (const auto& field : extra) {
    // The search also covers extras already appended, so the last value of a repeated name wins.
    // DEBUG 2 replaces the default in place, while Max_Iteration is added at the end.
    auto same = std::find_if(numeric.begin(), numeric.end(),
                             [&](const auto& existing) { return existing.first == field.first; });
    if (same != numeric.end()) {
      same->second = field.second;
    } else {
      numeric.push_back(field);
    }
  }
  std::vector<const char*> names = {"method"};
  // These pointers refer to strings inside numeric, which must not grow from here until the
  // structure is created.
  for (const auto& field : numeric) names.push_back(field.first.c_str());
  host::ArrayPtr params(mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data()));
  mxSetFieldByNumber(params.get(), 0, 0, mxCreateString(method.c_str()));
  for (std::size_t i = 0; i < numeric.size(); ++i) {
    // Field 0 is the method, so numeric entry i lands in field i + 1: Tolerance, entry 1, is field
    // 2. The structure takes ownership of the value.
    mxSetFieldByNumber(params.get(), 0, static_cast<int>(i + 1),
                       mxCreateDoubleScalar(numeric[i].second));
  }
  owned_.push_back(std::move(params));
  for (const host::ArrayPtr& argument : owned_) inputs_.push_back(argument.get());
}

SolveOutcome RunModule(const ModuleArguments& arguments, bool keepPoint) {
  SolveOutcome outcome;
  std::vector<mxArray*> outputs;
  host::CallResult status;
  {
    SilencedOutput quiet(nullptr);
    status = host::Call(mexFunction, kResultCount, outputs, arguments.Inputs());
  }
  // Taking ownership before the status check frees the outputs on the error path too.
  std::vector<host::ArrayPtr> owned(outputs.begin(), outputs.end());
  if (!status.ok) {
    outcome.error = status.error_id + ": " + status.error_message;
    return outcome;
  }
  outcome.ok = true;
  outcome.cost = Scalar(outputs, 1);
  outcome.gradnorm = Scalar(outputs, 2);
  outcome.iterations = Scalar(outputs, 4);
  outcome.nf = Scalar(outputs, 5);
  outcome.ng = Scalar(outputs, 6);
  outcome.nH = Scalar(outputs, 10);
  outcome.time = Scalar(outputs, 11);
  if (keepPoint && !outputs.empty() && outputs[0] != nullptr) {
    const mxArray* main = mxGetField(outputs[0], 0, "main");
    if (main != nullptr) {
      const double* values = mxGetPr(main);
      // Copied out because the array is destroyed with owned on return.
      outcome.point.assign(values, values + mxGetNumberOfElements(main));
    }
  }
  return outcome;
}

bool MethodIsRegistered(const std::string& method) {
  static const ProblemData tiny = Make(6, 2);
  const ModuleArguments arguments(tiny, method, 1, {{"Max_Iteration", 1}});
  std::ostringstream said;
  std::vector<mxArray*> outputs;
  host::CallResult status;
  {
    SilencedOutput capture(said.rdbuf());
    status = host::Call(mexFunction, kResultCount, outputs, arguments.Inputs());
  }
  std::vector<host::ArrayPtr> owned(outputs.begin(), outputs.end());
  // A failed call also counts as not registered, whatever it printed.
  return status.ok && said.str().find("Unrecognized solver") == std::string::npos;
}

}  // namespace KESTREL::bench
