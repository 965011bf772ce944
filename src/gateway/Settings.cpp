#include "gateway/Settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "solvers/SolverRegistry.h"
#include "solvers/Solvers.h"
#include "solvers/SolversLS.h"
#include "utilities/ParameterMap.h"
#include "utilities/Text.h"

namespace KESTREL {
namespace {

// At most 29 characters of a method name count, as they always have.
constexpr std::size_t kMethodNameLength = 29;

// The fields the gateway reads itself rather than a solver.
const char* const kGatewayFields[] = {"method",           "IsCheckParams",   "IsCheckGradHess",
                                      "IsStopped",        "LinesearchInput", "RecordHistory",
                                      "ProgressInterval", "Preconditioner"};
// Of those, the ones read as numbers.
const char* const kGatewayNumbers[] = {"IsCheckParams", "IsCheckGradHess", "RecordHistory",
                                       "ProgressInterval"};

template <std::size_t N>
bool IsOneOf(const std::string& name, const char* const (&names)[N]) {
  // The comparison is by std::string, so it is exact and case-sensitive; N comes from the array
  // itself, so a table can grow without a count to update.
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char* candidate) { return name == candidate; });
}

void Warn(const char* id, const std::string& message) {
  // The message goes in as an argument, never as the format, because it can hold the caller's own
  // text, where a % would be taken for a conversion.
  mexWarnMsgIdAndTxt(id, "%s", message.c_str());
}

std::vector<std::string> SolverNames() {
  std::vector<std::string> names;
  for (const SolverEntry& entry : SolverRegistry()) names.emplace_back(entry.name);
  return names;
}

// "A, B and C".
std::string ListText(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first item is tested before the last, so a single item gets no " and ". Three items take
    // "", ", " and " and " in turn; an empty list gives "".
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  }
  return text;
}

// What is wrong with a value a solver reads as a number, or "" when it is one real number.
std::string ValueProblem(const mxArray* value) {
  // The host returns a null pointer for a field that was never assigned, so this test must precede
  // every mx call on the value.
  if (value == nullptr) return "it has no value";
  if (mxIsChar(value)) {
    // One element more than the text leaves room for the terminator, and the zero fill keeps the
    // buffer a valid string even if mxGetString writes nothing.
    std::vector<char> text(mxGetNumberOfElements(value) + 1, '\0');
    mxGetString(value, text.data(), text.size());
    return std::string("it is the text '") + text.data() + "'; give the number itself";
  }
  // Logical values need their own test because mxIsNumeric is false for them. The count refuses an
  // empty array as well as a vector.
  if (!(mxIsNumeric(value) || mxIsLogical(value)) || mxIsComplex(value) ||
      mxGetNumberOfElements(value) != 1) {
    return "it is " + Describe(value);
  }
  // Only NaN is refused here; an infinite value passes.
  if (std::isnan(mxGetScalar(value))) return "it is NaN";
  return "";
}

// The setting of key, when the structure has one that is a number.
bool Setting(const ParameterMap& settings, const char* key, double* value) {
  const auto found = settings.find(key);
  // *value stays untouched when the key is absent, so callers must go by the returned flag.
  if (found == settings.end()) return false;
  *value = found->second;
  return true;
}

// An enumeration setting must name one of the values, when the run uses it.
CallError CheckEnumeration(const SolverEntry& solver, const ParameterMap& settings,
                           const char* key) {
  const Parameter* parameter = solver.Find(key);
  double value = 0.0;
  // A key this solver does not read, or one the caller left out, passes.
  if (parameter == nullptr || !Setting(settings, key, &value)) return CallError{};
  // The range test uses the converted value, while the message below prints the number as the
  // caller gave it.
  const std::int64_t chosen = TruncateToInt32(value);
  const std::vector<const char*>& names = parameter->Names();
  if (chosen >= 0 && chosen < static_cast<std::int64_t>(names.size())) return CallError{};
  std::vector<std::string> choices;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // A choice's number is its position in Names(), so the order of that list is what gives each
    // number its meaning.
    choices.push_back(std::to_string(k) + " (" + names[k] + ")");
  }
  std::ostringstream text;
  text << key << " = " << value << " is not one of " << ListText(choices) << "; " << solver.name
       << " cannot run with it.";
  return Fail("kestrel:params:outOfRange", text.str());
}

