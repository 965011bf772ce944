// Hostile calls of the module through the substitute host, as one table: every row is one call
// with its expected outcome, either a named host error with its exact message or a normal run.
// A run must end within its iteration bound (max(Max_Iteration, Min_Iteration, 0)) and its
// TimeBound, report finite figures on an orthonormal point (unless the row documents
// otherwise), return histories of IterCount + 1 rows at DEBUG 2 and above, and print what the
// row names on the standard output stream. Every call, error or not, leaves no array behind.
// The Octave suite runs the same rows in one Octave process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "gateway/HostApi.h"
#include "solvers/SolverRegistry.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "utilities/ParameterMap.h"

namespace KESTREL {
namespace {

using host::ArrayPtr;
using testing::Dense;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kOutputs = 15;
// Unless a row sets them itself, every run is held to these, so that the table stays fast.
constexpr double kRowMaxIteration = 30;
constexpr double kRowTimeBound = 5;  // seconds; a safety net, the rows end long before it
constexpr double kDefaultMaxIteration = 500;
// A run notices its TimeBound at the end of an iteration; the sanitizer build is slow.
constexpr double kTimeSlack = 2;
constexpr double kOrthonormalityTol = 1e-8;
constexpr double kOptimumRelTol = 1e-6;

// The values every numeric parameter is tried with.
const double kHostileValues[] = {0, -1, 0.5, 1e300, kNaN, kInf, -kInf};

std::vector<std::string> SolversOf(SolverFamily family) {
  std::vector<std::string> names;
  for (const SolverEntry& entry : SolverRegistry()) {
    if (entry.family == family) names.emplace_back(entry.name);
  }
  return names;
}

const std::vector<std::string> kLineSearchSolvers = SolversOf(SolverFamily::kLineSearch);
const std::vector<std::string> kTrustRegionSolvers = SolversOf(SolverFamily::kTrustRegion);

std::vector<std::string> AllSolvers() {
  std::vector<std::string> all = kLineSearchSolvers;
  all.insert(all.end(), kTrustRegionSolvers.begin(), kTrustRegionSolvers.end());
  return all;
}

// Every key the gateway and the solvers read, with the solvers that read it: the solvers' keys as
// the registry lists them, then the module's own flags, tried on one solver of each family.
struct KeyReaders {
  std::string key;
  std::vector<std::string> solvers;
};

std::vector<KeyReaders> EveryKey() {
  std::vector<KeyReaders> keys;
  std::set<std::string> seen;
  for (const SolverEntry& entry : SolverRegistry()) {
    for (const MethodKey& read : entry.Keys()) {
      const std::string key = read.parameter->Key();
      if (seen.insert(key).second) keys.push_back({key, SolversReadingKey(key)});
    }
  }
  for (const char* flag : {"IsCheckParams", "IsCheckGradHess"})
    keys.push_back({flag, {"RSD", "RTRSD"}});
  return keys;
}

// ---- Arrays ------------------------------------------------------------------------------------

ArrayPtr Matrix(const Dense& a) {
  ArrayPtr m(mxCreateDoubleMatrix(a.rows, a.cols, mxREAL));
  std::copy(a.v.begin(), a.v.end(), mxGetPr(m.get()));
  return m;
}

ArrayPtr Scalar(double v) { return ArrayPtr(mxCreateDoubleScalar(v)); }

// The value of one field of the parameter structure: a number, a text, or an array that is
// handed over to the struct.
struct FieldValue : std::variant<double, std::string, mxArray*> {
  FieldValue(double v) : variant(v) {}
  FieldValue(int v) : variant(static_cast<double>(v)) {}
  FieldValue(std::string v) : variant(std::move(v)) {}
  FieldValue(const char* v) : variant(std::string(v)) {}
  FieldValue(mxArray* v) : variant(v) {}
};
struct Field {
  std::string name;
  FieldValue value;
};
using Fields = std::vector<Field>;

ArrayPtr Struct(const Fields& fields, mwSize columns = 1) {
  std::vector<const char*> names;
  for (const Field& f : fields) names.push_back(f.name.c_str());
  ArrayPtr s(mxCreateStructMatrix(1, columns, static_cast<int>(names.size()), names.data()));
  if (columns == 0) return s;  // no element to hold values
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    const FieldValue& v = fields[static_cast<std::size_t>(i)].value;
    mxArray* value = nullptr;
    if (const double* d = std::get_if<double>(&v)) value = mxCreateDoubleScalar(*d);
    if (const std::string* text = std::get_if<std::string>(&v))
      value = mxCreateString(text->c_str());
    if (mxArray* const* a = std::get_if<mxArray*>(&v)) value = *a;
    mxSetFieldByNumber(s.get(), 0, i, value);
  }
  return s;
}

// A handle whose body answers every call with `make()` (null: no answer at all).
mxArray* Answering(std::function<mxArray*()> make) {
  return host::MakeFunctionHandle(
      [make](int, mxArray* plhs[], int, mxArray*[]) { plhs[0] = make(); });
}

mxArray* Raising(const char* id, const char* message) {
  return host::MakeFunctionHandle(
      [id, message](int, mxArray*[], int, mxArray*[]) { mexErrMsgIdAndTxt(id, "%s", message); });
}

mxArray* Row2(double a, double b) {
  mxArray* m = mxCreateDoubleMatrix(1, 2, mxREAL);
  mxGetPr(m)[0] = a;
  mxGetPr(m)[1] = b;
  return m;
}

// ---- The table ---------------------------------------------------------------------------------

enum class Outcome { kError, kRun };

struct Row {
  std::string what;
  Outcome outcome = Outcome::kRun;
  // kError: the identifier ("" for the module's long-standing messages) and the exact message.
  std::string id, message;
  // kRun: a text the standard output stream must hold ("" for none); the figures among outputs
  // 1 to 3 (cost, gradient norm, ratio) that are documented as NaN, the others being finite;
  // the cost the run must reach (NaN for none).
  std::string out;
  // Both outcomes: the identifiers of the warnings the call raises, in order, and a text one of
  // them holds ("" for none).
  std::vector<std::string> warnings;
  std::string warningText;
  std::set<int> undefined;
  double optimum = kNaN;
  // kRun, from the parameter fields: the bounds the run must keep and whether it records
  // histories.
  std::int64_t iterationBound = 0;
  double timeBound = kInf;
  bool histories = true;
  // The six (or fewer) inputs; the row owns those that are its own.
  std::vector<const mxArray*> inputs;
  std::vector<ArrayPtr> owned;
};

// Turns a row into one that must fail with that identifier and message.
void ExpectError(Row& row, std::string id, std::string message) {
  row.outcome = Outcome::kError;
  row.id = std::move(id);
  row.message = std::move(message);
}

// The problem every row starts from: n = 6, p = 2, B symmetric, D distinct, X orthonormal.
struct Problem {
  Dense B = testing::RandomSymmetric(6, 1);
  Dense D = Dense(2, 1);
  Dense X = testing::RandomOrthonormal(6, 2, 2);
  ArrayPtr b, d, x, zero, one;
  Problem() {
    D(0, 0) = 2.0;
    D(1, 0) = 1.0;
    b = Matrix(B);
    d = Matrix(D);
    x = Matrix(X);
    zero = Scalar(0);
    one = Scalar(1);
  }
  double Optimum() const { return testing::BrockettOptimum(B, {D(0, 0), D(1, 0)}); }
};

class Table {
 public:
  explicit Table(const Problem& problem) : problem_(problem) {}

