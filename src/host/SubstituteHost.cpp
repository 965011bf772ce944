#include "host/SubstituteHost.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// One array of any class. Data classes keep their values column-major in `real` (and `imag` when
// complex) as raw bytes of the element type; structs keep element-major field slots in `members`
// (element e, field f at e * field count + f), cells one slot per element. A borrowed double
// matrix (KESTREL::host::MakeBorrowedDoubleMatrix) reads its values from the caller's memory
// instead, and its `real` stays empty. A sparse array keeps nzmax values in `real` (and `imag`),
// their row indices in `ir` and the n + 1 column starts in `jc`, compressed by columns.
struct mxArray {
  mxClassID class_id = mxUNKNOWN_CLASS;
  bool complex = false;
  bool sparse = false;
  mwSize dims[2] = {0, 0};
  mwSize count = 0;
  // Creation order, so that a call can tell the arrays made during it from older ones.
  std::uint64_t serial = 0;
  // The struct or cell that holds this array, which alone may destroy it.
  mxArray* owner = nullptr;
  std::vector<unsigned char> real;
  std::vector<unsigned char> imag;
  const double* borrowed = nullptr;
  std::vector<mwIndex> ir;
  std::vector<mwIndex> jc;
  mwSize nzmax = 0;
  std::vector<std::string> field_names;
  std::vector<mxArray*> members;
  KESTREL::host::HandleBody body;
  KESTREL::host::UnsetResults unset_results = KESTREL::host::UnsetResults::kError;
  // The class of an object the host made with MakeObject ("string"); empty for the others.
  std::string object_class;
};

