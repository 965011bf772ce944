// The host entry: one call minimises the Brockett cost trace(XᵀBXD) on St(p, n) from the given
// X with the solver the parameter structure names, and hands back fifteen results.
//
// Every object of a call is held by an owner inside Solve. Argument errors are returned as
// text and raised through the host's error exit only after Solve has returned, when every
// owner has died; so are an interrupt and a failed allocation, which end the run from deep
// inside by unwinding to RunCall (gateway/CallSafety.h). An error raised by the host itself
// during the run (a failing callback, Octave's own interrupt) unwinds through the same owners.
//
// Nothing of a call is process-wide: the callbacks carry the call's handles with them, so a
// callback may itself call the module (nested calls), and each call restores the random
// generator and the hooks it found. The freed blocks kept for reuse (storage/BlockCache.h) are
// freed when a call ends.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/Arguments.h"
#include "gateway/CallSafety.h"
#include "gateway/Catalogue.h"
#include "gateway/ConsoleStream.h"
#include "gateway/ElementExchange.h"
#include "gateway/HostApi.h"
#include "gateway/Results.h"
#include "gateway/Settings.h"
#include "gateway/SparseArgument.h"
#include "gateway/StartPoint.h"
#include "linalg/Threads.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/GradCheck.h"
#include "problems/brockett/StieBrockett.h"
#include "problems/brockett/Symmetry.h"
#include "solvers/SolverRegistry.h"
#include "solvers/SolversLS.h"
#include "storage/BlockCache.h"
#include "utilities/Console.h"
#include "utilities/ParameterMap.h"

namespace KESTREL {
namespace {

constexpr double kFlagThreshold = 2.220446049250313e-16;  // 2^-52

// The host function handles of one call. A wrong answer of a callback ends the call at once, by
// unwinding through the solver to RunCall (CallAbort), whose owners free everything.
struct CallbackState {
  const mxArray* stopHandle = nullptr;
  const mxArray* linesearchHandle = nullptr;
  const mxArray* preconditionerHandle = nullptr;
  // The factor the solved problem is the caller's times (ProblemScaleExponent); what a callback is
  // shown is the caller's.
  double scale = 1.0;
};

void PrintOnHost(const char* text) { mexPrintf("%s", text); }

// The library's console: what the standard output stream still holds was printed first.
void WriteToHostConsole(const char* text) {
  if (kHostConsoleTakesStandardOutput) StandardOutput().flush();
  PrintOnHost(text);
}

// An array made for a host call; destroyed with the owner.
struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using OwnedArray = std::unique_ptr<mxArray, ArrayDeleter>;

// An element as a host struct for a callback, as the caller's problem has it (values that scale
// with the problem divided by the scale: a point's temporaries, a gradient's values too); a
// temporary whose name is too long for a field ends the call (from inside the run, so by
// unwinding to RunCall).
OwnedArray StructOf(const Element* element, double scale, bool gradient = false) {
  mxArray* out = nullptr;
  const std::string error = ElementToHostStruct(&out, element);
  if (!error.empty()) throw CallAbort{Fail("kestrel:gateway:fieldName", error)};
  OwnedArray owned(out);
  Unscale(owned.get(), scale, kScaledTemporaries, std::size(kScaledTemporaries));
  if (gradient) {
    const char* const main[] = {"main"};
    Unscale(owned.get(), scale, main, 1);
  }
  return owned;
}

// The first value of a numeric, logical or text array. Hosts do not all give a scalar value for
// structs, cells or function handles (some raise an error), so those, and empty arrays, have
// none: the function returns false.
bool ScalarValue(const mxArray* a, double* value) {
  if (a == nullptr || mxIsEmpty(a) || !(mxIsNumeric(a) || mxIsLogical(a) || mxIsChar(a))) {
    return false;
  }
  *value = mxGetScalar(a);
  return true;
}

// One real number: a numeric or logical array with a single, real element.
bool RealScalar(const mxArray* a, double* value) {
  if (a == nullptr || !(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) ||
      mxGetNumberOfElements(a) != 1) {
    return false;
  }
  *value = mxGetScalar(a);
  return true;
}

// The answer of a host function, which must be one real number; otherwise the call ends at
// once with the callback error (by unwinding to RunCall, as an interrupt does), before the
// solver could report a step or a stop made of it.
double AnswerOf(const OwnedArray& result, const char* function, const char* meaning) {
  double value = 0.0;
  if (RealScalar(result.get(), &value)) return value;
  throw CallAbort{Fail("kestrel:gateway:callbackResult", std::string(function) + " returned " +
                                                             Describe(result.get()) +
                                                             "; it must return " + meaning + ".")};
}

// Asks the host to evaluate "feval" with these arguments and one result, which the caller owns.
OwnedArray CallHost(mxArray* args[], int count) {
  mxArray* raw = nullptr;
  mexCallMATLAB(1, &raw, count, args, "feval");
  return OwnedArray(raw);
}

bool HostStopTest(CallbackState& state, const Element* x, const Element* gf, double f, double ngf,
                  double ngf0) {
  OwnedArray point = StructOf(x, state.scale), gradient = StructOf(gf, state.scale, true);
  OwnedArray cost(mxCreateDoubleScalar(f)), norm(mxCreateDoubleScalar(ngf)),
      norm0(mxCreateDoubleScalar(ngf0));
  mxArray* args[] = {const_cast<mxArray*>(state.stopHandle),
                     point.get(),
                     gradient.get(),
                     cost.get(),
                     norm.get(),
                     norm0.get()};
  const OwnedArray result = CallHost(args, 6);
  // A NaN answer is not equal to 0, so it stops the run; so does a wrong answer.
  return AnswerOf(result, "IsStopped", "one real number or logical (nonzero stops the run)") != 0.0;
}

double HostLineSearch(CallbackState& state, const Element* x, const Element* eta,
                      double initialStepSize, double initialSlope) {
  OwnedArray point = StructOf(x, state.scale), direction = StructOf(eta, 1.0);
  OwnedArray step(mxCreateDoubleScalar(initialStepSize)), slope(mxCreateDoubleScalar(initialSlope));
  mxArray* args[] = {const_cast<mxArray*>(state.linesearchHandle), point.get(), direction.get(),
                     step.get(), slope.get()};
  const OwnedArray result = CallHost(args, 5);
  return AnswerOf(result, "LinesearchInput", "one real number (the step size)");
}

// The value of the first field of element `index` named exactly `name`, or null.
const mxArray* FindField(const mxArray* s, mwIndex index, const char* name) {
  // mwIndex is signed in some hosts (Octave's), the element count a size_t in all.
  if (!mxIsStruct(s) || static_cast<std::size_t>(index) >= mxGetNumberOfElements(s)) {
    return nullptr;
  }
  const int count = mxGetNumberOfFields(s);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(mxGetFieldNameByNumber(s, i), name) == 0) {
      return mxGetFieldByNumber(s, index, i);
    }
  }
  return nullptr;
}