  // A call with these inputs (null entries: the problem's own) that must fail.
  void Error(std::string what, std::vector<ArrayPtr> arrays, std::vector<int> slots, std::string id,
             std::string message, int count = 6) {
    Row row = Inputs(std::move(what), std::move(arrays), std::move(slots), count);
    row.outcome = Outcome::kError;
    row.id = std::move(id);
    row.message = std::move(message);
    rows_.push_back(std::move(row));
  }

  // A call with these inputs whose parameter structure is `fields` (with the row bounds added)
  // that must run. An array given for slot 5 is the parameter structure itself; `fields` are
  // then not used, and the row's bounds are the defaults.
  Row& Run(std::string what, const Fields& fields, std::vector<ArrayPtr> arrays = {},
           std::vector<int> slots = {}) {
    const bool ownStructure = std::find(slots.begin(), slots.end(), 5) != slots.end();
    Row row = Inputs(std::move(what), std::move(arrays), std::move(slots), 6);
    if (ownStructure) {
      row.iterationBound = kDefaultMaxIteration;
      rows_.push_back(std::move(row));
      return rows_.back();
    }
    Fields all = fields;
    std::set<std::string> names;
    std::map<std::string, double> numbers;
    for (const Field& f : fields) {
      names.insert(f.name);
      if (const double* v = std::get_if<double>(&f.value)) numbers[f.name] = *v;
    }
    for (const auto& [name, value] :
         {std::pair<const char*, double>{"Max_Iteration", kRowMaxIteration},
          {"TimeBound", kRowTimeBound}}) {
      if (names.count(name) == 0) {
        all.push_back({name, value});
        numbers[name] = value;
      }
    }
    // A field that is not a number leaves the solver's default in force.
    const auto number = [&](const char* name, double fallback) {
      return numbers.count(name) ? numbers[name] : fallback;
    };
    row.iterationBound =
        std::max<std::int64_t>({TruncateToInteger(number("Max_Iteration", kDefaultMaxIteration)),
                                TruncateToInteger(number("Min_Iteration", 0)), 0});
    // NaN bounds no time; a bound below 0 ends the run at its first test.
    const double timeBound = number("TimeBound", kInf);
    row.timeBound = std::isnan(timeBound) ? kInf : std::max(timeBound, 0.0);
    row.histories = TruncateToInteger(number("DEBUG", 2)) >= 2;
    row.owned.push_back(Struct(all));
    row.inputs[5] = row.owned.back().get();
    rows_.push_back(std::move(row));
    return rows_.back();
  }

  // A run of `solver` with these fields after the method.
  Row& Solve(const std::string& solver, Fields fields, std::string what = "") {
    fields.insert(fields.begin(), {"method", solver});
    return Run(what.empty() ? solver : solver + ": " + what, fields);
  }

  std::vector<Row>& Rows() { return rows_; }

 private:
  Row Inputs(std::string what, std::vector<ArrayPtr> arrays, std::vector<int> slots, int count) {
    Row row;
    row.what = std::move(what);
    const mxArray* defaults[] = {problem_.b.get(),    problem_.d.get(),   problem_.x.get(),
                                 problem_.zero.get(), problem_.one.get(), nullptr};
    row.inputs.assign(defaults, defaults + 6);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      row.inputs[static_cast<std::size_t>(slots[i])] = arrays[i].get();
      row.owned.push_back(std::move(arrays[i]));
    }
    if (row.inputs[5] == nullptr) {
      row.owned.push_back(Struct({{"method", "RSD"}, {"Max_Iteration", kRowMaxIteration}}));
      row.inputs[5] = row.owned.back().get();
    }
    row.inputs.resize(static_cast<std::size_t>(count));
    return row;
  }

  const Problem& problem_;
  std::vector<Row> rows_;
};

std::vector<ArrayPtr> Arrays(ArrayPtr a) {
  std::vector<ArrayPtr> v;
  v.push_back(std::move(a));
  return v;
}

std::vector<ArrayPtr> Arrays(ArrayPtr a, ArrayPtr b, ArrayPtr c) {
  std::vector<ArrayPtr> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  v.push_back(std::move(c));
  return v;
}

