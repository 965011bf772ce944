// libFuzzer target: one call of the module through the substitute host per input.
//
// The input is decoded into the six arguments (or another count), their sizes, classes and
// values, a parameter structure whose fields come from the solvers' real key list plus junk
// names, with numbers that include NaN, ±Inf, huge and negative values, optional host
// callbacks that answer well or badly, return nothing, raise an error or call the module again
// (two deep), and an interrupt at a chosen poll. B is full or sparse (its compressed columns
// now and then damaged). Most inputs decode into valid
// problems (B symmetric, X orthonormal), so that the solvers run; the rest exercises the
// argument checks. Every run is held to a small TimeBound and, unless the input sets one, a small
// Max_Iteration.
//
// Besides the sanitizers, the target checks what every call must keep: no array leaked or left
// behind, after a successful call a finite, orthonormal point and a run that ended within its
// time bound, and an end by interrupt exactly when the chosen poll was reached. A violation aborts,
// which libFuzzer reports as a crash.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/HostApi.h"
#include "tools/command/Methods.h"

namespace {

using KESTREL::host::ArrayPtr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Each call ends within this, or the target reports it.
constexpr double kTimeBound = 0.05;
constexpr double kTimeSlack = 1.0;
constexpr double kMaxIteration = 20;
constexpr double kOrthonormalityTol = 1e-6;
constexpr std::size_t kMaxN = 8;

// Reads the input front to back; past its end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

  // A number: mostly small ones with a few digits, often one of the values that break
  // arithmetic, sometimes any double at all.
  double Number() {
    static const double kSpecial[] = {
        0,       -0.0,  1,      -1,           0.5,           2,     3,
        4,       1e300, -1e300, kNaN,         kInf,          -kInf, 1e-300,
        2.2e-16, 1e6,   5e-324, 1e308,        -1e-6,         100,   0.999,
        1e10,    -7,    9.3e18, 2147483648.0, -2147483649.0, 0.25,  0.1,
        0.75};
    const std::uint8_t tag = Byte();
    if (tag < 128) return (static_cast<int>(tag) - 64) / 8.0;
    if (tag < 224) return kSpecial[tag % (sizeof kSpecial / sizeof kSpecial[0])];
    double raw = 0.0;
    std::uint8_t bytes[sizeof raw];
    for (std::uint8_t& b : bytes) b = Byte();
    std::memcpy(&raw, bytes, sizeof raw);
    return raw;
  }

  std::string Text() {
    static const char* const kTexts[] = {"", "RSD", "rsd", "LRBFGS", "x", "0", "1e300"};
    const std::uint8_t tag = Byte();
    if (tag < 200) return kTexts[tag % (sizeof kTexts / sizeof kTexts[0])];
    return std::string(static_cast<std::size_t>(Byte()) % 64 + 25,
                       static_cast<char>('A' + tag % 26));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// The keys of every solver, the gateway's own fields, and a few that nothing reads.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::set<std::string> unique;
    for (const auto& method : KESTREL::tools::Methods()) {
      for (const auto& key : method.keys) unique.insert(key.name);
    }
    std::vector<std::string> all(unique.begin(), unique.end());
    for (const char* name : {"IsStopped", "LinesearchInput", "IsCheckParams", "IsCheckGradHess",
                             "Junk", "max_iteration", "LengthSY_", "A29_characters_long_name_xx"}) {
      all.emplace_back(name);
    }
    return all;
  }();
  return keys;
}

const char* const kSolvers[] = {"RSD",       "RNewton", "RCG",    "RBroydenFamily",
                                "RWRBFGS",   "RBFGS",   "LRBFGS", "RTRSD",
                                "RTRNewton", "RTRSR1",  "LRTRSR1"};

mxArray* Column(const std::vector<double>& values, mwSize rows, mwSize cols) {
  mxArray* a = mxCreateDoubleMatrix(rows, cols, mxREAL);
  for (std::size_t i = 0; i < values.size() && i < rows * cols; ++i) mxGetPr(a)[i] = values[i];
  return a;
}

