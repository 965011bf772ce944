/*
 * Updates a dense inverse Hessian by three rank-one corrections after the step's pair has been
 * formed at the new iterate. The transport of H comes first, then two tests on the pair, then the
 * corrections, so a rejected pair still leaves H carried to the new point. The direction itself
 * comes from DenseQuasiNewton.
 */
#include "solvers/methods/RBroydenFamily.h"

#include <cmath>

#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

namespace KESTREL {

// Its operator products are not counted in nH.
RBroydenFamily::RBroydenFamily(Problem* prob, const Element* initialx, LinearOPE* initialH)
    : DenseQuasiNewton("RBroydenFamily", Parameters(), false) {
  Initialize(prob, initialx, initialH);
}

RBroydenFamily::~RBroydenFamily() = default;

const ParameterTable& RBroydenFamily::Parameters() {
  static const ParameterTable table(&SolversLS::Parameters(),
                                    "RBROYDENFAMILY METHOD PARAMETERS:", MethodKeys());
  return table;
}

void RBroydenFamily::BindProblem(Problem* prob, const Element* initialx,
                                 const LinearOPE* initialH) {
  DenseQuasiNewton::BindProblem(prob, initialx, initialH);
  // The base call comes first because u takes its shape from the manifold of the problem just
  // bound.
  u.reset(Domain->GetTangentPrototype()->NewEmptyLike());
}

void RBroydenFamily::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  Element* Hy = TransportedDirection.get();
  Domain->VectorTransport(x1, e, x2, e, s.get());
  nV += 1;
  // Hy is scratch here: it holds T(grad f(x1)) until y is formed, and H̃y only from the
  // ApplyLinearOPE call on.
  Domain->VectorTransport(x1, e, x2, CurrentGradient.get(), Hy);
  nVp += 1;
  betay = Domain->Beta(x1, e);
  Domain->ScalarVectorMinusVector(x2, 1.0 / betay, TrialGradient.get(), Hy, y.get());
  inpsy = Domain->Metric(x2, s.get(), y.get());
  ScaleFirstApproximation(x2);
  Domain->TranHInvTran(x1, e, x2, InvHessian.get(), TransportedInvHessian.get());
  AdoptTransported(InvHessian, TransportedInvHessian);
  inpss = Domain->Metric(x2, s.get(), s.get());

  bool accepted = AcceptsPair(true);
  double yHy = 0.0;
  if (accepted) {
    Domain->ApplyLinearOPE(x2, InvHessian.get(), y.get(), Hy);
    yHy = Domain->Metric(x2, y.get(), Hy);
    // A yHy of 0, or one so small that its reciprocal overflows, rejects the pair before H is
    // written.
    accepted = std::isfinite(1.0 / yHy);
  }
  IsUpdateHessian = accepted;
  if (!accepted) return;
  // Hy, yHy and u are all taken from H̃ before the first correction overwrites it. With d = 1, H̃
  // = 1, s = 2 and y = 4: Hy = 4, yHy = 16, u = 2/8 − 4/16 = 0, and H = 1 − 16/16 + 4/8 = 0.5, so
  // H·y = 2 = s.
  Domain->VectorLinearCombination(x2, 1.0 / inpsy, s.get(), -1.0 / yHy, Hy, u.get());
  Phic = 1.0;
  Domain->ScaledRankOneUpdate(x2, InvHessian.get(), -1.0 / yHy, Hy, Hy, InvHessian.get());
  Domain->ScaledRankOneUpdate(x2, InvHessian.get(), 1.0 / inpsy, s.get(), s.get(),
                              InvHessian.get());
  Domain->ScaledRankOneUpdate(x2, InvHessian.get(), yHy * Phic, u.get(), u.get(), InvHessian.get());
}

void RBroydenFamily::PrintMethodInfo() {
  HostPrintf("\n\tbetay:%.3e,Phic:%.3e,inpss:%.3e,inpsy:%.3e,IsUpdateHessian:%d,", betay, Phic,
             inpss, inpsy, IsUpdateHessian ? 1 : 0);
  HostPrintf("\n");
}

}  // namespace KESTREL