// Arguments: count, sizes, classes, entries and symmetry of B, D, X and the two scalars.
void AddArgumentRows(Table& t, const Problem& problem) {
  const std::string columnCount = "kestrel:gateway:columnCount";
  const std::string type = "kestrel:gateway:argumentType";
  const std::string count = "kestrel:gateway:argumentCount";
  const std::string sizeOfB = "kestrel:gateway:sizeOfB", sizeOfD = "kestrel:gateway:sizeOfD",
                    sizeOfX = "kestrel:gateway:sizeOfX";
  const auto countText = [](int given) {
    return "The number of arguments should be at least six.\nThe six are B, D, X0, HasHHR, "
           "ParamSet and params; the call gave " +
           std::to_string(given) + ".";
  };
  const auto dText = [](const char* shape) {
    return std::string(
               "The size of the D is not correct!\nD must be one column of p entries, the "
               "diagonal of D, one per column of X0; it is ") +
           shape + ".";
  };
  const auto xText = [](const char* expected, const char* shape) {
    return std::string("The size of the initial X is not correct!\nX0 must be ") + expected +
           " (n, the order of B, by p, the length of D); it is " + shape + ".";
  };
  t.Error("no arguments", {}, {}, count, countText(0), 0);
  t.Error("five arguments", {}, {}, count, countText(5), 5);
  t.Error("B 6x5", Arrays(Matrix(testing::RandomNormal(6, 5, 4))), {0}, sizeOfB,
          "The size of matrix B is not correct.\nB must be square (n-by-n); it is 6-by-5.");
  t.Error("D a row", Arrays(Matrix(testing::Transpose(problem.D))), {1}, sizeOfD, dText("1-by-2"));
  t.Error("D 2x2", Arrays(Matrix(testing::Identity(2))), {1}, sizeOfD, dText("2-by-2"));
  t.Error("X 6x3", Arrays(Matrix(testing::RandomOrthonormal(6, 3, 3))), {2}, sizeOfX,
          xText("6-by-2", "6-by-3"));
  t.Error("X 5x2", Arrays(Matrix(testing::RandomOrthonormal(5, 2, 3))), {2}, sizeOfX,
          xText("6-by-2", "5-by-2"));
  t.Error("p = 0",
          Arrays(ArrayPtr(mxCreateDoubleMatrix(0, 1, mxREAL)),
                 ArrayPtr(mxCreateDoubleMatrix(6, 0, mxREAL)), Scalar(0)),
          {1, 2, 3}, columnCount,
          "The number of columns p = 0 (the length of D) must be at least 1 and at most n = 6 "
          "(the order of B).");
  t.Error("p > n", Arrays(Matrix(testing::Identity(2)), Matrix(Dense(3, 1)), Matrix(Dense(2, 3))),
          {0, 1, 2}, columnCount,
          "The number of columns p = 3 (the length of D) must be at least 1 and at most n = 2 "
          "(the order of B).");
  t.Error("all empty",
          Arrays(ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL)),
                 ArrayPtr(mxCreateDoubleMatrix(0, 1, mxREAL)),
                 ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL))),
          {0, 1, 2}, columnCount,
          "The number of columns p = 0 (the length of D) must be at least 1 and at most n = 0 "
          "(the order of B).");
  t.Error("empty B", Arrays(ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL))), {0}, sizeOfX,
          xText("0-by-2", "6-by-2"));
  t.Error("empty D", Arrays(ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL))), {1}, sizeOfD,
          dText("0-by-0"));
  t.Error("empty X", Arrays(ArrayPtr(mxCreateDoubleMatrix(0, 0, mxREAL))), {2}, sizeOfX,
          xText("6-by-2", "0-by-0"));

  // Each class in each numeric slot: B, D and X must be real full double matrices.
  const char* const names[] = {"B", "D", "X"};
  const mwSize rows[] = {6, 2, 6}, cols[] = {6, 1, 2};
  for (int slot = 0; slot < 3; ++slot) {
    const mwSize m = rows[slot], n = cols[slot];
    const std::string name = names[slot];
    const std::string prefix = name + (slot == 0 ? " must be a real double matrix, full or sparse ("
                                                 : " must be a real, full double matrix (");
    // B may be sparse, but not complex and sparse.
    const struct {
      const char* what;
      mxArray* array;
      const char* why;
    } classes[] = {
        {"complex", mxCreateDoubleMatrix(m, n, mxCOMPLEX), "it is complex"},
        {"sparse", slot == 0 ? mxCreateSparse(m, n, 1, mxCOMPLEX) : host::MakeSparseFlagged(m, n),
         slot == 0 ? "it is complex" : "it is sparse"},
        {"int32", mxCreateNumericMatrix(m, n, mxINT32_CLASS, mxREAL), "it is of class int32"},
        {"logical", mxCreateLogicalMatrix(m, n), "it is of class logical"},
        {"char", mxCreateString("abcdef"), "it is of class char"},
        {"cell", mxCreateCellMatrix(m, n), "it is of class cell"},
    };
    for (const auto& c : classes) {
      t.Error(std::string(c.what) + " " + name, Arrays(ArrayPtr(c.array)), {slot}, type,
              prefix + c.why + ").");
    }
    const struct {
      const char* what;
      double value;
    } entries[] = {{"NaN", kNaN}, {"Inf", kInf}, {"-Inf", -kInf}};
    for (const auto& e : entries) {
      Dense a = slot == 0 ? problem.B : slot == 1 ? problem.D : problem.X;
      a.v[1] = e.value;
      if (slot == 0) a(0, 1) = e.value;  // keeps B symmetric, so only the entry is wrong
      t.Error(std::string(e.what) + " in " + name, Arrays(Matrix(a)), {slot},
              "kestrel:gateway:notFinite",
              name + " has a non-finite entry (NaN or Inf) at linear index 2; give finite values.");
    }
  }
  Dense asymmetric = problem.B;
  asymmetric(0, 1) += 1e-3;
  t.Error("non-symmetric B", Arrays(Matrix(asymmetric)), {0}, "kestrel:gateway:notSymmetric",
          "B must be symmetric: B(2,1) differs from B(1,2); pass (B + B')/2.");

  // The Householder flag and the parameter-set selector are read leniently: the first element
  // of a numeric, logical or text array (the real part, a character's code), truncated toward
  // zero; a value without a scalar (empty, a cell, a struct) counts as 0. A selector other than
  // 1, 2 and 3 keeps the manifold's defaults.
  for (int slot : {3, 4}) {
    const struct {
      const char* what;
      mxArray* array;
    } values[] = {
        {"empty", mxCreateDoubleMatrix(0, 0, mxREAL)},
        {"a pair", Row2(1, 0)},
        {"complex", mxCreateDoubleMatrix(1, 1, mxCOMPLEX)},
        {"char", mxCreateString("1")},
        {"cell", mxCreateCellMatrix(1, 1)},
        {"struct", mxCreateStructMatrix(1, 1, 0, nullptr)},
        {"int32", mxCreateNumericMatrix(1, 1, mxINT32_CLASS, mxREAL)},
        {"logical", mxCreateLogicalScalar(true)},
        {"sparse", host::MakeSparseFlagged(1, 1, 1)},
        {"NaN", mxCreateDoubleScalar(kNaN)},
        {"Inf", mxCreateDoubleScalar(kInf)},
    };
    for (const auto& v : values) {
      t.Run(std::string(v.what) + " argument " + std::to_string(slot + 1), {{"method", "RSD"}},
            Arrays(ArrayPtr(v.array)), {slot});
    }
  }

  // X off the manifold: its cost is not one the retracted trial points can be compared with
  // (from 1.5·X every orthonormal point costs more), so it is refused; an X within rounding of
  // orthonormal runs to the optimum.
  Dense skewed = problem.X;
  for (double& v : skewed.v) v *= 1.5;
  t.Error("non-orthonormal X", Arrays(Matrix(skewed)), {2}, "kestrel:gateway:notOrthonormal",
          "X must have orthonormal columns: entry (1,1) of X'*X - I is 1.25; pass orth(X), or "
          "the Q of qr(X, 0).");
  Dense rounded = problem.X;
  rounded(0, 0) += 1e-12;
  t.Run("X orthonormal to 1e-12", {{"method", "RTRNewton"}, {"Max_Iteration", 500}},
        Arrays(Matrix(rounded)), {2})
      .optimum = problem.Optimum();
  // St(1, 1) = {±1}: its tangent space is {0}, so the gradient norm is 0 from the start and the
  // ratio of output 3 is 0/0.
  t.Run("n = p = 1", {{"method", "RSD"}},
        Arrays(Matrix(testing::Identity(1)), Matrix(testing::Identity(1)),
               Matrix(testing::Identity(1))),
        {0, 1, 2})
      .undefined = {3};
}

