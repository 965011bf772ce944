// The substitute host: Kestrel's own implementation of the MEX/mx operations the gateway uses,
// so that the gateway runs in the unit tests, the fuzzers and the kestrel command without MATLAB
// or Octave.
//
// The global names below carry the documented MEX/mx names and signatures, so one gateway source
// compiles against this header and against a real host's mex.h. Everything else lives in
// KESTREL::host and is for tests and the kestrel command only; the gateway must not use it.
//
// Behaviour shared with real hosts:
//   - mexErrMsgTxt / mexErrMsgIdAndTxt never return: they unwind the current call back to the
//     host (here: KESTREL::host::Call), running the destructors on the way. The unwinding is an
//     exception of a type private to the host, derived from nothing, so the gateway can only
//     stop it by catching `...`, which it therefore must never do. Outside any call (the
//     kestrel command making a call's arguments) there is no call to end: the error exit then
//     throws KESTREL::host::HostErrorOutsideCall, an ordinary exception, instead of ending the
//     process.
//   - Arrays handed out by mxCreate* and by mexCallMATLAB belong to the caller; arrays stored in
//     a struct or cell belong to that container and go with it in mxDestroyArray.
//   - Inputs of a call (prhs) belong to the host and are read-only for the gateway.
//
// Where the substitute deliberately differs, it is stricter, so that mistakes show in tests
// instead of corrupting memory in a real host (what Octave 7 does is noted at each operation):
//   - Every array lives in a registry. An operation given a null pointer, a destroyed array or a
//     pointer this host never handed out raises the host error (ids in KESTREL::host::errors).
//     So do destroying an input, destroying an array that a struct or cell holds, storing one
//     array in two places, storing an input, and returning an input as an output.
//   - mxSetFieldByNumber / mxSetField / mxSetCell destroy the value they replace (a real host
//     leaves it to the caller, who in practice only ever replaces unset slots).
//   - Arrays created during a call and neither returned nor destroyed are counted in the call's
//     result before they are freed, where a real host frees them silently.
//   - Characters are one byte each: mxCreateString stores each byte as one mxChar, and
//     mxGetString writes each mxChar as one byte ('?' for code units above 255).
//   - Arrays are two-dimensional. Sparse arrays are double (real or complex) only, as in Octave.
//   - The error exit reports the message as given. Octave puts "<module name>: " before it and
//     drops one final line end; an error raised inside a "feval" callback reaches Octave's
//     caller unchanged, as here.
// Each thread has a host of its own: the arrays it made, its console, its calls and their
// warnings (a real host serves one thread; a program that embeds this one, such as the Python
// module, may run calls on several). An array must be used and destroyed on the thread that
// made it. A pending interrupt is the process's, as a signal handler sets it.
#ifndef KESTREL_HOST_SUBSTITUTEHOST_H
#define KESTREL_HOST_SUBSTITUTEHOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__GNUC__)
#define KESTREL_HOST_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define KESTREL_HOST_PRINTF_FORMAT(format_index, first_argument)
#endif

// ---- Types -------------------------------------------------------------------------------------

// Opaque to the gateway; only the host's operations look inside.
struct mxArray;

using mwSize = std::size_t;
using mwIndex = std::size_t;
using mwSignedIndex = std::ptrdiff_t;
using mxChar = char16_t;
using mxLogical = bool;

enum mxComplexity { mxREAL = 0, mxCOMPLEX };

enum mxClassID {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS,
  mxSTRUCT_CLASS,
  mxLOGICAL_CLASS,
  mxCHAR_CLASS,
  mxVOID_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS,
  mxINT16_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS,
  mxUINT32_CLASS,
  mxINT64_CLASS,
  mxUINT64_CLASS,
  mxFUNCTION_CLASS
};

// ---- The gateway entry
// ---------------------------------------------------------------------------

// Defined by the gateway, never by the host library; KESTREL::host::Call runs it (or any other
// function of this shape).
extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// ---- Console, errors and calls
// -------------------------------------------------------------------

// printf-style print on the host console; returns the number of characters printed.
int mexPrintf(const char* format, ...) KESTREL_HOST_PRINTF_FORMAT(1, 2);

// Prints "Warning: <message>" and a line end on the console, records the warning in the result
// of the call in progress (KESTREL::host::CallResult::warnings) and returns.
void mexWarnMsgTxt(const char* message);
void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) KESTREL_HOST_PRINTF_FORMAT(2, 3);