ParameterMap ParametersOf(const mxArray* s) {
  ParameterMap params;
  // An empty struct array has no element 0, and some hosts do not check the index.
  if (mxGetNumberOfElements(s) == 0) return params;
  const int count = mxGetNumberOfFields(s);
  for (int i = 0; i < count; ++i) {
    // Fields without a scalar value (the function handles, an empty value) set no parameter.
    double value = 0.0;
    if (!ScalarValue(mxGetFieldByNumber(s, 0, i), &value)) continue;
    params.emplace(mxGetFieldNameByNumber(s, i), value);
  }
  return params;
}

// Whether the run prints at all: DEBUG = 0 (NOOUTPUT) promises silence, so even the size line
// waits for level 1.
bool PrintsAtAll(const ParameterMap& params) {
  const auto debug = params.find("DEBUG");
  return debug == params.end() || TruncateToInt32(debug->second) > NOOUTPUT;
}

bool FlagIsSet(const mxArray* s, const char* name) {
  double value = 0.0;
  return ScalarValue(FindField(s, 0, name), &value) && std::fabs(value) > kFlagThreshold;
}

// The parameters name no method: say what the sixth argument must be.
CallError NoMethodError(const mxArray* options) {
  std::string names;
  for (const SolverEntry& entry : SolverRegistry()) {
    names += std::string(names.empty() ? "" : ", ") + entry.name;
  }
  const std::string what =
      mxIsStruct(options) && mxGetNumberOfElements(options) > 0
          ? " Set params.method to the name of a solver: " + names + "."
          : " The sixth argument must be a struct whose field method names the solver (one of " +
                names + "); it is " + Describe(options) + ".";
  return Fail("kestrel:gateway:noMethod", "A method must be specified." + what);
}

