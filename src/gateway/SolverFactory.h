// The solver named by the caller's `method` field.
#ifndef KESTREL_GATEWAY_SOLVERFACTORY_H
#define KESTREL_GATEWAY_SOLVERFACTORY_H

#include <memory>
#include <string>

#include "problems/Problem.h"
#include "solvers/Solvers.h"
#include "storage/Element.h"

namespace KESTREL {

// The solver of that name (compared exactly and case-sensitively) bound to problem and a copy of
// initial; any other name prints "Warning: Unrecognized solver: <name>. Use LRBFGS instead!" on the
// standard output stream and gives LRBFGS. The four solvers that take an initial Hessian
// approximation get none.
std::unique_ptr<Solvers> CreateSolver(const std::string& name, Problem* problem,
                                      const Element* initial);

// The name of the solver CreateSolver makes for name: name itself, or "LRBFGS".
std::string SolverNameFor(const std::string& name);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_SOLVERFACTORY_H