// An array of a class the module refuses in a numeric slot.
mxArray* WrongClass(Input& in, mwSize rows, mwSize cols) {
  switch (in.Byte() % 9) {
    case 0:
      return mxCreateDoubleMatrix(rows, cols, mxCOMPLEX);
    case 1:
      return KESTREL::host::MakeSparseFlagged(rows, cols, in.Byte() % 4);
    case 2:
      return mxCreateNumericMatrix(rows, cols, mxINT32_CLASS, mxREAL);
    case 3:
      return mxCreateLogicalMatrix(rows, cols);
    case 4:
      return mxCreateString(in.Text().c_str());
    case 5:
      return mxCreateCellMatrix(rows, cols);
    case 6:
      return mxCreateStructMatrix(rows, cols, 0, nullptr);
    case 7:
      return mxCreateDoubleMatrix(0, 0, mxREAL);
    default:
      return mxCreateNumericMatrix(rows, cols, mxUINT8_CLASS, mxREAL);
  }
}

// B as a sparse array: the same numbers in compressed columns, zeros left out (or kept as
// stored entries), and now and then its storage damaged in one of the ways a hostile array can
// be, which the module must refuse without reading outside the arrays.
mxArray* SparseB(Input& in, const std::vector<double>& b, std::size_t rows, std::size_t cols) {
  const std::uint8_t how = in.Byte();
  const bool keepZeros = (how & 1) != 0;
  std::vector<mwIndex> jc(1, 0), ir;
  std::vector<double> values;
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) {
      if (b[i + j * rows] == 0.0 && !keepZeros) continue;
      ir.push_back(i);
      values.push_back(b[i + j * rows]);
    }
    jc.push_back(ir.size());
  }
  const mwSize spare = (how >> 4) % 3;
  mxArray* a = mxCreateSparse(rows, cols, ir.size() + spare, mxREAL);
  std::copy(jc.begin(), jc.end(), mxGetJc(a));
  std::copy(ir.begin(), ir.end(), mxGetIr(a));
  std::copy(values.begin(), values.end(), mxGetPr(a));
  const std::size_t at = in.Byte();
  const std::size_t entries = ir.size();
  mwIndex* const jcs = mxGetJc(a);
  mwIndex* const irs = mxGetIr(a);
  switch ((how >> 1) % 8) {
    case 2:  // a column start moved, up or down
      jcs[at % (cols + 1)] += (at & 1) != 0 ? 1 : ~mwIndex{0};
      break;
    case 3:  // more entries than room
      jcs[cols] = mxGetNzmax(a) + 1 + at % 3;
      break;
    case 4:  // a row index out of range
      if (entries > 0) irs[at % entries] = rows + at % 2;
      break;
    case 5:  // a row repeated or out of order
      if (entries > 1) std::swap(irs[at % (entries - 1)], irs[at % (entries - 1) + 1]);
      break;
    case 6:  // a huge column start, as a negative one is under a signed index
      jcs[at % (cols + 1)] = ~mwIndex{0} - at % 4;
      break;
    default:
      break;
  }
  return a;
}

// The Q of modified Gram–Schmidt (twice) on the decoded columns; a column that is dependent, or
// not finite, is replaced by unit vectors until one is independent, so the result is always
// orthonormal.
std::vector<double> Orthonormal(std::vector<double> x, std::size_t n, std::size_t p) {
  for (std::size_t j = 0; j < p; ++j) {
    for (int attempt = 0; attempt <= static_cast<int>(n); ++attempt) {
      double* c = &x[j * n];
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < j; ++k) {
          double dot = 0.0;
          for (std::size_t i = 0; i < n; ++i) dot += x[k * n + i] * c[i];
          for (std::size_t i = 0; i < n; ++i) c[i] -= dot * x[k * n + i];
        }
      }
      double norm = 0.0;
      for (std::size_t i = 0; i < n; ++i) norm += c[i] * c[i];
      norm = std::sqrt(norm);
      if (std::isfinite(norm) && norm > 1e-3) {
        for (std::size_t i = 0; i < n; ++i) c[i] /= norm;
        break;
      }
      for (std::size_t i = 0; i < n; ++i) c[i] = i == static_cast<std::size_t>(attempt) % n;
    }
  }
  return x;
}