// Installs the host callbacks the parameter structure asks for, bound to this call's state.
CallError InstallCallbacks(const mxArray* options, Solvers& solver, CallbackState& state) {
  if (const mxArray* stop = FindField(options, 0, "IsStopped")) {
    if (!mxIsClass(stop, "function_handle")) {
      return Fail("kestrel:gateway:notAHandle",
                  "IsStopped must be a function handle (it is " + Describe(stop) +
                      "); pass one such as @(x, gf, f, ngf, ngf0) ngf < 1e-6, or remove the "
                      "field.");
    }
    state.stopHandle = stop;
    solver.SetStopTestFunction(
        [&state](const Element* x, const Element* gf, double f, double ngf, double ngf0) {
          return HostStopTest(state, x, gf, f, ngf, ngf0);
        });
  }
  if (const mxArray* search = FindField(options, 0, "LinesearchInput")) {
    // A trust-region solver has no line search and does not read the field.
    if (auto* lineSearch = dynamic_cast<SolversLS*>(&solver)) {
      if (!mxIsClass(search, "function_handle")) {
        return Fail("kestrel:gateway:notAHandle",
                    "LinesearchInput must be a function handle (it is " + Describe(search) +
                        "); pass one such as @(x, d, t0, s0) t0, or remove the field.");
      }
      state.linesearchHandle = search;
      lineSearch->SetLinesearchInput(
          [&state](const Element* x, const Element* eta, double step, double slope) {
            return HostLineSearch(state, x, eta, step, slope);
          });
    }
  }
  return CallError{};
}

// Y = FUN(R) for the n-by-m block R: the caller's solve with K ≈ B − σI. Its answer must be a
// real n-by-m double array of finite values; anything else ends the call.
void HostBlockSolve(const CallbackState& state, const double* R, std::int64_t n, std::int64_t m,
                    double* Y) {
  OwnedArray block(mxCreateDoubleMatrix(static_cast<mwSize>(n), static_cast<mwSize>(m), mxREAL));
  std::memcpy(mxGetPr(block.get()), R, sizeof(double) * static_cast<std::size_t>(n * m));
  mxArray* args[] = {const_cast<mxArray*>(state.preconditionerHandle), block.get()};
  const OwnedArray result = CallHost(args, 2);
  const mxArray* answer = result.get();
  const bool fits = answer != nullptr && mxIsDouble(answer) && !mxIsComplex(answer) &&
                    !mxIsSparse(answer) && mxGetM(answer) == static_cast<std::size_t>(n) &&
                    mxGetN(answer) == static_cast<std::size_t>(m);
  const double* values = fits ? mxGetPr(answer) : nullptr;
  const bool finite = values != nullptr && std::all_of(values, values + n * m,
                                                       [](double v) { return std::isfinite(v); });
  if (!fits || !finite) {
    throw CallAbort{Fail("kestrel:gateway:callbackResult",
                         "Preconditioner returned " + Describe(answer) +
                             (fits ? " with a value that is not finite" : std::string()) +
                             "; it must return a real " + std::to_string(n) + "-by-" +
                             std::to_string(m) +
                             " double array of finite values, K\\R for "
                             "the block R it was given.")};
  }
  std::memcpy(Y, values, sizeof(double) * static_cast<std::size_t>(n * m));
}

// The solvers' preconditioner from the params' Preconditioner handle, a solve with
// an SPD K ≈ B − σI (docs/preconditioning.md): K\R = FUN(R) for blocks of residuals.
CallError InstallPreconditioner(const mxArray* options, StieBrockett& problem, CallbackState& state,
                                std::int64_t n) {
  const mxArray* handle = FindField(options, 0, "Preconditioner");
  if (handle == nullptr) return CallError{};
  if (!mxIsClass(handle, "function_handle")) {
    return Fail("kestrel:gateway:notAHandle",
                "Preconditioner must be a function handle (it is " + Describe(handle) +
                    "); pass one such as @(R) K \\ R with K = B - sigma*speye(n) for a sigma "
                    "below the smallest eigenvalue wanted, or remove the field.");
  }
  state.preconditionerHandle = handle;
  problem.SetPreconditioner([&state, n](const double* R, std::int64_t m, double* Y) {
    HostBlockSolve(state, R, n, m, Y);
  });
  return CallError{};
}