namespace KESTREL {
namespace host {

thread_local ConsoleCapture* ConsoleCapture::current_ = nullptr;

namespace {

// The bytes of a data array's real part, wherever they live; null when it has none.
unsigned char* RealBytes(mxArray* array) {
  if (array->borrowed != nullptr) {
    // The host never writes through it; a gateway may not write its inputs either.
    return reinterpret_cast<unsigned char*>(const_cast<double*>(array->borrowed));
  }
  // An empty vector's data() may or may not be null, so null is returned explicitly for the
  // classes that store no bytes.
  return array->real.empty() ? nullptr : array->real.data();
}

// The unwinding of the error exit. It derives from nothing, so that no handler of the gateway
// for std::exception (or anything else it knows) stops it on the way back to Call.
struct HostErrorExit {
  std::string id;
  std::string message;
};

struct Registry {
  std::unordered_set<const mxArray*> live;
  // The inputs of the calls in progress (Call and "feval"), with how many calls use each: they
  // and everything they hold are read-only.
  std::unordered_map<const mxArray*, int> inputs;
  // Grows by one with each registered array and is not reset, so serials order the arrays by
  // creation across calls.
  std::uint64_t next_serial = 1;
};

// The thread that loaded the host (a program's main thread).
const std::thread::id g_loading_thread = std::this_thread::get_id();

// Each thread has a registry of its own, so that calls on two threads (an embedding program's)
// neither see nor sweep each other's arrays. Another thread's goes when the thread ends; the
// loading thread's is never destroyed, so that arrays released by static destructors, which run
// after the thread's own, still find it.
struct RegistryOfThread {
  Registry* registry = new Registry;
  ~RegistryOfThread() {
    if (std::this_thread::get_id() != g_loading_thread) delete registry;
  }
};

Registry& TheRegistry() {
  thread_local RegistryOfThread of_thread;
  return *of_thread.registry;
}

void WriteToStandardOutput(const char* text) { std::fputs(text, stdout); }

// Everything below but the pending interrupt belongs to the thread (its calls).
thread_local ConsoleWriter g_console_writer = WriteToStandardOutput;

// The pending interrupt, the process's: a signal handler sets it, on whichever thread the signal
// reaches, and the calls of every thread read it, so it is a lock-free atomic (which a signal
// handler may set).
std::atomic<int> g_interrupt_pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets the interrupt");
thread_local std::uint64_t g_interrupt_countdown = 0;
thread_local std::uint64_t g_interrupt_polls = 0;
thread_local InterruptCheck g_interrupt_check = nullptr;
// Calls in progress, nested ones included: the outermost clears the interrupt as it returns.
thread_local int g_call_depth = 0;
// The warnings of the innermost call in progress; null outside calls.
thread_local std::vector<CallResult::Warning>* g_call_warnings = nullptr;

// The error exit: the unwinding to Call inside a call; outside any, where nothing would stop
// the unwinding and the process would end, an exception the host's own program can handle.
[[noreturn]] void RaiseError(std::string id, std::string message) {
  if (g_call_depth == 0) throw HostErrorOutsideCall(std::move(id), message);
  throw HostErrorExit{std::move(id), std::move(message)};
}

// Formats in at most two passes. A 600-character message does not fit the 512 bytes, so the first
// pass yields its length, and the second writes into 601 bytes that are then trimmed to 600. A
// null format or a formatting error gives an empty text.
std::string FormatV(const char* format, std::va_list args) {
  if (format == nullptr) return std::string();
  std::va_list args_again;
  // The first vsnprintf uses up args, so the second pass needs its own copy, which must meet
  // va_end on each way out.
  va_copy(args_again, args);
  // Most messages are short; format on the stack and fall back to the heap for long ones.
  char small[512];
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  if (needed < 0) {
    va_end(args_again);
    return std::string();
  }
  const std::size_t length = static_cast<std::size_t>(needed);
  // Strictly less, because the terminator needs a byte too: a text of exactly 512 characters goes
  // to the heap.
  if (length < sizeof small) {
    va_end(args_again);
    return std::string(small, length);
  }
  std::string large(length + 1, '\0');
  std::vsnprintf(&large[0], large.size(), format, args_again);
  va_end(args_again);
  large.resize(length);
  return large;
}

// Returns string literals, so the pointer stays valid after the array it describes has been
// destroyed.
const char* ClassName(mxClassID class_id) {
  switch (class_id) {
    case mxCELL_CLASS:
      return "cell";
    case mxSTRUCT_CLASS:
      return "struct";
    case mxLOGICAL_CLASS:
      return "logical";
    case mxCHAR_CLASS:
      return "char";
    case mxVOID_CLASS:
      return "void";
    case mxDOUBLE_CLASS:
      return "double";
    case mxSINGLE_CLASS:
      return "single";
    case mxINT8_CLASS:
      return "int8";
    case mxUINT8_CLASS:
      return "uint8";
    case mxINT16_CLASS:
      return "int16";
    case mxUINT16_CLASS:
      return "uint16";
    case mxINT32_CLASS:
      return "int32";
    case mxUINT32_CLASS:
      return "uint32";
    case mxINT64_CLASS:
      return "int64";
    case mxUINT64_CLASS:
      return "uint64";
    case mxFUNCTION_CLASS:
      return "function_handle";
    case mxUNKNOWN_CLASS:
      break;
  }
  return "unknown";
}

// Bytes per element of the classes that store values; 0 for the others.
std::size_t ElementSize(mxClassID class_id) {
  // Zero does more than report a missing size: NewArray multiplies by it, which leaves `real`
  // empty and makes the data pointer null for structs, cells and function handles.
  switch (class_id) {
    case mxLOGICAL_CLASS:
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
      return 1;
    case mxCHAR_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
      return 2;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS:
      return 4;
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS:
      return 8;
    default:
      return 0;
  }
}

// The range test relies on the integer classes being numbered without a gap from mxINT8_CLASS to
// mxUINT64_CLASS. Logical and char are not numeric.
bool IsNumericClass(mxClassID class_id) {
  return class_id == mxDOUBLE_CLASS || class_id == mxSINGLE_CLASS ||
         (class_id >= mxINT8_CLASS && class_id <= mxUINT64_CLASS);
}

// Divides before it multiplies, since an unsigned product would wrap silently. With a 64-bit
// mwSize, 2^32 x 2^32 would wrap to 0; here 2^32 exceeds max / 2^32 = 2^32 - 1 and the call ends
// in the host error.
mwSize CheckedProduct(mwSize a, mwSize b, const char* operation) {
  if (b != 0 && a > std::numeric_limits<mwSize>::max() / b) {
    mexErrMsgIdAndTxt(errors::kOutOfMemory, "%s: %zu x %zu exceeds the address space", operation, a,
                      b);
  }
  return a * b;
}

// Runs allocate and turns a failed allocation into the host's error exit, as a real host's
// creation functions do, so that the gateway never sees std::bad_alloc from the host.
template <typename Allocate>
void OrOutOfMemory(const char* operation, Allocate&& allocate) {
  // Only the two exceptions of a failed or oversized allocation are translated; a host error
  // raised inside allocate passes through unchanged.
  try {
    allocate();
  } catch (const std::bad_alloc&) {
    mexErrMsgIdAndTxt(errors::kOutOfMemory, "%s: out of memory", operation);
  } catch (const std::length_error&) {
    mexErrMsgIdAndTxt(errors::kOutOfMemory, "%s: out of memory", operation);
  }
}

// The text is printed first and then recorded for the innermost call, so a warning raised outside
// a call is printed and nothing more.
void Warn(const std::string& id, const std::string& message) {
  mexPrintf("Warning: %s\n", message.c_str());
  if (g_call_warnings != nullptr) {
    OrOutOfMemory("mexWarnMsgIdAndTxt", [&] {
      g_call_warnings->push_back(CallResult::Warning{id, message});
    });
  }
}

// Takes ownership while the insertion can still fail: if it throws, the unique_ptr frees the array
// during unwinding. After release the registry's pointer is the one record of it, and DestroyTree
// frees it.
mxArray* Register(std::unique_ptr<mxArray> array, const char* operation) {
  Registry& registry = TheRegistry();
  OrOutOfMemory(operation, [&] { registry.live.insert(array.get()); });
  array->serial = registry.next_serial++;
  return array.release();
}

// A new m x n array with room for stored_elements values (data classes) and member_slots
// unset members (structs and cells).
mxArray* NewArray(const char* operation, mxClassID class_id, mwSize m, mwSize n, bool complex,
                  mwSize stored_elements, mwSize member_slots) {
  // The shape is checked even where it does not set the storage, as for a sparse array, because
  // count must hold the product.
  const mwSize count = CheckedProduct(m, n, operation);
  // At least one element, so that the data pointer of an empty array is not null either and
  // tells a data class from the others.
  const std::size_t bytes =
      CheckedProduct(std::max<mwSize>(stored_elements, 1), ElementSize(class_id), operation);
  std::unique_ptr<mxArray> array;
  OrOutOfMemory(operation, [&] {
    array = std::make_unique<mxArray>();
    // Values start at zero. A 0 x 3 double gets 1 * 8 = 8 bytes and thus a data pointer; a struct
    // gets 1 * 0 = 0 bytes and has none.
    array->real.assign(bytes, 0);
    if (complex) array->imag.assign(bytes, 0);
    array->members.assign(member_slots, nullptr);
  });
  array->class_id = class_id;
  array->complex = complex;
  array->dims[0] = m;
  array->dims[1] = n;
  array->count = count;
  return Register(std::move(array), operation);
}

mxArray* NewDense(const char* operation, mxClassID class_id, mwSize m, mwSize n, bool complex) {
  const mwSize count = CheckedProduct(m, n, operation);
  // A cell needs one member slot per element and gets no value bytes; the other classes made here
  // have no members.
  return NewArray(operation, class_id, m, n, complex, count, class_id == mxCELL_CLASS ? count : 0);
}

void DestroyTree(mxArray* array);

// An m x n sparse double array with room for max(nzmax, 1) entries and none stored yet.
mxArray* NewSparse(const char* operation, mwSize m, mwSize n, mwSize nzmax, bool complex) {
  // Like MATLAB, room for at least one entry, so that the data pointers are never null.
  const mwSize room = std::max<mwSize>(nzmax, 1);
  // The column starts need n + 1 elements, and for the largest n that sum would wrap to 0.
  if (n == std::numeric_limits<mwSize>::max()) {
    mexErrMsgIdAndTxt(errors::kOutOfMemory, "%s: %zu columns exceed the address space", operation,
                      n);
  }
  // From here on the array is registered, so a failure below must take it out of the registry
  // again.
  mxArray* const array = NewArray(operation, mxDOUBLE_CLASS, m, n, complex, room, 0);
  try {
    OrOutOfMemory(operation, [&] {
      array->ir.assign(room, 0);
      array->jc.assign(n + 1, 0);
    });
  } catch (...) {
    // Without this, a failed allocation of the index arrays would leave a half-built array in the
    // registry.
    DestroyTree(array);
    throw;
  }
  array->sparse = true;
  array->nzmax = room;
  return array;
}

// An enum can carry other values after a cast, so anything but the two named ones is refused
// rather than taken as real.
bool IsComplexFlag(mxComplexity complexity, const char* operation) {
  if (complexity != mxREAL && complexity != mxCOMPLEX) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: the complexity is neither mxREAL nor mxCOMPLEX",
                      operation);
  }
  return complexity == mxCOMPLEX;
}

// The array behind a pointer the caller handed in, or the host error when it is not one.
mxArray* Checked(const mxArray* array, const char* operation) {
  if (array == nullptr) {
    mexErrMsgIdAndTxt(errors::kNullArray, "%s: the array is null", operation);
  }
  // The lookup compares the pointer's value and does not read through it, so a pointer to a
  // destroyed array can be tested without touching freed memory.
  if (TheRegistry().live.count(array) == 0) {
    mexErrMsgIdAndTxt(errors::kInvalidArray,
                      "%s: not a live array (destroyed already, or never created by this host)",
                      operation);
  }
  return const_cast<mxArray*>(array);
}

// Climbs from the array through its owners, so a field of an input struct, or a cell nested inside
// it, is read-only as well. The cost grows with the nesting depth, and there is none outside
// calls.
bool IsReadOnly(const mxArray* array) {
  const auto& inputs = TheRegistry().inputs;
  if (inputs.empty()) return false;
  for (const mxArray* holder = array; holder != nullptr; holder = holder->owner) {
    if (inputs.count(holder) != 0) return true;
  }
  return false;
}

// Marks the inputs of a call read-only while the call runs, also when it unwinds.
class InputGuard {
 public:
  // Keeps its own copy of the pointers, so that the destructor releases what was marked here even
  // if the callee overwrites its argument list.
  InputGuard(const mxArray* const* begin, const mxArray* const* end) : held_(begin, end) {
    auto& inputs = TheRegistry().inputs;
    // A count rather than a flag: an array passed twice in one call, or again to a nested one,
    // reaches 2 and stays read-only until its last use ends.
    for (const mxArray* input : held_) ++inputs[input];
  }
  ~InputGuard() {
    auto& inputs = TheRegistry().inputs;
    for (const mxArray* input : held_) {
      auto entry = inputs.find(input);
      if (--entry->second == 0) inputs.erase(entry);
    }
  }
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