// The parameter structure and its method field.
void AddStructureRows(Table& t) {
  const std::string noMethodId = "kestrel:gateway:noMethod";
  const std::string names =
      "RSD, RNewton, RCG, RBroydenFamily, RWRBFGS, RBFGS, LRBFGS, RTRSD, RTRNewton, RTRSR1, "
      "LRTRSR1";
  const auto notAStruct = [&](const char* what) {
    return "A method must be specified. The sixth argument must be a struct whose field method "
           "names the solver (one of " +
           names + "); it is " + what + ".";
  };
  t.Error("parameters a number", Arrays(Scalar(3)), {5}, noMethodId,
          notAStruct("a 1x1 double array"));
  t.Error("parameters text", Arrays(ArrayPtr(mxCreateString("RSD"))), {5}, noMethodId,
          notAStruct("a 1x3 char array"));
  t.Error("parameters a cell", Arrays(ArrayPtr(mxCreateCellMatrix(1, 1))), {5}, noMethodId,
          notAStruct("a 1x1 cell array"));
  t.Error("no method", Arrays(Struct({{"DEBUG", 1}})), {5}, noMethodId,
          "A method must be specified. Set params.method to the name of a solver: " + names + ".");
  // A struct array: element 0 holds the parameters (the others are not read, with a warning
  // that says so); an empty one has no method.
  t.Run("struct array 1x2", {}, Arrays(Struct({{"method", "RSD"}}, 2)), {5}).warnings = {
      "kestrel:params:structArray"};
  t.Error("struct array 1x0", Arrays(Struct({{"method", "RSD"}}, 0)), {5}, noMethodId,
          notAStruct("a 1x0 struct array"));
  const std::string longName(200, 'R');
  const struct {
    const char* what;
    FieldValue method;
    std::string shown;  // the name in the warning
  } methods[] = {
      {"method empty", std::string(), ""},
      {"method of 29 characters", longName.substr(0, 29), longName.substr(0, 29)},
      {"method of 30 characters", longName.substr(0, 30), longName.substr(0, 29)},
      {"method of 200 characters", longName, longName.substr(0, 29)},
      {"method in other case", std::string("rsd"), "rsd"},
      // A NUL inside the text used to end the name there: "RSD\0x" ran RSD.
      {"method with a NUL inside",
       [] {
         mxArray* text = mxCreateString("RSD?x");
         mxGetChars(text)[3] = 0;
         return text;
       }(),
       "RSD\\0x"},
  };
  const struct {
    const char* what;
    FieldValue method;
    const char* description;
  } nonText[] = {
      {"method numeric", 7.0, "a 1x1 double array"},
      {"method a cell", mxCreateCellMatrix(1, 1), "a 1x1 cell array"},
      {"method a string scalar", host::MakeObject("string", 1, 1),
       "a 1x1 string array (a string, not a character vector: give 'RTRNewton', or char "
       "(name))"},
  };
  for (const auto& m : methods) {
    Row& row = t.Run(m.what, {{"method", m.method}});
    row.warnings = {"kestrel:params:unknownMethod"};
    row.warningText = "Unrecognized solver: " + m.shown + ". Use LRBFGS instead!";
  }
  {
    Row& row = t.Run("method in other case names the meant one", {{"method", "rtrnewton"}});
    row.warnings = {"kestrel:params:unknownMethod"};
    row.warningText = "Use LRBFGS instead! Did you mean RTRNewton?";
  }
  // A method that is not text is no name at all.
  for (const auto& m : nonText) {
    ExpectError(t.Run(m.what, {{"method", m.method}}), "kestrel:params:methodNotText",
                std::string("params.method must name the solver as text, such as 'RTRNewton'; it "
                            "is ") +
                    m.description +
                    ". The solvers are RSD, RNewton, RCG, RBroydenFamily, RWRBFGS, RBFGS, "
                    "LRBFGS, RTRSD, RTRNewton, RTRSR1 and LRTRSR1.");
  }
  // Fields no solver reads are warnings whatever their value, and the run goes on; a misspelt
  // key gets the key meant.
  Row& unknown = t.Run("unknown fields of every kind",
                       {{"method", "RSD"},
                        {"note", std::string("a run")},
                        {"cellField", mxCreateCellMatrix(2, 2)},
                        {"structField", mxCreateStructMatrix(1, 1, 0, nullptr)},
                        {"handleField", Answering([] { return nullptr; })},
                        {"emptyField", mxCreateDoubleMatrix(0, 0, mxREAL)}});
  unknown.warnings.assign(5, "kestrel:params:unknownKey");
  Row& misspelt =
      t.Run("misspelt keys", {{"method", "RSD"}, {"Tolerence", 1e-8}, {"max_iteration", 3}});
  misspelt.warnings.assign(2, "kestrel:params:unknownKey");
  misspelt.warningText =
      "params.Tolerence is not a parameter of RSD, so it has no effect; did you mean Tolerance?";
  Row& other = t.Run("a key of other methods", {{"method", "RTRNewton"}, {"LengthSY", 3}});
  other.warnings = {"kestrel:params:notRead"};
  other.warningText =
      "params.LengthSY has no effect on RTRNewton; only LRBFGS and LRTRSR1 read it.";
  // A value read as a number must be one real number.
  const std::string badValue = "kestrel:params:badValue";
  ExpectError(t.Run("Max_Iteration empty",
                    {{"method", "RSD"}, {"Max_Iteration", mxCreateDoubleMatrix(0, 0, mxREAL)}}),
              badValue, "params.Max_Iteration must be one real number; it is a 0x0 double array.");
  ExpectError(t.Run("Max_Iteration a pair", {{"method", "RSD"}, {"Max_Iteration", Row2(3, 100)}}),
              badValue, "params.Max_Iteration must be one real number; it is a 1x2 double array.");
  ExpectError(t.Run("DEBUG as text", {{"method", "RSD"}, {"DEBUG", std::string("0")}}), badValue,
              "params.DEBUG must be one real number; it is the text '0'; give the number itself.");
  ExpectError(t.Run("Tolerance complex",
                    {{"method", "RSD"}, {"Tolerance", mxCreateDoubleMatrix(1, 1, mxCOMPLEX)}}),
              badValue,
              "params.Tolerance must be one real number; it is a 1x1 complex double array.");
  ExpectError(
      t.Run("Tolerance a cell", {{"method", "RSD"}, {"Tolerance", mxCreateCellMatrix(1, 1)}}),
      badValue, "params.Tolerance must be one real number; it is a 1x1 cell array.");
  ExpectError(t.Run("IsCheckParams a struct",
                    {{"method", "RSD"}, {"IsCheckParams", mxCreateStructMatrix(1, 1, 0, nullptr)}}),
              badValue, "params.IsCheckParams must be one real number; it is a 1x1 struct array.");
  // Other numeric classes and logicals are numbers.
  t.Run("int8 and logical settings",
        {{"method", "RSD"},
         {"Max_Iteration", mxCreateNumericMatrix(1, 1, mxINT8_CLASS, mxREAL)},
         {"IsCheckParams", mxCreateLogicalScalar(false)}});
}

