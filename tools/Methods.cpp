/*
 * Holds the table of solvers with their parameter keys and prints it as help text. Small builder
 * functions join the general keys, the keys of a family and a solver's own keys, in that order,
 * into one list per solver; Methods() builds the table on its first call and keeps it. The lookups
 * return pointers into that table. PrintMethodOverview relies on the order of the joined lists,
 * because it tells shared keys from own keys by their index. Two further functions find a solver's
 * name in a method parameter and in console output.
 */
#include "tools/Methods.h"

#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace KESTREL::tools {
namespace {

// In this and the following name lists, the position of a name is the number the parameter takes,
// so reordering or inserting names changes what the help says about each value.
const std::vector<std::string> kStoppingCriteria = {"FUN_REL", "GRAD_F", "GRAD_F_0"};
const std::vector<std::string> kOutputLevels = {"NOOUTPUT", "FINALRESULT", "ITERRESULT",
                                                "DETAILED"};
const std::vector<std::string> kLineSearches = {"ARMIJO", "WOLFE", "STRONGWOLFE", "EXACT",
                                                "INPUTFUN"};
const std::vector<std::string> kInitialSteps = {"ONESTEP", "BBSTEP", "QUADINT", "QUADINTMOD"};
const std::vector<std::string> kConjugateGradients = {
    "FLETCHER_REEVES", "POLAK_RIBIERE_MOD", "HESTENES_STIEFEL", "FR_PR", "DAI_YUAN", "HAGER_ZHANG"};

// The smallest step size and radius, 2^-52.
constexpr const char kMachineEpsilon[] = "2.220446049250313e-16";

// Each entry gives the name, the default, the value names and the meaning. Defaults are kept as
// text so that the help shows them as written here, for example 1e-6; DefaultValue() converts them
// when a number is needed. The value names are empty for plain numbers.
std::vector<ParameterKey> GeneralKeys() {
  return {
      {"Stop_Criterion", "2", kStoppingCriteria, "which test ends the run"},
      {"Tolerance", "1e-6", {}, "threshold of that test"},
      {"TimeBound", "31536000", {}, "run-time limit in seconds (365 days)"},
      {"Max_Iteration", "500", {}, "iteration limit"},
      {"Min_Iteration", "0", {}, "iterations done even when the test says stop"},
      {"OutputGap", "1", {}, "print a progress line every this many iterations"},
      {"DEBUG", "2", kOutputLevels, "output level; 2 and 3 also record the histories"},
  };
}

// The first-step rule is the one default here that differs between solvers. It is an index into
// kInitialSteps: "1" is BBSTEP and "3" is QUADINTMOD.
std::vector<ParameterKey> LineSearchKeys(const char* initial_step) {
  return {
      {"LineSearch_LS", "0", kLineSearches, "which line search (INPUTFUN needs a host function)"},
      {"LS_alpha", "1e-4", {}, "sufficient-decrease constant"},
      {"LS_beta", "0.999", {}, "curvature constant of the Wolfe conditions"},
      {"Minstepsize", kMachineEpsilon, {}, "smallest step size"},
      {"Maxstepsize", "1000", {}, "largest step size"},
      {"LS_ratio1", "0.1", {}, "lower contraction factor"},
      {"LS_ratio2", "0.9", {}, "upper contraction factor"},
      {"Initstepsize", "1", {}, "first step size"},
      {"Accuracy", "0", {}, "relative gradient norm below which Finalstepsize is used"},
      {"Finalstepsize", "1", {}, "fixed step size near convergence"},
      {"Num_pre_funs", "0", {}, "earlier costs the non-monotone Armijo test looks at"},
      {"InitSteptype", initial_step, kInitialSteps, "how the first trial step size is chosen"},
  };
}

// theta and kappa are parameters because their defaults differ between the trust-region solvers. A
// further default that varies must also be added to the per-solver tests in PrintMethodOverview,
// or the overview shows one solver's value for the whole family.
std::vector<ParameterKey> TrustRegionKeys(const char* theta, const char* kappa) {
  return {
      {"Acceptence_Rho", "0.1", {}, "acceptance threshold of the decrease ratio"},
      {"Shrinked_tau", "0.25", {}, "radius reduction factor"},
      {"Magnified_tau", "2", {}, "radius enlargement factor"},
      {"minimum_Delta", kMachineEpsilon, {}, "smallest radius"},
      {"maximum_Delta", "1000", {}, "largest radius"},
      {"useRand", "0", {}, "1: start the inner solver through a Hessian action"},
      {"Max_Inner_Iter", "1000", {}, "inner iteration limit"},
      {"Min_Inner_Iter", "0", {}, "inner iterations before the residual test applies"},
      {"theta", theta, {}, "exponent of the superlinear residual test"},
      {"kappa", kappa, {}, "factor of the linear residual test"},
      {"initial_Delta", "1", {}, "first radius"},
  };
}

std::vector<ParameterKey> QuasiNewtonKeys() {
  return {
      {"isconvex", "0", {}, "1: scale the first inverse-Hessian approximation"},
      {"nu", "1e-4", {}, "factor of the cautious-update test"},
      {"mu", "1", {}, "exponent of the gradient norm in that test"},
  };
}

// The first list is taken by value and extended, so a caller's named list, such as the one for
// convex, stays as it was and can be joined again.
std::vector<ParameterKey> Join(std::vector<ParameterKey> first,
                               const std::vector<ParameterKey>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The family text is more than a label: PrintMethodOverview compares it with "line search" to
// choose the number of shared keys, so the two spellings must agree. The solver's own keys must
// stay last.
MethodInfo LineSearchMethod(const char* name, const char* summary, const char* initial_step,
                            const std::vector<ParameterKey>& own) {
  return {name, "line search", summary,
          Join(Join(GeneralKeys(), LineSearchKeys(initial_step)), own)};
}

MethodInfo TrustRegionMethod(const char* name, const char* summary, const char* theta,
                             const char* kappa, const std::vector<ParameterKey>& own) {
  return {name, "trust region", summary,
          Join(Join(GeneralKeys(), TrustRegionKeys(theta, kappa)), own)};
}

std::vector<MethodInfo> BuildMethods() {
  // These names also occur in the trust-region list, but a line-search solver does not get that
  // list. Here they are own keys, placed after the shared ones, so the overview prints them with
  // RNewton's defaults.
  const std::vector<ParameterKey> newton_inner = {
      {"useRand", "0", {}, "1: start the inner solver through a Hessian action"},
      {"Max_Inner_Iter", "1000", {}, "inner iteration limit"},
      {"Min_Inner_Iter", "0", {}, "inner iterations before the residual test applies"},
      {"theta", "1", {}, "exponent of the residual test"},
      {"kappa", "0.1", {}, "factor of the residual test"},
  };
  // The default restart period is 2^63 - 1, so in practice no restart takes place. As text it
  // keeps all its digits, which a double could not hold.
  const std::vector<ParameterKey> conjugate_gradient = {
      {"ManDim", "9223372036854775807", {}, "restart period in iterations"},
      {"RCGmethod", "2", kConjugateGradients, "formula of the direction update"},
  };
  const std::vector<ParameterKey> memory = {
      {"LengthSY", "4", {}, "number of stored pairs"},
  };
  const std::vector<ParameterKey> convex = {
      {"isconvex", "0", {}, "1: scale the first Hessian approximation"},
  };
  // The rows are printed in this order. RSD and RTRSD must keep empty own lists: the overview
  // takes their keys as the pure key lists of their families, and an own key added there would be
  // shown as belonging to the whole family.
  return {
      LineSearchMethod("RSD", "steepest descent", "1", {}),
      LineSearchMethod("RNewton", "Newton with a truncated conjugate gradient", "3", newton_inner),
      LineSearchMethod("RCG", "nonlinear conjugate gradient", "1", conjugate_gradient),
      LineSearchMethod("RBroydenFamily", "Broyden-family quasi-Newton", "3", QuasiNewtonKeys()),
      LineSearchMethod("RWRBFGS", "BFGS updated at the old iterate", "3", QuasiNewtonKeys()),
      LineSearchMethod("RBFGS", "BFGS", "3", QuasiNewtonKeys()),
      LineSearchMethod("LRBFGS", "limited-memory BFGS", "3", Join(QuasiNewtonKeys(), memory)),
      TrustRegionMethod("RTRSD", "trust region with the identity as model Hessian", "0.1", "0.9",
                        {}),
      TrustRegionMethod("RTRNewton", "trust-region Newton", "1", "0.1", {}),
      TrustRegionMethod("RTRSR1", "trust-region symmetric rank one", "0.1", "0.1", convex),
      TrustRegionMethod("LRTRSR1", "limited-memory trust-region symmetric rank one", "0.1", "0.1",
                        Join(convex, memory)),
  };
}

// setw holds for the next item only, while left stays set on the stream. The second column has to
// fit texts such as "2.220446049250313e-16" with its 21 characters; a longer text is not cut but
// pushes the meaning to the right.
void PrintKeyLine(std::ostream& out, const ParameterKey& key, const std::string& default_text) {
  out << "  " << std::left << std::setw(16) << key.name << std::setw(24) << default_text
      << key.meaning << '\n';
}

// For InitSteptype this gives "0 ONESTEP, 1 BBSTEP, 2 QUADINT, 3 QUADINTMOD".
std::string ValueNameList(const ParameterKey& key) {
  std::string list;
  for (std::size_t i = 0; i < key.value_names.size(); ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(i) + " " + key.value_names[i];
  }
  return list;
}

}  // namespace

double ParameterKey::DefaultValue() const { return std::strtod(default_text.c_str(), nullptr); }

// Stop_Criterion with default "2" becomes "2 (GRAD_F_0)". A key without value names has size 0, so
// no index passes the test and the plain text is returned. The conversion to an unsigned index
// needs defaults that are not negative, which holds for the table above.
std::string ParameterKey::DefaultWithName() const {
  const auto index = static_cast<std::size_t>(DefaultValue());
  if (index < value_names.size()) return default_text + " (" + value_names[index] + ")";
  return default_text;
}

// The match is exact, including case. The pointer refers to an element of keys, so it is valid
// only as long as this object and its list stay unchanged; null means that the solver has no such
// key.
const ParameterKey* MethodInfo::FindKey(const std::string& key) const {
  for (const ParameterKey& candidate : keys) {
    if (candidate.name == key) return &candidate;
  }
  return nullptr;
}

// The local static is built once, even if several threads make the first call, and is constant
// afterwards. Pointers and references into it therefore stay valid while the program runs.
const std::vector<MethodInfo>& Methods() {
  static const std::vector<MethodInfo> methods = BuildMethods();
  return methods;
}

const MethodInfo* FindMethod(const std::string& name) {
  for (const MethodInfo& method : Methods()) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

// Falls back to LRBFGS when there is no parameter, when its value is not text, or when the text
// names no solver in the table.
std::string SolverUsed(const Parameter* method) {
  if (method != nullptr) {
    if (const auto* text = std::get_if<std::string>(&method->value)) {
      // The module stops reading at the first zero byte as well.
      const std::string read = text->substr(0, std::min(text->find('\0'), kMethodNameLimit));
      // Without a zero byte, find gives npos, the largest value, so the minimum is
      // kMethodNameLimit. The cut comes before the lookup, so a longer text is judged by its first
      // kMethodNameLimit characters.
      if (FindMethod(read) != nullptr) return read;
    }
  }
  return "LRBFGS";
}

// Returns the text between the first rule and the next one, with any blanks kept, or an empty
// string if there is no such pair.
std::string SolverInBanner(const std::string& console) {
  constexpr const char kRule[] = "=========================";
  const std::size_t start = console.find(kRule);
  if (start == std::string::npos) return std::string();
  // sizeof counts the terminating zero, hence the minus one.
  const std::size_t name_start = start + sizeof kRule - 1;
  const std::size_t name_end = console.find(kRule, name_start);
  const std::size_t line_end = console.find('\n', name_start);
  // Both rules must be on one line. If no newline follows, line_end is npos and no found position
  // exceeds it, so a banner at the very end of the output is still accepted.
  if (name_end == std::string::npos || name_end > line_end) return std::string();
  return console.substr(name_start, name_end - name_start);
}

// None of these names occurs in the key lists above, so FindKey does not find them for any solver.
bool IsDriverField(const std::string& name) {
  return name == "method" || name == "IsCheckParams" || name == "IsCheckGradHess" ||
         name == "IsStopped" || name == "LinesearchInput";
}

void PrintMethodOverview(std::ostream& stream) {
  // Formatted apart, so that the stream's own format flags stay as they were.
  std::ostringstream out;
  // The first solver of each family shows the family's keys.
  const MethodInfo& line_search = *FindMethod("RSD");
  // Both lookups are dereferenced without a test, so these two names must remain in the table.
  const MethodInfo& trust_region = *FindMethod("RTRSD");
  const std::size_t general = GeneralKeys().size();

  // The number of solvers is written out here and again in the closing text, so both must change
  // along with the table.
  out << "The eleven solvers (give one with --method NAME; 'kestrel methods NAME' lists all\n"
         "keys of one solver; set a key with --param KEY=VALUE):\n\n";
  for (const MethodInfo& method : Methods()) {
    // Only the sizes of the lists matter here, so empty strings stand in for the defaults. With 7
    // general keys, a line-search solver has 7 + 12 = 19 shared keys and a trust-region solver 7 +
    // 11 = 18.
    const std::size_t shared =
        general + (method.family == "line search" ? LineSearchKeys("").size()
                                                  : TrustRegionKeys("", "").size());
    out << "  " << std::left << std::setw(16) << method.name << std::setw(14) << method.family
        << method.summary << '\n';
    // The solver's own keys, and the shared keys whose default differs between solvers.
    std::string own;
    for (std::size_t i = 0; i < method.keys.size(); ++i) {
      const ParameterKey& key = method.keys[i];
      const bool per_solver =
          key.name == "InitSteptype" || key.name == "theta" || key.name == "kappa";
      // For RCG, InitSteptype at index 18 passes by name, and ManDim and RCGmethod at 19 and 20
      // pass by index. The line then reads "InitSteptype=1, ManDim=9223372036854775807,
      // RCGmethod=2".
      if (i >= shared || per_solver) {
        own += (own.empty() ? "" : ", ") + key.name + "=" + key.default_text;
      }
    }
    if (!own.empty())
      out << "  " << std::setw(16) << ""
          << "own defaults: " << own << '\n';
  }

  out << "\nKeys of every solver (key, default, meaning):\n";
  for (std::size_t i = 0; i < general; ++i) {
    PrintKeyLine(out, line_search.keys[i], line_search.keys[i].DefaultWithName());
  }
  out << "\nKeys of the line-search solvers:\n";
  // Starts after the general keys, which have just been printed, and runs to the end of RSD's
  // list.
  for (std::size_t i = general; i < line_search.keys.size(); ++i) {
    const ParameterKey& key = line_search.keys[i];
    // The value in RSD's list holds for only some of the solvers, so the text points to the solver
    // lines above instead.
    PrintKeyLine(out, key,
                 key.name == "InitSteptype" ? std::string("per solver") : key.DefaultWithName());
  }
  out << "\nKeys of the trust-region solvers:\n";
  for (std::size_t i = general; i < trust_region.keys.size(); ++i) {
    const ParameterKey& key = trust_region.keys[i];
    const bool per_solver = key.name == "theta" || key.name == "kappa";
    PrintKeyLine(out, key, per_solver ? std::string("per solver") : key.DefaultWithName());
  }
  out << "\nEnumerations:\n";
  // RCGmethod exists only in the list of RCG, so it is looked up there. Each pointer is
  // dereferenced below, so renaming one of these keys in the table means renaming it here too.
  for (const ParameterKey* key :
       {line_search.FindKey("Stop_Criterion"), line_search.FindKey("DEBUG"),
        line_search.FindKey("LineSearch_LS"), line_search.FindKey("InitSteptype"),
        FindMethod("RCG")->FindKey("RCGmethod")}) {
    out << "  " << std::left << std::setw(16) << key->name << ValueNameList(*key) << '\n';
  }
  out << "\nThe module itself reads IsCheckParams (--check-params) and IsCheckGradHess\n"
         "(--check-gradhess); a solver name that is not one of the eleven runs LRBFGS.\n";
  stream << out.str();
}

// Unlike the overview, this prints each default as it applies to the given solver, so nothing is
// marked "per solver".
void PrintMethodDetails(std::ostream& stream, const MethodInfo& method) {
  std::ostringstream out;
  out << method.name << ": " << method.summary << " (" << method.family << ")\n\n"
      << "Keys (key, default, meaning):\n";
  for (const ParameterKey& key : method.keys) PrintKeyLine(out, key, key.DefaultWithName());
  // The heading waits for the first key that has value names, so a solver without such keys would
  // get no empty section.
  bool any_enumeration = false;
  for (const ParameterKey& key : method.keys) {
    if (key.value_names.empty()) continue;
    if (!any_enumeration) out << "\nEnumerations:\n";
    any_enumeration = true;
    out << "  " << std::left << std::setw(16) << key.name << ValueNameList(key) << '\n';
  }
  stream << out.str();
}

}  // namespace KESTREL::tools
