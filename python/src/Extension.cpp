// kestrel._kestrel, the compiled half of the Python module: one solve through the module's entry,
// called as a host calls it (through the substitute host), with the interpreter's lock released
// for the solve and taken back for the caller's Python functions (the stopping test, a
// preconditioner) and for Ctrl-C.
//
// The Python half (kestrel/__init__.py) checks and converts the arguments, turns the options
// into the module's parameters and gathers the results; this half makes the six arguments, runs
// the call and hands back the fifteen results as Python values.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/ConsoleStream.h"
#include "host/SubstituteHost.h"
#include "linalg/Threads.h"
#include "tools/command/Methods.h"
#include "tools/command/Module.h"
#include "tools/command/Preconditioners.h"
#include "tools/command/ShiftedCholesky.h"
#include "tools/data/SparseMatrix.h"
#include "tools/system/Threads.h"

namespace py = pybind11;

namespace KESTREL::python {
namespace {

using tools::DenseMatrix;
using tools::ModuleInput;
using tools::ModuleResult;
using tools::SparseMatrix;

// Column-major double arrays: what the module reads in place.
using Matrix = py::array_t<double, py::array::f_style | py::array::forcecast>;
using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// How often a running solve asks the interpreter whether Ctrl-C was pressed: each time takes
// the interpreter's lock, so not at every one of the module's polls.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(50);

// What the callbacks of the call in progress on this thread share: the first Python exception
// one of them raised (or Ctrl-C), which ends the call and is raised again once it has returned.
struct CallState {
  std::optional<py::error_already_set> error;
  std::chrono::steady_clock::time_point last_signal_check{};
};

thread_local CallState* t_call = nullptr;

// The host's interrupt check during a call: a pending Python exception, or a signal the
// interpreter has seen (Ctrl-C raises KeyboardInterrupt from its handler here).
bool PythonInterruptPending() {
  CallState* call = t_call;
  if (call == nullptr) return false;
  if (call->error) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - call->last_signal_check < kSignalCheckInterval) return false;
  call->last_signal_check = now;
  const py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    call->error.emplace();
    return true;
  }
  return false;
}

// Ends the call from inside a callback after a Python exception (kept for the caller).
[[noreturn]] void EndCallForPythonError(CallState* call, py::error_already_set&& error,
                                        const char* what) {
  call->error.emplace(std::move(error));
  mexErrMsgIdAndTxt("kestrel:python:callbackError", "the %s raised a Python exception", what);
}

// A numpy copy of an n-by-m column-major block.
py::array_t<double> CopyBlock(const double* values, std::size_t n, std::size_t m) {
  py::array_t<double, py::array::f_style> copy({n, m});
  std::copy(values, values + n * m, copy.mutable_data());
  return copy;
}

// The stopping test: stop(X, G, f, gn, gn0), its answer taken as a truth value.
std::function<bool(const double*, const double*, double, double, double)> StopTest(py::object stop,
                                                                                   std::size_t n,
                                                                                   std::size_t p) {
  auto owned = std::make_shared<py::object>(std::move(stop));
  return [owned, n, p](const double* X, const double* G, double f, double gn, double gn0) {
    CallState* call = t_call;
    const py::gil_scoped_acquire gil;
    try {
      const py::object result = (*owned)(CopyBlock(X, n, p), CopyBlock(G, n, p), f, gn, gn0);
      const int truth = PyObject_IsTrue(result.ptr());
      if (truth < 0) throw py::error_already_set();
      return truth == 1;
    } catch (py::error_already_set& error) {
      EndCallForPythonError(call, std::move(error), "stopping function");
    }
  };
}

