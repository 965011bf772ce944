/*
 * Riemannian nonlinear conjugate gradients, with the next direction built in two stages. After a
 * step, UpdateAfterStep transports the old direction to the trial point, computes sigma by the
 * chosen formula and leaves sigma·T(d) − g2 in SearchDirection, with the preconditioned gradient
 * in place of g2 if the problem has a preconditioner. ComputeSearchDirection then keeps that
 * vector if it is a clear descent at the current point and otherwise falls back to steepest
 * descent. Both stages ask IsRestartIteration under the same IterCount, so an update skipped for a
 * restart is matched by a reset.
 */
#include "solvers/methods/RCG.h"

#include <cmath>
#include <iostream>

#include "utilities/Console.h"

namespace KESTREL {
namespace {

// Runs from FLETCHER_REEVES to HAGER_ZHANG, the range FormulaInUse accepts. A further formula
// needs a name here, a wider range there and a case in both update switches.
const char* const kRCGmethodNames[] = {"FLETCHER_REEVES", "POLAK_RIBIERE_MOD", "HESTENES_STIEFEL",
                                       "FR_PR",           "DAI_YUAN",          "HAGER_ZHANG"};

constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2^-52

// Whether a direction with slope ⟨d, g⟩ is kept: a clear descent. The divisions of the formulas
// are unguarded, so an infinite or NaN slope (a σ from a zero denominator) resets as well.
bool IsKeptDescent(double slope) { return std::isfinite(slope) && slope < -kEps; }

}  // namespace

const char* RCGmethodName(RCGmethodKind value) { return NameFromTable(kRCGmethodNames, value); }

RCG::RCG(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

RCG::~RCG() = default;

const ParameterTable& RCG::Parameters() {
  static const ParameterTable table(
      &SolversLS::Parameters(), "RCG METHOD PARAMETERS:",
      {
          Default("InitSteptype", BBSTEP),
          Integer("ManDim", &RCG::ManDim, std::numeric_limits<std::int64_t>::max(),
                  "restart period in iterations")
              .Printed("ManDim        :", LineEnd::kSameLine)
              .Valid([](std::int64_t period) { return period >= 0; }),
          Enumeration("RCGmethod", &RCG::RCGmethod, HESTENES_STIEFEL, kRCGmethodNames,
                      "formula of the direction update")
              .Printed("RCGmethod     :", LineEnd::kEndsLine),
      });
  return table;
}

void RCG::BindProblem(Problem* prob, const Element* initialx) {
  SolversLS::BindProblem(prob, initialx);
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void RCG::SetDefaults() {
  SolversLS::SetDefaults();
  // RCG's table is applied after the inherited defaults, so its BBSTEP for InitSteptype is the
  // value that stands.
  Parameters().SetDefaults(*this);
  sigma = 0.0;
  MethodName = "RCG";
}

void RCG::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  Parameters().SetParams(*this, params);
}

void RCG::CheckParams() {
  SolversLS::CheckParams();
  Parameters().CheckParams(*this);
}

void RCG::Run() {
  // The two differ exactly when RCGmethod is out of range. The fallback itself happens in
  // FormulaInUse whatever DEBUG is; only the warning depends on it, and RCGmethod keeps its value.
  if (FormulaInUse() != RCGmethod && DEBUG >= FINALRESULT) {
    StandardOutput() << "Warning: RCGmethod " << static_cast<std::int32_t>(RCGmethod)
                     << " does not exist!" << std::endl;
    StandardOutput() << "Use RCGmethod HESTENES_STIEFEL!" << std::endl;
  }
  SolversLS::Run();
}

bool RCG::IsRestartIteration() const {
  // The first direction of a run is always the negative gradient: whatever SearchDirection
  // holds then belongs to no earlier step of this run.
  if (IterCount == 0) return true;
  // ManDim = 3 restarts at iterations 0, 3, 6 and so on. ManDim = 0 turns the periodic restart
  // off, and testing it first also avoids a remainder by zero.
  return ManDim != 0 && IterCount % ManDim == 0;
}

RCGmethodKind RCG::FormulaInUse() const {
  const bool known = RCGmethod >= FLETCHER_REEVES && RCGmethod <= HAGER_ZHANG;
  return known ? RCGmethod : HESTENES_STIEFEL;
}

void RCG::ComputeSearchDirection() {
  // SearchDirection already holds the vector UpdateAfterStep built for this point, so keeping it
  // means returning without touching it. The slope bound is absolute: −1e-10 is kept, while −1e-17
  // resets although it is negative.
  if (!IsRestartIteration() &&
      IsKeptDescent(
          Domain->Metric(CurrentPoint.get(), SearchDirection.get(), CurrentGradient.get()))) {
    return;
  }
  if (Objective->HasPreconditioner()) {
    ResetToPreconditionedGradient();
    return;
  }
  Domain->ScalarTimesVector(CurrentPoint.get(), -1.0, CurrentGradient.get(), SearchDirection.get());
}

void RCG::ResetToPreconditionedGradient() {
  const Element* x = CurrentPoint.get();
  const Element* g = CurrentGradient.get();
  if (!PrecGradient) PrecGradient.reset(g->NewEmptyLike());
  Objective->PreConditioner(x, g, PrecGradient.get());
  gz = Domain->Metric(x, g, PrecGradient.get());
  // Marks gz as ⟨g, z⟩ of this iterate, which lets UpdatePreconditioned skip one preconditioner
  // call after the step.
  gzIteration = IterCount;
  Domain->ScalarTimesVector(x, -1.0, PrecGradient.get(), SearchDirection.get());
}

void RCG::UpdatePreconditioned() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  const Element* g1 = CurrentGradient.get();
  const Element* g2 = TrialGradient.get();
  Element* d = SearchDirection.get();
  Element* Td = TransportedDirection.get();
  if (!PrecGradient) PrecGradient.reset(g2->NewEmptyLike());
  Element* z = PrecGradient.get();
  // ⟨g1, z1⟩ at x1, the point the iteration began at (IterCount has moved on to x2's).
  if (gzIteration != IterCount - 1) {
    // z serves briefly for the preconditioned g1; only its product with g1 is needed, and z is
    // overwritten with the preconditioned g2 below.
    Objective->PreConditioner(x1, g1, z);
    gz = Domain->Metric(x1, g1, z);
  }
  // Saved before gz is replaced by the value at x2, since several formulas divide the new product
  // by the old one.
  const double gz1 = gz;
  Objective->PreConditioner(x2, g2, z);
  gz = Domain->Metric(x2, g2, z);
  gzIteration = IterCount;
  const auto at2 = [&](const Element* a, const Element* b) { return Domain->Metric(x2, a, b); };

  const RCGmethodKind formula = FormulaInUse();
  Domain->VectorTransport(x1, e, x2, d, Td);
  // y = g2 − T(g1) into d, which is free once T(d) has been taken; Fletcher–Reeves needs none.
  double yz = 0.0;
  if (formula != FLETCHER_REEVES) {
    Domain->VectorTransport(x1, e, x2, g1, d);
    Domain->VectorMinusVector(x2, g2, d, d);
    yz = at2(d, z);
  }
  switch (formula) {
    case FLETCHER_REEVES:
      sigma = gz / gz1;
      break;
    case POLAK_RIBIERE_MOD:
      sigma = yz / gz1;
      if (LineSearch_LS == STRONGWOLFE && sigma <= 0) sigma = 0.0;
      break;
    case HESTENES_STIEFEL:
      sigma = yz / at2(Td, d);
      break;
    case FR_PR: {
      const double pr = yz / gz1, fr = gz / gz1;
      // Clamps the Polak–Ribière value to [−fr, fr]: with fr = 0.5, pr = 0.8 gives 0.5, pr = −0.7
      // gives −0.5 and pr = 0.2 stays.
      sigma = pr < -fr ? -fr : (pr > fr ? fr : pr);
      break;
    }
    case DAI_YUAN:
      sigma = gz / at2(Td, d);
      break;
    case HAGER_ZHANG: {
      const double c = at2(d, Td);
      if (!PrecScratch) PrecScratch.reset(g2->NewEmptyLike());
      // The preconditioner is applied to y, still held in d, and needs its own vector because z
      // must survive for the final combination.
      Objective->PreConditioner(x2, d, PrecScratch.get());
      const double yMy = at2(d, PrecScratch.get());
      sigma = (yz - 2.0 * yMy * at2(Td, g2) / c) / c;
      break;
    }
  }
  // This overwrites the y held in d, so sigma has to be final by now.
  Domain->ScalarVectorMinusVector(x2, sigma, Td, z, d);
}

void RCG::UpdateAfterStep() {
  // IterCount already counts the new iterate, so this asks whether the coming direction is a
  // restart. If so, the work would be discarded by ComputeSearchDirection, and sigma keeps its
  // previous value.
  if (IsRestartIteration()) return;
  if (Objective->HasPreconditioner()) {
    UpdatePreconditioned();
    return;
  }
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  const Element* g1 = CurrentGradient.get();
  const Element* g2 = TrialGradient.get();
  Element* d = SearchDirection.get();
  Element* Td = TransportedDirection.get();
  const auto T = [&](const Element* v, Element* result) {
    Domain->VectorTransport(x1, e, x2, v, result);
  };
  const auto at1 = [&](const Element* a, const Element* b) { return Domain->Metric(x1, a, b); };
  const auto at2 = [&](const Element* a, const Element* b) { return Domain->Metric(x2, a, b); };

  // The order of the operations is part of each formula: d serves as scratch for y once T(d)
  // has been taken.
  switch (FormulaInUse()) {
    case FLETCHER_REEVES:
      // Each gradient is measured with the metric of its own tangent space, g2 at x2 and g1 at x1.
      // Squared norms of 1 and 4 give sigma = 0.25.
      sigma = at2(g2, g2) / at1(g1, g1);
      T(d, Td);
      break;
    case POLAK_RIBIERE_MOD:
      // This formula needs no T(d) to find sigma, so y is built in Td and d stays intact for the
      // transport that follows.
      T(g1, Td);
      Domain->VectorMinusVector(x2, g2, Td, Td);
      sigma = at2(Td, g2) / at1(g1, g1);
      if (LineSearch_LS == STRONGWOLFE && sigma <= 0) {
        // Td still holds y here rather than T(d), which does no harm as its factor is zero: the
        // new direction is −g2 and one transport is saved. Other line searches keep a negative
        // sigma.
        sigma = 0.0;
      } else {
        T(d, Td);
      }
      break;
    case HESTENES_STIEFEL:
      T(d, Td);
      T(g1, d);
      Domain->VectorMinusVector(x2, g2, d, d);
      sigma = at2(d, g2) / at2(Td, d);
      break;
    case FR_PR: {
      T(g1, Td);
      Domain->VectorMinusVector(x2, g2, Td, Td);
      const double pr = at2(Td, g2) / at1(g1, g1);
      const double fr = at2(g2, g2) / at1(g1, g1);
      sigma = pr < -fr ? -fr : (pr > fr ? fr : pr);
      // Replaces the y held in Td, so it must follow the computation of pr.
      T(d, Td);
      break;
    }
    case DAI_YUAN:
      T(d, Td);
      T(g1, d);
      Domain->VectorMinusVector(x2, g2, d, d);
      sigma = at2(g2, g2) / at2(Td, d);
      break;
    case HAGER_ZHANG: {
      T(d, Td);
      T(g1, d);
      Domain->VectorMinusVector(x2, g2, d, d);
      const double c = at2(d, Td);
      // Turns d from y into y − (2⟨y, y⟩/c)·T(d), whose product with g2 over c is sigma; c must be
      // taken before this. With ⟨y, g2⟩ = 3, ⟨y, y⟩ = 4, ⟨T(d), g2⟩ = 1 and c = 2, sigma = (3 −
      // 4·1)/2 = −0.5.
      Domain->ScalarVectorAddVector(x2, -2.0 * at2(d, d) / c, Td, d, d);
      sigma = at2(d, g2) / c;
      break;
    }
  }
  Domain->ScalarVectorMinusVector(x2, sigma, Td, g2, d);
}

void RCG::PrintMethodInfo() {
  // Evaluated on the fields as they are now, before the loop exchanges the iterates.
  const bool reset = IsRestartIteration() ||
                     !IsKeptDescent(Domain->Metric(CurrentPoint.get(), SearchDirection.get(),
                                                   CurrentGradient.get()));
  if (reset) {
    // On a restart iteration no sigma was computed, so the number printed is left from an earlier
    // update, or is the 0 set by SetDefaults.
    HostPrintf("\n\tsigma:%.3e,Reset search direction to the negative gradient,", sigma);
  } else {
    HostPrintf("\n\tsigma:%.3e,", sigma);
  }
  HostPrintf("\n");
}

}  // namespace KESTREL