 private:
  std::vector<const mxArray*> held_;
};

// Destroys members before their holder and drops each array from the registry before freeing it.
// It checks neither ownership nor read-only state, and it does not clear the slot of an owner;
// callers must have settled both.
void DestroyTree(mxArray* array) {
  for (mxArray* member : array->members) {
    if (member != nullptr) DestroyTree(member);
  }
  TheRegistry().live.erase(array);
  delete array;
}

// Puts value (null to unset) into a struct or cell slot and destroys what the slot held.
void StoreMember(mxArray* container, std::size_t slot, mxArray* value, const char* operation) {
  // The refusals come before the slot changes, so a refused store leaves the container, the old
  // member and the new value as they were.
  if (IsReadOnly(container)) {
    mexErrMsgIdAndTxt(errors::kReadOnly, "%s: the array is an input, which is read-only",
                      operation);
  }
  mxArray* const old = container->members[slot];
  // Storing what the slot already holds must stop here: further on, the value would be refused
  // because it has an owner.
  if (value == old) return;
  if (value != nullptr) {
    Checked(value, operation);
    // One owner at most keeps the arrays a tree, so that DestroyTree meets each array once. A
    // second holder would free it twice.
    if (value->owner != nullptr) {
      mexErrMsgIdAndTxt(errors::kOwnership,
                        "%s: the value is held by a struct or cell already; store a copy "
                        "(mxDuplicateArray)",
                        operation);
    }
    if (IsReadOnly(value)) {
      mexErrMsgIdAndTxt(errors::kReadOnly,
                        "%s: the value is an input; store a copy (mxDuplicateArray)", operation);
    }
    // An unowned value can still be the root above the container. Storing cell A in its own member
    // B would close a cycle, on which the owner walks and DestroyTree would not end.
    for (const mxArray* holder = container; holder != nullptr; holder = holder->owner) {
      if (holder == value) {
        mexErrMsgIdAndTxt(errors::kOwnership, "%s: an array cannot hold itself", operation);
      }
    }
  }
  // The container may be writable while the old member is itself an argument of a running call;
  // destroying it would pull it from under the callee.
  if (old != nullptr && IsReadOnly(old)) {
    mexErrMsgIdAndTxt(errors::kReadOnly, "%s: the value replaced is an input", operation);
  }
  container->members[slot] = value;
  if (value != nullptr) value->owner = container;
  // Destroyed last, when the slot already points to the new value, so the container does not hold
  // a freed pointer.
  if (old != nullptr) DestroyTree(old);
}

// Makes a deep copy with no owner, registered under a new serial and therefore writable even when
// the source is an input. A borrowed matrix becomes one that owns its values, so the copy no
// longer depends on the caller's memory.
mxArray* Copy(const mxArray* source) {
  const char* const operation = "mxDuplicateArray";
  std::unique_ptr<mxArray> fresh;
  OrOutOfMemory(operation, [&] {
    fresh = std::make_unique<mxArray>();
    if (source->borrowed != nullptr) {
      // At least one element, as for every data array this host makes.
      fresh->real.assign(std::max<std::size_t>(source->count, 1) * sizeof(double), 0);
      std::memcpy(fresh->real.data(), source->borrowed, source->count * sizeof(double));
    } else {
      fresh->real = source->real;
    }
    fresh->imag = source->imag;
    fresh->ir = source->ir;
    fresh->jc = source->jc;
    fresh->field_names = source->field_names;
    // Slots start unset instead of copying the source's pointers: if a later member fails to copy,
    // DestroyTree must meet only the copy's own members.
    fresh->members.assign(source->members.size(), nullptr);
    fresh->body = source->body;
  });
  fresh->unset_results = source->unset_results;
  fresh->class_id = source->class_id;
  fresh->complex = source->complex;
  fresh->sparse = source->sparse;
  fresh->nzmax = source->nzmax;
  fresh->dims[0] = source->dims[0];
  fresh->dims[1] = source->dims[1];
  fresh->count = source->count;
  mxArray* const copy = Register(std::move(fresh), operation);
  try {
    for (std::size_t slot = 0; slot < source->members.size(); ++slot) {
      if (source->members[slot] == nullptr) continue;
      // Each member is copied recursively as an unowned array and then attached. A struct that
      // holds a cell of three arrays thus gives five new arrays in the registry.
      copy->members[slot] = Copy(source->members[slot]);
      copy->members[slot]->owner = copy;
    }
  } catch (...) {
    // Releases the members copied so far together with the copy, then lets the host error
    // continue.
    DestroyTree(copy);
    throw;
  }
  return copy;
}

// Copies the bytes into a T, because the storage is a byte vector and not an array of T. A 64-bit
// integer beyond 2^53 in magnitude may be rounded by the conversion.
template <typename T>
double ReadAsDouble(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return static_cast<double>(value);
}

// Tests ASCII ranges directly, so the locale has no influence. "a_1" passes; "_a", "1a" and an
// empty name fail at the first character.
bool IsFieldName(const char* name) {
  if (name == nullptr) return false;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(name[0])) return false;
  for (const char* c = name + 1; *c != '\0'; ++c) {
    if (!is_letter(*c) && !(*c >= '0' && *c <= '9') && *c != '_') return false;
  }
  return true;
}

// A linear search that compares case-sensitively. It gives -1 for an array that is not a struct,
// for a null name and for an absent field, and leaves it to the caller whether that is an error.
int FieldNumber(const mxArray* array, const char* name) {
  if (array->class_id != mxSTRUCT_CLASS || name == nullptr) return -1;
  for (std::size_t field = 0; field < array->field_names.size(); ++field) {
    if (array->field_names[field] == name) return static_cast<int>(field);
  }
  return -1;
}

// Both setters by number and by name end here, so that the element and field ranges are checked in
// one place before the slot is computed.
void SetField(mxArray* array, mwIndex index, int field, mxArray* value, const char* operation) {
  const int field_count = static_cast<int>(array->field_names.size());
  if (index >= array->count) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: index %zu is out of range for %zu elements",
                      operation, index, array->count);
  }
  if (field < 0 || field >= field_count) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: field number %d is out of range for %d fields",
                      operation, field, field_count);
  }
  // With 2 fields, field 1 of element 3 lies in slot 3 * 2 + 1 = 7. The getters use the same
  // formula.
  StoreMember(array, index * array->field_names.size() + static_cast<std::size_t>(field), value,
              operation);
}

mxArray* RequireStruct(mxArray* array, const char* operation) {
  if (array->class_id != mxSTRUCT_CLASS) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: the array is %s, not a struct", operation,
                      ClassName(array->class_id));
  }
  return array;
}