// The call itself. `facts` collects what an error raised deep inside needs to say.
CallError Solve(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallFacts& facts) {
  // Known from the start, so that a failed allocation in the argument checks names them.
  if (nrhs >= 2 && prhs[0] != nullptr && prhs[1] != nullptr) {
    facts.n = static_cast<std::int64_t>(mxGetM(prhs[0]));
    facts.p = static_cast<std::int64_t>(mxGetM(prhs[1]));
  }
  double largestB = 0.0;
  const CallError argumentError = CheckArguments(nrhs, prhs, &largestB);
  if (argumentError.failed()) return argumentError;
  const bool sparseB = mxIsSparse(prhs[0]);
  // One product for every problem over this B: the run's and the caller's (gradient check).
  const std::shared_ptr<const SymmetricOperator> B =
      sparseB ? SparseOperatorOf(prhs[0])
              : std::make_shared<DenseSymmetricOperator>(
                    mxGetPr(prhs[0]), static_cast<std::int64_t>(mxGetM(prhs[0])));
  const double* D = mxGetPr(prhs[1]);
  const double* X = mxGetPr(prhs[2]);
  const std::int64_t n = facts.n = static_cast<std::int64_t>(mxGetM(prhs[0]));
  const std::int64_t p = facts.p = static_cast<std::int64_t>(mxGetM(prhs[1]));
  // The flag and the selector are read as leniently as the parameters: a value without a scalar
  // (empty, a struct, a cell) counts as 0.
  double flag = 0.0, selector = 0.0;
  ScalarValue(prhs[3], &flag);
  ScalarValue(prhs[4], &selector);
  const std::int64_t hasHHR = TruncateToInteger(flag);
  const std::int64_t paramSet = TruncateToInteger(selector);
  const mxArray* options = prhs[5];
  // The parameters are element 0 of the struct; of a struct array the other elements are not
  // read, which the caller is told.
  if (mxIsStruct(options) && mxGetNumberOfElements(options) > 1) {
    const std::string text =
        "The sixth argument is a " + std::to_string(mxGetM(options)) + "-by-" +
        std::to_string(mxGetN(options)) +
        " struct array; only its first element is read as the solver parameters. Pass one "
        "struct (1-by-1), such as struct('method', 'RSD').";
    mexWarnMsgIdAndTxt("kestrel:params:structArray", "%s", text.c_str());
  }
  const ParameterMap params = mxIsStruct(options) ? ParametersOf(options) : ParameterMap();
  if (PrintsAtAll(params)) StandardOutput() << "(n, p):" << n << "," << p << std::endl;

  // The generator was seeded with 0 when the call began (CallGuards).
  auto initial = std::make_unique<StieVariable>(n, p);
  double* x0 = initial->WriteEntireData();
  if (x0 == nullptr) return OutOfMemoryError(facts, BlockBytes(n * p, sizeof(double)).value_or(0));
  std::memcpy(x0, X, sizeof(double) * n * p);
  auto manifold = std::make_unique<Stiefel>(n, p);
  if (paramSet == 1) manifold->SelectParamSet1();
  if (paramSet == 2) manifold->SelectParamSet2();
  if (paramSet == 3) manifold->SelectParamSet3();
  // The problem solved is s·(the caller's), through D scaled by the power of two s.
  const int exponent = ProblemScaleExponent(largestB, D, p);
  const double scale = std::ldexp(1.0, exponent);
  std::vector<double> scaledD;
  if (exponent != 0) {
    for (std::int64_t i = 0; i < p; ++i) scaledD.push_back(std::ldexp(D[i], exponent));
  }
  auto problem = std::make_unique<StieBrockett>(B, scale != 1.0 ? scaledD.data() : D, p);
  problem->SetDomain(manifold.get());
  manifold->SetHasHHR(hasHHR != 0);
  facts.tangentLength = manifold->GetTangentPrototype()->GetLength();

  if (const auto lengthSY = params.find("LengthSY"); lengthSY != params.end()) {
    facts.lengthSY = lengthSY->second;
  }
  const mxArray* method = FindField(options, 0, "method");
  if (method == nullptr) return NoMethodError(options);
  const CallError methodError = ResolveMethod(method, &facts.method);
  if (methodError.failed()) return methodError;
  const CallError settingsError = CheckSettings(options, facts.method);
  if (settingsError.failed()) return settingsError;
  if (sparseB) {
    const CallError scaleError = CheckSparseProblemScale(facts, paramSet);
    if (scaleError.failed()) return scaleError;
  }
  const CallError memoryError = CheckDenseOperatorsFit(facts);
  if (memoryError.failed()) return memoryError;
  const CallError solveError = CheckSolveFits(facts);
  if (solveError.failed()) return solveError;
  // The kernels' threads follow the size rule for this problem, under the BLAS's count.
  const SolveThreads threads(facts.n, facts.p);
  // Declared before the solver, whose callbacks refer to it.
  CallbackState callbacks;
  std::unique_ptr<Solvers> solver = CreateSolver(facts.method, problem.get(), initial.get());
  solver->SetParams(params);
  solver->SetCostScale(scale);
  callbacks.scale = scale;
  const CallError callbackError = InstallCallbacks(options, *solver, callbacks);
  if (callbackError.failed()) return callbackError;
  const CallError preconditionerError =
      InstallPreconditioner(options, *problem, callbacks, facts.n);
  if (preconditionerError.failed()) return preconditionerError;
  solver->SetRecordHistory(FlagIsSet(options, "RecordHistory"));
  if (double interval = 0.0; ScalarValue(FindField(options, 0, "ProgressInterval"), &interval)) {
    solver->SetProgressInterval(interval);
  }
  if (FlagIsSet(options, "IsCheckParams")) solver->CheckParams();
  const auto started = std::chrono::steady_clock::now();
  solver->Run();
  // The solve's seconds on a high-resolution clock, beside the millisecond ticks of the time
  // output, so that a solve of a millisecond or two can be timed.
  const double solveSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::vector<CheckedPoint> checks;
  if (FlagIsSet(options, "IsCheckGradHess")) {
    // The check prints costs: it runs on the caller's problem, whatever scale the run used.
    StieBrockett callers(B, D, p);
    callers.SetDomain(manifold.get());
    Problem& checked = scale == 1.0 ? static_cast<Problem&>(*problem) : callers;
    checked.CheckGradHess(initial.get());
    checks.push_back({"the initial point", checked.GetCheckRows(), {}});
    // Nothing cached during the run may be reused by the check at the final point.
    std::unique_ptr<Element> final(solver->GetCurrentPoint()->NewEmptyLike());
    solver->GetCurrentPoint()->CopyInto(final.get());
    final->RemoveAllTempData();
    checked.CheckGradHess(final.get());
    checks.push_back({"the final point", checked.GetCheckRows(), {}});
    for (CheckedPoint& check : checks) check.judged = JudgeGradCheck(check.rows, check.where);
  }
  return FillOutputs(nlhs, plhs, *solver, checks, solveSeconds);
}