// The settings the door refuses: NaN for any key, an enumeration outside its names (the three a
// run cannot do without), a negative memory, and a memory beyond the address space.
void ExpectDoorError(Row& row, const std::string& key, const std::string& solver, double value) {
  std::ostringstream given;
  given << value;
  if (std::isnan(value)) {
    ExpectError(row, "kestrel:params:badValue",
                "params." + key + " must be one real number; it is NaN.");
    return;
  }
  const std::map<std::string, std::vector<std::string>> enumerations = {
      {"Stop_Criterion", {"FUN_REL", "GRAD_F", "GRAD_F_0"}},
      {"LineSearch_LS", {"ARMIJO", "WOLFE", "STRONGWOLFE", "EXACT", "INPUTFUN"}},
      {"InitSteptype", {"ONESTEP", "BBSTEP", "QUADINT", "QUADINTMOD"}}};
  if (const auto names = enumerations.find(key); names != enumerations.end()) {
    const std::int64_t chosen = TruncateToInt32(value);
    if (chosen >= 0 && chosen < static_cast<std::int64_t>(names->second.size())) return;
    std::string choices;
    for (std::size_t k = 0; k < names->second.size(); ++k) {
      choices += (k == 0                          ? ""
                  : k + 1 == names->second.size() ? " and "
                                                  : ", ") +
                 std::to_string(k) + " (" + names->second[k] + ")";
    }
    ExpectError(row, "kestrel:params:outOfRange",
                key + " = " + given.str() + " is not one of " + choices + "; " + solver +
                    " cannot run with it.");
    return;
  }
  if (key != "LengthSY" || TruncateToInteger(value) == 0) return;
  if (value < 0) {
    ExpectError(row, "kestrel:params:outOfRange",
                "LengthSY = " + given.str() + " is negative; " + solver +
                    " keeps LengthSY pairs of vectors: give 0 or more.");
  } else if (solver == "LRBFGS") {
    ExpectError(row, "kestrel:gateway:outOfMemory",
                "Out of memory: LRBFGS (n = 6, p = 2) would need more memory than a process can "
                "address. LRBFGS stores up to LengthSY pairs of tangent vectors of 9 entries "
                "(LengthSY = " +
                    given.str() + " here); choose a smaller LengthSY.");
  }
}