// Octave reads past the elements of a struct array for an index beyond them (an empty struct
// array has none); here that is the host error.
void RequireElement(const mxArray* array, mwIndex index, const char* operation) {
  if (index >= array->count) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: index %zu is out of range for %zu elements",
                      operation, index, array->count);
  }
}

// Octave aborts the process when asked for the data of a function handle.
mxArray* RequireData(mxArray* array, const char* operation) {
  if (array->class_id == mxFUNCTION_CLASS) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: a function handle has no data", operation);
  }
  return array;
}

// A null id means that the results passed; otherwise id and message describe the first problem
// found.
struct Complaint {
  const char* id = nullptr;
  std::string message;
};

// Checks the results a callee left in slots: the first `required` set, each a live array that
// nothing holds, no input, and none twice.
Complaint CheckResults(const std::vector<mxArray*>& slots, int required, const char* who) {
  // Reports instead of throwing, because its callers must destroy the results before they raise or
  // record the error.
  Complaint complaint;
  const auto complain = [&](const char* id, std::string message) {
    complaint.id = id;
    complaint.message = std::string(who) + ": " + message;
    return complaint;
  };
  for (int i = 0; i < required; ++i) {
    if (slots[static_cast<std::size_t>(i)] == nullptr) {
      return complain(errors::kUnassignedOutput,
                      "output " + std::to_string(i + 1) + " was not assigned");
    }
  }
  // The slots past `required` are checked as well when they are set: a gateway called with nlhs 0
  // may still fill its first one.
  const auto& live = TheRegistry().live;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const mxArray* result = slots[i];
    if (result == nullptr) continue;
    const std::string which = "output " + std::to_string(i + 1);
    // Liveness is tested first, since the checks below read through the pointer.
    if (live.count(result) == 0)
      return complain(errors::kBadOutput, which + " is not a live array");
    if (result->owner != nullptr) {
      return complain(errors::kBadOutput, which + " is held by a struct or cell");
    }
    if (IsReadOnly(result)) {
      return complain(errors::kBadOutput, which + " is an input; return a copy (mxDuplicateArray)");
    }
    // The same array in two slots would give it two owners on the caller's side, and both would
    // destroy it.
    for (std::size_t j = 0; j < i; ++j) {
      if (slots[j] == result) {
        return complain(errors::kBadOutput, "output " + std::to_string(j + 1) + " and " + which +
                                                " are the same array");
      }
    }
  }
  return complaint;
}

// Destroys the results in slots that are the callee's to give away, each once.
void DestroyResults(std::vector<mxArray*>& slots) {
  const auto& live = TheRegistry().live;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    mxArray* const result = slots[i];
    if (result == nullptr) continue;
    // Looks for the same pointer in the earlier slots. For {x, x} the first slot destroys x and
    // the second is passed over.
    const bool seen = std::find(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(i),
                                result) != slots.begin() + static_cast<std::ptrdiff_t>(i);
    // Liveness is tested before the owner is read. Arrays held by a container and inputs are left
    // alone, as they belong to somebody else.
    if (!seen && live.count(result) != 0 && result->owner == nullptr && !IsReadOnly(result)) {
      DestroyTree(result);
    }
  }
  // Cleared so that the caller's vector keeps no pointers to destroyed arrays.
  std::fill(slots.begin(), slots.end(), nullptr);
}

}  // namespace

// ---- Extensions
// ----------------------------------------------------------------------------------

mxArray* MakeFunctionHandle(HandleBody body, UnsetResults unset) {
  // An empty std::function would throw when called; refusing it here reports the mistake where the
  // handle is made.
  if (!body) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "MakeFunctionHandle: the body is empty");
  }
  // A 1 x 1 array without value bytes. The body is moved in after registration, and a duplicated
  // handle gets its own copy of that body.
  mxArray* const handle = NewDense("MakeFunctionHandle", mxFUNCTION_CLASS, 1, 1, false);
  handle->body = std::move(body);
  handle->unset_results = unset;
  return handle;
}

mxArray* MakeObject(const char* class_name, mwSize m, mwSize n) {
  if (class_name == nullptr || *class_name == '\0') {
    mexErrMsgIdAndTxt(errors::kBadArgument, "MakeObject: the class name is empty");
  }
  mxArray* const object = NewDense("MakeObject", mxUNKNOWN_CLASS, m, n, false);
  object->object_class = class_name;
  return object;
}

void RequestInterrupt() { g_interrupt_pending.store(1, std::memory_order_relaxed); }

bool InterruptPending() {
  ++g_interrupt_polls;
  if (g_interrupt_countdown > 0 && --g_interrupt_countdown == 0) RequestInterrupt();
  // The check's answer is its call's alone: it does not make the process's interrupt pending.
  return g_interrupt_pending.load(std::memory_order_relaxed) != 0 ||
         (g_interrupt_check != nullptr && g_interrupt_check());
}

void ClearInterrupt() {
  g_interrupt_pending.store(0, std::memory_order_relaxed);
  g_interrupt_countdown = 0;
}

// Replaces a countdown already running; 0 switches it off without clearing an interrupt that is
// pending.
void InterruptAfterPolls(std::uint64_t polls) { g_interrupt_countdown = polls; }

std::uint64_t InterruptPollCount() { return g_interrupt_polls; }

InterruptCheck SetInterruptCheck(InterruptCheck check) {
  const InterruptCheck previous = g_interrupt_check;
  g_interrupt_check = check;
  return previous;
}

mxArray* MakeSparseFlagged(mwSize m, mwSize n, mwSize nonzero_capacity) {
  return mxCreateSparse(m, n, nonzero_capacity, mxREAL);
}

// Wraps the caller's values without copying them. The memory must stay valid and hold m * n
// column-major doubles for as long as the array lives; null is accepted for an empty matrix alone.
mxArray* MakeBorrowedDoubleMatrix(const double* values, mwSize m, mwSize n) {
  const char* const operation = "MakeBorrowedDoubleMatrix";
  const mwSize count = CheckedProduct(m, n, operation);
  if (values == nullptr && count != 0) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: the values are null", operation);
  }
  // Asks for no stored elements, which still gives one element's bytes. An empty matrix keeps
  // them, so its data pointer is not null.
  mxArray* const array = NewArray(operation, mxDOUBLE_CLASS, m, n, false, 0, 0);
  if (count != 0) {
    // `real` is emptied because the values now live elsewhere; RealBytes and Copy test `borrowed`
    // before they turn to it.
    array->real.clear();
    array->real.shrink_to_fit();
    array->borrowed = values;
  }
  return array;
}

std::size_t LiveArrayCount() { return TheRegistry().live.size(); }

bool IsLiveArray(const mxArray* array) {
  return array != nullptr && TheRegistry().live.count(array) != 0;
}

// A null writer restores standard output, so mexPrintf can call the writer without a test. The
// previous writer is returned for the caller to put back.
ConsoleWriter SetConsoleWriter(ConsoleWriter writer) {
  const ConsoleWriter previous = g_console_writer;
  g_console_writer = writer != nullptr ? writer : WriteToStandardOutput;
  return previous;
}

