/*
 * Supplies the trust-region base with an identity Hessian and its own theta and kappa, stored
 * after the base's defaults.
 */
#include "solvers/RTRSD.h"

namespace KESTREL {

RTRSD::RTRSD(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

RTRSD::~RTRSD() = default;

const ParameterTable& RTRSD::Parameters() {
  static const ParameterTable table(&SolversTR::Parameters(), nullptr,
                                    {Default("theta", 0.1), Default("kappa", 0.9)});
  return table;
}

void RTRSD::BindProblem(Problem* prob, const Element* initialx) {
  SolversTR::BindProblem(prob, initialx);
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RTRSD::SetDefaults() {
  SolversTR::SetDefaults();
  Parameters().SetDefaults(*this);
  MethodName = "RTRSD";
}

// The identity maps v to itself, so a copy suffices and the problem's Hessian can stay switched
// off.
void RTRSD::HessianAction(const Element* v, Element* result) { v->CopyInto(result); }

}  // namespace KESTREL