// The settings a run cannot start with: an enumeration outside its names, the caller's line
// search without a function, a negative memory.
CallError CheckRunnable(const SolverEntry& solver, const mxArray* params,
                        const ParameterMap& settings) {
  // mxGetFieldNumber gives -1 for a missing field and 0 for the first one, hence >= 0. Only the
  // field's presence counts here, not its value.
  const bool hasStopFunction = mxGetFieldNumber(params, "IsStopped") >= 0;
  // With a stopping function of the caller's the criterion is not used.
  for (const char* key : {"Stop_Criterion", "LineSearch_LS", "InitSteptype"}) {
    if (hasStopFunction && std::strcmp(key, "Stop_Criterion") == 0) continue;
    const CallError error = CheckEnumeration(solver, settings, key);
    if (error.failed()) return error;
  }
  double search = 0.0;
  if (solver.Find("LineSearch_LS") != nullptr && Setting(settings, "LineSearch_LS", &search) &&
      TruncateToInt32(search) == INPUTFUN && mxGetFieldNumber(params, "LinesearchInput") < 0) {
    // The 4 in this message is plain text, so it has to be kept in step with INPUTFUN by hand.
    return Fail("kestrel:params:noLineSearchFunction",
                "LineSearch_LS = 4 (INPUTFUN) asks for the caller's line search, but the "
                "parameters have no LinesearchInput; give one, such as @(x, d, t0, s0) t0, or "
                "choose another LineSearch_LS.");
  }
  double interval = 0.0;
  // No solver.Find here, unlike the checks around it: the gateway reads this field itself,
  // whichever solver runs. Zero passes and -0.5 fails.
  if (Setting(settings, "ProgressInterval", &interval) && interval < 0) {
    std::ostringstream text;
    text << "ProgressInterval = " << interval
         << " is negative; give the seconds between progress lines (0 prints every iteration), "
            "or leave the field out for none.";
    return Fail("kestrel:params:outOfRange", text.str());
  }
  double pairs = 0.0;
  if (solver.Find("LengthSY") != nullptr && Setting(settings, "LengthSY", &pairs) &&
      TruncateToInteger(pairs) < 0) {
    std::ostringstream text;
    text << "LengthSY = " << pairs << " is negative; " << solver.name
         << " keeps LengthSY pairs of vectors: give 0 or more.";
    return Fail("kestrel:params:outOfRange", text.str());
  }
  return CallError{};
}

// The keys a field name could have been meant as: the solver's and the gateway's own.
std::vector<std::string> KnownKeys(const SolverEntry& solver) {
  std::vector<std::string> keys(std::begin(kGatewayFields), std::end(kGatewayFields));
  for (const MethodKey& key : solver.Keys()) keys.emplace_back(key.parameter->Key());
  return keys;
}

// Expects a field that neither this solver nor the gateway reads. Keys of other solvers are looked
// for first, so a correctly spelled key used with the wrong solver is not reported as a
// misspelling.
void WarnAboutField(const SolverEntry& solver, const std::string& field,
                    const std::vector<std::string>& known) {
  const std::vector<std::string> readers = SolversReadingKey(field);
  if (!readers.empty()) {
    Warn("kestrel:params:notRead", "params." + field + " has no effect on " + solver.name +
                                       "; only " + ListText(readers) + " read it.");
    return;
  }
  const std::string meant = NearestName(field, known);
  Warn("kestrel:params:unknownKey",
       "params." + field + " is not a parameter of " + solver.name + ", so it has no effect" +
           (meant.empty() ? "; 'kestrel methods " + std::string(solver.name) + "' lists them."
                          : "; did you mean " + meant + "?"));
}

}  // namespace