// Saves both the capture and the writer in force, so captures nest: text goes to the innermost
// alone and does not reach the outer one.
ConsoleCapture::ConsoleCapture()
    : previous_capture_(current_), previous_writer_(SetConsoleWriter(&ConsoleCapture::Collect)) {
  current_ = this;
}

// Puts back what the constructor found, which requires captures to end in the reverse order of
// their creation, as local objects do.
ConsoleCapture::~ConsoleCapture() {
  current_ = previous_capture_;
  SetConsoleWriter(previous_writer_);
}

void ConsoleCapture::Collect(const char* text) {
  if (current_ != nullptr) current_->text_ += text;
}

// Runs a gateway as a host would: checks the inputs, marks them read-only, calls, checks the
// results and sweeps up what is left. Failures come back in the CallResult and leave outputs
// empty. On success the caller owns the arrays in outputs and must destroy them.
CallResult Call(const GatewayFunction& gateway, int nlhs, std::vector<mxArray*>& outputs,
                const std::vector<const mxArray*>& inputs) {
  CallResult result;
  outputs.clear();
  const auto fail = [&result](const char* id, std::string message) {
    result.ok = false;
    result.error_id = id;
    result.error_message = std::move(message);
  };
  if (!gateway || nlhs < 0) {
    fail(errors::kBadArgument, "Call: no gateway, or a negative output count");
    return result;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Uses IsLiveArray and not Checked: Checked raises the host error by throwing, and here,
    // outside the try block, that would escape to the caller.
    if (!IsLiveArray(inputs[i])) {
      fail(inputs[i] == nullptr ? errors::kNullArray : errors::kInvalidArray,
           "Call: input " + std::to_string(i + 1) + " is not a live array");
      return result;
    }
  }

  Registry& registry = TheRegistry();
  // Arrays with this serial or a later one were made during the call; the sweep at the end relies
  // on that.
  const std::uint64_t first_serial = registry.next_serial;
  // At least one slot, since a gateway may set plhs[0] even when called with nlhs 0, as MATLAB
  // does for a statement whose value goes to ans.
  std::vector<mxArray*> plhs(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
  // The gateway gets its own copy of the pointers, as it may overwrite its prhs entries.
  std::vector<const mxArray*> prhs(inputs);
  {
    InputGuard guard(inputs.data(), inputs.data() + inputs.size());
    // The outermost call clears a pending interrupt when it returns, by any path.
    struct Depth {
      // Remembers the outer call's warning list, so that a nested Call collects its own warnings
      // and gives the list back when it ends.
      explicit Depth(std::vector<CallResult::Warning>* warnings)
          : previous_warnings(g_call_warnings) {
        ++g_call_depth;
        g_call_warnings = warnings;
      }
      ~Depth() {
        g_call_warnings = previous_warnings;
        // A nested call leaves the interrupt pending, so that the outer gateway can still see it
        // at its next poll.
        if (--g_call_depth == 0) ClearInterrupt();
      }
      Depth(const Depth&) = delete;
      Depth& operator=(const Depth&) = delete;
      std::vector<CallResult::Warning>* previous_warnings;
    } depth(&result.warnings);
    try {
      // The gateway works on the local slots and pointer copies; outputs is filled only once the
      // results have been accepted.
      gateway(nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
    } catch (const HostErrorExit& exit) {
      fail("", exit.message);
      // The exception carries its id as a string while fail takes a C string, so the id is
      // assigned afterwards.
      result.error_id = exit.id;
    } catch (const std::exception& exception) {
      fail(errors::kUncaughtException,
           std::string("a C++ exception escaped the gateway: ") + exception.what());
    } catch (...) {
      fail(errors::kUncaughtException, "an exception of unknown type escaped the gateway");
    }
    if (result.ok) {
      // Checked while the guard is still in force; after it ends, a returned input would no longer
      // be recognised as one.
      Complaint complaint = CheckResults(plhs, nlhs, "Call");
      if (complaint.id != nullptr) fail(complaint.id, std::move(complaint.message));
    }
    // Results of a failed call are destroyed here, also under the guard, so that inputs among them
    // survive. They are gone before the sweep and do not count as leaked.
    if (!result.ok) DestroyResults(plhs);
  }
  if (result.ok) {
    outputs.assign(plhs.begin(), plhs.begin() + nlhs);
    // With nlhs 0 the optional first result is still handed over, so outputs may hold one array
    // when none was asked for.
    if (nlhs == 0 && plhs[0] != nullptr) outputs.push_back(plhs[0]);
  }

  // Whatever the call made and neither returned nor destroyed, a real host frees silently.
  std::vector<mxArray*> leaked;
  // Collects first and destroys afterwards, because DestroyTree erases from this set and would
  // invalidate the iteration. Members are skipped: they go with their owner, and those stored in
  // an older container belong to it.
  for (const mxArray* array : registry.live) {
    if (array->owner == nullptr && array->serial >= first_serial &&
        std::find(outputs.begin(), outputs.end(), array) == outputs.end()) {
      leaked.push_back(const_cast<mxArray*>(array));
    }
  }
  for (mxArray* array : leaked) DestroyTree(array);
  // Counts the top-level arrays; a leaked struct with its fields counts once.
  result.leaked_arrays = leaked.size();
  return result;
}

}  // namespace host
}  // namespace KESTREL

using KESTREL::host::Checked;
namespace errors = KESTREL::host::errors;

// ---- Console, errors and calls
// -------------------------------------------------------------------

int mexPrintf(const char* format, ...) {
  // Formats completely before the writer is called, so a writer receives one finished text per
  // call. The result is the length of that text in bytes.
  std::va_list args;
  va_start(args, format);
  const std::string text = KESTREL::host::FormatV(format, args);
  va_end(args);
  KESTREL::host::g_console_writer(text.c_str());
  return static_cast<int>(text.size());
}

// The text is taken as it is, without formatting, so a percent sign in it is printed literally.
void mexWarnMsgTxt(const char* message) {
  KESTREL::host::Warn("", message != nullptr ? message : "");
}

void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string message = KESTREL::host::FormatV(format, args);
  va_end(args);
  KESTREL::host::Warn(id != nullptr ? id : "", message);
}

void mexErrMsgTxt(const char* message) {
  KESTREL::host::RaiseError(std::string(), message != nullptr ? message : "");
}

void mexErrMsgIdAndTxt(const char* id, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string message = KESTREL::host::FormatV(format, args);
  va_end(args);
  KESTREL::host::RaiseError(id != nullptr ? id : "", std::move(message));
}

