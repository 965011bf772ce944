#include "solvers/SolversTR.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "utilities/Console.h"
#include "utilities/Interrupt.h"
#include "utilities/Timer.h"

namespace KESTREL {
namespace {

const char* const kInnerStatusNames[] = {"NEGCURVTURE", "EXCREGION", "LCON", "SCON", "MAXITER"};

// The radius update's thresholds on rho; fixed, not parameters.
constexpr double kGoodRatio = 0.75;
constexpr double kPoorRatio = 0.25;
// √ε = 2^-26: a relative cost decrease below it is too small for rho to be trusted, so such a
// decrease is accepted whatever rho says.
constexpr double kSqrtEpsilon = 0x1p-26;

}  // namespace

const char* InnerStatusName(InnerStatus value) { return NameFromTable(kInnerStatusNames, value); }

const ParameterTable& SolversTR::Parameters() {
  static const ParameterTable table(
      &Solvers::Parameters(), "TRUST REGION TYPE METHODS PARAMETERS:",
      {
          Real("initial_Delta", &SolversTR::initial_Delta, 1.0, "first radius")
              .Printed("initial_Delta :", LineEnd::kSameLine)
              .Valid([](double radius) { return radius > 0; }),
          Real("Acceptence_Rho", &SolversTR::Acceptence_Rho, 0.1,
               "acceptance threshold of the decrease ratio")
              .Printed("Acceptence_Rho:", LineEnd::kEndsLine)
              .Valid([](double rho) { return rho > 0 && rho < 0.25; }),
          Real("Shrinked_tau", &SolversTR::Shrinked_tau, 0.25, "radius reduction factor")
              .Printed("Shrinked_tau  :", LineEnd::kSameLine)
              .Valid([](double tau) { return tau > 0 && tau < 1; }),
          Real("Magnified_tau", &SolversTR::Magnified_tau, 2.0, "radius enlargement factor")
              .Printed("Magnified tau :", LineEnd::kEndsLine)
              .Valid([](double tau) { return tau > 1; }),
          Real("minimum_Delta", &SolversTR::minimum_Delta, std::numeric_limits<double>::epsilon(),
               "smallest radius")
              .Printed("minimum_Delta :", LineEnd::kSameLine)
              .Valid([](const SolversTR& s) {
                return s.minimum_Delta > 0 && s.minimum_Delta <= s.maximum_Delta;
              }),
          Real("maximum_Delta", &SolversTR::maximum_Delta, 1000.0, "largest radius")
              .Printed("maximum_Delta :", LineEnd::kEndsLine)
              .Valid([](const SolversTR& s) {
                return s.maximum_Delta > 0 && s.maximum_Delta >= s.minimum_Delta;
              }),
          Integer("Min_Inner_Iter", &SolversTR::Min_Inner_Iter, 0,
                  "inner iterations before the residual test applies")
              .Printed("Min_Inner_Iter:", LineEnd::kSameLine)
              .Valid([](const SolversTR& s) {
                return s.Min_Inner_Iter >= 0 && s.Min_Inner_Iter <= s.Max_Inner_Iter;
              }),
          Integer("Max_Inner_Iter", &SolversTR::Max_Inner_Iter, 1000, "inner iteration limit")
              .Printed("Max_Inner_Iter:", LineEnd::kEndsLine)
              .Valid([](const SolversTR& s) {
                return s.Max_Inner_Iter >= 0 && s.Max_Inner_Iter >= s.Min_Inner_Iter;
              }),
          // The residual test of the methods; RTRSD and the SR1 methods give their own.
          Real("theta", &SolversTR::theta, 1.0, "exponent of the superlinear residual test")
              .Printed("theta         :", LineEnd::kSameLine)
              .Valid([](double exponent) { return exponent >= 0; }),
          Real("kappa", &SolversTR::kappa, 0.1, "factor of the linear residual test")
              .Printed("kappa         :", LineEnd::kEndsLine)
              .Valid([](double factor) { return factor > 0 && factor < 1; }),
          Flag("useRand", &SolversTR::useRand, false,
               "1: start the inner solver through a Hessian action")
              .Printed("useRand       :", LineEnd::kEndsLine),
      });
  return table;
}

SolversTR::~SolversTR() = default;

void SolversTR::Run() {
  StartTick = TickCount();
  Solvers::Run();

  CurrentCost = Objective->Cost(CurrentPoint.get());
  nf += 1;
  Objective->Gradient(CurrentPoint.get(), CurrentGradient.get());
  ng += 1;
  InitialGradNorm = GradNorm = NormOf(CurrentPoint.get(), CurrentGradient.get());
  TrialCost = CurrentCost;
  IterCount = 0;
  ReportStart();

  Radius = initial_Delta;
  // A radius that is not a positive number admits no step at all: the run ends as it does when
  // the radius falls below its minimum, instead of rejecting null steps until Max_Iteration.
  const bool radiusUsable = Radius > 0;
  if (!radiusUsable && DEBUG >= FINALRESULT)
    StandardOutput() << "reach the minimum of radius" << std::endl;
  Radius = std::min(Radius, kLargestRadius);

  // TimeBound ends every run, also one that Min_Iteration would keep going: an unreachable
  // Min_Iteration must not turn into a run without end. A start whose cost or gradient is not a
  // number ends it at once, and so does the radius falling below its minimum.
  bool stopped = false, timeUp = false, radiusTooSmall = !radiusUsable;
  const bool nonFinite = !StartIsFinite();
  while (!radiusTooSmall && !nonFinite && !timeUp &&
         ((!stopped && IterCount < Max_Iteration) || IterCount < Min_Iteration)) {
    PollInterrupt();
    TrialGradientIsCurrent = false;
    InitialInnerVector();
    tCG();
    Domain->Retraction(CurrentPoint.get(), Step.get(), TrialPoint.get());
    nR += 1;
    TrialCost = Objective->Cost(TrialPoint.get());
    nf += 1;
    if (!HessianStepFromInnerSolver()) {
      HessianAction(Step.get(), HessianStep.get());
      nH += 1;
    }
    // StartVector is free until the next iteration: it holds g + ½Hη for the predicted change.
    Domain->ScalarVectorAddVector(CurrentPoint.get(), 0.5, HessianStep.get(), CurrentGradient.get(),
                                  StartVector.get());
    const double predicted = Domain->Metric(CurrentPoint.get(), Step.get(), StartVector.get());
    rho = -((CurrentCost - TrialCost) / predicted);
    if (RoundingDecidesRatio(predicted)) rho = RatioUnderRounding(predicted);
    UpdateAfterStep();
    if (!UpdateRadius()) {
      radiusTooSmall = true;
      break;
    }

    // A trial is taken for the decrease the model predicted (a step the model expects no
    // decrease from, p = 0 or a ratio that is not a number, is never taken uphill), or for a
    // decrease too small for the ratio to be trusted.
    const bool smallDecrease =
        std::fabs(CurrentCost - TrialCost) / (std::fabs(CurrentCost) + 1.0) < kSqrtEpsilon &&
        CurrentCost > TrialCost;
    const bool accepted =
        (predicted < 0 && std::isfinite(rho) && rho > Acceptence_Rho) || smallDecrease;
    // The stop is decided on the point the run would return: an accepted trial with its own
    // gradient and norm, which the caller's test sees together. A rejected trial leaves the
    // current point, which that test has seen already; the built-in criteria and the time
    // bound look again.
    if (accepted) {
      ComputeTrialGradient();
      GradNorm = NormOf(TrialPoint.get(), TrialGradient.get());
    }
    stopped = (accepted || StopTestFunction == nullptr) && IsStopped();
    timeUp = ElapsedSeconds() > TimeBound;

    if (accepted) {
      IterCount += 1;
      std::swap(CurrentPoint, TrialPoint);
      std::swap(CurrentGradient, TrialGradient);
      if (DEBUG >= ITERRESULT && IsOutputIteration()) {
        PrintIterInfo();
        PrintMethodInfo();
      }
      CurrentCost = TrialCost;
    } else {
      IterCount += 1;
      if (DEBUG >= ITERRESULT && IsOutputIteration()) {
        StandardOutput() << "X_{" << IterCount << "} WAS REJECTED." << std::endl;
        PrintIterInfo();
        PrintMethodInfo();
      }
    }
    RecordHistory(IterCount, TrialCost, GradNorm);
    ReportProgress(IterCount, CurrentCost, GradNorm, false);
  }

  // The run returns CurrentPoint; after a rejected last trial (or an end by the minimum radius)
  // TrialCost would describe a point that is not returned, so the final figures take the cost
  // of the returned point. The history keeps the rejected cost.
  TrialCost = CurrentCost;
  StopCause = nonFinite        ? StopReason::kNonFinite
              : stopped        ? PendingStop
              : radiusTooSmall ? StopReason::kMinRadius
              : timeUp         ? StopReason::kTimeBound
                               : StopReason::kMaxIteration;
  ElapsedTime = ElapsedSeconds();
  if (RecordsHistory()) SetHistoryLengthFromIterCount();
  ReportEnd();
}

bool SolversTR::ClearOfThresholds(double ratio, double error) const {
  for (double threshold : {Acceptence_Rho, kPoorRatio, kGoodRatio}) {
    if (!(std::fabs(ratio - threshold) > error)) return false;
  }
  return true;
}

bool SolversTR::RoundingDecidesRatio(double predicted) const {
  if (!(predicted < 0) || !std::isfinite(predicted) || !std::isfinite(TrialCost)) return false;
  // The ratio's error from the rounding of the two costs, against each threshold it is read at.
  return !ClearOfThresholds(rho, CostRounding(CurrentCost, TrialCost) / -predicted);
}

double SolversTR::RatioUnderRounding(double predicted) {
  bool accurate = false;
  const double change = TrialCostChange(&accurate);
  const double floor =
      accurate ? StoredPointRounding(CurrentCost, TrialCost) : CostRounding(CurrentCost, TrialCost);
  const double ratio = change / predicted;
  if (ClearOfThresholds(ratio, floor / -predicted)) return ratio;
  if (!NearStationary()) return (floor - change) / (floor - predicted);
  // The change along the step from the slopes at its two ends, ½(⟨g_x, η⟩ + ⟨g_y, DR(η)⟩), exact
  // for a quadratic: it tells a model that fits from one that does not where no cost can.
  EnsureTrialGradient();
  Domain->DiffRetraction(CurrentPoint.get(), Step.get(), TrialPoint.get(), Step.get(),
                         StartVector.get(), true);
  nV += 1;
  const double fromSlopes =
      0.5 * (Domain->Metric(CurrentPoint.get(), CurrentGradient.get(), Step.get()) +
             Domain->Metric(TrialPoint.get(), TrialGradient.get(), StartVector.get()));
  return fromSlopes / predicted;
}

bool SolversTR::UpdateRadius() {
  if (rho > kGoodRatio) {
    const double previous = Radius;
    if (tCGstatus == NEGCURVTURE || tCGstatus == EXCREGION) Radius = Magnified_tau * Radius;
    if (Radius > maximum_Delta) {
      if (DEBUG >= FINALRESULT) StandardOutput() << "reach the maximum of radius" << std::endl;
      Radius = maximum_Delta;
    }
    // A factor or bound that is not a positive number must not take the radius away after a
    // good step: the radius stays.
    if (!(Radius > 0)) Radius = previous;
    Radius = std::min(Radius, kLargestRadius);
  } else if (rho < kPoorRatio) {
    Radius = Shrinked_tau * Radius;
    // Below the minimum, or 0 or not a number (a minimum_Delta ≤ 0 lets the radius underflow):
    // no further step can be trusted.
    if (Radius < minimum_Delta || !(Radius > 0)) {
      if (DEBUG >= FINALRESULT) StandardOutput() << "reach the minimum of radius" << std::endl;
      return false;
    }
    Radius = std::min(Radius, kLargestRadius);
  }
  return true;
}

void SolversTR::CheckParams() {
  Solvers::CheckParams();
  Parameters().CheckParams(*this);
}

void SolversTR::SetParams(ParameterMap params) {
  Solvers::SetParams(params);
  Parameters().SetParams(*this, params);
}

void SolversTR::BindProblem(Problem* prob, const Element* initialx) {
  Solvers::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  for (std::unique_ptr<Element>* vector : {&StartVector, &Step, &HessianStep, &Residual,
                                           &PrecResidual, &CGDirection, &HessianCGDirection}) {
    vector->reset(tangent->NewEmptyLike());
    // A block of its own from the start: every later copy into the vector copies values into
    // this block instead of sharing the source's, which a write would then have to duplicate.
    (*vector)->NewStorageOnWrite();
  }
}

void SolversTR::SetDefaults() {
  Solvers::SetDefaults();
  Parameters().SetDefaults(*this);
}

void SolversTR::UpdateAfterStep() {}

void SolversTR::PrintIterInfo() {
  Solvers::PrintIterInfo();
  HostPrintf("nH:%lld,rho:%.2e,radius:%.3e,tCGstatus:%s,innerIter:%lld,",
             static_cast<long long>(nH), rho, Radius, InnerStatusName(tCGstatus),
             static_cast<long long>(innerIter));
}

void SolversTR::InitialInnerVector() {
  Domain->ScalarTimesVector(CurrentPoint.get(), 0.0, CurrentGradient.get(), StartVector.get());
}

void SolversTR::tCG() {
  const Element* x = CurrentPoint.get();
  const Element* g = CurrentGradient.get();
  Element* eta0 = StartVector.get();
  Element* eta = Step.get();
  Element* r = Residual.get();
  Element* z = PrecResidual.get();
  Element* delta = CGDirection.get();
  Element* Hdelta = HessianCGDirection.get();

  // e_Pe = ⟨η, η⟩, e_Pd = ⟨η, δ⟩ and d_Pd = ⟨δ, δ⟩ (in the preconditioner's inner product) are
  // kept by recurrences, so the boundary test costs no inner product.
  // Heta = H·η is carried along with η (H·η0 first, then + α·Hδ per iteration and + τ·Hδ at
  // the boundary), so that the model decrease after the solve needs no further action.
  Element* Heta = HessianStep.get();
  double e_Pe = 0.0;
  if (useRand) {
    HessianAction(eta0, Heta);
    nH += 1;
    Domain->VectorAddVector(x, g, Heta, r);
    e_Pe = Domain->Metric(x, eta0, eta0);
  } else {
    g->CopyInto(r);
    Domain->ScalarTimesVector(x, 0.0, g, Heta);
  }
  const double normR0 = std::sqrt(Domain->Metric(x, r, r));
  PreConditioner(x, r, z);
  double z_r = Domain->Metric(x, z, r);
  double d_Pd = z_r;
  Domain->ScalarTimesVector(x, -1.0, z, delta);
  double e_Pd = useRand ? Domain->Metric(x, eta0, delta) : 0.0;

  tCGstatus = MAXITER;
  eta0->CopyInto(eta);
  if (Max_Inner_Iter <= 0) {
    innerIter = 0;
    return;
  }
  const double radius2 = Radius * Radius;
  // The residual target min(kappa, ‖r0‖^theta)·‖r0‖: linear convergence of the outer iteration
  // from kappa, superlinear (order 1 + theta) from the power.
  const double t = std::pow(normR0, theta);
  for (std::int64_t j = 0;; ++j) {
    PollInterrupt();
    HessianAction(delta, Hdelta);
    nH += 1;
    const double d_Hd = Domain->Metric(x, delta, Hdelta);
    const double alpha = z_r / d_Hd;
    const double e_Pe_new = e_Pe + 2.0 * alpha * e_Pd + alpha * alpha * d_Pd;
    if (d_Hd <= 0 || e_Pe_new >= radius2) {
      // The positive root τ of ‖η + τδ‖ = Δ. A zero direction (a zero residual) has no root and
      // nothing to follow: τ = 0 instead of 0/0.
      const double tau =
          d_Pd > 0 ? (-e_Pd + std::sqrt(e_Pd * e_Pd + d_Pd * (radius2 - e_Pe))) / d_Pd : 0.0;
      Domain->ScalarVectorAddVector(x, tau, delta, eta, eta);
      Domain->ScalarVectorAddVector(x, tau, Hdelta, Heta, Heta);
      innerIter = j;
      tCGstatus = d_Hd < 0 ? NEGCURVTURE : EXCREGION;
      return;
    }
    // A curvature that is not a finite number poisons every later iterate: the step found so
    // far is the answer (MAXITER), instead of iterating on NaN until Max_Inner_Iter.
    if (!std::isfinite(d_Hd)) {
      innerIter = j;
      return;
    }
    e_Pe = e_Pe_new;
    Domain->ScalarVectorAddVector(x, alpha, delta, eta, eta);
    Domain->ScalarVectorAddVector(x, alpha, Hdelta, Heta, Heta);
    Domain->ScalarVectorAddVector(x, alpha, Hdelta, r, r);
    // Rounding drifts the residual off the tangent space; z is free as scratch until the
    // preconditioner writes it below.
    Domain->Projection(x, r, z);
    z->CopyInto(r);
    const double normR = std::sqrt(Domain->Metric(x, r, r));
    if (!std::isfinite(normR)) {
      innerIter = j;
      return;
    }
    if (j >= Min_Inner_Iter && normR <= std::min(kappa, t) * normR0) {
      innerIter = j;
      tCGstatus = t <= kappa ? SCON : LCON;
      return;
    }
    PreConditioner(x, r, z);
    const double z_r_new = Domain->Metric(x, z, r);
    const double beta = z_r_new / z_r;
    z_r = z_r_new;
    Domain->ScalarVectorMinusVector(x, beta, delta, z, delta);
    e_Pd = beta * (e_Pd + alpha * d_Pd);
    d_Pd = z_r + beta * beta * d_Pd;
    if (j + 1 >= Max_Inner_Iter) {
      innerIter = j + 1;
      return;
    }
  }
}

void SolversTR::PreConditioner(const Element* x, const Element* r, Element* z) {
  Objective->PreConditioner(x, r, z);
}

void SolversTR::ComputeTrialGradient() { EnsureTrialGradient(); }

bool SolversTR::HessianStepFromInnerSolver() const { return false; }

void SolversTR::EnsureTrialGradient() {
  if (TrialGradientIsCurrent) return;
  Objective->Gradient(TrialPoint.get(), TrialGradient.get());
  ng += 1;
  TrialGradientIsCurrent = true;
}

double SolversTR::SecantPairOfTrialStep(Element* s, Element* y) {
  const Element* x1 = CurrentPoint.get();
  EnsureTrialGradient();
  Step->CopyInto(s);
  Domain->InverseVectorTransport(x1, Step.get(), TrialPoint.get(), TrialGradient.get(),
                                 StartVector.get());
  nV += 1;
  Domain->VectorMinusVector(x1, StartVector.get(), CurrentGradient.get(), y);
  Domain->VectorMinusVector(x1, y, HessianStep.get(), HessianStep.get());
  return Domain->Metric(x1, s, HessianStep.get());
}

}  // namespace KESTREL
