/*
 * Runs the trust-region loop on a stored dense matrix B in place of the true Hessian. The inner
 * solver sees B only through HessianAction. After a trial step, UpdateAfterStep corrects B in the
 * tangent space of the old iterate; for an accepted step, ComputeTrialGradient then moves it to
 * the new one. That order matters, because the secant pair belongs to the old tangent space.
 */
#include "solvers/methods/RTRSR1.h"

#include <iostream>

#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

namespace KESTREL {

RTRSR1::RTRSR1(Problem* prob, const Element* initialx, const LinearOPE* initialB) {
  Initialize(prob, initialx, initialB);
}

RTRSR1::~RTRSR1() = default;

const ParameterTable& RTRSR1::Parameters() {
  // The two Default entries replace the values of theta and kappa inherited from the trust-region
  // table, which is why SetDefaults applies this table after the base class.
  static const ParameterTable table(
      &SolversTR::Parameters(), "RTRSR1 METHOD PARAMETERS:",
      {
          Default("theta", 0.1),
          Default("kappa", 0.1),
          Flag("isconvex", &RTRSR1::isconvex, false, "1: scale the first Hessian approximation")
              .Printed("isconvex      :", LineEnd::kEndsLine),
      });
  return table;
}

void RTRSR1::Run() {
  // The matrix is allocated during binding, so a failure there first shows here, before an
  // iteration could apply an operator without values.
  if (!HessianApprox->HasBlock()) {
    StandardOutput() << "Error: the " << HessianApprox->GetSize(0) << "-by-"
                     << HessianApprox->GetSize(0)
                     << " Hessian approximation cannot be allocated; the run does not start!"
                     << std::endl;
    EndWithoutRun();
    return;
  }
  SolversTR::Run();
}

void RTRSR1::Initialize(Problem* prob, const Element* initialx, const LinearOPE* initialB) {
  BindProblem(prob, initialx, initialB);
  SetDefaults();
}

void RTRSR1::BindProblem(Problem* prob, const Element* initialx, const LinearOPE* initialB) {
  SolversTR::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  // B acts on the stored coordinates of a tangent vector, so its order is their number: length 50
  // gives a 50-by-50 matrix.
  const std::int64_t order = tangent->GetLength();
  HessianApprox = std::make_unique<LinearOPE>(order);
  TransportedHessianApprox.reset(HessianApprox->NewEmptyLike());
  // B is applied to tangent vectors by a dense product of its order: an operator of another
  // order, or one without values, would be read out of bounds.
  const bool usable = initialB != nullptr && initialB->GetSize(0) == order &&
                      initialB->GetSize(1) == order && initialB->GetNumDims() == 2 &&
                      initialB->HasBlock();
  if (usable) {
    initialB->CopyInto(static_cast<SmartSpace*>(HessianApprox.get()));
  } else {
    if (initialB != nullptr) {
      StandardOutput()
          << "Warning: the initial Hessian approximation does not fit the tangent space; "
             "the identity is used!"
          << std::endl;
    }
    HessianApprox->ScaledIdentity(1.0);
  }
  s.reset(tangent->NewEmptyLike());
  y.reset(tangent->NewEmptyLike());
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RTRSR1::SetDefaults() {
  SolversTR::SetDefaults();
  Parameters().SetDefaults(*this);
  MethodName = "RTRSR1";
}

void RTRSR1::CheckParams() {
  SolversTR::CheckParams();
  Parameters().CheckParams(*this);
}

void RTRSR1::SetParams(ParameterMap params) {
  SolversTR::SetParams(params);
  Parameters().SetParams(*this, params);
}

void RTRSR1::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  // Fills s and y and returns c = ⟨s, y - B·s⟩, the denominator of the update. It also leaves the
  // difference itself in HessianStep, so no further product with B is needed.
  const double c = SecantPairOfTrialStep(s.get(), y.get());
  const Element* v = HessianStep.get();  // y − B·s
  if (isconvex && IterCount == 1) {
    const double sy = Domain->Metric(x1, s.get(), y.get());
    // A positive sy rules out a zero divisor and a negative multiple of the identity. With ⟨s, y⟩
    // = 2 and ⟨y, y⟩ = 8, B becomes 4·I.
    if (sy > 0) HessianApprox->ScaledIdentity(Domain->Metric(x1, y.get(), y.get()) / sy);
  }
  inpss = Domain->Metric(x1, s.get(), s.get());
  const double w = Domain->Metric(x1, v, v);
  // For ss = w = 1, c = 1e-9 is refused, as its square 1e-18 lies below 2^-52, while c = 1e-6
  // passes.
  IsUpdateHessian = SR1UpdateIsSafe(c, inpss, w, GradNorm / InitialGradNorm);
  if (IsUpdateHessian) {
    // Updates B in place. The test above has excluded c = 0, so the reciprocal does not divide by
    // zero; a negative c is allowed, and B may become indefinite.
    Domain->ScaledRankOneUpdate(x1, HessianApprox.get(), 1.0 / c, v, v, HessianApprox.get());
  }
}

void RTRSR1::PrintMethodInfo() {
  HostPrintf("\n\tinpss:%.3e,IsUpdateHessian:%d,", inpss, static_cast<int>(IsUpdateHessian));
  HostPrintf("\n");
}

void RTRSR1::HessianAction(const Element* v, Element* result) {
  Domain->ApplyLinearOPE(CurrentPoint.get(), HessianApprox.get(), v, result);
}

// Evaluates no gradient: the hook serves to move B along Step, and needs CurrentPoint to be still
// the old iterate.
void RTRSR1::ComputeTrialGradient() {
  // An empty work operator, so that a transport the manifold does not provide (it says so and
  // leaves its output untouched) cannot hand back stale values or no values at all.
  TransportedHessianApprox.reset(HessianApprox->NewEmptyLike());
  Domain->TranHInvTran(CurrentPoint.get(), Step.get(), TrialPoint.get(), HessianApprox.get(),
                       TransportedHessianApprox.get());
  // The carried operator becomes B; without one, B goes on untransported.
  if (TransportedHessianApprox->HasBlock())
    AdoptTransported(HessianApprox, TransportedHessianApprox);
}

}  // namespace KESTREL