// Serves "feval" on handles made by MakeFunctionHandle and nothing else. Errors of the callee pass
// through as exceptions, so the return value is 0 whenever the call returns. plhs is written only
// after the results have been accepted, and the caller then owns them.
int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) {
  using namespace KESTREL::host;
  if (name == nullptr) {
    mexErrMsgIdAndTxt(errors::kUnknownFunction, "mexCallMATLAB: the function name is null");
  }
  if (std::strcmp(name, "feval") != 0) {
    mexErrMsgIdAndTxt(errors::kUnknownFunction,
                      "mexCallMATLAB: the substitute host calls only \"feval\", not \"%s\"", name);
  }
  if (nlhs < 0 || nrhs < 0 || (nlhs > 0 && plhs == nullptr) || (nrhs > 0 && prhs == nullptr)) {
    mexErrMsgIdAndTxt(errors::kBadArgument,
                      "mexCallMATLAB: negative counts, or null argument or result arrays");
  }
  if (nrhs < 1) {
    mexErrMsgIdAndTxt(errors::kNotAHandle,
                      "mexCallMATLAB: \"feval\" needs a function handle as its first argument");
  }
  // The handle and its arguments are checked before the guard and the body use them; a null
  // argument is an error too.
  for (int i = 0; i < nrhs; ++i) Checked(prhs[i], "mexCallMATLAB");
  const mxArray* const handle = prhs[0];
  if (handle->class_id != mxFUNCTION_CLASS) {
    mexErrMsgIdAndTxt(errors::kNotAHandle,
                      "mexCallMATLAB: the first argument of \"feval\" is a %s array, not a "
                      "function handle",
                      ClassName(handle->class_id));
  }

  // The handle and its arguments stay the caller's: the callee may read them only.
  InputGuard guard(prhs, prhs + nrhs);
  std::vector<mxArray*> results;
  // One spare slot for nlhs 0, as in Call, so that the callee may set its first result.
  OrOutOfMemory("mexCallMATLAB",
                [&] { results.assign(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr); });
  try {
    // The callee sees the arguments without the handle: feval(f, x, y) gives it nrhs 2 with x
    // first.
    handle->body(nlhs, results.data(), nrhs - 1, prhs + 1);
  } catch (...) {
    // The error goes on to the caller's host; the results made before it are nobody's.
    DestroyResults(results);
    // Rethrows the same exception, so the id and message of the callee's error reach Call
    // unchanged.
    throw;
  }
  // Like Octave, a function that gives fewer results than asked leaves the other slots null.
  const int required = handle->unset_results == UnsetResults::kNull ? 0 : nlhs;
  Complaint complaint = CheckResults(results, required, "mexCallMATLAB(\"feval\")");
  if (complaint.id != nullptr) {
    DestroyResults(results);
    // The message goes in as an argument of "%s" and not as the format, so a percent sign in it
    // cannot be read as a conversion.
    mexErrMsgIdAndTxt(complaint.id, "%s", complaint.message.c_str());
  }
  std::copy(results.begin(), results.begin() + nlhs, plhs);
  // With nlhs 0 the caller has no room for a result.
  if (nlhs == 0 && results[0] != nullptr) DestroyTree(results[0]);
  return 0;
}

// ---- Reading arrays -----------------------------------------------------------------------------

mwSize mxGetM(const mxArray* array) { return Checked(array, "mxGetM")->dims[0]; }

// For a sparse array this is the number of columns, one less than the length of the column starts.
mwSize mxGetN(const mxArray* array) { return Checked(array, "mxGetN")->dims[1]; }

// The answer is fixed, as arrays here have two dimensions; the array is still checked, so an
// invalid pointer is reported as elsewhere.
mwSize mxGetNumberOfDimensions(const mxArray* array) {
  Checked(array, "mxGetNumberOfDimensions");
  return 2;
}

// Points into the array itself: two values, valid until the array is destroyed.
const mwSize* mxGetDimensions(const mxArray* array) {
  return Checked(array, "mxGetDimensions")->dims;
}

size_t mxGetNumberOfElements(const mxArray* array) {
  return Checked(array, "mxGetNumberOfElements")->count;
}

// Gives null for classes other than double, and the host error for a function handle. For a sparse
// array the values are the stored entries, to be read with mxGetIr and mxGetJc and not by
// position.
double* mxGetPr(const mxArray* array) {
  mxArray* const a = KESTREL::host::RequireData(Checked(array, "mxGetPr"), "mxGetPr");
  return a->class_id == mxDOUBLE_CLASS ? reinterpret_cast<double*>(KESTREL::host::RealBytes(a))
                                       : nullptr;
}

// Null marks a real array, so callers can use the pointer as the test for an imaginary part.
double* mxGetPi(const mxArray* array) {
  mxArray* const a = Checked(array, "mxGetPi");
  return a->class_id == mxDOUBLE_CLASS && a->complex ? reinterpret_cast<double*>(a->imag.data())
                                                     : nullptr;
}

// Untyped, so it serves each class that stores values; structs and cells store none and give null.
void* mxGetData(const mxArray* array) {
  mxArray* const a = KESTREL::host::RequireData(Checked(array, "mxGetData"), "mxGetData");
  return KESTREL::host::RealBytes(a);
}

void* mxGetImagData(const mxArray* array) {
  mxArray* const a = Checked(array, "mxGetImagData");
  return a->complex ? a->imag.data() : nullptr;
}

// Null for a full array, which lets a caller tell that there are no indices to read.
mwIndex* mxGetIr(const mxArray* array) {
  mxArray* const a = Checked(array, "mxGetIr");
  return a->sparse ? a->ir.data() : nullptr;
}

mwIndex* mxGetJc(const mxArray* array) {
  mxArray* const a = Checked(array, "mxGetJc");
  return a->sparse ? a->jc.data() : nullptr;
}

mwSize mxGetNzmax(const mxArray* array) {
  const mxArray* const a = Checked(array, "mxGetNzmax");
  // MATLAB documents the element count for a full array.
  return a->sparse ? a->nzmax : a->count;
}

// Not terminated: the text has as many characters as the array has elements, and mxGetString is
// the way to a C string.
mxChar* mxGetChars(const mxArray* array) {
  mxArray* const a = Checked(array, "mxGetChars");
  return a->class_id == mxCHAR_CLASS ? reinterpret_cast<mxChar*>(a->real.data()) : nullptr;
}

mxLogical* mxGetLogicals(const mxArray* array) {
  mxArray* const a = Checked(array, "mxGetLogicals");
  return a->class_id == mxLOGICAL_CLASS ? reinterpret_cast<mxLogical*>(a->real.data()) : nullptr;
}