// The host's error exit: unwinds the current call with this message (and identifier).
[[noreturn]] void mexErrMsgTxt(const char* message);
[[noreturn]] void mexErrMsgIdAndTxt(const char* id, const char* format, ...)
    KESTREL_HOST_PRINTF_FORMAT(2, 3);

// Only "feval" is known: prhs[0] must be a function handle, which is called with prhs[1..nrhs-1]
// and must fill plhs[0..nlhs-1]; those results belong to the caller. Anything else is a host
// error; a host error inside the handle unwinds through this call. Returns 0.
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);

// ---- Reading arrays -----------------------------------------------------------------------------

mwSize mxGetM(const mxArray* array);
mwSize mxGetN(const mxArray* array);
mwSize mxGetNumberOfDimensions(const mxArray* array);  // always 2 here
const mwSize* mxGetDimensions(const mxArray* array);   // {M, N}
size_t mxGetNumberOfElements(const mxArray* array);

// Storage of numeric, logical and char arrays, column-major; null for other classes (and
// mxGetPr / mxGetPi for anything but double, mxGetPi / mxGetImagData for real arrays).
// mxGetPr and mxGetData of a function handle are the host error (Octave aborts on them).
double* mxGetPr(const mxArray* array);
double* mxGetPi(const mxArray* array);
void* mxGetData(const mxArray* array);
void* mxGetImagData(const mxArray* array);
mxChar* mxGetChars(const mxArray* array);

// The compressed-column storage of a sparse array: row indices and values (mxGetPr, mxGetPi) of
// the stored entries, column by column, and the n + 1 column starts (entries jc[j] to
// jc[j + 1] - 1 are column j's). Null for an array that is not sparse. mxGetNzmax gives the
// room for entries (at least 1), or the element count of a full array.
mwIndex* mxGetIr(const mxArray* array);
mwIndex* mxGetJc(const mxArray* array);
mwSize mxGetNzmax(const mxArray* array);
mxLogical* mxGetLogicals(const mxArray* array);

// The first element as a double (the real part of a complex one) for numeric, logical and char
// arrays. An empty array, a struct, a cell and a function handle have no scalar value: the host
// error kNoScalarValue, as Octave raises one.
double mxGetScalar(const mxArray* array);

// Copies the whole text of a char array into buffer and zero-terminates it, returning 0, when
// it fits (at most buffer_length - 1 characters). A text that does not fit, and an array that is
// not char, leave buffer untouched and return 1, as in Octave (MATLAB documents that it cuts the
// text instead; a portable gateway relies on neither).
int mxGetString(const mxArray* array, char* buffer, mwSize buffer_length);

// ---- Structs and cells --------------------------------------------------------------------------

// Fields are numbered 0.. in creation order; elements are numbered column-major. As in Octave,
// every getter but mxGetFieldNumber raises the host error for an array that is not a struct;
// mxGetFieldNumber gives -1 for it and for an unknown name, and the field getters give null for
// an unknown name or field number and an unset field. An element index beyond the struct
// array's elements (any index of an empty one) is the host error, where Octave reads past them.
int mxGetNumberOfFields(const mxArray* array);
const char* mxGetFieldNameByNumber(const mxArray* array, int field_number);
int mxGetFieldNumber(const mxArray* array, const char* field_name);
mxArray* mxGetFieldByNumber(const mxArray* array, mwIndex index, int field_number);
mxArray* mxGetField(const mxArray* array, mwIndex index, const char* field_name);

// The struct takes value (which may be null to unset the field) and destroys the value it held.
void mxSetFieldByNumber(mxArray* array, mwIndex index, int field_number, mxArray* value);
void mxSetField(mxArray* array, mwIndex index, const char* field_name, mxArray* value);

// The cell takes value (null unsets the element) and destroys the value it held.
mxArray* mxGetCell(const mxArray* array, mwIndex index);
void mxSetCell(mxArray* array, mwIndex index, mxArray* value);

// ---- Creating and destroying arrays ------------------------------------------------------------

