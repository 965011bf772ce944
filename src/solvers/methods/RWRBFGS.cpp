/*
 * Forms the secant pair at the old iterate after a line-search step, updates the dense inverse
 * Hessian there when the pair passes, then carries it to the new iterate.
 */
#include "solvers/methods/RWRBFGS.h"

#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

namespace KESTREL {

RWRBFGS::RWRBFGS(Problem* prob, const Element* initialx, LinearOPE* initialH)
    : DenseQuasiNewton("RWRBFGS", Parameters(), true) {
  Initialize(prob, initialx, initialH);
}

RWRBFGS::~RWRBFGS() = default;

const ParameterTable& RWRBFGS::Parameters() {
  static const ParameterTable table(&SolversLS::Parameters(),
                                    "RWRBFGS METHOD PARAMETERS:", MethodKeys());
  return table;
}

void RWRBFGS::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  e->CopyInto(s.get());
  // y first holds the pulled-back gradient, because gradients at different points lie in different
  // tangent spaces and cannot be subtracted directly.
  Domain->coTangentVector(x1, e, x2, TrialGradient.get(), y.get());
  nV += 1;
  Domain->VectorMinusVector(x1, y.get(), CurrentGradient.get(), y.get());
  inpsy = Domain->Metric(x1, s.get(), y.get());
  ScaleFirstApproximation(x1);
  inpss = Domain->Metric(x1, s.get(), s.get());

  // Unlike RBFGS, the positivity bounds are never waived.
  IsUpdateHessian = AcceptsPair(false);
  if (IsUpdateHessian) {
    // In one dimension, s = 2 and y = 4 give ρ = 1/8 and H = 4/8 = 0.5, which maps y back to s.
    InverseBFGSUpdate(Domain, x2, InvHessian.get(), s.get(), y.get(), inpsy,
                      TransportedDirection.get(), InvHessian.get());
  }
  // Needed for a rejected pair too, since the next direction applies H to the gradient at x2.
  Domain->TranHInvTran(x1, e, x2, InvHessian.get(), TransportedInvHessian.get());
  AdoptTransported(InvHessian, TransportedInvHessian);
}

void RWRBFGS::PrintMethodInfo() {
  HostPrintf("\n\tinpss:%.3e,inpsy:%.3e,IsUpdateHessian:%d,", inpss, inpsy,
             IsUpdateHessian ? 1 : 0);
  HostPrintf("\n");
}

}  // namespace KESTREL
