/*
 * Supplies the trust-region loop of SolversTR with the problem's own Hessian, evaluated at
 * CurrentPoint on request, so the class keeps no model that would have to be updated or
 * transported between iterations.
 */
#include "solvers/methods/RTRNewton.h"

namespace KESTREL {

RTRNewton::RTRNewton(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

RTRNewton::~RTRNewton() = default;

void RTRNewton::BindProblem(Problem* prob, const Element* initialx) {
  SolversTR::BindProblem(prob, initialx);
  prob->SetUseGradient(true);
  prob->SetUseHessian(true);
}

void RTRNewton::SetDefaults() {
  SolversTR::SetDefaults();
  MethodName = "RTRNewton";
}

void RTRNewton::HessianAction(const Element* v, Element* result) {
  Objective->HessianAction(CurrentPoint.get(), v, result);
}

bool RTRNewton::HessianStepFromInnerSolver() const { return true; }

}  // namespace KESTREL