// A preconditioner given as a Python function: Y = solve(R) for an n-by-m block R.
tools::BlockSolve PythonBlockSolve(py::object solve, std::size_t n) {
  auto owned = std::make_shared<py::object>(std::move(solve));
  return [owned, n](const double* R, std::int64_t m, double* Y) {
    CallState* call = t_call;
    const auto columns = static_cast<std::size_t>(m);
    const py::gil_scoped_acquire gil;
    try {
      const Matrix result = Matrix::ensure((*owned)(CopyBlock(R, n, columns)));
      if (!result || result.ndim() != 2 || static_cast<std::size_t>(result.shape(0)) != n ||
          static_cast<std::size_t>(result.shape(1)) != columns) {
        const std::string message =
            "the preconditioner must return an array of the shape of "
            "its argument, " +
            std::to_string(n) + "-by-" + std::to_string(columns);
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
      }
      std::copy(result.data(), result.data() + n * columns, Y);
    } catch (py::error_already_set& error) {
      EndCallForPythonError(call, std::move(error), "preconditioner");
    }
  };
}

// B in compressed columns (scipy.sparse's CSC, both triangles, sorted, no duplicates).
std::shared_ptr<const SparseMatrix> SparseFrom(std::size_t n, const Indices& starts,
                                               const Indices& rows, const Matrix& values) {
  auto B = std::make_shared<SparseMatrix>();
  B->n = n;
  B->column_starts.assign(starts.data(), starts.data() + starts.size());
  B->rows.assign(rows.data(), rows.data() + rows.size());
  B->values.assign(values.data(), values.data() + values.size());
  return B;
}

// A dense matrix that reads the numpy array in place; the array must outlive the call.
DenseMatrix Borrow(const Matrix& array) {
  DenseMatrix matrix;
  matrix.rows = static_cast<std::size_t>(array.ndim() > 0 ? array.shape(0) : 1);
  matrix.cols = static_cast<std::size_t>(array.ndim() > 1 ? array.shape(1) : 1);
  matrix.shared = std::shared_ptr<const double>(array.data(), [](const double*) {});
  return matrix;
}

// Runs one call of the module with the lock released; the host's console goes to `console`.
struct Outcome {
  host::CallResult call;
  std::vector<mxArray*> outputs;
  std::string console;
};

std::string* t_console = nullptr;
// Whether this thread's call shows its console on Python's sys.stdout as the text comes.
thread_local bool t_stream = false;

void RecordConsole(const char* text) {
  if (t_console != nullptr) *t_console += text;
  if (!t_stream) return;
  const py::gil_scoped_acquire gil;
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("write")(text);
    out.attr("flush")();
  } catch (py::error_already_set&) {
    // A stdout that cannot be written (closed, replaced) does not end the solve.
  }
}

Outcome RunModule(int results, const std::vector<const mxArray*>& inputs, bool stream = false) {
  Outcome outcome;
  CallState* call = t_call;
  {
    const py::gil_scoped_release released;
    t_console = &outcome.console;
    t_stream = stream;
    const host::ConsoleWriter previous_writer = host::SetConsoleWriter(RecordConsole);
    // The library's own prints (the gradient check's tables) go with the console, not to the
    // process's standard output.
    const StandardOutputToConsole standard_output(RecordConsole);
    const host::InterruptCheck previous_check = host::SetInterruptCheck(PythonInterruptPending);
    outcome.call = host::Call(mexFunction, results, outcome.outputs, inputs);
    host::SetInterruptCheck(previous_check);
    host::SetConsoleWriter(previous_writer);
    t_console = nullptr;
    t_stream = false;
  }
  if (call != nullptr && call->error) {
    for (mxArray* output : outcome.outputs) mxDestroyArray(output);
    py::error_already_set error = std::move(*call->error);
    call->error.reset();
    throw error;
  }
  return outcome;
}

// A module error as the Python exception of its kind, with the module's message.
[[noreturn]] void RaiseModuleError(const host::CallResult& call) {
  const std::string& id = call.error_id;
  const std::string message = call.error_message;
  if (id == "kestrel:gateway:outOfMemory" || id == "kestrel:gateway:interrupted") {
    PyErr_SetString(
        id == "kestrel:gateway:interrupted" ? PyExc_KeyboardInterrupt : PyExc_MemoryError,
        message.c_str());
    throw py::error_already_set();
  }
  if (id == "kestrel:gateway:argumentType" || id == "kestrel:params:methodNotText" ||
      id == "kestrel:gateway:notAHandle") {
    throw py::type_error(message);
  }
  throw py::value_error(message);
}

