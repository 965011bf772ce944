/*
 * Runs a line-search quasi-Newton method whose dense inverse Hessian is corrected by three
 * rank-one terms. ComputeSearchDirection applies InvHessian at CurrentPoint; UpdateAfterStep then
 * builds the pair, transports the operator to TrialPoint and adds the terms if the pair is
 * accepted. Run has to ready both operators before the base loop uses them.
 */
#include "solvers/methods/RBroydenFamily.h"

#include <cmath>

#include "solvers/methods/CautiousUpdate.h"
#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

namespace KESTREL {
RBroydenFamily::RBroydenFamily(Problem* prob, const Element* initialx, LinearOPE* initialH) {
  Initialize(prob, initialx, initialH);
}

RBroydenFamily::~RBroydenFamily() = default;

const ParameterTable& RBroydenFamily::Parameters() {
  static const ParameterTable table(
      &SolversLS::Parameters(), "RBROYDENFAMILY METHOD PARAMETERS:",
      DenseQuasiNewtonParameters(&RBroydenFamily::isconvex, &RBroydenFamily::nu,
                                 &RBroydenFamily::mu));
  return table;
}

void RBroydenFamily::Initialize(Problem* prob, const Element* initialx, const LinearOPE* initialH) {
  BindProblem(prob, initialx, initialH);
  SetDefaults();
}

void RBroydenFamily::BindProblem(Problem* prob, const Element* initialx,
                                 const LinearOPE* initialH) {
  SolversLS::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  MakeInverseHessians(tangent, initialH, InvHessian, TransportedInvHessian);
  s.reset(tangent->NewEmptyLike());
  y.reset(tangent->NewEmptyLike());
  // u needs storage of its own, because s and Hy are both still in use after it is formed.
  u.reset(tangent->NewEmptyLike());
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RBroydenFamily::SetDefaults() {
  SolversLS::SetDefaults();
  Parameters().SetDefaults(*this);
  MethodName = "RBroydenFamily";
}

void RBroydenFamily::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  Parameters().SetParams(*this, params);
}

void RBroydenFamily::CheckParams() {
  SolversLS::CheckParams();
  Parameters().CheckParams(*this);
}

void RBroydenFamily::Run() {
  if (!PrepareInverseHessians(InvHessian.get(), TransportedInvHessian.get())) {
    EndWithoutRun();
    return;
  }
  SolversLS::Run();
}

void RBroydenFamily::ComputeSearchDirection() {
  Domain->ApplyLinearOPE(CurrentPoint.get(), InvHessian.get(), CurrentGradient.get(),
                         SearchDirection.get());
  Domain->ScalarTimesVector(CurrentPoint.get(), -1.0, SearchDirection.get(), SearchDirection.get());
}

void RBroydenFamily::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  // Hy is an alias for scratch storage with two uses in turn: first the transported gradient,
  // until y is formed, and then the product H·y.
  Element* Hy = TransportedDirection.get();
  Domain->VectorTransport(x1, e, x2, e, s.get());
  nV += 1;
  Domain->VectorTransport(x1, e, x2, CurrentGradient.get(), Hy);
  nVp += 1;
  betay = Domain->Beta(x1, e);
  Domain->ScalarVectorMinusVector(x2, 1.0 / betay, TrialGradient.get(), Hy, y.get());
  inpsy = Domain->Metric(x2, s.get(), y.get());
  // This replaces H even if the pair is rejected further down. A scale that is not finite, as when
  // ⟨y, y⟩ underflows to zero, leaves H alone.
  if (isconvex && IterCount == 1 && inpsy > 0) {
    const double scale = inpsy / Domain->Metric(x2, y.get(), y.get());
    if (std::isfinite(scale)) InvHessian->ScaledIdentity(scale);
  }
  Domain->TranHInvTran(x1, e, x2, InvHessian.get(), TransportedInvHessian.get());
  AdoptTransported(InvHessian, TransportedInvHessian);
  inpss = Domain->Metric(x2, s.get(), s.get());

  // GradNorm is still the norm at x1: the loop refreshes it after this call.
  bool accepted = PassesCautiousTest(inpsy, inpss, nu, mu, GradNorm,
                                     GradNorm / InitialGradNorm < kCautiousWaiverRatio) &&
                  std::isfinite(1.0 / inpsy);
  double yHy = 0.0;
  if (accepted) {
    // The product needs the operator already carried to x2, where y lives. It is formed after the
    // cautious test, so a pair that fails there costs no operator product.
    Domain->ApplyLinearOPE(x2, InvHessian.get(), y.get(), Hy);
    yHy = Domain->Metric(x2, y.get(), Hy);
    accepted = std::isfinite(1.0 / yHy);
  }
  if (!accepted) {
    IsUpdateHessian = false;
    return;
  }
  // ⟨u, y⟩ = ⟨s, y⟩/⟨s, y⟩ − ⟨y, Hy⟩/⟨y, Hy⟩ = 0, so the Phic term below changes H without
  // disturbing H·y = s.
  Domain->VectorLinearCombination(x2, 1.0 / inpsy, s.get(), -1.0 / yHy, Hy, u.get());
  // Phic is set again on each accepted update, so a value assigned elsewhere would not survive to
  // the last term.
  Phic = 1.0;
  // Hy and yHy must stay those of the operator before this first correction. In one dimension, H =
  // 2, s = 1 and y = 4 give Hy = 8 and yHy = 32: this term leaves 2 − 64/32 = 0, the next adds
  // 1/4, and H·y = 1 = s.
  Domain->ScaledRankOneUpdate(x2, InvHessian.get(), -1.0 / yHy, Hy, Hy, InvHessian.get());
  Domain->ScaledRankOneUpdate(x2, InvHessian.get(), 1.0 / inpsy, s.get(), s.get(),
                              InvHessian.get());
  // With Phic = 0 this term would vanish and leave the DFP inverse update; the factor 1 completes
  // it to BFGS.
  Domain->ScaledRankOneUpdate(x2, InvHessian.get(), yHy * Phic, u.get(), u.get(), InvHessian.get());
  IsUpdateHessian = true;
}

void RBroydenFamily::PrintMethodInfo() {
  HostPrintf("\n\tbetay:%.3e,Phic:%.3e,inpss:%.3e,inpsy:%.3e,IsUpdateHessian:%d,", betay, Phic,
             inpss, inpsy, IsUpdateHessian ? 1 : 0);
  HostPrintf("\n");
}

}  // namespace KESTREL
