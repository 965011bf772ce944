/*
 * Runs a line-search quasi-Newton method that keeps a dense inverse Hessian and corrects it after
 * each step. Run readies the operators before the base loop, ComputeSearchDirection applies
 * InvHessian at CurrentPoint, and UpdateAfterStep moves it to TrialPoint before adding the new
 * pair. TransportedInvHessian receives each transport, and TransportedDirection serves as scratch
 * space during the update.
 */
#include "solvers/methods/RBFGS.h"

#include <cmath>

#include "solvers/methods/CautiousUpdate.h"
#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

namespace KESTREL {

RBFGS::RBFGS(Problem* prob, const Element* initialx, LinearOPE* initialH) {
  Initialize(prob, initialx, initialH);
}

RBFGS::~RBFGS() = default;

const ParameterTable& RBFGS::Parameters() {
  static const ParameterTable table(
      &SolversLS::Parameters(), "RBFGS METHOD PARAMETERS:",
      DenseQuasiNewtonParameters(&RBFGS::isconvex, &RBFGS::nu, &RBFGS::mu));
  return table;
}

void RBFGS::Initialize(Problem* prob, const Element* initialx, const LinearOPE* initialH) {
  // Virtual calls made during construction reach this class's overrides, not those of a class
  // derived from it.
  BindProblem(prob, initialx, initialH);
  SetDefaults();
}

void RBFGS::BindProblem(Problem* prob, const Element* initialx, const LinearOPE* initialH) {
  SolversLS::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  MakeInverseHessians(tangent, initialH, InvHessian, TransportedInvHessian);
  s.reset(tangent->NewEmptyLike());
  y.reset(tangent->NewEmptyLike());
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RBFGS::SetDefaults() {
  SolversLS::SetDefaults();
  Parameters().SetDefaults(*this);
  MethodName = "RBFGS";
}

void RBFGS::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  Parameters().SetParams(*this, params);
}

void RBFGS::CheckParams() {
  SolversLS::CheckParams();
  Parameters().CheckParams(*this);
}

void RBFGS::Run() {
  // The base loop must not start without both operators, since the first direction already applies
  // InvHessian.
  if (!PrepareInverseHessians(InvHessian.get(), TransportedInvHessian.get())) {
    EndWithoutRun();
    return;
  }
  SolversLS::Run();
}

void RBFGS::ComputeSearchDirection() {
  Domain->ApplyLinearOPE(CurrentPoint.get(), InvHessian.get(), CurrentGradient.get(),
                         SearchDirection.get());
  Domain->ScalarTimesVector(CurrentPoint.get(), -1.0, SearchDirection.get(), SearchDirection.get());
  nH += 1;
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
  // The scaling comes before the transport, while H still belongs to x1, and it also replaces an
  // operator supplied by the caller. With ⟨s, y⟩ = 2 and ⟨y, y⟩ = 8, H becomes 0.25·I; the sign
  // test keeps the factor from being negative.
  if (isconvex && IterCount == 1 && inpsy > 0) {
    const double scale = inpsy / Domain->Metric(x2, y.get(), y.get());
    if (std::isfinite(scale)) InvHessian->ScaledIdentity(scale);
  }
  // H is carried over before the pair is judged, because even after a rejection the next direction
  // needs an operator on the tangent space at x2.
  Domain->TranHInvTran(x1, e, x2, InvHessian.get(), TransportedInvHessian.get());
  AdoptTransported(InvHessian, TransportedInvHessian);
  inpss = Domain->Metric(x2, s.get(), s.get());

  // GradNorm is still the norm at x1: the loop refreshes it after this call.
  const bool accepted = PassesCautiousTest(inpsy, inpss, nu, mu, GradNorm,
                                           GradNorm / InitialGradNorm < kCautiousWaiverRatio) &&
                        std::isfinite(1.0 / inpsy);
  // The reciprocal test also catches a nonzero ⟨s, y⟩ that is too small: 1/1e-310 overflows to
  // infinity.
  if (!accepted) {
    IsUpdateHessian = false;
    return;
  }
  // The transported gradient was last needed for y, so its storage is free to be the work vector
  // here.
  InverseBFGSUpdate(Domain, x2, InvHessian.get(), s.get(), y.get(), inpsy,
                    TransportedDirection.get(), InvHessian.get());
  IsUpdateHessian = true;
}

// The inner products are refreshed before the test, so after a rejection they show the values that
// failed.
void RBFGS::PrintMethodInfo() {
  HostPrintf("\n\tbetay:%.3e,inpss:%.3e,inpsy:%.3e,IsUpdateHessian:%d,", betay, inpss, inpsy,
             IsUpdateHessian ? 1 : 0);
  HostPrintf("\n");
}

}  // namespace KESTREL
