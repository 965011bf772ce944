/*
 * Carries the dense inverse Hessian to the new iterate after a step and corrects it there with the
 * step's secant pair, while the direction and the operators' setup are left to DenseQuasiNewton.
 */
#include "solvers/methods/RBFGS.h"

#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

namespace KESTREL {

RBFGS::RBFGS(Problem* prob, const Element* initialx, LinearOPE* initialH)
    : DenseQuasiNewton("RBFGS", Parameters(), true) {
  Initialize(prob, initialx, initialH);
}

RBFGS::~RBFGS() = default;

const ParameterTable& RBFGS::Parameters() {
  static const ParameterTable table(&SolversLS::Parameters(),
                                    "RBFGS METHOD PARAMETERS:", MethodKeys());
  return table;
}

void RBFGS::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  Domain->VectorTransport(x1, e, x2, e, s.get());
  nV += 1;
  Domain->VectorTransport(x1, e, x2, CurrentGradient.get(), TransportedDirection.get());
  nVp += 1;
  betay = Domain->Beta(x1, e);
  Domain->ScalarVectorMinusVector(x2, 1.0 / betay, TrialGradient.get(), TransportedDirection.get(),
                                  y.get());
  inpsy = Domain->Metric(x2, s.get(), y.get());
  // Reads inpsy, and comes before the transport so that a rescaled first H is what is carried to
  // x2 and then updated.
  ScaleFirstApproximation(x2);
  Domain->TranHInvTran(x1, e, x2, InvHessian.get(), TransportedInvHessian.get());
  AdoptTransported(InvHessian, TransportedInvHessian);
  inpss = Domain->Metric(x2, s.get(), s.get());

  IsUpdateHessian = AcceptsPair(true);
  // The transported operator was adopted above, so H belongs to x2 even when the pair is rejected.
  if (!IsUpdateHessian) return;
  // With d = 1, s = 2 and y = 4, ρ = 1/8 makes I − ρ s yᵀ zero, and H = ρ·s·s = 0.5 gives H·y = 2
  // = s.
  InverseBFGSUpdate(Domain, x2, InvHessian.get(), s.get(), y.get(), inpsy,
                    TransportedDirection.get(), InvHessian.get());
}

void RBFGS::PrintMethodInfo() {
  HostPrintf("\n\tbetay:%.3e,inpss:%.3e,inpsy:%.3e,IsUpdateHessian:%d,", betay, inpss, inpsy,
             IsUpdateHessian ? 1 : 0);
  HostPrintf("\n");
}

}  // namespace KESTREL