// Every key with every hostile value, for every solver that reads it, and the pairs whose
// bounds contradict each other.
void AddKeyRows(Table& t) {
  for (const KeyReaders& k : EveryKey()) {
    for (const std::string& solver : k.solvers) {
      for (double value : kHostileValues) {
        Fields fields = {{k.key, value}};
        // Min_Iteration beyond every bound: only the time bound can end the run.
        if (k.key == "Min_Iteration" && value > kRowMaxIteration) {
          fields.push_back({"TimeBound", 0.2});
        }
        std::ostringstream what;
        what << k.key << " = " << value;
        Row& row = t.Solve(solver, fields, what.str());
        ExpectDoorError(row, k.key, solver, value);
      }
    }
  }
  for (const std::string& solver : AllSolvers()) {
    t.Solve(solver, {{"Min_Iteration", 40}, {"Max_Iteration", 10}, {"Tolerance", 0}},
            "Min_Iteration > Max_Iteration");
  }
  // Runs that nothing but the time bound ends: a Min_Iteration beyond reach, with steps that
  // never fail (the fixed final step; a radius that never shrinks).
  t.Solve("RSD", {{"Min_Iteration", 1e300}, {"Accuracy", 2}, {"TimeBound", 0.2}},
          "Min_Iteration = 1e300 with fixed steps");
  for (const std::string& solver : kTrustRegionSolvers) {
    t.Solve(solver, {{"minimum_Delta", 10}, {"maximum_Delta", 0.1}},
            "minimum_Delta > maximum_Delta");
    t.Solve(solver, {{"Min_Iteration", 1e300}, {"Shrinked_tau", 1}, {"TimeBound", 0.2}},
            "Min_Iteration = 1e300 with a radius that never shrinks");
  }
  for (const std::string& solver : kLineSearchSolvers) {
    t.Solve(solver, {{"Minstepsize", 10}, {"Maxstepsize", 0.1}}, "Minstepsize > Maxstepsize");
    t.Solve(solver, {{"LS_ratio1", 2}, {"LS_ratio2", 2}, {"Initstepsize", 1e6}},
            "growing plain backtracking")
        .out = "Linesearch fails! LSstatus:LSERROR";
    t.Solve(solver, {{"LineSearch_LS", 1}, {"Minstepsize", -1}, {"Initstepsize", 1}},
            "Wolfe backtracking with Minstepsize < 0");
    t.Solve(solver, {{"LineSearch_LS", 2}, {"Maxstepsize", kInf}},
            "strong Wolfe without a largest step");
    ExpectError(t.Solve(solver, {{"LineSearch_LS", 4}}, "the caller's line search without one"),
                "kestrel:params:noLineSearchFunction",
                "LineSearch_LS = 4 (INPUTFUN) asks for the caller's line search, but the "
                "parameters have no LinesearchInput; give one, such as @(x, d, t0, s0) t0, or "
                "choose another LineSearch_LS.");
  }
}

// Callbacks that are not handles, answer wrongly or raise an error.
void AddCallbackRows(Table& t) {
  const std::string notHandle = "kestrel:gateway:notAHandle";
  const std::string badAnswer = "kestrel:gateway:callbackResult";
  const struct {
    const char* what;
    mxArray* array;
    const char* description;
  } notHandles[] = {
      {"a number", mxCreateDoubleScalar(1), "a 1x1 double array"},
      {"text", mxCreateString("stop"), "a 1x4 char array"},
      {"a cell", mxCreateCellMatrix(1, 1), "a 1x1 cell array"},
  };
  for (const auto& n : notHandles) {
    t.Error(std::string("IsStopped ") + n.what,
            Arrays(Struct({{"method", "RSD"}, {"IsStopped", n.array}})), {5}, notHandle,
            std::string("IsStopped must be a function handle (it is ") + n.description +
                "); pass one such as @(x, gf, f, ngf, ngf0) ngf < 1e-6, or remove the field.");
  }
  t.Error("LinesearchInput text",
          Arrays(Struct({{"method", "RSD"}, {"LinesearchInput", std::string("search")}})), {5},
          notHandle,
          "LinesearchInput must be a function handle (it is a 1x6 char array); pass one such as "
          "@(x, d, t0, s0) t0, or remove the field.");
  // A trust-region solver has no line search: the field is not read.
  t.Solve("RTRSD", {{"LinesearchInput", std::string("search")}}, "LinesearchInput text");

  const struct {
    const char* what;
    std::function<mxArray*()> answer;
    const char* description;
  } wrong[] = {
      {"empty", [] { return mxCreateDoubleMatrix(0, 0, mxREAL); }, "a 0x0 double array"},
      {"a pair", [] { return Row2(0, 1); }, "a 1x2 double array"},
      {"text", [] { return mxCreateString("no"); }, "a 1x2 char array"},
      {"a cell", [] { return mxCreateCellMatrix(1, 1); }, "a 1x1 cell array"},
  };
  for (const auto& w : wrong) {
    t.Error(std::string("IsStopped answers ") + w.what,
            Arrays(Struct({{"method", "RSD"}, {"IsStopped", Answering(w.answer)}})), {5}, badAnswer,
            std::string("IsStopped returned ") + w.description +
                "; it must return one real number or logical (nonzero stops the run).");
    t.Error(
        std::string("LinesearchInput answers ") + w.what,
        Arrays(Struct(
            {{"method", "RSD"}, {"LineSearch_LS", 4}, {"LinesearchInput", Answering(w.answer)}})),
        {5}, badAnswer,
        std::string("LinesearchInput returned ") + w.description +
            "; it must return one real number (the step size).");
  }
  // Any real number or logical is an answer of the stopping test; NaN stops, like nonzero.
  for (const char* solver : {"RSD", "RTRSD"}) {
    const std::string s = solver;
    t.Solve(s, {{"IsStopped", Answering([] { return mxCreateDoubleScalar(kNaN); })}},
            "IsStopped answers NaN")
        .iterationBound = 1;
    t.Solve(s, {{"IsStopped", Answering([] { return mxCreateLogicalScalar(false); })}},
            "IsStopped answers false");
    t.Solve(s, {{"IsStopped", Answering([] {
                   return mxCreateNumericMatrix(1, 1, mxINT8_CLASS, mxREAL);
                 })}},
            "IsStopped answers int8(0)");
  }
  // A step that is not a positive number ends the search with LSERROR at the current point.
  for (double step : {0.0, -1.0, kNaN, kInf}) {
    std::ostringstream shown;
    shown << step;
    Row& row = t.Solve("RSD", {{"LineSearch_LS", 4}, {"LinesearchInput", Answering([step] {
                                                        return mxCreateDoubleScalar(step);
                                                      })}},
                       "LinesearchInput answers " + shown.str());
    row.out = "Error: The step size of the external line search is " + shown.str() +
              "; it must be a positive finite number!\nLinesearch fails! LSstatus:LSERROR\n";
    row.iterationBound = 1;
  }
  t.Solve("LRBFGS",
          {{"LineSearch_LS", 4},
           {"LinesearchInput", Answering([] { return mxCreateDoubleScalar(0.01); })}},
          "LinesearchInput answers 0.01");
  // An error inside a callback ends the call with that error; the next call is unaffected.
  t.Error("IsStopped raises an error",
          Arrays(Struct({{"method", "RTRNewton"}, {"IsStopped", Raising("user:stop", "no!")}})),
          {5}, "user:stop", "no!");
  t.Error("LinesearchInput raises an error",
          Arrays(Struct({{"method", "RBFGS"},
                         {"LineSearch_LS", 4},
                         {"LinesearchInput", Raising("user:search", "no step")}})),
          {5}, "user:search", "no step");
  t.Error("IsStopped gives no answer",
          Arrays(Struct({{"method", "RSD"}, {"IsStopped", Answering([] { return nullptr; })}})),
          {5}, host::errors::kUnassignedOutput,
          "mexCallMATLAB(\"feval\"): output 1 was not assigned");
}

