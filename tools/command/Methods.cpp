/*
 * Turns the solver registry into plain tables of solvers and keys, and answers lookups and prints
 * help from them. Methods() builds the tables on its first call and keeps them; the lookups and
 * the overview all go through it, so they agree on names, defaults and order. Defaults are held as
 * text, which is what gets printed and compared, and are turned back into numbers only on request.
 * The fields the module reads itself are not in the registry and are kept in a separate list here.
 */
#include "tools/command/Methods.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <iterator>
#include <ostream>
#include <sstream>
#include <variant>

#include "solvers/SolverRegistry.h"

namespace KESTREL::tools {
namespace {

// A whole number in full (the largest int64 exactly); a real as the shortest text that reads
// back as the same double, with a short exponent ("1e-4") below 1e-3 and in fixed notation
// otherwise, as one would type it.
std::string DefaultText(const KESTREL::Parameter::Value& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  const double real = std::get<double>(value);
  char text[64];
  // Below 1e15 a whole double prints exactly with no decimals, so 100 shows as "100" and not as
  // "1e+02", which the loop below would accept first.
  if (real == std::trunc(real) && std::fabs(real) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", real);
    return text;
  }
  const bool scientific = real != 0 && std::fabs(real) < 1e-3;
  // Tries ever more significant digits until the text reads back as the same double; 17 are enough
  // for any finite one. 0.1 stops at one digit, 0.25 at two.
  for (int digits = 1; digits <= 17; ++digits) {
    if (scientific) {
      std::snprintf(text, sizeof text, "%.*e", digits - 1, real);
    } else {
      std::snprintf(text, sizeof text, "%.*g", digits, real);
    }
    if (std::strtod(text, nullptr) == real) break;
  }
  std::string shown = text;
  // printf pads the exponent to two digits and signs it; going through atoi drops both, so "1e-04"
  // becomes "1e-4" and "1e+15" becomes "1e15".
  const std::size_t e = shown.find('e');
  if (e != std::string::npos) {
    shown = shown.substr(0, e) + "e" + std::to_string(std::atoi(shown.c_str() + e + 1));
  }
  return shown;
}

// Tables are compared by address, so a key's scope depends on which table declares it, not on its
// name. The chain has to run from the general table through the family's to the solver's own.
ParameterKey::Scope ScopeOf(const KESTREL::SolverEntry& entry, const KESTREL::MethodKey& key) {
  const std::vector<const KESTREL::ParameterTable*> chain = entry.Chain();
  if (key.declaredIn == chain.front()) return ParameterKey::Scope::kEverySolver;
  if (chain.size() > 1 && key.declaredIn == chain[1]) return ParameterKey::Scope::kFamily;
  return ParameterKey::Scope::kOwn;
}

// Whether the methods that read the key give it more than one default.
bool DefaultVaries(const std::string& key) {
  // Compares the printed defaults across the whole registry. If no two neighbours differ, all are
  // equal, so adjacent_find suffices without sorting: "1", "1", "2" varies, "1", "1" does not.
  std::vector<std::string> defaults;
  for (const KESTREL::SolverEntry& entry : KESTREL::SolverRegistry()) {
    for (const KESTREL::MethodKey& read : entry.Keys()) {
      if (read.parameter->Key() == key) defaults.push_back(DefaultText(read.byDefault));
    }
  }
  return std::adjacent_find(defaults.begin(), defaults.end(), std::not_equal_to<>()) !=
         defaults.end();
}

MethodInfo InfoOf(const KESTREL::SolverEntry& entry) {
  MethodInfo method{entry.name, KESTREL::SolverFamilyName(entry.family), entry.summary, {}};
  for (const KESTREL::MethodKey& read : entry.Keys()) {
    ParameterKey key;
    key.name = read.parameter->Key();
    key.default_text = DefaultText(read.byDefault);
    key.value_names.assign(read.parameter->Names().begin(), read.parameter->Names().end());
    key.meaning = read.parameter->Meaning();
    key.scope = ScopeOf(entry, read);
    key.per_solver = DefaultVaries(key.name);
    key.integer = std::holds_alternative<std::int64_t>(read.byDefault);
    method.keys.push_back(std::move(key));
  }
  return method;
}

std::vector<MethodInfo> BuildMethods() {
  std::vector<MethodInfo> methods;
  for (const KESTREL::SolverEntry& entry : KESTREL::SolverRegistry()) {
    methods.push_back(InfoOf(entry));
  }
  return methods;
}

// setw pads but never cuts: a name of 16 characters or more, or a default of 24 or more, runs
// straight into the next column.
void PrintKeyLine(std::ostream& out, const ParameterKey& key, const std::string& default_text) {
  out << "  " << std::left << std::setw(16) << key.name << std::setw(24) << default_text
      << key.meaning << '\n';
}

std::string ValueNameList(const ParameterKey& key) {
  std::string list;
  for (std::size_t i = 0; i < key.value_names.size(); ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(i) + " " + key.value_names[i];
  }
  return list;
}

}  // namespace

// Goes through a double, so the largest int64 comes back rounded up to 2^63; default_text keeps
// the exact digits.
double ParameterKey::DefaultValue() const { return std::strtod(default_text.c_str(), nullptr); }

std::string ParameterKey::DefaultWithName() const {
  const auto index = static_cast<std::size_t>(DefaultValue());
  // Numbers and flags have no value names, so the test fails for them and the plain text is
  // returned.
  if (index < value_names.size()) return default_text + " (" + value_names[index] + ")";
  return default_text;
}

const ParameterKey* MethodInfo::FindKey(const std::string& key) const {
  for (const ParameterKey& candidate : keys) {
    if (candidate.name == key) return &candidate;
  }
  return nullptr;
}

const std::vector<MethodInfo>& Methods() {
  // Built once and never changed, so the pointers that FindMethod and FindMethodIgnoringCase
  // return stay valid between calls.
  static const std::vector<MethodInfo> methods = BuildMethods();
  return methods;
}

const MethodInfo* FindMethod(const std::string& name) {
  for (const MethodInfo& method : Methods()) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

namespace {

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal reads b as far as a reaches. The
  // casts are needed because tolower is undefined for negative char values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The fields the module reads itself, beside the solvers' keys.
constexpr const char* kDriverFields[] = {"method",         "IsCheckParams",   "IsCheckGradHess",
                                         "IsStopped",      "LinesearchInput", "RecordHistory",
                                         "Preconditioner", "ProgressInterval"};

}  // namespace

const MethodInfo* FindMethodIgnoringCase(const std::string& name) {
  for (const MethodInfo& method : Methods()) {
    if (EqualIgnoringCase(method.name, name)) return &method;
  }
  return nullptr;
}

std::string KeyInAnotherCase(const std::string& name) {
  std::vector<std::string> keys(std::begin(kDriverFields), std::end(kDriverFields));
  for (const MethodInfo& method : Methods()) {
    for (const ParameterKey& key : method.keys) keys.push_back(key.name);
  }
  // The exact match is sought among all keys before any loose one, so a correctly spelled key is
  // never reported as a variant of another.
  if (std::find(keys.begin(), keys.end(), name) != keys.end()) return "";
  for (const std::string& key : keys) {
    if (EqualIgnoringCase(key, name)) return key;
  }
  return "";
}

std::string SolverUsed(const Parameter* method) {
  if (method != nullptr) {
    if (const auto* text = std::get_if<std::string>(&method->value)) {
      // The module stops reading at the first zero byte as well.
      const std::string read = text->substr(0, std::min(text->find('\0'), kMethodNameLimit));
      // With no zero byte, find gives npos and the limit decides; "RCG", a zero byte and more text
      // is cut at 3 to "RCG". The lookup minds case, so "rcg" ends at the fallback.
      if (FindMethod(read) != nullptr) return read;
    }
  }
  return KESTREL::kFallbackSolver;
}

bool IsDriverField(const std::string& name) {
  return std::find(std::begin(kDriverFields), std::end(kDriverFields), name) !=
         std::end(kDriverFields);
}

// Both names are also in kDriverFields, so IsDriverField holds for them too; a caller that treats
// the two groups differently has to ask here as well.
bool IsCommandField(const std::string& name) {
  return name == "RecordHistory" || name == "ProgressInterval";
}

void PrintMethodOverview(std::ostream& stream) {
  // Formatted apart, so that the stream's own format flags stay as they were.
  std::ostringstream out;
  // The count here, and the count and fallback name in the closing lines, are fixed text: a change
  // to the registry or to kFallbackSolver has to be repeated in them.
  out << "The eleven solvers (give one with --method NAME; 'kestrel methods NAME' lists all\n"
         "keys of one solver; set a key with --param KEY=VALUE):\n\n";
  for (const MethodInfo& method : Methods()) {
    out << "  " << std::left << std::setw(16) << method.name << std::setw(14) << method.family
        << method.summary << '\n';
    // The solver's own keys, and the shared keys whose default differs between solvers.
    std::string own;
    for (const ParameterKey& key : method.keys) {
      // A shared key with varying defaults appears here with this solver's value, because the
      // shared sections below show only "per solver" for it.
      if (key.scope == ParameterKey::Scope::kOwn || key.per_solver) {
        own += (own.empty() ? "" : ", ") + key.name + "=" + key.default_text;
      }
    }
    if (!own.empty())
      out << "  " << std::setw(16) << ""
          << "own defaults: " << own << '\n';
  }

  // The shared keys once: those of every solver as the first solver lists them, then those of
  // each family as its first solver does.
  const auto shared = [&](const MethodInfo& method, ParameterKey::Scope scope) {
    for (const ParameterKey& key : method.keys) {
      if (key.scope != scope) continue;
      PrintKeyLine(out, key, key.per_solver ? std::string("per solver") : key.DefaultWithName());
    }
  };
  out << "\nKeys of every solver (key, default, meaning):\n";
  // Any solver would do for the names, since each inherits the general keys; front() needs a
  // registry that is not empty.
  shared(Methods().front(), ParameterKey::Scope::kEverySolver);
  std::vector<std::string> families;
  for (const MethodInfo& method : Methods()) {
    // Only the first solver of each family gets past this, so the sections follow the order in
    // which families first appear.
    if (std::find(families.begin(), families.end(), method.family) != families.end()) continue;
    families.push_back(method.family);
    std::string family = method.family;
    // Works on a copy, turning "line search" into "line-search" for the heading; the families list
    // keeps the unchanged name, which the search above compares.
    std::replace(family.begin(), family.end(), ' ', '-');
    out << "\nKeys of the " << family << " solvers:\n";
    shared(method, ParameterKey::Scope::kFamily);
  }

  out << "\nEnumerations:\n";
  std::vector<std::string> listed;
  for (const MethodInfo& method : Methods()) {
    for (const ParameterKey& key : method.keys) {
      // An enumeration read by several solvers is listed once, by key name, with the value names
      // of the first solver that has it.
      if (key.value_names.empty() ||
          std::find(listed.begin(), listed.end(), key.name) != listed.end()) {
        continue;
      }
      listed.push_back(key.name);
      out << "  " << std::left << std::setw(16) << key.name << ValueNameList(key) << '\n';
    }
  }
  out << "\nThe module itself reads IsCheckParams (--check-params) and IsCheckGradHess\n"
         "(--check-gradhess); a solver name that is not one of the eleven runs LRBFGS.\n";
  stream << out.str();
}

void PrintMethodDetails(std::ostream& stream, const MethodInfo& method) {
  std::ostringstream out;
  out << method.name << ": " << method.summary << " (" << method.family << ")\n\n"
      << "Keys (key, default, meaning):\n";
  for (const ParameterKey& key : method.keys) PrintKeyLine(out, key, key.DefaultWithName());
  bool any_enumeration = false;
  for (const ParameterKey& key : method.keys) {
    if (key.value_names.empty()) continue;
    // The heading waits for the first enumeration, so a solver without one gets no empty section.
    if (!any_enumeration) out << "\nEnumerations:\n";
    any_enumeration = true;
    out << "  " << std::left << std::setw(16) << key.name << ValueNameList(key) << '\n';
  }
  stream << out.str();
}

}  // namespace KESTREL::tools