// Makes state the call in progress on this thread for as long as it lives.
class CallScope {
 public:
  explicit CallScope(CallState* state) { t_call = state; }
  ~CallScope() { t_call = nullptr; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// kestrel_brockett('start', n, p, seed).
Matrix Start(std::size_t n, std::size_t p, std::uint32_t seed) {
  std::vector<host::ArrayPtr> arguments;
  arguments.emplace_back(mxCreateString("start"));
  arguments.emplace_back(mxCreateDoubleScalar(static_cast<double>(n)));
  arguments.emplace_back(mxCreateDoubleScalar(static_cast<double>(p)));
  arguments.emplace_back(mxCreateDoubleScalar(static_cast<double>(seed)));
  std::vector<const mxArray*> inputs;
  for (const auto& argument : arguments) inputs.push_back(argument.get());
  CallState state;
  const CallScope scope(&state);
  Outcome outcome = RunModule(1, inputs);
  if (!outcome.call.ok) RaiseModuleError(outcome.call);
  const host::ArrayPtr X(outcome.outputs.at(0));
  return CopyBlock(mxGetPr(X.get()), n, p);
}

py::dict ResultDict(const ModuleResult& result, std::size_t n, std::size_t p) {
  py::dict out;
  const std::vector<double>* main = result.MainField();
  if (main == nullptr || main->size() != n * p) {
    throw std::runtime_error("the module's final point is missing or of the wrong size");
  }
  out["X"] = CopyBlock(main->data(), n, p);
  out["cost"] = result.cost;
  out["gradnorm"] = result.gradnorm;
  out["gradnorm_ratio"] = result.gradnorm_ratio;
  out["iterations"] = result.iterations;
  out["nf"] = result.nf;
  out["ng"] = result.ng;
  out["nR"] = result.nR;
  out["nV"] = result.nV;
  out["nVp"] = result.nVp;
  out["nH"] = result.nH;
  out["time"] = result.time;
  out["solve_seconds"] = result.solve_seconds;
  out["cost_history"] = py::array_t<double>(result.cost_history.size(), result.cost_history.data());
  out["gradnorm_history"] =
      py::array_t<double>(result.gradnorm_history.size(), result.gradnorm_history.data());
  out["time_history"] = py::array_t<double>(result.time_history.size(), result.time_history.data());
  out["stop_reason"] = result.stop_reason;
  out["converged"] = result.converged;
  out["criterion"] = result.criterion;
  out["tolerance"] = result.tolerance;
  out["line_search_status"] = result.line_search_status;
  out["method"] = result.method;
  py::list checks;
  for (const ModuleResult::GradientCheck& check : result.gradient_checks) {
    py::dict entry;
    entry["point"] = check.point;
    entry["gradient_ok"] = check.gradient_ok;
    entry["hessian_ok"] = check.hessian_ok;
    entry["gradient_slope"] = check.gradient_slope;
    entry["hessian_slope"] = check.hessian_slope;
    entry["verdict"] = check.verdict;
    checks.append(entry);
  }
  out["gradient_check"] = checks;
  return out;
}

// One solve. B is a dense n-by-n array, or None with the compressed columns of a sparse one;
// params a list of (name, number or text); precond "none", "cholesky", "amg", "jacobi" (a
// sparse B) or a Python function; threads 0 for the size rule.
py::dict Solve(py::object dense, std::size_t n, py::object starts, py::object rows,
               py::object values, const Matrix& D, const Matrix& X, double hhr, double paramset,
               const std::vector<std::pair<std::string, py::object>>& params, py::object stop,
               py::object precond, double shift, int threads, bool stream) {
  ModuleInput input;
  std::optional<Matrix> B;
  if (!dense.is_none()) {
    B = dense.cast<Matrix>();
    input.B = Borrow(*B);
  } else {
    input.sparse_B =
        SparseFrom(n, starts.cast<Indices>(), rows.cast<Indices>(), values.cast<Matrix>());
  }
  input.D = Borrow(D);
  input.X = Borrow(X);
  input.hhr = hhr;
  input.paramset = paramset;
  for (const auto& [name, value] : params) {
    if (py::isinstance<py::str>(value)) {
      input.params.push_back({name, value.cast<std::string>()});
    } else {
      input.params.push_back({name, value.cast<double>()});
    }
  }
  const std::size_t p = input.X.cols;
  if (!stop.is_none()) input.stop = StopTest(stop, n, p);
  std::string preconditioner = "none";
  if (py::isinstance<py::str>(precond)) {
    preconditioner = precond.cast<std::string>();
    if (preconditioner != "none") {
      if (!input.sparse_B)
        throw py::value_error("precond '" + preconditioner + "' needs a sparse B");
      const double sigma = std::isfinite(shift) ? shift : tools::DefaultShift(*input.sparse_B);
      try {
        input.preconditioner = tools::MakePreconditioner(preconditioner, *input.sparse_B, sigma);
      } catch (const tools::UsageError& error) {
        throw py::value_error(error.what());
      }
    }
  } else if (!precond.is_none()) {
    input.preconditioner = PythonBlockSolve(precond, n);
    preconditioner = "function";
  }

  // The kernels' count for this solve alone (the BLAS's count is the process's, and solves
  // may run on several threads at once): threads, else OPENBLAS_NUM_THREADS where it is set,
  // else the size rule.
  const tools::ThreadDecision decision = tools::DecideBlasThreads(
      threads > 0 ? std::optional<int>(threads) : std::nullopt, std::getenv("OPENBLAS_NUM_THREADS"),
      static_cast<std::int64_t>(n), static_cast<std::int64_t>(p), HardwareThreads());
  const KernelThreadCap cap(decision.threads.value_or(0));
  const int kernel_threads = decision.threads.value_or(BlasThreadCount());

  std::vector<host::ArrayPtr> arguments = tools::MakeArguments(input);
  std::vector<const mxArray*> inputs;
  for (const auto& argument : arguments) inputs.push_back(argument.get());
  CallState state;
  const CallScope scope(&state);
  const Outcome outcome = RunModule(16, inputs, stream);
  if (!outcome.call.ok) RaiseModuleError(outcome.call);
  std::vector<host::ArrayPtr> owned;
  for (mxArray* output : outcome.outputs) owned.emplace_back(output);
  const ModuleResult result = tools::ReadResults(outcome.outputs);
  py::dict out = ResultDict(result, n, p);
  py::list warnings;
  for (const auto& warning : outcome.call.warnings) {
    warnings.append(py::make_tuple(warning.id, warning.message));
  }
  out["warnings"] = warnings;
  out["console"] = outcome.console;
  out["preconditioner"] = preconditioner;
  out["threads"] = kernel_threads;
  return out;
}

// The eleven solvers with their parameter keys and defaults.
py::list Methods() {
  py::list methods;
  for (const tools::MethodInfo& method : tools::Methods()) {
    py::dict keys;
    for (const tools::ParameterKey& key : method.keys) keys[key.name.c_str()] = key.DefaultValue();
    py::dict entry;
    entry["name"] = method.name;
    entry["family"] = method.family;
    entry["summary"] = method.summary;
    entry["parameters"] = keys;
    methods.append(entry);
  }
  return methods;
}

std::string DefaultPreconditioner(std::size_t n, const Indices& starts, const Indices& rows,
                                  const Matrix& values, const std::vector<double>& D) {
  const auto B = SparseFrom(n, starts, rows, values);
  std::string why;
  return tools::DefaultPreconditioner(B.get(), D, &why);
}

}  // namespace
}  // namespace KESTREL::python

PYBIND11_MODULE(_kestrel, module) {
  using namespace KESTREL::python;
  module.doc() = "The compiled half of kestrel: one call of the module through its entry.";
  module.def("solve", &Solve);
  module.def("start", &Start);
  module.def("methods", &Methods);
  module.def("default_preconditioner", &DefaultPreconditioner);
}