// Solve, with the ends that come from deep inside turned into the call's error: every owner of
// Solve has died when a handler here runs. std::bad_alloc also comes from the standard
// containers of the library (workspaces), std::length_error from one asked for more than it can
// hold. Nothing else is caught: the host's own error exit must go on to the host.
CallError RunCall(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  CallFacts facts;
  try {
    // The two short call forms take their word as a character vector; MATLAB's string
    // ("methods") is an object the module cannot read as text.
    if (nrhs >= 1 && nrhs < kInputCount && prhs[0] != nullptr && mxIsClass(prhs[0], "string")) {
      return Fail("kestrel:gateway:argumentType",
                  "The first argument is a string; the module reads its word as a character "
                  "vector: kestrel_brockett('methods') or kestrel_brockett('start', n, p, seed), "
                  "with single quotes, or char (word).");
    }
    if (IsCatalogueCall(nrhs, prhs)) return MethodCatalogue(nlhs, plhs);
    if (IsStartCall(nrhs, prhs)) return StartPoint(nlhs, plhs, nrhs, prhs);
    return Solve(nlhs, plhs, nrhs, prhs, facts);
  } catch (const CallAbort& abort) {
    return abort.error;
  } catch (const BlockAllocationFailure& failure) {
    return OutOfMemoryError(facts, failure.bytes());
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError(facts, 0);
  } catch (const std::length_error&) {
    return OutOfMemoryError(facts, 0);
  }
}

}  // namespace
}  // namespace KESTREL

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  KESTREL::CallError error;
  {
    // Declared first, so it dies last: after every block of the call has been given back, on
    // a return and on an unwinding error alike, the host gets their memory back.
    KESTREL::ScopedCachedBlockRelease cachedBlocks;
    KESTREL::ScopedHostConsole console(KESTREL::WriteToHostConsole);
    std::optional<KESTREL::StandardOutputToConsole> standardOutput;
    if (KESTREL::kHostConsoleTakesStandardOutput) standardOutput.emplace(KESTREL::PrintOnHost);
    KESTREL::CallGuards guards;
    error = KESTREL::RunCall(nlhs, plhs, nrhs, prhs);
  }
  if (!error.failed()) return;
  if (error.id.empty()) mexErrMsgTxt(error.message.c_str());
  mexErrMsgIdAndTxt(error.id.c_str(), "%s", error.message.c_str());
}