// How a host function behaves, decoded once so that a nested call can make its own handles
// afresh each time it runs.
struct CallbackSpec {
  int kind = 0;             // what it answers once it is no longer quiet (below)
  int quiet = 0;            // calls answered with 0 (0.01 for a line search) first
  double value = 0.0;       // the answer of kinds 0, 6 and 7
  bool octaveLike = false;  // unset results are null slots, as in Octave, not the host error
  // Before answering, the function solves a small problem with this method (-1: it does not),
  // whose parameters may hold another host function: calls nested in calls.
  int nestedMethod = -1;
  std::shared_ptr<CallbackSpec> nestedStop;
};

// The deepest a host function may nest calls of the module inside one another.
constexpr int kMaxNesting = 2;

// The high bits of the byte that gives the quiet calls (unused before) ask for a host function
// like Octave's and for a nested call, so that older inputs decode as they did.
CallbackSpec DecodeCallback(Input& in, int depth) {
  CallbackSpec spec;
  spec.kind = in.Byte() % 8;
  const std::uint8_t quiet = in.Byte();
  spec.quiet = quiet % 8;
  spec.value = in.Number();
  spec.octaveLike = (quiet & 0x80) != 0;
  if ((quiet & 0x40) != 0 && depth < kMaxNesting) {
    spec.nestedMethod = in.Byte() % 11;
    if ((in.Byte() & 1) != 0) {
      spec.nestedStop = std::make_shared<CallbackSpec>(DecodeCallback(in, depth + 1));
    }
  }
  return spec;
}

mxArray* MakeCallback(const CallbackSpec& spec);
void CheckResults(const std::vector<mxArray*>& outputs);
[[noreturn]] void Violation(const std::string& what);

// One call of the module from inside a host function, on a small problem of its own. An error
// of the nested call goes on to the caller's call, as it does through a real host's feval.
void NestedCall(const CallbackSpec& spec) {
  std::vector<mxArray*> outputs;
  KESTREL::host::CallResult result;
  {
    std::vector<ArrayPtr> args;
    args.emplace_back(Column({3, 1, 0, 1, 2, 0, 0, 0, 1}, 3, 3));
    args.emplace_back(Column({2, 1}, 2, 1));
    args.emplace_back(Column({1, 0, 0, 0, 1, 0}, 3, 2));
    args.emplace_back(mxCreateDoubleScalar(0));
    args.emplace_back(mxCreateDoubleScalar(1));
    std::vector<const char*> names = {"method", "Max_Iteration", "TimeBound", "IsStopped"};
    const int fields = spec.nestedStop ? 4 : 3;
    mxArray* params = mxCreateStructMatrix(1, 1, fields, names.data());
    mxSetFieldByNumber(params, 0, 0, mxCreateString(kSolvers[spec.nestedMethod]));
    mxSetFieldByNumber(params, 0, 1, mxCreateDoubleScalar(kMaxIteration));
    mxSetFieldByNumber(params, 0, 2, mxCreateDoubleScalar(kTimeBound));
    if (spec.nestedStop) mxSetFieldByNumber(params, 0, 3, MakeCallback(*spec.nestedStop));
    args.emplace_back(params);
    std::vector<const mxArray*> inputs;
    for (const ArrayPtr& a : args) inputs.push_back(a.get());
    result = KESTREL::host::Call(mexFunction, 15, outputs, inputs);
  }
  if (result.leaked_arrays != 0) Violation("a nested call leaked arrays");
  if (result.ok) {
    CheckResults(outputs);
    for (mxArray* a : outputs) mxDestroyArray(a);
    return;
  }
  mexErrMsgIdAndTxt(result.error_id.c_str(), "%s", result.error_message.c_str());
}

// A host function: answers every call after `quiet` calls of 0 as `kind` says.
mxArray* MakeCallback(const CallbackSpec& spec) {
  auto calls = std::make_shared<int>(0);
  return KESTREL::host::MakeFunctionHandle(
      [spec, calls](int, mxArray* plhs[], int, mxArray*[]) {
        if (spec.nestedMethod >= 0) NestedCall(spec);
        if ((*calls)++ < spec.quiet) {
          plhs[0] = mxCreateDoubleScalar(spec.kind == 7 ? 0.01 : 0.0);
          return;
        }
        switch (spec.kind) {
          case 0:
          case 7:
            plhs[0] = mxCreateDoubleScalar(spec.value);
            break;
          case 1:
            plhs[0] = mxCreateDoubleMatrix(0, 0, mxREAL);
            break;
          case 2:
            plhs[0] = mxCreateDoubleMatrix(1, 2, mxREAL);
            break;
          case 3:
            plhs[0] = mxCreateString("yes");
            break;
          case 4:
            mexErrMsgIdAndTxt("fuzz:callback", "the callback fails");
          case 5:
            break;  // no answer at all
          default:
            plhs[0] = mxCreateLogicalScalar(spec.value != 0);
            break;
        }
      },
      spec.octaveLike ? KESTREL::host::UnsetResults::kNull : KESTREL::host::UnsetResults::kError);
}

