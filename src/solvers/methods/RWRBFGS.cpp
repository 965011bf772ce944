/*
 * Runs the line-search loop with a stored dense approximation H of the inverse Hessian, so a
 * direction costs one matrix product instead of a linear solve. UpdateAfterStep forms the pair s,
 * y in the tangent space of the old iterate, updates H if the pair passes the tests, and then
 * transports H to the new iterate. ComputeSearchDirection relies on that last step, since it
 * applies H to a gradient at the current point.
 */
#include "solvers/methods/RWRBFGS.h"

#include <cmath>

#include "solvers/methods/CautiousUpdate.h"
#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

namespace KESTREL {

RWRBFGS::RWRBFGS(Problem* prob, const Element* initialx, LinearOPE* initialH) {
  Initialize(prob, initialx, initialH);
}

RWRBFGS::~RWRBFGS() = default;

const ParameterTable& RWRBFGS::Parameters() {
  static const ParameterTable table(
      &SolversLS::Parameters(), "RWRBFGS METHOD PARAMETERS:",
      DenseQuasiNewtonParameters(&RWRBFGS::isconvex, &RWRBFGS::nu, &RWRBFGS::mu));
  return table;
}

void RWRBFGS::Initialize(Problem* prob, const Element* initialx, const LinearOPE* initialH) {
  BindProblem(prob, initialx, initialH);
  SetDefaults();
}

void RWRBFGS::BindProblem(Problem* prob, const Element* initialx, const LinearOPE* initialH) {
  SolversLS::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  MakeInverseHessians(tangent, initialH, InvHessian, TransportedInvHessian);
  s.reset(tangent->NewEmptyLike());
  y.reset(tangent->NewEmptyLike());
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RWRBFGS::SetDefaults() {
  SolversLS::SetDefaults();
  Parameters().SetDefaults(*this);
  MethodName = "RWRBFGS";
}

void RWRBFGS::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  Parameters().SetParams(*this, params);
}

void RWRBFGS::CheckParams() {
  SolversLS::CheckParams();
  Parameters().CheckParams(*this);
}

void RWRBFGS::Run() {
  // Both matrices must be ready before the loop starts; otherwise the run ends here without an
  // iteration.
  if (!PrepareInverseHessians(InvHessian.get(), TransportedInvHessian.get())) {
    EndWithoutRun();
    return;
  }
  SolversLS::Run();
}

void RWRBFGS::ComputeSearchDirection() {
  Domain->ApplyLinearOPE(CurrentPoint.get(), InvHessian.get(), CurrentGradient.get(),
                         SearchDirection.get());
  // Negates H·g in place, which turns it into a descent direction as long as H is positive
  // definite.
  Domain->ScalarTimesVector(CurrentPoint.get(), -1.0, SearchDirection.get(), SearchDirection.get());
  nH += 1;
}

void RWRBFGS::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  // The step already is a tangent vector at x1, so s needs no transport.
  e->CopyInto(s.get());
  // Brings the new gradient back to x1, where the old gradient can be subtracted from it to give
  // y.
  Domain->coTangentVector(x1, e, x2, TrialGradient.get(), y.get());
  nV += 1;
  Domain->VectorMinusVector(x1, y.get(), CurrentGradient.get(), y.get());
  inpsy = Domain->Metric(x1, s.get(), y.get());
  if (isconvex && IterCount == 1 && inpsy > 0) {
    // With ⟨s, y⟩ = 2 and ⟨y, y⟩ = 8, H becomes 0.25·I. If ⟨y, y⟩ underflows to zero the quotient
    // is infinite and H is kept.
    const double scale = inpsy / Domain->Metric(x1, y.get(), y.get());
    if (std::isfinite(scale)) InvHessian->ScaledIdentity(scale);
  }
  inpss = Domain->Metric(x1, s.get(), s.get());

  // GradNorm is still the norm at x1. Unlike RBFGS, the positivity bounds are never waived.
  IsUpdateHessian =
      PassesCautiousTest(inpsy, inpss, nu, mu, GradNorm, false) && std::isfinite(1.0 / inpsy);
  // A refused pair leaves H unchanged. The finite reciprocal demanded above also refuses a
  // positive inpsy so tiny that 1/inpsy overflows.
  if (IsUpdateHessian) {
    InverseBFGSUpdate(Domain, x2, InvHessian.get(), s.get(), y.get(), inpsy,
                      TransportedDirection.get(), InvHessian.get());
  }
  // Done whether or not H was updated, because the iterate moves either way.
  Domain->TranHInvTran(x1, e, x2, InvHessian.get(), TransportedInvHessian.get());
  AdoptTransported(InvHessian, TransportedInvHessian);
}

void RWRBFGS::PrintMethodInfo() {
  HostPrintf("\n\tinpss:%.3e,inpsy:%.3e,IsUpdateHessian:%d,", inpss, inpsy,
             IsUpdateHessian ? 1 : 0);
  HostPrintf("\n");
}

}  // namespace KESTREL
