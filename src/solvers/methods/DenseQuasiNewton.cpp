/*
 * Steps along the negative gradient multiplied by a dense approximation H of the inverse Hessian.
 * Initialize binds the problem, which creates H, its work operator and the pair s, y, then sets
 * the defaults; Run readies both operators before handing over to the line-search loop.
 * ScaleFirstApproximation and AcceptsPair only read inpsy and inpss, so a method's update must set
 * them for the current step before calling either.
 */
#include "solvers/methods/DenseQuasiNewton.h"

#include <cmath>

#include "solvers/methods/CautiousUpdate.h"
#include "solvers/methods/DenseOperators.h"

namespace KESTREL {

DenseQuasiNewton::DenseQuasiNewton(const char* name, const ParameterTable& table,
                                   bool countsDirections)
    : name_(name), table_(table), countsDirections_(countsDirections) {}

DenseQuasiNewton::~DenseQuasiNewton() = default;

std::vector<Parameter> DenseQuasiNewton::MethodKeys() {
  return DenseQuasiNewtonParameters(&DenseQuasiNewton::isconvex, &DenseQuasiNewton::nu,
                                    &DenseQuasiNewton::mu);
}

void DenseQuasiNewton::Initialize(Problem* prob, const Element* initialx,
                                  const LinearOPE* initialH) {
  BindProblem(prob, initialx, initialH);
  SetDefaults();
}

void DenseQuasiNewton::BindProblem(Problem* prob, const Element* initialx,
                                   const LinearOPE* initialH) {
  SolversLS::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  MakeInverseHessians(tangent, initialH, InvHessian, TransportedInvHessian);
  s.reset(tangent->NewEmptyLike());
  y.reset(tangent->NewEmptyLike());
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void DenseQuasiNewton::SetDefaults() {
  SolversLS::SetDefaults();
  // Applied after the line-search defaults because the method's table also carries a default for
  // InitSteptype, a line-search key.
  table_.SetDefaults(*this);
  MethodName = name_;
}

void DenseQuasiNewton::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  table_.SetParams(*this, params);
}

void DenseQuasiNewton::CheckParams() {
  SolversLS::CheckParams();
  table_.CheckParams(*this);
}

void DenseQuasiNewton::Run() {
  if (!PrepareInverseHessians(InvHessian.get(), TransportedInvHessian.get())) {
    EndWithoutRun();
    return;
  }
  SolversLS::Run();
}

void DenseQuasiNewton::ComputeSearchDirection() {
  Domain->ApplyLinearOPE(CurrentPoint.get(), InvHessian.get(), CurrentGradient.get(),
                         SearchDirection.get());
  Domain->ScalarTimesVector(CurrentPoint.get(), -1.0, SearchDirection.get(), SearchDirection.get());
  if (countsDirections_) nH += 1;
}

void DenseQuasiNewton::ScaleFirstApproximation(const Element* x) {
  // The negated comparison also stops on a NaN, which inpsy <= 0 would let through.
  if (!isconvex || IterCount != 1 || !(inpsy > 0)) return;
  const double scale = inpsy / Domain->Metric(x, y.get(), y.get());
  // Overwrites all of H, including an initial operator from the caller: ⟨s, y⟩ = 2 and ⟨y, y⟩ = 4
  // give 0.5·I.
  if (std::isfinite(scale)) InvHessian->ScaledIdentity(scale);
}

bool DenseQuasiNewton::AcceptsPair(bool allowWaiver) const {
  // GradNorm is still the norm at x1: the loop refreshes it after UpdateAfterStep.
  const bool nearConvergence = allowWaiver && GradNorm / InitialGradNorm < kCautiousWaiverRatio;
  // With the bounds waived a tiny ⟨s, y⟩ can pass the test: 1e-310 has the reciprocal 1e310, which
  // overflows a double to infinity, so the pair is rejected here.
  return PassesCautiousTest(inpsy, inpss, nu, mu, GradNorm, nearConvergence) &&
         std::isfinite(1.0 / inpsy);
}

}  // namespace KESTREL
