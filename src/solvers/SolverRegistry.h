// The solver registry: the eleven methods by name, each with its family, a one-line summary, the
// way to make it and the chain of parameter tables it reads (the base's, the family's and its
// own). The gateway makes its solver here; `kestrel methods`, the tests and the help text's check
// list every key a method reads, with that method's default, from here.
#ifndef KESTREL_SOLVERS_SOLVERREGISTRY_H
#define KESTREL_SOLVERS_SOLVERREGISTRY_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "problems/Problem.h"
#include "solvers/Parameters.h"
#include "solvers/Solvers.h"
#include "storage/Element.h"

namespace KESTREL {

enum class SolverFamily { kLineSearch, kTrustRegion };

// "line search" or "trust region".
const char* SolverFamilyName(SolverFamily family);

// One key a method reads: its declaration, and the default this method gives it (a method's own
// default of a family key, such as RBFGS's InitSteptype, replaces the family's).
struct MethodKey {
  const Parameter* parameter;
  Parameter::Value byDefault;
  // The table that declares the key: the base's, the family's or the method's.
  const ParameterTable* declaredIn;
};

struct SolverEntry {
  const char* name;
  SolverFamily family;
  const char* summary;
  // The solver bound to problem and a copy of initial. The four methods that take an initial
  // Hessian approximation get none: they start from their own scaled identity.
  std::unique_ptr<Solvers> (*make)(Problem* problem, const Element* initial);
  // The method's own table, or its family's when the method declares none (RTRNewton); each
  // table's parent is the next one up.
  const ParameterTable& (*parameters)();

  // The base's table, the family's, then the method's own when it has one.
  std::vector<const ParameterTable*> Chain() const;
  // Every key the method reads, in the order of the chain (the order CheckParams prints them),
  // with the method's defaults.
  std::vector<MethodKey> Keys() const;
  // The key's entry in Keys(), or null when the method does not read it.
  const Parameter* Find(std::string_view key) const;
};

// The eleven, line search first (RSD, RNewton, RCG, RBroydenFamily, RWRBFGS, RBFGS, LRBFGS),
// then trust region (RTRSD, RTRNewton, RTRSR1, LRTRSR1).
const std::vector<SolverEntry>& SolverRegistry();

// The method of exactly that name (case-sensitive), or null.
const SolverEntry* FindSolver(std::string_view name);

// Whether the named method reads the key (false for a name that is no method).
bool SolverReadsKey(std::string_view method, std::string_view key);

// The names of the methods that read the key, in registry order; empty for a key none reads.
std::vector<std::string> SolversReadingKey(std::string_view key);

// The method a name that is none of the eleven gets.
inline constexpr const char kFallbackSolver[] = "LRBFGS";

// The solver of that name (compared exactly and case-sensitively) bound to problem and a copy of
// initial; any other name prints "Warning: Unrecognized solver: <name>. Use LRBFGS instead!" on
// the standard output stream and gives LRBFGS.
std::unique_ptr<Solvers> CreateSolver(const std::string& name, Problem* problem,
                                      const Element* initial);

// The name of the solver CreateSolver makes for name: name itself, or "LRBFGS".
std::string SolverNameFor(const std::string& name);

// The n-by-p blocks (of 8·n·p bytes) a solve by the method named holds at its peak beyond the
// caller's B and X, with a margin, for the memory a solve needs before anything is allocated
// (the fallback's count for a name that is none of the eleven).
double SolvePeakBlocks(std::string_view method);

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_SOLVERREGISTRY_H