mxArray* Callback(Input& in) { return MakeCallback(DecodeCallback(in, 0)); }

mxArray* FieldValue(Input& in) {
  const std::uint8_t tag = in.Byte();
  if (tag < 200) return mxCreateDoubleScalar(in.Number());
  switch (tag % 8) {
    case 0:
      return mxCreateString(in.Text().c_str());
    case 1:
      return mxCreateDoubleMatrix(0, 0, mxREAL);
    case 2:
      return mxCreateCellMatrix(1, 1);
    case 3:
      return Callback(in);
    case 4:
      return mxCreateLogicalScalar(in.Byte() & 1);
    case 5:
      return mxCreateNumericMatrix(1, 1, mxINT8_CLASS, mxREAL);
    case 6:
      return mxCreateDoubleMatrix(1, 1, mxCOMPLEX);
    default:
      return Column({in.Number(), in.Number()}, 1, 2);
  }
}

mxArray* Parameters(Input& in) {
  const std::uint8_t kind = in.Byte();
  if (kind >= 240) return WrongClass(in, 1, 1);
  std::vector<std::string> names;
  std::vector<mxArray*> values;
  std::set<std::string> taken;
  auto add = [&](const std::string& name, mxArray* value) {
    if (!taken.insert(name).second) {
      mxDestroyArray(value);
      return;
    }
    names.push_back(name);
    values.push_back(value);
  };
  const std::uint8_t method = in.Byte();
  if (method < 220) {
    add("method", mxCreateString(kSolvers[method % 11]));
  } else if (method < 250) {
    add("method", FieldValue(in));
  }
  const int count = in.Byte() % 12;
  const std::vector<std::string>& keys = Keys();
  for (int i = 0; i < count; ++i) {
    const std::string& key = keys[in.Byte() % keys.size()];
    add(key, key == "IsStopped" || key == "LinesearchInput"
                 ? (in.Byte() < 224 ? Callback(in) : FieldValue(in))
                 : FieldValue(in));
  }
  // Every run is short: the time bound always, the iteration bound unless the input set one.
  if (!taken.count("Max_Iteration")) add("Max_Iteration", mxCreateDoubleScalar(kMaxIteration));
  if (taken.count("TimeBound")) {
    const std::size_t at = static_cast<std::size_t>(
        std::find(names.begin(), names.end(), "TimeBound") - names.begin());
    mxDestroyArray(values[at]);
    values[at] = mxCreateDoubleScalar(kTimeBound);
  } else {
    add("TimeBound", mxCreateDoubleScalar(kTimeBound));
  }
  std::vector<const char*> cnames;
  for (const std::string& name : names) cnames.push_back(name.c_str());
  const mwSize columns = kind >= 230 ? kind % 3 : 1;  // 0, 1 or 2 elements now and then
  mxArray* s = mxCreateStructMatrix(1, columns, static_cast<int>(cnames.size()), cnames.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (columns > 0) {
      mxSetFieldByNumber(s, 0, static_cast<int>(i), values[i]);
    } else {
      mxDestroyArray(values[i]);
    }
  }
  return s;
}

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "kestrel_gateway_fuzz: %s\n", what.c_str());
  std::abort();
}

// The figures every successful call must keep.
void CheckResults(const std::vector<mxArray*>& outputs) {
  const mxArray* point = mxGetField(outputs[0], 0, "main");
  if (point == nullptr) Violation("the point has no field main");
  if (outputs.size() > 11) {
    const double elapsed = mxGetScalar(outputs[11]);
    if (!(elapsed <= kTimeBound + kTimeSlack)) {
      Violation("the run took " + std::to_string(elapsed) + " s");
    }
  }
  const std::size_t length = mxGetNumberOfElements(point);
  const double* y = mxGetPr(point);
  for (std::size_t i = 0; i < length; ++i) {
    if (!std::isfinite(y[i])) Violation("the point has a non-finite entry");
  }
}

