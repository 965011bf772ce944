/*
 * Turns a ModuleInput into host arrays, runs a gateway on them through the substitute host and
 * copies what comes back into a ModuleResult. CallModule drives the sequence: MakeArguments builds
 * the arrays, host::Call runs the gateway while a ConsoleTee captures its console text, and
 * ReadResults checks and copies the outputs. The tee works through three file-level variables,
 * because the host's writer is a plain function that carries no state of its own. Arrays made here
 * borrow the dense matrices of the input, so the input has to stay alive and unmoved until the
 * call is over. Input the host refuses leaves as an exception, while a failed call or an
 * unreadable result comes back in the ModuleCall with ok still false.
 */
#include "tools/command/Module.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "tools/command/ConsoleFilter.h"
#include "tools/data/ByteSize.h"
#include "tools/data/SparseMatrix.h"
#include "utilities/Console.h"
#include "utilities/Memory.h"

namespace KESTREL::tools {

// A sparse B takes precedence over the dense one, the same choice MakeArguments makes, so the row
// count describes the matrix that is really passed.
std::size_t ModuleInput::Rows() const { return sparse_B ? sparse_B->n : B.rows; }

// The pointer leads into params, so a later Set that appends a parameter can leave it dangling.
// Null means the name is absent.
const Parameter* ModuleInput::Find(const std::string& name) const {
  for (const Parameter& parameter : params) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

// Replacing in place keeps the parameter's position and keeps names unique. Both matter to
// MakeArguments, which turns each entry into one struct field whose number is its position here.
void ModuleInput::Set(const std::string& name, std::variant<double, std::string> value) {
  for (Parameter& parameter : params) {
    if (parameter.name == name) {
      parameter.value = std::move(value);
      return;
    }
  }
  params.push_back({name, std::move(value)});
}

// Null when the point has no field of that name; otherwise the pointer is valid only as long as
// this result and its point list are left alone.
const std::vector<double>* ModuleResult::MainField() const {
  for (const auto& [name, values] : point) {
    if (name == "main") return &values;
  }
  return nullptr;
}

namespace {

// The fifteen results and the sixteenth, the run's info.
constexpr int kResultCount = 16;

// The console text of the running call goes here as well as to the previous writer.
std::string* g_console_record = nullptr;
// Null while no tee is alive, or when no writer was installed before it; text is then not passed
// on.
host::ConsoleWriter g_console_forward = nullptr;
bool g_hide_check_tables = false;

// The module prints each row of a gradient-check table in one piece, with its line end.
bool IsCheckTableRow(const char* text) {
  std::string line = text;
  // Only one line end is removed: "abc\n" is tested as "abc", and empty text stays empty.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return IsCheckTableLine(line);
}

void RecordAndForward(const char* text) {
  // Recording comes before the filter is consulted, so hidden table rows are still found in the
  // recorded text.
  if (g_console_record != nullptr) *g_console_record += text;
  if (g_console_forward != nullptr && !(g_hide_check_tables && IsCheckTableRow(text))) {
    g_console_forward(text);
  }
}

// Calls run one at a time, so tees never nest.
class ConsoleTee {
 public:
  // Swapping the writer in the initialiser yields the previous one, which the body needs as the
  // forwarding target. The record is borrowed and must outlive the tee.
  ConsoleTee(std::string* record, bool hide_check_tables)
      : previous_writer_(host::SetConsoleWriter(RecordAndForward)) {
    g_console_record = record;
    g_console_forward = previous_writer_;
    g_hide_check_tables = hide_check_tables;
  }
  // The previous writer goes back before the variables are cleared, so console text never keeps
  // flowing to a record whose owner may be gone.
  ~ConsoleTee() {
    host::SetConsoleWriter(previous_writer_);
    g_console_record = nullptr;
    g_console_forward = nullptr;
    g_hide_check_tables = false;
  }
  // A copy would restore the writer and clear the shared variables a second time, possibly while
  // the first tee is still in use.
  ConsoleTee(const ConsoleTee&) = delete;
  ConsoleTee& operator=(const ConsoleTee&) = delete;

 private:
  host::ConsoleWriter previous_writer_;
};

// The module reads its inputs in place, so the host array borrows the matrix's values.
host::ArrayPtr MakeMatrix(const DenseMatrix& matrix) {
  // The borrowed array carries only a pointer and a shape, so a wrong count would let the module
  // read past the values. A 3-by-2 matrix holding 5 values is refused here, since it needs 6.
  if (matrix.size() != matrix.rows * matrix.cols) {
    throw std::runtime_error("a matrix holds " + std::to_string(matrix.size()) +
                             " values where its shape " + std::to_string(matrix.rows) + "-by-" +
                             std::to_string(matrix.cols) + " needs " +
                             std::to_string(matrix.rows * matrix.cols));
  }
  return host::ArrayPtr(host::MakeBorrowedDoubleMatrix(matrix.data(), matrix.rows, matrix.cols));
}

// B as the host's sparse array: its compressed columns copied into mxCreateSparse's storage.
host::ArrayPtr MakeSparseArray(const SparseMatrix& B) {
  const std::size_t entries = B.NonZeros();
  // At least one entry is requested, so a matrix without nonzeros still gets storage.
  host::ArrayPtr array(mxCreateSparse(B.n, B.n, std::max<std::size_t>(entries, 1), mxREAL));
  mwIndex* starts = mxGetJc(array.get());
  mwIndex* rows = mxGetIr(array.get());
  double* values = mxGetPr(array.get());
  // There are n + 1 starts, the last being the total number of entries, hence the <=. Columns with
  // 2, 0 and 1 entries give 0, 2, 2, 3.
  for (std::size_t j = 0; j <= B.n; ++j) starts[j] = static_cast<mwIndex>(B.column_starts[j]);
  for (std::size_t k = 0; k < entries; ++k) {
    rows[k] = static_cast<mwIndex>(B.rows[k]);
    values[k] = B.values[k];
  }
  return array;
}

// Indexed by output position, so the order has to match the one in which ReadResults takes the
// outputs.
const char* const kResultNames[kResultCount] = {"the final point",
                                                "the cost",
                                                "the gradient norm",
                                                "the gradient-norm ratio",
                                                "the iterations",
                                                "nf",
                                                "ng",
                                                "nR",
                                                "nV",
                                                "nVp",
                                                "nH",
                                                "the time",
                                                "the cost history",
                                                "the gradient-norm history",
                                                "the time history",
                                                "the run's info"};

std::string ResultName(int index) {
  return "result " + std::to_string(index) + " (" + kResultNames[index] + ")";
}

std::vector<double> ReadColumn(const mxArray* array, const std::string& what) {
  if (array == nullptr || !mxIsDouble(array) || mxIsComplex(array) || mxIsSparse(array)) {
    throw std::runtime_error(what + " is not a real double array");
  }
  // An empty array passes whatever its shape and gives an empty vector. A 1-by-3 row is refused,
  // while a 1-by-1 array counts as a column.
  if (mxGetN(array) != 1 && mxGetNumberOfElements(array) != 0) {
    throw std::runtime_error(what + " is " + std::to_string(mxGetM(array)) + "-by-" +
                             std::to_string(mxGetN(array)) + ", not a column");
  }
  const double* data = mxGetPr(array);
  return std::vector<double>(data, data + mxGetNumberOfElements(array));
}

double ReadScalar(const mxArray* array, int index) {
  if (array == nullptr || !mxIsDouble(array) || mxIsComplex(array) ||
      mxGetNumberOfElements(array) != 1) {
    throw std::runtime_error(ResultName(index) + " is not a real double scalar");
  }
  return mxGetPr(array)[0];
}

// The index picks an element of a struct array: 0 for the info struct itself, k for the k-th
// gradient check. Errors name the info result in both cases.
std::string InfoText(const mxArray* info, const char* field, std::size_t index = 0) {
  const mxArray* value = mxGetField(info, index, field);
  if (value == nullptr || !mxIsChar(value)) {
    throw std::runtime_error(ResultName(15) + " has no text field " + field);
  }
  // One character more than the text leaves room for the terminating zero that mxGetString writes;
  // without it the last character would be cut off.
  std::vector<char> text(mxGetNumberOfElements(value) + 1, '\0');
  mxGetString(value, text.data(), text.size());
  return text.data();
}

double InfoNumber(const mxArray* info, const char* field, std::size_t index) {
  const mxArray* value = mxGetField(info, index, field);
  // Logical values are accepted beside doubles because this also reads yes-or-no fields, which
  // ReadInfo compares with 0.
  if (value == nullptr || mxGetNumberOfElements(value) != 1 ||
      !(mxIsDouble(value) || mxIsLogical(value))) {
    throw std::runtime_error(ResultName(15) + " has no scalar field " + field);
  }
  return mxGetScalar(value);
}

// Fills the result as it goes, so an exception can leave it half filled. ReadResults passes its
// own local object, which is then discarded.
void ReadInfo(const mxArray* info, ModuleResult& result) {
  if (info == nullptr || !mxIsStruct(info) || mxGetNumberOfElements(info) != 1) {
    throw std::runtime_error(ResultName(15) + " is not a 1-by-1 struct");
  }
  result.stop_reason = InfoText(info, "stop_reason");
  result.criterion = InfoText(info, "criterion");
  result.line_search_status = InfoText(info, "line_search_status");
  result.method = InfoText(info, "method");
  const mxArray* converged = mxGetField(info, 0, "converged");
  const mxArray* tolerance = mxGetField(info, 0, "tolerance");
  if (converged == nullptr || tolerance == nullptr) {
    throw std::runtime_error(ResultName(15) + " lacks converged or tolerance");
  }
  result.converged = mxGetScalar(converged) != 0;
  result.tolerance = mxGetScalar(tolerance);
  // The one optional field: when it is absent, the member keeps its default instead of raising an
  // error.
  if (const mxArray* seconds = mxGetField(info, 0, "solve_seconds")) {
    result.solve_seconds = mxGetScalar(seconds);
  }
  const mxArray* checks = mxGetField(info, 0, "gradient_check");
  if (checks == nullptr || !mxIsStruct(checks)) {
    throw std::runtime_error(ResultName(15) + " lacks the struct gradient_check");
  }
  // An empty struct array is valid and leaves the list of checks empty.
  for (std::size_t k = 0; k < mxGetNumberOfElements(checks); ++k) {
    ModuleResult::GradientCheck check;
    check.point = InfoText(checks, "point", k);
    check.verdict = InfoText(checks, "verdict", k);
    check.gradient_ok = InfoNumber(checks, "gradient_ok", k) != 0;
    check.hessian_ok = InfoNumber(checks, "hessian_ok", k) != 0;
    check.gradient_slope = InfoNumber(checks, "gradient_slope", k);
    check.hessian_slope = InfoNumber(checks, "hessian_slope", k);
    result.gradient_checks.push_back(std::move(check));
  }
}

}  // namespace

// The order of the pushes is the gateway's argument order: B, D, X, hhr, paramset, then the
// parameter struct.
std::vector<host::ArrayPtr> MakeArguments(const ModuleInput& input) {
  std::vector<host::ArrayPtr> arguments;
  if (input.sparse_B) {
    arguments.push_back(MakeSparseArray(*input.sparse_B));
  } else {
    arguments.push_back(MakeMatrix(input.B));
  }
  arguments.push_back(MakeMatrix(input.D));
  arguments.push_back(MakeMatrix(input.X));
  arguments.emplace_back(mxCreateDoubleScalar(input.hhr));
  arguments.emplace_back(mxCreateDoubleScalar(input.paramset));

  // This order fixes the field numbers used below: parameters first, then Preconditioner, then
  // IsStopped. With two parameters and both callbacks they are 0 and 1, 2, and 3. The pointers
  // lead into input.params, which must not change before the struct is made.
  std::vector<const char*> names;
  for (const Parameter& parameter : input.params) names.push_back(parameter.name.c_str());
  if (input.preconditioner) names.push_back("Preconditioner");
  if (input.stop) names.push_back("IsStopped");
  host::ArrayPtr params(mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data()));
  for (std::size_t i = 0; i < input.params.size(); ++i) {
    const auto& value = input.params[i].value;
    mxArray* field = std::holds_alternative<double>(value)
                         ? mxCreateDoubleScalar(std::get<double>(value))
                         : mxCreateString(std::get<std::string>(value).c_str());
    // The struct takes over the field's array and frees it with itself, so the raw pointer needs
    // no owner here.
    mxSetFieldByNumber(params.get(), 0, static_cast<int>(i), field);
  }
  if (input.preconditioner) {
    // The module hands it blocks of residuals, n-by-m, and takes back K⁻¹ of them.
    const auto solve = input.preconditioner;
    mxArray* handle =
        host::MakeFunctionHandle([solve](int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
          const mxArray* block = nrhs > 0 ? prhs[0] : nullptr;
          // Returning without setting plhs[0] gives the caller no output for a block that is
          // missing or not double.
          if (block == nullptr || !mxIsDouble(block)) return;
          const std::size_t rows = mxGetM(block), columns = mxGetN(block);
          plhs[0] = mxCreateDoubleMatrix(rows, columns, mxREAL);
          solve(mxGetPr(block), static_cast<std::int64_t>(columns), mxGetPr(plhs[0]));
        });
    mxSetFieldByNumber(params.get(), 0, static_cast<int>(input.params.size()), handle);
  }
  if (input.stop) {
    // The point and the gradient come as structs whose "main" holds the n·p values.
    const auto stop = input.stop;
    mxArray* handle =
        host::MakeFunctionHandle([stop](int, mxArray* plhs[], int nrhs, mxArray* prhs[]) {
          // Five inputs are needed: the point, the gradient and three scalars passed on in the
          // order they arrive. With fewer, no answer is set.
          if (nrhs < 5) return;
          const mxArray* point = mxGetField(prhs[0], 0, "main");
          const mxArray* gradient = mxGetField(prhs[1], 0, "main");
          if (point == nullptr || gradient == nullptr) return;
          const bool stopped = stop(mxGetPr(point), mxGetPr(gradient), mxGetScalar(prhs[2]),
                                    mxGetScalar(prhs[3]), mxGetScalar(prhs[4]));
          plhs[0] = mxCreateLogicalScalar(stopped);
        });
    // IsStopped was added last, so the last number is right with or without a preconditioner.
    mxSetFieldByNumber(params.get(), 0, static_cast<int>(names.size()) - 1, handle);
  }
  arguments.push_back(std::move(params));
  return arguments;
}

// Everything is copied out of the outputs and none of them is freed, so the caller keeps ownership
// and may release them afterwards.
ModuleResult ReadResults(const std::vector<mxArray*>& outputs) {
  if (outputs.size() != kResultCount) {
    throw std::runtime_error("the module returned " + std::to_string(outputs.size()) +
                             " results instead of " + std::to_string(kResultCount));
  }
  ModuleResult result;
  const mxArray* point = outputs[0];
  if (point == nullptr || !mxIsStruct(point) || mxGetNumberOfElements(point) != 1) {
    throw std::runtime_error(ResultName(0) + " is not a 1-by-1 struct");
  }
  for (int field = 0; field < mxGetNumberOfFields(point); ++field) {
    const std::string name = mxGetFieldNameByNumber(point, field);
    result.point.emplace_back(
        name, ReadColumn(mxGetFieldByNumber(point, 0, field), ResultName(0) + " field " + name));
  }
  // Entry i receives output i + 1, because output 0 is the point: output 5, nf, goes to entry 4. A
  // change of order here must be matched in kResultNames.
  double* const scalars[] = {&result.cost,       &result.gradnorm, &result.gradnorm_ratio,
                             &result.iterations, &result.nf,       &result.ng,
                             &result.nR,         &result.nV,       &result.nVp,
                             &result.nH,         &result.time};
  for (int index = 1; index <= 11; ++index) *scalars[index - 1] = ReadScalar(outputs[index], index);
  result.cost_history = ReadColumn(outputs[12], ResultName(12));
  result.gradnorm_history = ReadColumn(outputs[13], ResultName(13));
  result.time_history = ReadColumn(outputs[14], ResultName(14));
  ReadInfo(outputs[15], result);
  return result;
}

// A shape mismatch found by MakeMatrix is not converted below and reaches the caller as a plain
// std::runtime_error.
ModuleCall CallModule(const host::GatewayFunction& gateway, const ModuleInput& input,
                      bool hide_check_tables) {
  ModuleCall call;
  std::vector<host::ArrayPtr> arguments;
  try {
    arguments = MakeArguments(input);
  } catch (const host::HostErrorOutsideCall& error) {
    // The arrays are made outside any module call, where the host's error exit cannot end a
    // call: an argument the host refuses is the input's fault.
    throw UsageError(std::string("the input cannot be handed to the module: ") + error.what());
  }
  // These are views only; the arguments vector keeps ownership and has to live until the call has
  // returned.
  std::vector<const mxArray*> inputs;
  for (const host::ArrayPtr& argument : arguments) inputs.push_back(argument.get());

  std::vector<mxArray*> outputs;
  host::CallResult status;
  {
    // The block ends the capture before any result is read. Destruction runs in reverse, so
    // standard output is restored before the filter it points to goes away, and the tee is removed
    // last.
    ConsoleTee tee(&call.console, hide_check_tables);
    std::optional<CheckTableFilter> filter;
    std::optional<ScopedStandardOutput> standard_output;
    if (hide_check_tables) {
      filter.emplace(std::cout);
      standard_output.emplace(&*filter);
    }
    status = host::Call(gateway, kResultCount, outputs, inputs);
  }
  // Ownership is taken before the first return, so outputs are freed on the failure paths too. The
  // raw pointers in outputs stay usable until this function ends.
  std::vector<host::ArrayPtr> owned(outputs.begin(), outputs.end());
  // Set before the status is examined, so a failed call reports its leaks as well; its console
  // text is kept likewise.
  call.leaked_arrays = status.leaked_arrays;
  if (!status.ok) {
    call.error_id = status.error_id;
    call.error_message = status.error_message;
    return call;
  }
  try {
    call.result = ReadResults(outputs);
    // The sizes come from the input, not from the outputs: p is the number of rows of D.
    call.result.n = input.Rows();
    call.result.p = input.D.rows;
  } catch (const std::runtime_error& error) {
    // The gateway itself succeeded here, but a result had the wrong kind or shape, so this failure
    // gets an identifier of its own.
    call.error_id = "Kestrel:tools:badResult";
    call.error_message = error.what();
    return call;
  }
  // Set last, so ok is true only once the call has succeeded and every result has been read.
  call.ok = true;
  return call;
}

}  // namespace KESTREL::tools