// Calls the gateway fuzzer found to crash, hang or end off the manifold, each kept as it was
// found (tests/fuzz/corpus/gateway has the inputs).
void AddFuzzFindingRows(Table& t) {
  const auto matrix = [](std::int64_t rows, std::int64_t cols, std::vector<double> v) {
    Dense a(rows, cols);
    a.v = std::move(v);
    return Matrix(a);
  };
  const auto finding = [&](const std::string& what, ArrayPtr B, ArrayPtr D, ArrayPtr X, double flag,
                           double selector, const Fields& fields) -> Row& {
    std::vector<ArrayPtr> arrays;
    for (ArrayPtr* a : {&B, &D, &X}) arrays.push_back(std::move(*a));
    arrays.push_back(Scalar(flag));
    arrays.push_back(Scalar(selector));
    return t.Run("fuzz finding: " + what, fields, std::move(arrays), {0, 1, 2, 3, 4});
  };
  const double kSqrtHalf = 0.70710678118654746;
  // Direct steps (Accuracy) along a direction that overflowed: the trial was NaN, and the run
  // used to accept it and return a NaN point. B and D that large are solved scaled by a power of
  // two now, where the step no longer overflows; the run must still end on a finite point.
  finding("a direct step to a NaN cost", matrix(2, 2, {-8, 9.3e18, 9.3e18, 9.3e18}),
          matrix(1, 1, {9.3e18}), matrix(2, 1, {-8.6021505376344089e-19, 1}), 3, 3,
          {{"method", "RBroydenFamily"}, {"Accuracy", 9.3e18}, {"Acceptence_Rho", -8}});
  t.Rows().back().warnings = {"kestrel:params:notRead"};
  // A cost that overflows: its NaN steps sent the constructed retraction (dgees) into seconds
  // of iterations per trial. B and D that large are refused now; the retraction of a NaN step is
  // fast (the row of an external step of 1e308 under parameter set 2 below).
  t.Error("fuzz finding: a cost that overflows",
          Arrays(Matrix([] {
                   Dense b(3, 3);
                   b.v = {5.875, 5.5, 6.25, 5.5, -1e300, -2.75, 6.25, -2.75, -3.125};
                   return b;
                 }()),
                 Matrix([] {
                   Dense d(3, 1);
                   d.v = {-2.75, 0.25, 1e308};
                   return d;
                 }()),
                 Matrix(testing::RandomOrthonormal(3, 3, 5))),
          {0, 1, 2}, "kestrel:gateway:tooLarge",
          "B and D are too large: the cost and its gradient can exceed the double range "
          "(2*n*max|B|*sum|D| is inf with max|B| = 1e+300 and sum|D| = 1e+308); scale B or D "
          "down.");
  t.Run("a NaN step under parameter set 2",
        {{"method", "RSD"},
         {"LineSearch_LS", 4},
         {"LinesearchInput", Answering([] { return mxCreateDoubleScalar(1e308); })},
         {"TimeBound", 0.05}},
        Arrays(Scalar(2)), {4})
      .out = "Warning: the cost at step size 1e+308 is nan; the run ends at the current point!";
  // LengthSY = 1e10 made LRBFGS allocate every pair of the memory before the first iteration.
  finding("LengthSY = 1e10", matrix(1, 1, {-2.75}), matrix(1, 1, {-2.75}), matrix(1, 1, {1}), 4, 2,
          {{"method", "LRBFGS"}, {"LengthSY", 1e10}, {"Minstepsize", 1e10}})
      .undefined = {3};
  // Zoom ended at its smallest step right after a trial without a slope: RBFGS read a gradient
  // that had never been computed.
  finding("Zoom ends without a gradient at the trial", matrix(2, 2, {-8, 1e10, 1e10, -7.875}),
          matrix(1, 1, {-8}), matrix(2, 1, {-kSqrtHalf, -kSqrtHalf}), 0, 0,
          {{"method", "RBFGS"},
           {"Maxstepsize", 7.75},
           {"LineSearch_LS", 2},
           {"LS_ratio2", -8},
           {"Acceptence_Rho", -8}})
      .warnings = {"kestrel:params:notRead"};
  // B and D both of 1e-300: the scale that brings their product near 1 was taken from that
  // product, which underflows to 0 (ilogb(0) is INT_MIN, and its negation overflowed). No scale
  // brings a cost of 1e-600 into the double range: such B and D are refused.
  t.Error("fuzz finding: B and D both tiny",
          Arrays(matrix(2, 2, {1e-300, 0, 0, 3e-300}), matrix(1, 1, {1e-300}),
                 matrix(2, 1, {kSqrtHalf, kSqrtHalf})),
          {0, 1, 2}, "kestrel:gateway:tooSmall",
          "B and D are too small: max|B|*max|D| is about 3e-600 (max|B| = 3e-300, max|D| = "
          "1e-300), below what the cost and its gradient can be computed at; scale B or D up.");
  // A max|B|·max|D| that the largest scale of the gateway (2^±1000) cannot bring near 1: the
  // caller's own costs would be subnormal or overflow, and the runs failed at their first step
  // or reported an underflowed gradient as converged.
  t.Error("B and D whose product no scale brings near 1 (small)",
          Arrays(matrix(2, 2, {1e-160, 0, 0, 3e-160}), matrix(1, 1, {1e-160}),
                 matrix(2, 1, {kSqrtHalf, kSqrtHalf})),
          {0, 1, 2}, "kestrel:gateway:tooSmall",
          "B and D are too small: max|B|*max|D| is about 3e-320 (max|B| = 3e-160, max|D| = "
          "1e-160), below what the cost and its gradient can be computed at; scale B or D up.");
  t.Error("B and D whose product no scale brings near 1 (large)",
          Arrays(matrix(2, 2, {1e150, 0, 0, 3e150}), matrix(1, 1, {1e156}),
                 matrix(2, 1, {kSqrtHalf, kSqrtHalf})),
          {0, 1, 2}, "kestrel:gateway:tooLarge",
          "B and D are too large: the cost and its gradient can exceed the double range (2*n*"
          "max|B|*sum|D| is 1.2e+307 with max|B| = 3e+150 and sum|D| = 1e+156); scale B or D "
          "down.");
  // A zero gradient gives the exact search a NaN secant step, whose NaN trial point lacked the
  // temporaries the differentiated retraction reads.
  finding("a NaN trial point without its temporaries", matrix(2, 2, {4.875, 4.875, 4.875, 4.875}),
          matrix(1, 1, {4.875}), matrix(2, 1, {kSqrtHalf, kSqrtHalf}), 3, 3,
          {{"method", "RWRBFGS"}, {"LineSearch_LS", 3}});
}