void CheckOrthonormal(const mxArray* point, std::size_t n) {
  if (n == 0) return;
  const std::size_t p = mxGetNumberOfElements(point) / n;
  const double* y = mxGetPr(point);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double dot = i == j ? -1.0 : 0.0;
      for (std::size_t k = 0; k < n; ++k) dot += y[i * n + k] * y[j * n + k];
      if (!(std::fabs(dot) <= kOrthonormalityTol)) {
        Violation("the point is not orthonormal: " + std::to_string(dot));
      }
    }
  }
}

// KESTREL_FUZZ_SHOW=1 (when a finding is replayed) shows the module's output and the decoded
// arguments; otherwise both stay quiet, for speed.
bool Showing() {
  static const bool show = std::getenv("KESTREL_FUZZ_SHOW") != nullptr;
  return show;
}

struct Quiet {
  Quiet() {
    if (Showing()) return;
    std::cout.rdbuf(nullptr);  // the module's standard output stream: nowhere
    KESTREL::host::SetConsoleWriter([](const char*) {});
  }
};

void Show(const std::vector<const mxArray*>& inputs) {
  if (!Showing()) return;
  std::ostringstream text;
  text.precision(17);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const mxArray* a = inputs[k];
    text << "argument " << k + 1 << ": " << mxGetM(a) << "x" << mxGetN(a) << " "
         << mxGetClassName(a);
    if (mxIsDouble(a) && !mxIsComplex(a) && !mxIsSparse(a)) {
      text << " [";
      for (std::size_t i = 0; i < mxGetNumberOfElements(a); ++i) text << " " << mxGetPr(a)[i];
      text << " ]";
    }
    if (mxIsStruct(a) && mxGetNumberOfElements(a) > 0) {
      for (int f = 0; f < mxGetNumberOfFields(a); ++f) {
        const mxArray* v = mxGetFieldByNumber(a, 0, f);
        text << "\n  " << mxGetFieldNameByNumber(a, f) << " = ";
        if (v == nullptr) {
          text << "(unset)";
        } else if (mxIsChar(v)) {
          std::vector<char> chars(mxGetNumberOfElements(v) + 1);
          mxGetString(v, chars.data(), chars.size());
          text << "'" << chars.data() << "'";
        } else if (mxIsDouble(v) && !mxIsComplex(v) && mxGetNumberOfElements(v) > 0) {
          text << mxGetPr(v)[0] << (mxGetNumberOfElements(v) > 1 ? " ..." : "");
        } else {
          text << mxGetM(v) << "x" << mxGetN(v) << " " << mxGetClassName(v);
        }
      }
    }
    text << "\n";
  }
  std::fprintf(stderr, "%s", text.str().c_str());
}

}  // namespace