// For an array with more than two dimensions mxGetN multiplies all those after the first, so a
// 2x3x4 double array reads "a 2x12 double array".
std::string Describe(const mxArray* a) {
  if (a == nullptr) return "nothing";
  std::ostringstream text;
  text << "a " << mxGetM(a) << "x" << mxGetN(a) << " " << (mxIsComplex(a) ? "complex " : "")
       << (mxIsSparse(a) ? "sparse " : "") << mxGetClassName(a) << " array";
  return text.str();
}

CallError ResolveMethod(const mxArray* method, std::string* solver) {
  if (!mxIsChar(method)) {
    // MATLAB's strings ("RTRNewton") are objects, not character arrays.
    const char* const string =
        mxIsClass(method, "string")
            ? " (a string, not a character vector: give 'RTRNewton', or char (name))"
            : "";
    return Fail("kestrel:params:methodNotText",
                "params.method must name the solver as text, such as 'RTRNewton'; it is " +
                    Describe(method) + string + ". The solvers are " + ListText(SolverNames()) +
                    ".");
  }
  // Hosts differ on a text longer than the buffer given to mxGetString (one cuts it, another
  // writes nothing), so the whole text is read and cut here.
  std::vector<char> text(mxGetNumberOfElements(method) + 1, '\0');
  mxGetString(method, text.data(), text.size());
  std::string name = std::string(text.data()).substr(0, kMethodNameLength);
  // A NUL inside the text would end the name early ('RSD' from "RSD\0x"): such a text names no
  // solver, and the warning shows it with the NUL as \0.
  if (std::strlen(text.data()) < mxGetNumberOfElements(method)) {
    name.clear();
    for (std::size_t i = 0; i < mxGetNumberOfElements(method) && name.size() < kMethodNameLength;
         ++i) {
      name += text[i] == '\0' ? std::string("\\0") : std::string(1, text[i]);
    }
  }
  *solver = SolverNameFor(name);
  if (*solver == name) return CallError{};
  const std::string meant = NearestName(name, SolverNames());
  Warn("kestrel:params:unknownMethod",
       "Unrecognized solver: " + name + ". Use " + kFallbackSolver + " instead!" +
           (meant.empty() ? "" : " Did you mean " + meant + "?") + " The solvers are " +
           ListText(SolverNames()) + " (the names are case-sensitive).");
  return CallError{};
}

CallError CheckSettings(const mxArray* params, const std::string& solverName) {
  const SolverEntry* solver = FindSolver(solverName);
  // These cases pass without a check; an empty structure array has no element 0 for the loop below
  // to read.
  if (solver == nullptr || !mxIsStruct(params) || mxGetNumberOfElements(params) == 0) {
    return CallError{};
  }
  const std::vector<std::string> known = KnownKeys(*solver);
  ParameterMap settings;
  // The first failure is held until the loop ends, so warnings about later fields still reach the
  // user. With bad values in the second and fifth fields, the second is reported.
  CallError firstError;
  const int count = mxGetNumberOfFields(params);
  for (int i = 0; i < count; ++i) {
    const std::string field = mxGetFieldNameByNumber(params, i);
    const mxArray* value = mxGetFieldByNumber(params, 0, i);
    const bool read = solver->Find(field) != nullptr || IsOneOf(field, kGatewayNumbers);
    if (!read) {
      // Gateway fields that are not numbers, such as IsStopped, are passed over silently, so a
      // function there is not refused as a bad number.
      if (!IsOneOf(field, kGatewayFields)) WarnAboutField(*solver, field, known);
      continue;
    }
    const std::string problem = ValueProblem(value);
    if (!problem.empty()) {
      if (!firstError.failed()) {
        firstError = Fail("kestrel:params:badValue",
                          "params." + field + " must be one real number; " + problem + ".");
      }
      continue;
    }
    settings.emplace(field, mxGetScalar(value));
  }
  // This must come before CheckRunnable: a refused value is not in the map, so the checks there
  // would treat its key as left out.
  if (firstError.failed()) return firstError;
  return CheckRunnable(*solver, params, settings);
}

}  // namespace KESTREL
