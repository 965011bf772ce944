/*
 * Maps solver names to the classes that implement them, and answers which parameters a method
 * reads and how much memory it needs. Each registry entry pairs a factory with its class's
 * parameter-table function, so creating a solver and querying its keys start from the same row. An
 * unknown name falls back to one default method when a solver is made or memory is estimated, but
 * the key queries treat it as reading nothing. The peak block counts sit in a second table matched
 * by name, so a new method needs a row in both.
 */
#include "solvers/SolverRegistry.h"

#include <algorithm>
#include <iostream>

#include "solvers/RSD.h"
#include "solvers/RTRSD.h"
#include "solvers/methods/LRBFGS.h"
#include "solvers/methods/LRTRSR1.h"
#include "solvers/methods/RBFGS.h"
#include "solvers/methods/RBroydenFamily.h"
#include "solvers/methods/RCG.h"
#include "solvers/methods/RNewton.h"
#include "solvers/methods/RTRNewton.h"
#include "solvers/methods/RTRSR1.h"
#include "solvers/methods/RWRBFGS.h"
#include "utilities/Console.h"

namespace KESTREL {
namespace {

template <typename Method>
std::unique_ptr<Solvers> Make(Problem* problem, const Element* initial) {
  return std::make_unique<Method>(problem, initial);
}

// A method's entry; its table is the one its class declares (by name lookup, its family's when
// it declares none).
template <typename Method>
SolverEntry Entry(const char* name, SolverFamily family, const char* summary) {
  return {name, family, summary, Make<Method>, &Method::Parameters};
}

}  // namespace

const char* SolverFamilyName(SolverFamily family) {
  return family == SolverFamily::kLineSearch ? "line search" : "trust region";
}

// Parent links lead from the method up to the base, so the collected list is reversed. Keys()
// relies on base-first order: an override must come after the declaration it changes.
std::vector<const ParameterTable*> SolverEntry::Chain() const {
  std::vector<const ParameterTable*> chain;
  for (const ParameterTable* table = &parameters(); table != nullptr; table = table->Parent()) {
    chain.push_back(table);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::vector<MethodKey> SolverEntry::Keys() const {
  std::vector<MethodKey> keys;
  for (const ParameterTable* table : Chain()) {
    for (const Parameter& entry : table->Entries()) {
      if (!entry.IsOverride()) {
        keys.push_back({&entry, entry.Default(), table});
        continue;
      }
      // An override adds no key; it replaces the default of one already collected. RBFGS's
      // InitSteptype thus keeps its place and declaredIn from the family's table, and the most
      // derived default wins.
      for (MethodKey& key : keys) {
        // The string_view makes this compare characters; two const char* would compare addresses.
        if (std::string_view(key.parameter->Key()) == entry.Key()) key.byDefault = entry.Default();
      }
    }
  }
  return keys;
}

// The result is the declaration, so its Default() ignores a method's override; take the method's
// own default from Keys().
const Parameter* SolverEntry::Find(std::string_view key) const { return parameters().Find(key); }

const std::vector<SolverEntry>& SolverRegistry() {
  using F = SolverFamily;
  // Built once, on the first call, and never changed, so the entry pointers FindSolver returns
  // stay valid.
  static const std::vector<SolverEntry> registry = {
      Entry<RSD>("RSD", F::kLineSearch, "steepest descent"),
      Entry<RNewton>("RNewton", F::kLineSearch, "Newton with a truncated conjugate gradient"),
      Entry<RCG>("RCG", F::kLineSearch, "nonlinear conjugate gradient"),
      Entry<RBroydenFamily>("RBroydenFamily", F::kLineSearch, "Broyden-family quasi-Newton"),
      Entry<RWRBFGS>("RWRBFGS", F::kLineSearch, "BFGS updated at the old iterate"),
      Entry<RBFGS>("RBFGS", F::kLineSearch, "BFGS"),
      Entry<LRBFGS>("LRBFGS", F::kLineSearch, "limited-memory BFGS"),
      Entry<RTRSD>("RTRSD", F::kTrustRegion, "trust region with the identity as model Hessian"),
      Entry<RTRNewton>("RTRNewton", F::kTrustRegion, "trust-region Newton"),
      Entry<RTRSR1>("RTRSR1", F::kTrustRegion, "trust-region symmetric rank one"),
      Entry<LRTRSR1>("LRTRSR1", F::kTrustRegion, "limited-memory trust-region symmetric rank one"),
  };
  return registry;
}

const SolverEntry* FindSolver(std::string_view name) {
  for (const SolverEntry& entry : SolverRegistry()) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

bool SolverReadsKey(std::string_view method, std::string_view key) {
  const SolverEntry* entry = FindSolver(method);
  return entry != nullptr && entry->Find(key) != nullptr;
}

std::vector<std::string> SolversReadingKey(std::string_view key) {
  std::vector<std::string> readers;
  for (const SolverEntry& entry : SolverRegistry()) {
    if (entry.Find(key) != nullptr) readers.emplace_back(entry.name);
  }
  return readers;
}

std::string SolverNameFor(const std::string& name) {
  return FindSolver(name) != nullptr ? name : kFallbackSolver;
}

std::unique_ptr<Solvers> CreateSolver(const std::string& name, Problem* problem,
                                      const Element* initial) {
  if (const SolverEntry* entry = FindSolver(name)) return entry->make(problem, initial);
  StandardOutput() << "Warning: Unrecognized solver: " << name << ". Use " << kFallbackSolver
                   << " instead!" << std::endl;
  // The lookup is dereferenced unchecked, so kFallbackSolver must always name a registry entry.
  return FindSolver(kFallbackSolver)->make(problem, initial);
}

namespace {

// Measured as the growth of the peak resident size over one call (bench/README.md, "Memory of a
// solve": the larger of parameter sets 1 and 3, the results handed back included). The
// limited-memory methods' pairs beyond the default four are made as the run goes (a failed
// allocation then ends it with its own message) and are not counted.
struct PeakBlocks {
  const char* method;
  double blocks;
};
constexpr PeakBlocks kPeakBlocks[] = {{"LRBFGS", 28},  {"LRTRSR1", 36}, {"RCG", 19},
                                      {"RNewton", 24}, {"RSD", 18},     {"RTRNewton", 24},
                                      {"RTRSD", 22},   {"RBFGS", 24},   {"RBroydenFamily", 24},
                                      {"RWRBFGS", 24}, {"RTRSR1", 24}};
constexpr double kPeakBlockMargin = 4;

}  // namespace

// For example, RSD gives 18 + 4 = 22 blocks, and an unknown name gives LRBFGS's 28 + 4 = 32.
double SolvePeakBlocks(std::string_view method) {
  const std::string_view ran = FindSolver(method) != nullptr ? method : kFallbackSolver;
  for (const PeakBlocks& entry : kPeakBlocks) {
    if (ran == entry.method) return entry.blocks + kPeakBlockMargin;
  }
  // Reached only by a registered method that has no row in kPeakBlocks.
  return kPeakBlockMargin;
}

}  // namespace KESTREL