// BLAS and LAPACK report an argument they refuse through xerbla_ and go on; called wrongly is a
// finding here, so this definition (which takes the place of the library's weak one) aborts.
extern "C" void xerbla_(const char* name, const void* info, int length) {
  std::fprintf(stderr, "kestrel_gateway_fuzz: BLAS/LAPACK refused an argument of %.*s\n", length,
               name);
  (void)info;
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Quiet quiet;
  Input in(data, size);
  const std::size_t live = KESTREL::host::LiveArrayCount();
  {
    const std::uint8_t countByte = in.Byte();
    const int nrhs = countByte < 240 ? 6 : countByte % 8;
    const std::size_t n = 1 + in.Byte() % kMaxN;
    std::size_t p = 1 + in.Byte() % n;
    const std::uint8_t fault = in.Byte();
    if (fault == 250) p = 0;
    if (fault == 251) p = n + 1;
    const std::size_t bRows = fault == 252 ? n + 1 : n;
    const std::size_t xRows = fault == 253 ? n + 1 : n;

    std::vector<ArrayPtr> args;
    // B: symmetric from n(n+1)/2 numbers, or anything.
    const std::uint8_t bKind = in.Byte();
    if (bKind >= 245) {
      args.emplace_back(WrongClass(in, bRows, n));
    } else {
      std::vector<double> b(bRows * n, 0.0);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i <= j && i < bRows; ++i) {
          b[i + j * bRows] = in.Number();
          if (j < bRows) b[j + i * bRows] = bKind >= 235 ? in.Number() : b[i + j * bRows];
        }
      }
      args.emplace_back(bKind >= 225 && bKind < 235 ? SparseB(in, b, bRows, n)
                                                    : Column(b, bRows, n));
    }
    // D: p numbers in a column (or a row).
    const std::uint8_t dKind = in.Byte();
    std::vector<double> d(p);
    for (double& v : d) v = in.Number();
    if (dKind >= 245) {
      args.emplace_back(WrongClass(in, p, 1));
    } else {
      args.emplace_back(fault == 254 ? Column(d, 1, p) : Column(d, p, 1));
    }
    // X: orthonormal columns from the numbers, or the numbers as they are.
    const std::uint8_t xKind = in.Byte();
    std::vector<double> x(xRows * p);
    for (double& v : x) v = in.Number();
    if (xKind >= 245) {
      args.emplace_back(WrongClass(in, xRows, p));
    } else {
      if (xKind < 230 && xRows == n) x = Orthonormal(x, n, p);
      args.emplace_back(Column(x, xRows, p));
    }
    // The Householder flag and the parameter-set selector.
    for (int i = 0; i < 2; ++i) {
      const std::uint8_t kind = in.Byte();
      if (kind >= 245) {
        args.emplace_back(WrongClass(in, 1, 1));
      } else {
        args.emplace_back(mxCreateDoubleScalar(kind < 200 ? kind % 5 : in.Number()));
      }
    }
    args.emplace_back(Parameters(in));
    for (int i = 6; i < nrhs; ++i) args.emplace_back(mxCreateDoubleScalar(in.Number()));

    std::vector<const mxArray*> inputs;
    for (int i = 0; i < nrhs && i < static_cast<int>(args.size()); ++i) {
      inputs.push_back(args[static_cast<std::size_t>(i)].get());
    }
    Show(inputs);
    const std::uint8_t nlhsByte = in.Byte();
    const int nlhs = nlhsByte < 128 ? 15 : nlhsByte % 16;

    // Now and then the user presses Ctrl-C: at a poll chosen by the input.
    const std::uint8_t interruptByte = in.Byte();
    const std::uint64_t interruptAt =
        interruptByte >= 224 ? 1 + static_cast<std::uint64_t>(interruptByte - 224) * 5 : 0;
    KESTREL::host::InterruptAfterPolls(interruptAt);
    const std::uint64_t pollsBefore = KESTREL::host::InterruptPollCount();

    std::vector<mxArray*> outputs;
    const KESTREL::host::CallResult result =
        KESTREL::host::Call(mexFunction, nlhs, outputs, inputs);
    // The poll that finds the interrupt ends the call, nested calls included, and nothing else
    // ends a call so.
    const bool reached =
        interruptAt > 0 && KESTREL::host::InterruptPollCount() - pollsBefore >= interruptAt;
    const bool interrupted = !result.ok && result.error_id == "kestrel:gateway:interrupted";
    if (reached != interrupted) {
      Violation(std::string(reached ? "an interrupt did not end the call: "
                                    : "a call ended as interrupted without an interrupt: ") +
                (result.ok ? "ok" : result.error_id + ": " + result.error_message));
    }
    if (Showing()) {
      std::fprintf(
          stderr, "result: %s (%llu polls)\n",
          result.ok ? "ok" : (result.error_id + ": " + result.error_message).c_str(),
          static_cast<unsigned long long>(KESTREL::host::InterruptPollCount() - pollsBefore));
    }
    if (KESTREL::host::InterruptPending()) Violation("the interrupt is still pending");
    if (result.leaked_arrays != 0) {
      Violation(std::to_string(result.leaked_arrays) + " arrays leaked (" + result.error_message +
                ")");
    }
    if (result.ok) {
      CheckResults(outputs);
      CheckOrthonormal(mxGetField(outputs[0], 0, "main"), n);
    } else if (result.error_id == KESTREL::host::errors::kUncaughtException) {
      Violation("an exception escaped the module: " + result.error_message);
    }
    for (mxArray* a : outputs) mxDestroyArray(a);
  }
  if (KESTREL::host::LiveArrayCount() != live) Violation("arrays are left behind");
  return 0;
}