// Reads the first element and converts it to double whatever its class. Errors are raised for
// containers, handles and empty arrays, so callers with unchecked input should test the count
// first.
double mxGetScalar(const mxArray* array) {
  using KESTREL::host::ReadAsDouble;
  const mxArray* const a = Checked(array, "mxGetScalar");
  // Octave raises an error for these rather than make up a value.
  if (a->class_id == mxSTRUCT_CLASS || a->class_id == mxCELL_CLASS ||
      a->class_id == mxFUNCTION_CLASS) {
    mexErrMsgIdAndTxt(errors::kNoScalarValue, "mxGetScalar: a %s array has no scalar value",
                      KESTREL::host::ClassName(a->class_id));
  }
  if (a->count == 0) {
    mexErrMsgIdAndTxt(errors::kNoScalarValue, "mxGetScalar: an empty %s array has no scalar value",
                      KESTREL::host::ClassName(a->class_id));
  }
  const unsigned char* const first = KESTREL::host::RealBytes(const_cast<mxArray*>(a));
  if (first == nullptr) return 0.0;
  // A sparse array gives its first stored value, and 0 when it stores none.
  if (a->sparse && a->jc.back() == 0) return 0.0;
  switch (a->class_id) {
    case mxDOUBLE_CLASS:
      return ReadAsDouble<double>(first);
    case mxSINGLE_CLASS:
      return ReadAsDouble<float>(first);
    case mxINT8_CLASS:
      return ReadAsDouble<std::int8_t>(first);
    case mxUINT8_CLASS:
      return ReadAsDouble<std::uint8_t>(first);
    case mxINT16_CLASS:
      return ReadAsDouble<std::int16_t>(first);
    case mxUINT16_CLASS:
      return ReadAsDouble<std::uint16_t>(first);
    case mxINT32_CLASS:
      return ReadAsDouble<std::int32_t>(first);
    case mxUINT32_CLASS:
      return ReadAsDouble<std::uint32_t>(first);
    case mxINT64_CLASS:
      return ReadAsDouble<std::int64_t>(first);
    case mxUINT64_CLASS:
      return ReadAsDouble<std::uint64_t>(first);
    case mxCHAR_CLASS:
      return ReadAsDouble<mxChar>(first);
    case mxLOGICAL_CLASS:
      // Read as a byte: a gateway may have stored any byte through mxGetLogicals.
      return first[0] != 0 ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

// Returns 0 on success and 1 when the array is not text or does not fit. The terminator needs
// room: "start" has 5 characters and needs a buffer of at least 6.
int mxGetString(const mxArray* array, char* buffer, mwSize buffer_length) {
  const mxArray* const a = Checked(array, "mxGetString");
  if (buffer_length == 0) return 1;
  if (buffer == nullptr) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "mxGetString: the buffer is null");
  }
  // Like Octave, a text that does not fit is not cut: nothing is written.
  if (a->class_id != mxCHAR_CLASS || a->count >= buffer_length) return 1;
  for (mwSize i = 0; i < a->count; ++i) {
    mxChar c;
    std::memcpy(&c, a->real.data() + i * sizeof c, sizeof c);
    // Characters up to 0xFF become one byte with the same value, the reverse of mxCreateString;
    // wider ones cannot be held and become a question mark.
    buffer[i] = c <= 0xFF ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
  }
  buffer[a->count] = '\0';
  return 0;
}

// ---- Structs and cells --------------------------------------------------------------------------

int mxGetNumberOfFields(const mxArray* array) {
  const char* const operation = "mxGetNumberOfFields";
  const mxArray* const a = KESTREL::host::RequireStruct(Checked(array, operation), operation);
  return static_cast<int>(a->field_names.size());
}

// The name belongs to the struct, so the pointer is valid until the struct is destroyed. A number
// out of range gives null and not an error.
const char* mxGetFieldNameByNumber(const mxArray* array, int field_number) {
  const char* const operation = "mxGetFieldNameByNumber";
  const mxArray* const a = KESTREL::host::RequireStruct(Checked(array, operation), operation);
  if (field_number < 0 || static_cast<std::size_t>(field_number) >= a->field_names.size()) {
    return nullptr;
  }
  return a->field_names[static_cast<std::size_t>(field_number)].c_str();
}

int mxGetFieldNumber(const mxArray* array, const char* field_name) {
  return KESTREL::host::FieldNumber(Checked(array, "mxGetFieldNumber"), field_name);
}

// The element index is checked and raises the error, while a field number out of range gives null,
// the same answer as for an unset field.
mxArray* mxGetFieldByNumber(const mxArray* array, mwIndex index, int field_number) {
  const char* const operation = "mxGetFieldByNumber";
  const mxArray* const a = KESTREL::host::RequireStruct(Checked(array, operation), operation);
  KESTREL::host::RequireElement(a, index, operation);
  const std::size_t field_count = a->field_names.size();
  if (field_number < 0 || static_cast<std::size_t>(field_number) >= field_count) return nullptr;
  return a->members[index * field_count + static_cast<std::size_t>(field_number)];
}

// Null means either an absent field or an unset one; mxGetFieldNumber tells the two apart. The
// value returned stays owned by the struct.
mxArray* mxGetField(const mxArray* array, mwIndex index, const char* field_name) {
  const char* const operation = "mxGetField";
  const mxArray* const a = KESTREL::host::RequireStruct(Checked(array, operation), operation);
  KESTREL::host::RequireElement(a, index, operation);
  const int field = KESTREL::host::FieldNumber(a, field_name);
  if (field < 0) return nullptr;
  return a->members[index * a->field_names.size() + static_cast<std::size_t>(field)];
}

void mxSetFieldByNumber(mxArray* array, mwIndex index, int field_number, mxArray* value) {
  const char* const operation = "mxSetFieldByNumber";
  mxArray* const a = KESTREL::host::RequireStruct(Checked(array, operation), operation);
  KESTREL::host::SetField(a, index, field_number, value, operation);
}

// Unlike the getter, an unknown name is an error here, as there is no slot to store into and
// fields are not added. On success the struct owns the value.
void mxSetField(mxArray* array, mwIndex index, const char* field_name, mxArray* value) {
  const char* const operation = "mxSetField";
  mxArray* const a = KESTREL::host::RequireStruct(Checked(array, operation), operation);
  const int field = KESTREL::host::FieldNumber(a, field_name);
  if (field < 0) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "mxSetField: the struct has no field \"%s\"",
                      field_name != nullptr ? field_name : "(null)");
  }
  KESTREL::host::SetField(a, index, field, value, operation);
}

// Gives null for an array that is not a cell, an index out of range and an unset element alike.
// The cell keeps ownership of what is returned.
mxArray* mxGetCell(const mxArray* array, mwIndex index) {
  const mxArray* const a = Checked(array, "mxGetCell");
  if (a->class_id != mxCELL_CLASS || index >= a->count) return nullptr;
  return a->members[index];
}

// Takes ownership of the value and destroys the element it replaces; null unsets the element. The
// caller must not destroy the value afterwards.
void mxSetCell(mxArray* array, mwIndex index, mxArray* value) {
  mxArray* const a = Checked(array, "mxSetCell");
  if (a->class_id != mxCELL_CLASS) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "mxSetCell: the array is %s, not a cell",
                      KESTREL::host::ClassName(a->class_id));
  }
  if (index >= a->count) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "mxSetCell: index %zu is out of range for %zu elements",
                      index, a->count);
  }
  KESTREL::host::StoreMember(a, index, value, "mxSetCell");
}

// ---- Creating and destroying arrays ------------------------------------------------------------

mxArray* mxCreateDoubleScalar(double value) {
  mxArray* const a = KESTREL::host::NewDense("mxCreateDoubleScalar", mxDOUBLE_CLASS, 1, 1, false);
  // Written through memcpy because the storage is a byte vector.
  std::memcpy(a->real.data(), &value, sizeof value);
  return a;
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity) {
  const char* const operation = "mxCreateDoubleMatrix";
  const bool complex = KESTREL::host::IsComplexFlag(complexity, operation);
  return KESTREL::host::NewDense(operation, mxDOUBLE_CLASS, m, n, complex);
}

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID class_id, mxComplexity complexity) {
  const char* const operation = "mxCreateNumericMatrix";
  // Classes that are not numeric are refused before allocation; logical, char, cell and struct
  // arrays have creators of their own.
  if (!KESTREL::host::IsNumericClass(class_id)) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "mxCreateNumericMatrix: %s is not a numeric class",
                      KESTREL::host::ClassName(class_id));
  }
  const bool complex = KESTREL::host::IsComplexFlag(complexity, operation);
  return KESTREL::host::NewDense(operation, class_id, m, n, complex);
}

