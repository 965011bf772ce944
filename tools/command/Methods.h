// The eleven solvers the module knows, with every parameter key each one reads and its default,
// for `kestrel methods`, for warning about keys a solver ignores, and for naming the solver a
// run actually used. Everything here is read from the solver registry
// (src/solvers/SolverRegistry.h), which holds the one declaration of each key.
#ifndef KESTREL_TOOLS_COMMAND_METHODS_H
#define KESTREL_TOOLS_COMMAND_METHODS_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/data/ModuleData.h"

namespace KESTREL::tools {

struct ParameterKey {
  // Who declares the key: the base of every solver, the solver's family, or the solver itself.
  enum class Scope { kEverySolver, kFamily, kOwn };

  std::string name;
  // The default as it is typed on the command line (exact, also for the largest int64).
  std::string default_text;
  // For enumerations: the names of the values 0, 1, ...; empty for numbers and flags.
  std::vector<std::string> value_names;
  std::string meaning;
  Scope scope = Scope::kOwn;
  // Whether the solvers that read the key give it different defaults (InitSteptype, theta).
  bool per_solver = false;
  // Whether the key holds a whole number (a count, a flag or an enumeration), which the module
  // truncates toward zero.
  bool integer = false;

  double DefaultValue() const;
  // default_text, followed by the value's name in parentheses for an enumeration.
  std::string DefaultWithName() const;
};

struct MethodInfo {
  std::string name;
  std::string family;  // "line search" or "trust region"
  std::string summary;
  // The general keys, then the family's, then the solver's own, with this solver's defaults.
  std::vector<ParameterKey> keys;

  const ParameterKey* FindKey(const std::string& key) const;
};

// The eleven solvers, in the order line search (RSD, RNewton, RCG, RBroydenFamily, RWRBFGS,
// RBFGS, LRBFGS), then trust region (RTRSD, RTRNewton, RTRSR1, LRTRSR1).
const std::vector<MethodInfo>& Methods();

// The solver of exactly that name (case-sensitive), or null.
const MethodInfo* FindMethod(const std::string& name);

// The solver whose name is name without regard to case ("lrbfgs" finds LRBFGS), or null.
const MethodInfo* FindMethodIgnoringCase(const std::string& name);

// The parameter key (a solver's or the module's own field) that name spells in another case:
// "Tolerance" for "tolerance". Empty when name is a key as it is, or no key in any case.
std::string KeyInAnotherCase(const std::string& name);

// The module reads a solver name into a 30-byte buffer, so at most this many characters count.
constexpr std::size_t kMethodNameLimit = 29;

// The solver the module runs for this `method` field: the named one when the text, cut to
// kMethodNameLimit characters, is one of the eleven names; LRBFGS otherwise (also for a missing
// or numeric field), which the module announces with a warning.
std::string SolverUsed(const Parameter* method);

// Fields of the parameter struct that the module itself reads rather than the solvers.
bool IsDriverField(const std::string& name);

// The fields the command adds to every call for itself (the histories, the progress lines),
// which its reports leave out.
bool IsCommandField(const std::string& name);

// `kestrel methods`: every solver with its own keys, and the shared keys once.
void PrintMethodOverview(std::ostream& out);
// `kestrel methods NAME`: every key of one solver with its default and meaning.
void PrintMethodDetails(std::ostream& out, const MethodInfo& method);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_METHODS_H
