/*
 * Turns a solver name into a solver object through one table that pairs each name with a function
 * constructing that type. Both lookups scan this table, so the name reported and the solver built
 * agree, and both fall back to LRBFGS. A new solver needs its include and one row.
 */
#include "gateway/SolverFactory.h"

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

namespace KESTREL {
namespace {

// The four methods that take an initial Hessian approximation get none: they start from their
// own scaled identity.
template <typename Method>
std::unique_ptr<Solvers> Make(Problem* problem, const Element* initial) {
  return std::make_unique<Method>(problem, initial);
}

// One row: the exact name to match and the Make instantiation that builds that type, returned as a
// Solvers pointer.
struct SolverEntry {
  const char* name;
  std::unique_ptr<Solvers> (*make)(Problem*, const Element*);
};

const SolverEntry kSolvers[] = {
    {"RSD", Make<RSD>},
    {"RNewton", Make<RNewton>},
    {"RCG", Make<RCG>},
    {"RBroydenFamily", Make<RBroydenFamily>},
    {"RWRBFGS", Make<RWRBFGS>},
    {"RBFGS", Make<RBFGS>},
    {"LRBFGS", Make<LRBFGS>},
    {"RTRSD", Make<RTRSD>},
    {"RTRNewton", Make<RTRNewton>},
    {"RTRSR1", Make<RTRSR1>},
    {"LRTRSR1", Make<LRTRSR1>},
};

}  // namespace

std::string SolverNameFor(const std::string& name) {
  for (const SolverEntry& entry : kSolvers) {
    if (name == entry.name) return name;
  }
  return "LRBFGS";
}

std::unique_ptr<Solvers> CreateSolver(const std::string& name, Problem* problem,
                                      const Element* initial) {
  for (const SolverEntry& entry : kSolvers) {
    // std::string comparison is exact, so "rbfgs" does not match "RBFGS" and falls through to the
    // warning and LRBFGS.
    if (name == entry.name) return entry.make(problem, initial);
  }
  std::cout << "Warning: Unrecognized solver: " << name << ". Use LRBFGS instead!" << std::endl;
  return Make<LRBFGS>(problem, initial);
}

}  // namespace KESTREL