mxArray* mxCreateLogicalScalar(mxLogical value) {
  mxArray* const a = KESTREL::host::NewDense("mxCreateLogicalScalar", mxLOGICAL_CLASS, 1, 1, false);
  // Stores exactly 0 or 1, so code that compares the byte with 1 agrees with code that tests for
  // nonzero.
  a->real[0] = value ? 1 : 0;
  return a;
}

mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) {
  return KESTREL::host::NewDense("mxCreateLogicalMatrix", mxLOGICAL_CLASS, m, n, false);
}

mxArray* mxCreateString(const char* text) {
  if (text == nullptr) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "mxCreateString: the text is null");
  }
  const std::size_t length = std::strlen(text);
  // "" is 0 x 0, like the empty char literal.
  mxArray* const a =
      KESTREL::host::NewDense("mxCreateString", mxCHAR_CLASS, length == 0 ? 0 : 1, length, false);
  for (std::size_t i = 0; i < length; ++i) {
    // The unsigned cast keeps bytes above 127 from being sign-extended: 0xE9 is stored as 0x00E9
    // and not 0xFFE9, and mxGetString can turn it back.
    const mxChar c = static_cast<unsigned char>(text[i]);
    std::memcpy(a->real.data() + i * sizeof c, &c, sizeof c);
  }
  return a;
}

mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
  return KESTREL::host::NewDense("mxCreateCellMatrix", mxCELL_CLASS, m, n, false);
}

// Checks and copies the names before the array exists, so an error about a name leaves nothing to
// clean up. The fields start unset, and the set of names is fixed from then on.
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int field_count, const char** field_names) {
  const char* const operation = "mxCreateStructMatrix";
  if (field_count < 0 || (field_count > 0 && field_names == nullptr)) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "%s: %d fields without names", operation, field_count);
  }
  std::vector<std::string> names;
  for (int field = 0; field < field_count; ++field) {
    const char* const name = field_names[field];
    if (!KESTREL::host::IsFieldName(name)) {
      mexErrMsgIdAndTxt(errors::kBadArgument,
                        "%s: field %d, \"%s\", is not a name (a letter, then letters, digits "
                        "and underscores)",
                        operation, field + 1, name != nullptr ? name : "(null)");
    }
    // FieldNumber stops at the first match, so a second field of the same name could not be
    // reached by name.
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      mexErrMsgIdAndTxt(errors::kBadArgument, "%s: the field name \"%s\" appears twice", operation,
                        name);
    }
    KESTREL::host::OrOutOfMemory(operation, [&] { names.emplace_back(name); });
  }
  // Two checked products: a 2 x 3 struct with 4 fields has 6 elements and 24 slots. No fields give
  // no slots, while the elements still count.
  const mwSize count = KESTREL::host::CheckedProduct(m, n, operation);
  const mwSize slots =
      KESTREL::host::CheckedProduct(count, static_cast<mwSize>(field_count), operation);
  mxArray* const a = KESTREL::host::NewArray(operation, mxSTRUCT_CLASS, m, n, false, 0, slots);
  a->field_names = std::move(names);
  return a;
}

// nzmax is a capacity. The array starts with column starts of zero, so it is a valid all-zero
// matrix until the caller fills in the entries.
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity) {
  const char* const operation = "mxCreateSparse";
  const bool complex = KESTREL::host::IsComplexFlag(complexity, operation);
  return KESTREL::host::NewSparse(operation, m, n, nzmax, complex);
}

mxArray* mxDuplicateArray(const mxArray* array) {
  return KESTREL::host::Copy(Checked(array, "mxDuplicateArray"));
}

void mxDestroyArray(mxArray* array) {
  // Null is accepted, as free does, so cleanup code need not test. A second destroy of the same
  // pointer fails in Checked.
  if (array == nullptr) return;
  mxArray* const a = Checked(array, "mxDestroyArray");
  // Destroying a member directly would leave its holder with a pointer to freed memory.
  if (a->owner != nullptr) {
    mexErrMsgIdAndTxt(errors::kOwnership,
                      "mxDestroyArray: the array is held by a struct or cell, which destroys it");
  }
  if (KESTREL::host::IsReadOnly(a)) {
    mexErrMsgIdAndTxt(errors::kReadOnly,
                      "mxDestroyArray: the array is an input of a call in progress");
  }
  KESTREL::host::DestroyTree(a);
}

// ---- Queries ------------------------------------------------------------------------------------

namespace {

// The lookup comes first, so the class queries below raise the host error for a null or destroyed
// array instead of answering false. The operation names the query in that message.
mxClassID ClassOf(const mxArray* array, const char* operation) {
  return Checked(array, operation)->class_id;
}

}  // namespace

bool mxIsDouble(const mxArray* array) { return ClassOf(array, "mxIsDouble") == mxDOUBLE_CLASS; }

bool mxIsComplex(const mxArray* array) { return Checked(array, "mxIsComplex")->complex; }

bool mxIsSparse(const mxArray* array) { return Checked(array, "mxIsSparse")->sparse; }

bool mxIsStruct(const mxArray* array) { return ClassOf(array, "mxIsStruct") == mxSTRUCT_CLASS; }

bool mxIsChar(const mxArray* array) { return ClassOf(array, "mxIsChar") == mxCHAR_CLASS; }

bool mxIsEmpty(const mxArray* array) { return Checked(array, "mxIsEmpty")->count == 0; }

// True by class, so an empty cell is a cell as well.
bool mxIsCell(const mxArray* array) { return ClassOf(array, "mxIsCell") == mxCELL_CLASS; }

bool mxIsLogical(const mxArray* array) { return ClassOf(array, "mxIsLogical") == mxLOGICAL_CLASS; }

// False for logical and char arrays, though mxGetScalar reads a number from both.
bool mxIsNumeric(const mxArray* array) {
  return KESTREL::host::IsNumericClass(ClassOf(array, "mxIsNumeric"));
}

bool mxIsFunctionHandle(const mxArray* array) {
  return ClassOf(array, "mxIsFunctionHandle") == mxFUNCTION_CLASS;
}

bool mxIsClass(const mxArray* array, const char* class_name) {
  const mxClassID class_id = ClassOf(array, "mxIsClass");
  if (class_name == nullptr) {
    mexErrMsgIdAndTxt(errors::kBadArgument, "mxIsClass: the class name is null");
  }
  const std::string& object_class = array->object_class;
  return std::strcmp(
             object_class.empty() ? KESTREL::host::ClassName(class_id) : object_class.c_str(),
             class_name) == 0;
}

mxClassID mxGetClassID(const mxArray* array) { return ClassOf(array, "mxGetClassID"); }

const char* mxGetClassName(const mxArray* array) {
  const mxClassID class_id = ClassOf(array, "mxGetClassName");
  return array->object_class.empty() ? KESTREL::host::ClassName(class_id)
                                     : array->object_class.c_str();
}