bool AllFinite(const mxArray* a) {
  const double* v = mxGetPr(a);
  for (std::size_t i = 0; i < mxGetNumberOfElements(a); ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

void Check(const Row& row) {
  SCOPED_TRACE(row.what);
  const std::size_t live = host::LiveArrayCount();
  std::vector<mxArray*> raw;
  host::CallResult result;
  std::string out;
  {
    host::ConsoleCapture console;
    testing::StdoutCapture capture;
    result = host::Call(mexFunction, kOutputs, raw, row.inputs);
    out = capture.Text();
  }
  std::vector<ArrayPtr> outputs;
  for (mxArray* a : raw) outputs.emplace_back(a);
  EXPECT_EQ(result.leaked_arrays, 0u);

  std::vector<std::string> warned;
  std::string warningMessages;
  for (const auto& warning : result.warnings) {
    warned.push_back(warning.id);
    warningMessages += warning.message + "\n";
  }
  EXPECT_EQ(warned, row.warnings) << warningMessages;
  EXPECT_NE(warningMessages.find(row.warningText), std::string::npos) << warningMessages;
  if (row.outcome == Outcome::kError) {
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_id, row.id);
    EXPECT_EQ(result.error_message, row.message);
    EXPECT_TRUE(outputs.empty());
  } else {
    ASSERT_TRUE(result.ok) << result.error_id << ": " << result.error_message;
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kOutputs));
    const double cost = mxGetScalar(outputs[1].get());
    const double iterations = mxGetScalar(outputs[4].get());
    const double elapsed = mxGetScalar(outputs[11].get());
    EXPECT_LE(iterations, static_cast<double>(row.iterationBound));
    EXPECT_LE(elapsed, row.timeBound + kTimeSlack);
    for (int i = 12; i < 15; ++i) {
      EXPECT_EQ(mxGetM(outputs[i].get()),
                row.histories ? static_cast<mwSize>(iterations + 1) : mwSize{0})
          << "history " << i;
    }
    const mxArray* point = mxGetField(outputs[0].get(), 0, "main");
    ASSERT_NE(point, nullptr);
    for (int i = 1; i <= 3; ++i) {
      const double figure = mxGetScalar(outputs[i].get());
      EXPECT_TRUE(row.undefined.count(i) ? std::isnan(figure) : std::isfinite(figure))
          << "output " << i << " = " << figure;
    }
    // The point is finite and orthonormal whatever the figures say.
    ASSERT_TRUE(AllFinite(point));
    const std::int64_t n = static_cast<std::int64_t>(mxGetM(row.inputs[0]));
    Dense Y(n, static_cast<std::int64_t>(mxGetNumberOfElements(point)) / n);
    std::copy(mxGetPr(point), mxGetPr(point) + Y.v.size(), Y.v.begin());
    EXPECT_LT(testing::OrthonormalityError(Y), kOrthonormalityTol);
    if (!std::isnan(row.optimum)) {
      EXPECT_LE(std::fabs(cost - row.optimum), kOptimumRelTol * std::fabs(row.optimum));
    }
    if (!row.out.empty()) {
      EXPECT_NE(out.find(row.out), std::string::npos) << out;
    }
  }
  outputs.clear();
  EXPECT_EQ(host::LiveArrayCount(), live);
}

TEST(HostileInput, EveryRowEndsAsItsTableSays) {
  const Problem problem;
  Table table(problem);
  AddArgumentRows(table, problem);
  AddStructureRows(table);
  AddKeyRows(table);
  AddCallbackRows(table);
  AddFuzzFindingRows(table);
  RecordProperty("rows", static_cast<int>(table.Rows().size()));
  for (const Row& row : table.Rows()) Check(row);

  // After all of them the module still solves a problem correctly.
  Table after(problem);
  after.Run("a plain run after the table", {{"method", "RTRNewton"}, {"Max_Iteration", 500}})
      .optimum = problem.Optimum();
  Check(after.Rows().front());
}

}  // namespace
}  // namespace KESTREL
