#include "solvers/RTRSD.h"

namespace KESTREL {

RTRSD::RTRSD(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

RTRSD::~RTRSD() = default;

void RTRSD::BindProblem(Problem* prob, const Element* initialx) {
  SolversTR::BindProblem(prob, initialx);
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RTRSD::SetDefaults() {
  SolversTR::SetDefaults();
  theta = 0.1;
  kappa = 0.9;
  MethodName = "RTRSD";
}

void RTRSD::HessianAction(const Element* v, Element* result) { v->CopyInto(result); }

}  // namespace KESTREL
