/*
 * Supplies the line-search base with its direction, the gradient scaled by -1, and with BBSTEP as
 * initial step, stored after the base's defaults so that it prevails.
 */
#include "solvers/RSD.h"

namespace KESTREL {

// Called in this constructor's body, where virtual calls already reach RSD's overrides.
RSD::RSD(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

RSD::~RSD() = default;

const ParameterTable& RSD::Parameters() {
  static const ParameterTable table(&SolversLS::Parameters(), nullptr,
                                    {Default("InitSteptype", BBSTEP)});
  return table;
}

void RSD::BindProblem(Problem* prob, const Element* initialx) {
  SolversLS::BindProblem(prob, initialx);
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RSD::SetDefaults() {
  SolversLS::SetDefaults();
  Parameters().SetDefaults(*this);
  MethodName = "RSD";
}

void RSD::ComputeSearchDirection() {
  Domain->ScalarTimesVector(CurrentPoint.get(), -1.0, CurrentGradient.get(), SearchDirection.get());
}

}  // namespace KESTREL