// Data arrays start zero-filled; struct fields and cell elements start unset. Field names must
// be distinct identifiers (a letter, then letters, digits and underscores).
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID class_id, mxComplexity complexity);
mxArray* mxCreateLogicalScalar(mxLogical value);
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int field_count, const char** field_names);
// An m x n sparse double array with room for max(nzmax, 1) entries; it stores none yet (jc is
// all zero), so it is the zero matrix until the caller fills ir, jc and the values.
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity);

// A deep copy, owned by the caller.
mxArray* mxDuplicateArray(const mxArray* array);

// Destroys the array and everything it holds; null is a no-op.
void mxDestroyArray(mxArray* array);

// ---- Queries ------------------------------------------------------------------------------------

bool mxIsDouble(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsSparse(const mxArray* array);
bool mxIsStruct(const mxArray* array);
bool mxIsChar(const mxArray* array);
bool mxIsEmpty(const mxArray* array);
bool mxIsCell(const mxArray* array);
bool mxIsLogical(const mxArray* array);
bool mxIsNumeric(const mxArray* array);
// Not among the documented operations: a portable gateway asks
// mxIsClass(array, "function_handle") instead.
bool mxIsFunctionHandle(const mxArray* array);
// Compares with mxGetClassName ("double", "char", "struct", "function_handle", ...).
bool mxIsClass(const mxArray* array, const char* class_name);
mxClassID mxGetClassID(const mxArray* array);
const char* mxGetClassName(const mxArray* array);

// ---- Substitute-only extensions
// ------------------------------------------------------------------

namespace KESTREL {
namespace host {

// The identifiers of the errors the host itself raises.
namespace errors {
constexpr const char kNullArray[] = "Kestrel:host:nullArray";
constexpr const char kInvalidArray[] = "Kestrel:host:invalidArray";
constexpr const char kBadArgument[] = "Kestrel:host:badArgument";
constexpr const char kReadOnly[] = "Kestrel:host:readOnly";
constexpr const char kOwnership[] = "Kestrel:host:ownership";
constexpr const char kOutOfMemory[] = "Kestrel:host:outOfMemory";
constexpr const char kUnknownFunction[] = "Kestrel:host:unknownFunction";
constexpr const char kNotAHandle[] = "Kestrel:host:notAHandle";
constexpr const char kUnassignedOutput[] = "Kestrel:host:unassignedOutput";
constexpr const char kBadOutput[] = "Kestrel:host:badOutput";
constexpr const char kUncaughtException[] = "Kestrel:host:uncaughtException";
constexpr const char kNoScalarValue[] = "Kestrel:host:noScalarValue";
}  // namespace errors

// What a function handle runs when it is called through "feval": the arguments after the
// handle, and room for max(nlhs, 1) results.
using HandleBody = std::function<void(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[])>;

// What "feval" does when the body leaves results unset. MATLAB raises an error; Octave returns
// as many results as the function gave and leaves the remaining slots of plhs null (a function
// whose varargout is empty, or an anonymous function of pause(0), gives none).
enum class UnsetResults { kError, kNull };

// A 1x1 function_handle array, owned by the caller, whose "feval" runs body (which must not be
// empty). Results the body leaves unset are the host error, or null slots with kNull.
mxArray* MakeFunctionHandle(HandleBody body, UnsetResults unset = UnsetResults::kError);

// ---- Interrupts ---------------------------------------------------------------------------------
//
// A user interrupt (Ctrl-C) pending in the host, as a real host keeps one: the module polls it
// during long work (through gateway/HostApi.h) and ends the call when it is set. The outermost
// Call clears it when it returns, as a host does on its way back to the prompt.

// Makes an interrupt pending. Async-signal-safe, so a SIGINT handler may call it.
void RequestInterrupt();
// One poll: whether an interrupt is pending (after the polls InterruptAfterPolls asked for).
bool InterruptPending();
void ClearInterrupt();
// Makes an interrupt pending at the given poll from now (1: the next one), so that tests and the
// fuzzer can interrupt a call at a chosen point of its work; 0 cancels.
void InterruptAfterPolls(std::uint64_t polls);
// Polls made so far on this thread (all its calls together), to find the points a call polls at.
std::uint64_t InterruptPollCount();

// A check the host makes at each poll besides its own flag, for a host embedded in another
// program: the Python module asks the interpreter there whether Ctrl-C was pressed. It runs on
// the thread of the call and may take the time it needs (it is the check's job to be cheap);
// each thread has its own, and its answer ends that thread's call only. Null: none. Returns
// the previous check.
using InterruptCheck = bool (*)();
InterruptCheck SetInterruptCheck(InterruptCheck check);

// An m x n sparse zero matrix with room for max(nonzero_capacity, 1) entries
// (mxCreateSparse): a gateway that reads it as dense m x n data reads past the end of its
// values, which the address sanitizer reports.
mxArray* MakeSparseFlagged(mwSize m, mwSize n, mwSize nonzero_capacity = 0);

// An m x n real double matrix, owned by the caller, that reads its values in place from values
// (column-major, m * n of them) instead of holding a copy: large inputs then exist once. The
// host never writes them; values must outlive the array, and mxDuplicateArray copies them.
mxArray* MakeBorrowedDoubleMatrix(const double* values, mwSize m, mwSize n);

// An m x n object of a class the host defines itself, owned by the caller: no data, no
// fields, mxGetClassID mxUNKNOWN_CLASS, and mxIsClass and mxGetClassName answer class_name.
// MATLAB's string arrays ("RSD") are such objects: MakeObject("string", 1, 1) is a string
// scalar as a gateway sees it.
mxArray* MakeObject(const char* class_name, mwSize m, mwSize n);

// Arrays that exist now (every array, also those held inside structs and cells).
std::size_t LiveArrayCount();
// Whether array is a live array of this host; null and destroyed arrays are not.
bool IsLiveArray(const mxArray* array);

// Owns an array for callers outside the gateway (tests, the kestrel command).
// The host's error exit raised outside any call (while a program of the host's side makes the
// arguments of a call, say): no call can end there, so it throws this instead, for that program
// to handle like any other error.
class HostErrorOutsideCall : public std::runtime_error {
 public:
  HostErrorOutsideCall(std::string id, const std::string& message)
      : std::runtime_error(message), id_(std::move(id)) {}
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;

// Receives one formatted piece of console text (zero-terminated, possibly without a line end).
using ConsoleWriter = void (*)(const char* text);

// Installs writer for the console and returns the previous one; null restores the default,
// which writes to the process's standard output.
ConsoleWriter SetConsoleWriter(ConsoleWriter writer);

// Collects the console text while it lives, in place of the installed writer. Captures nest:
// the newest one receives the text, and the previous one resumes when it ends.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string Text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  static void Collect(const char* text);
  static thread_local ConsoleCapture* current_;

  std::string text_;
  ConsoleCapture* previous_capture_;
  ConsoleWriter previous_writer_;
};

// A gateway: mexFunction or any function of its shape.
using GatewayFunction =
    std::function<void(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])>;

struct CallResult {
  bool ok = true;
  // Set when the call ended in an error: the host's error exit, an output the gateway did not
  // assign or could not return, or a C++ exception that escaped the gateway (kUncaughtException).
  std::string error_id;
  std::string error_message;
  // Arrays created during the call that were neither returned nor destroyed (a leaked struct or
  // cell counts once). The host has freed them. A real host frees them silently, which makes it
  // legitimate after an error exit, yet the gateway is meant to free everything itself.
  std::size_t leaked_arrays = 0;
  // The warnings the call raised (mexWarnMsgTxt, mexWarnMsgIdAndTxt), in order, with their
  // identifiers ("" without one); a nested call's go to its own result. They are printed on the
  // console as well, "Warning: <message>".
  struct Warning {
    std::string id;
    std::string message;
  };
  std::vector<Warning> warnings;
};

// Runs gateway as a host does. prhs are the inputs: live arrays that stay the caller's and are
// read-only during the call. plhs has room for max(nlhs, 1) outputs: plhs[0..nlhs-1] must all be
// set, and with nlhs 0 the gateway may still set plhs[0] (MATLAB's ans). On success outputs
// receives plhs[0..nlhs-1], or plhs[0] alone when nlhs is 0 and it was set; the caller owns
// them. On an error outputs is empty, and the outputs the gateway had set are destroyed.
CallResult Call(const GatewayFunction& gateway, int nlhs, std::vector<mxArray*>& outputs,
                const std::vector<const mxArray*>& inputs);

}  // namespace host
}  // namespace KESTREL

#undef KESTREL_HOST_PRINTF_FORMAT

#endif  // KESTREL_HOST_SUBSTITUTEHOST_H
