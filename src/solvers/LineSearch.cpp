// The step-size operations of the line-search family: the initial step size and the four line
// searches. Notation in the comments: a = StepSize, f = TrialCost, f1 = CurrentCost, s0 =
// InitialSlope, α = LS_alpha, β = LS_beta, r1, r2 = LS_ratio1, LS_ratio2, amin, amax =
// Minstepsize, Maxstepsize, a0 = InitialStepSize.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

#include "solvers/SolversLS.h"
#include "utilities/Console.h"
#include "utilities/Interrupt.h"

namespace KESTREL {
namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52
constexpr double kSqrtEpsilon = 1.4901161193847656e-08;              // 2^-26
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// min(value, cap), taking cap when value is NaN.
double CapAbove(double value, double cap) { return value < cap ? value : cap; }
// max(value, floor), taking floor when value is NaN.
double CapBelow(double value, double floor) { return value > floor ? value : floor; }

}  // namespace

void SolversLS::EvaluateAt(double a) {
  PollInterrupt();
  StepSize = a;
  TrialCost = CostAtStep();
  TrialGradientIsCurrent = false;
  TrialSlopeIsCurrent = false;
}

void SolversLS::TakeSlope() {
  NewSlope = SlopeAtStep();
  TrialGradientIsCurrent = true;
  TrialSlopeIsCurrent = true;
}

void SolversLS::TakeSlopeOnce() {
  if (!TrialSlopeIsCurrent) TakeSlope();
}

bool SolversLS::HasSufficientDecrease() {
  // A cost that is not a finite number decreases nothing, -Inf included: the searches go on
  // backtracking instead of accepting it.
  if (!std::isfinite(TrialCost)) return false;
  const double wanted = LS_alpha * StepSize * InitialSlope;
  const double bound = CurrentCost + wanted;
  const bool plain = TrialCost <= bound;
  if (std::fabs(TrialCost - bound) > CostRounding(CurrentCost, TrialCost)) return plain;
  return DecreaseUnderRounding(wanted, plain);
}

bool SolversLS::DecreaseUnderRounding(double wanted, bool plain) {
  bool accurate = false;
  const double change = TrialCostChange(&accurate);
  const double floor =
      accurate ? StoredPointRounding(CurrentCost, TrialCost) : CostRounding(CurrentCost, TrialCost);
  if (std::fabs(change - wanted) > floor) return change <= wanted;
  // The slopes must tell of a change as small as the one measured: a decrease a·(s0 + s)/2 that
  // the difference would have shown, but does not, means slopes that do not describe the curve
  // (a direction or transport off the tangent spaces), and they decide nothing. And they are
  // asked only near a stationary point: far from one, a change under rounding comes from a step
  // too short to matter, whose slopes say nothing a search should act on; the plain test keeps
  // its answer there.
  if (!NearStationary()) return plain;
  TakeSlopeOnce();
  const double fromSlopes = 0.5 * StepSize * (InitialSlope + NewSlope);
  return change <= floor && std::fabs(fromSlopes - change) <= 2.0 * floor &&
         NewSlope <= (2.0 * LS_alpha - 1.0) * InitialSlope;
}

bool SolversLS::IsNoLowerThan(double f_lo) const {
  // Near a stationary point a difference under the rounding of the costs is none: the bracket
  // then moves by the slope, as the approximate Wolfe conditions do.
  if (std::fabs(TrialCost - f_lo) <= CostRounding(TrialCost, f_lo) && NearStationary()) {
    return false;
  }
  return TrialCost >= f_lo;
}

double SolversLS::SlopeStepUnderRounding(double fromCosts) const {
  // The secant of the slopes at 0 and a: the minimiser of the quadratic with those slopes.
  if (!TrialSlopeIsCurrent || !(NewSlope > InitialSlope)) return fromCosts;
  const double step = StepSize * InitialSlope / (InitialSlope - NewSlope);
  return std::isfinite(step) ? step : fromCosts;
}

bool SolversLS::ShrinksTowardZero(double next, std::int64_t trials) const {
  // A step of 0 is the current point: it cannot decrease anything, so reaching it is no
  // progress either (with a Minstepsize of 0 or less nothing else stops the shrinking there).
  return std::fabs(next) < std::fabs(StepSize) && next != 0 && trials < kLineSearchMaxTrials;
}

void SolversLS::EndByNoProgress() {
  LSstatus = LSERROR;
  if (DEBUG >= FINALRESULT) {
    StandardOutput() << "Warning: the line search makes no progress at step size " << StepSize
                     << "; check LS_ratio1, LS_ratio2, Minstepsize and Maxstepsize." << std::endl;
  }
}

void SolversLS::FinalGradient() {
  Objective->Gradient(TrialPoint.get(), TrialGradient.get());
  ng += 1;
  TrialGradientIsCurrent = true;
}

void SolversLS::EndByBound(double bestStep) {
  LSstatus = LSERROR;
  // The last trial may be anywhere, NaN included; the run ends with the trial at the best step
  // the search knew instead, with its cost and gradient, when there is one.
  if (std::isfinite(bestStep)) {
    EvaluateAt(bestStep);
    TakeSlope();
  }
}

void SolversLS::ChooseInitialStepSize() {
  if (IterCount == 0) {
    StepSize = Initstepsize;
    return;
  }
  double a = 1.0;
  switch (InitSteptype) {
    case ONESTEP:
      a = 1.0;
      break;
    case BBSTEP: {
      // After the exchange TrialPoint is the previous iterate, and StepVector and TrialGradient
      // belong to it: s and y are carried from there to CurrentPoint.
      std::unique_ptr<Element> s(StepVector->NewEmptyLike());
      std::unique_ptr<Element> y(StepVector->NewEmptyLike());
      Domain->VectorTransport(TrialPoint.get(), StepVector.get(), CurrentPoint.get(),
                              StepVector.get(), s.get());
      Domain->VectorTransport(TrialPoint.get(), StepVector.get(), CurrentPoint.get(),
                              TrialGradient.get(), y.get());
      Domain->VectorMinusVector(CurrentPoint.get(), CurrentGradient.get(), y.get(), y.get());
      a = Domain->Metric(CurrentPoint.get(), s.get(), s.get()) /
          Domain->Metric(CurrentPoint.get(), s.get(), y.get());
      break;
    }
    case QUADINT:
    case QUADINTMOD: {
      // The cost of the previous iterate; the loop has always recorded one by now.
      const double previous = RecentCosts.empty() ? CurrentCost : RecentCosts.front();
      double change = CurrentCost - previous;
      if (std::fabs(change) <= CostRounding(CurrentCost, previous) &&
          !PreviousChangeAboveRounding(previous, &change) && NearStationary()) {
        // Near a stationary point the last decrease is rounding: no step can be read from it,
        // and the method's own step (1, which QUADINTMOD never exceeds) is the one to try.
        a = 1.0;
        break;
      }
      if (InitSteptype == QUADINT) {
        a = 2.0 * change / InitialSlope;
      } else {
        a = std::min(2.02 * change / InitialSlope, 1.0);
      }
      break;
    }
    default:
      StandardOutput() << "InitSteptype is incorrect. Use one instead." << std::endl;
      a = 1.0;
      break;
  }
  // A proposal below ε, negative or not a number (⟨s, y⟩ ≤ 0 or 0/0) is no step at all, and an
  // infinite one (⟨s, y⟩ = +0) no usable step either.
  if (!(a >= kEpsilon) || !std::isfinite(a)) a = Initstepsize / GradNorm;
  StepSize = a;
}

bool SolversLS::PreviousChangeAboveRounding(double previous, double* change) const {
  // After the exchange TrialPoint is the previous iterate.
  double difference = 0.0;
  if (!Objective->CostDifference(TrialPoint.get(), CurrentPoint.get(), &difference) ||
      !(std::fabs(difference) > StoredPointRounding(CurrentCost, previous))) {
    return false;
  }
  *change = difference;
  return true;
}

void SolversLS::LinesearchArmijo() {
  LSstatus = SUCCESS;
  const double f1 = CurrentCost;
  const double s0 = InitialSlope;
  EvaluateAt(StepSize);
  std::int64_t trials = 1;
  // The non-monotone test compares with the largest of the current and Num_pre_funs earlier
  // costs; the interpolation models use f1 alone.
  double fmax = f1;
  std::int64_t counted = 0;
  for (double cost : RecentCosts) {
    if (counted >= Num_pre_funs) break;
    fmax = std::max(fmax, cost);
    ++counted;
  }
  // Written so that a NaN or infinite cost fails the test: backtracking goes on from it. Where
  // the reference is the current cost and rounding hides the answer, the accurate difference or
  // the slope decides (a non-monotone reference is another point's cost: the plain test stays).
  auto decreaseFails = [&]() {
    if (!std::isfinite(TrialCost)) return true;
    const double wanted = s0 * LS_alpha * StepSize;
    const bool fails = !(fmax - TrialCost >= -wanted);
    if (fmax != f1 || std::fabs(fmax - TrialCost + wanted) > CostRounding(f1, TrialCost)) {
      return fails;
    }
    return !DecreaseUnderRounding(wanted, !fails);
  };
  auto reachMinimum = [&](double a) {
    // The trial point and its cost stay those of the previous trial.
    StepSize = a;
    if (DEBUG >= FINALRESULT) {
      StandardOutput() << "Warning: step size reaches the minimum:" << Minstepsize << "!"
                       << std::endl;
    }
    LSstatus = MINSTEPSIZE;
  };
  // Ratios of 1 or more (or NaN), or a Minstepsize of 0 or less, would let the loops below run
  // for ever: a step that does not come closer to 0, or the trial budget, ends the search.
  auto takeNext = [&](double a) {
    if (!ShrinksTowardZero(a, trials)) {
      EndByNoProgress();
      return false;
    }
    EvaluateAt(a);
    ++trials;
    return true;
  };

  if (LS_ratio1 >= LS_ratio2) {
    while (decreaseFails()) {
      const double a = LS_ratio1 * StepSize;
      if (a < Minstepsize) {
        reachMinimum(a);
        break;
      }
      if (!takeNext(a)) break;
    }
  } else if (decreaseFails()) {
    const double a1 = StepSize;
    double q = SlopeStepUnderRounding(-0.5 * s0 * a1 * a1 / (TrialCost - f1 - s0 * a1));
    q = CapBelow(CapAbove(q, LS_ratio2 * a1), LS_ratio1 * a1);
    double aPrev = a1;
    double fPrev = TrialCost;
    if (takeNext(q)) {
      while (decreaseFails()) {
        // The cubic through f1, s0 and the last two trials.
        const double a = StepSize;
        const double f = TrialCost;
        const double P = (f - f1 - s0 * a) / (a * a);
        const double Q = (fPrev - f1 - s0 * aPrev) / (aPrev * aPrev);
        const double A = (P - Q) / (a - aPrev);
        const double B = (-aPrev * P + a * Q) / (a - aPrev);
        double n = SlopeStepUnderRounding((std::sqrt(B * B - 3.0 * A * s0) - B) / (3.0 * A));
        n = CapBelow(CapAbove(n, LS_ratio2 * a), LS_ratio1 * a);
        if (n < Minstepsize) {
          reachMinimum(n);
          break;
        }
        aPrev = a;
        fPrev = f;
        if (!takeNext(n)) break;
      }
    }
  }
  // A test under rounding may have taken the gradient at the trial with its slope.
  if (!TrialGradientIsCurrent) FinalGradient();
}

void SolversLS::LinesearchWolfe() {
  LSstatus = SUCCESS;
  const double f1 = CurrentCost;
  const double s0 = InitialSlope;
  const double a0 = InitialStepSize;
  double aPrev = 0.0;
  double fPrev = f1;
  EvaluateAt(a0);
  std::int64_t trials = 1;

  // Backtracking until the sufficient decrease holds. A NaN cost at the start fails it at every
  // step, and a Minstepsize of 0 or less is never reached: the steps must keep coming closer to
  // 0 within the trial budget.
  while (!HasSufficientDecrease()) {
    const double a = StepSize;
    const double f = TrialCost;
    if (a <= Minstepsize) {
      EvaluateAt(Minstepsize);
      TakeSlope();
      LSstatus = MINSTEPSIZE;
      return;
    }
    double n;
    if (a == a0) {
      n = -0.5 * s0 * a * a / (f - f1 - s0 * a);
    } else {
      const double P = (f - f1 - s0 * a) / (a - aPrev);
      const double Q = (fPrev - f1 - s0 * aPrev) / (a - aPrev);
      const double C3 = P / (a * a) - Q / (aPrev * aPrev);
      const double C2 = a * Q / (aPrev * aPrev) - aPrev * P / (a * a);
      if (std::fabs(C3) < 1e-10) {
        n = -0.5 * s0 / C2;
      } else {
        n = (std::sqrt(C2 * C2 - 3.0 * C3 * s0) - C2) / (3.0 * C3);
      }
      if (n > 0.5 * a) n = 0.5 * a;
    }
    aPrev = a;
    fPrev = f;
    const double next = 0.01 * a < n ? n : 0.01 * a;
    if (!ShrinksTowardZero(next, trials)) {
      EndByNoProgress();
      FinalGradient();
      return;
    }
    EvaluateAt(next);
    ++trials;
  }

  TakeSlopeOnce();
  if (NewSlope >= LS_beta * s0) return;

  // Extrapolation by doubling, at most 11 times.
  for (int k = 0;;) {
    if (NewSlope >= LS_beta * s0 || StepSize >= Maxstepsize) break;
    aPrev = StepSize;
    fPrev = TrialCost;
    EvaluateAt(std::min(2.0 * StepSize, Maxstepsize));
    const bool decrease = HasSufficientDecrease();
    if (decrease) TakeSlopeOnce();
    ++k;
    if (k > 10 || !decrease) break;
  }
  if (StepSize >= Maxstepsize) {
    FinalGradient();
    LSstatus = MAXSTEPSIZE;
    return;
  }
  if (HasSufficientDecrease()) return;

  // Refinement inside [lo, lo + Δ]: aPrev is the last step with sufficient decrease and NewSlope
  // its slope, StepSize the first without.
  double lo = std::min(aPrev, StepSize);
  double delta = std::fabs(aPrev - StepSize);
  double fLo = lo == aPrev ? fPrev : TrialCost;
  double fHi = lo == aPrev ? TrialCost : fPrev;
  for (int k = 0;;) {
    if (HasSufficientDecrease() && NewSlope >= LS_beta * s0) break;
    if (delta < Minstepsize) break;
    double d = -0.5 * NewSlope * delta * delta / (fHi - (fLo + NewSlope * delta));
    if (0.2 * delta > d) d = 0.2 * delta;
    EvaluateAt(lo + d);
    if (!HasSufficientDecrease()) {
      delta = d;
      fHi = TrialCost;
    } else {
      TakeSlopeOnce();
      if (NewSlope < LS_beta * s0) {
        lo = StepSize;
        delta -= d;
        fLo = TrialCost;
      }
    }
    ++k;
    if (k > 10) break;
  }
  if (NewSlope < LS_beta * s0) {
    EvaluateAt(StepSize);
    TakeSlope();
    LSstatus = NOCURVATURE;
  }
}

void SolversLS::LinesearchStrongWolfe() {
  LSstatus = SUCCESS;
  const double f1 = CurrentCost;
  const double s0 = InitialSlope;
  EvaluateAt(StepSize);
  double aPrev = 0.0;
  double fPrev = f1;
  double slopePrev = s0;
  if (!HasSufficientDecrease()) {
    Zoom(0.0, f1, s0, StepSize, TrialCost);
    return;
  }
  for (std::int64_t trials = 1;; ++trials) {
    TakeSlopeOnce();
    if (std::fabs(NewSlope) <= -LS_beta * s0) return;
    if (NewSlope >= 0) {
      Zoom(StepSize, TrialCost, NewSlope, aPrev, fPrev);
      return;
    }
    aPrev = StepSize;
    fPrev = TrialCost;
    slopePrev = NewSlope;
    if (StepSize == Maxstepsize) {
      LSstatus = MAXSTEPSIZE;
      return;
    }
    // A NaN Maxstepsize caps nothing: the doubling then ends where the step stops being a
    // finite number. A step that does not grow (0 or less) or the trial budget ends it too.
    const double next = std::min(2.0 * StepSize, Maxstepsize);
    if (!std::isfinite(next)) {
      LSstatus = MAXSTEPSIZE;
      return;
    }
    if (!(next > StepSize) || trials >= kLineSearchMaxTrials) {
      EndByNoProgress();
      return;
    }
    EvaluateAt(next);
    if (!HasSufficientDecrease()) {
      Zoom(aPrev, fPrev, slopePrev, StepSize, TrialCost);
      return;
    }
  }
}

void SolversLS::Zoom(double a_lo, double f_lo, double slope_lo, double a_hi, double f_hi) {
  const double s0 = InitialSlope;
  // The low end of the bracket has sufficient decrease and the lowest cost so far; a trial cost
  // that is not a finite number has no decrease and becomes the high end. Only the start's own
  // cost can make the low end NaN, so the latest low end with a finite cost is kept apart for an
  // end by the bound.
  double bestStep = std::isfinite(f_lo) ? a_lo : kNaN;
  // NaN costs, or an interval that collapses to 0/0 steps at the limits of precision, have no
  // end of their own.
  for (std::int64_t repetition = 0; repetition < kZoomMaxRepetitions; ++repetition) {
    const double D = a_hi - a_lo;
    // The quadratic through the two ends reads their cost difference; near a stationary point,
    // where that difference is rounding, the step halves the bracket instead.
    const bool costsAreRounding =
        std::fabs(f_hi - f_lo) <= CostRounding(f_hi, f_lo) && NearStationary();
    EvaluateAt(costsAreRounding
                   ? a_lo + 0.5 * D
                   : a_lo + (-0.5 * slope_lo * D * D) / (f_hi - (f_lo + slope_lo * D)));
    if (!HasSufficientDecrease() || IsNoLowerThan(f_lo)) {
      a_hi = StepSize;
      f_hi = TrialCost;
    } else {
      TakeSlopeOnce();
      if (std::fabs(NewSlope) <= -LS_beta * s0) return;
      if (D * NewSlope >= 0) {
        a_hi = a_lo;
        f_hi = f_lo;
      }
      a_lo = StepSize;
      f_lo = TrialCost;
      slope_lo = NewSlope;
      if (std::isfinite(f_lo)) bestStep = a_lo;
    }
    if (StepSize <= Minstepsize) {
      LSstatus = MINSTEPSIZE;
      return;
    }
  }
  EndByBound(bestStep);
}

void SolversLS::LinesearchExact() {
  LSstatus = SUCCESS;
  const double s0 = InitialSlope;
  double c = std::fabs(s0 / InitialStepSize);  // curvature estimate
  double s = s0;
  double fBase = CurrentCost;
  double t = 0.0;
  // The latest base step with a finite cost, for an end by the budget.
  double bestStep = std::isfinite(fBase) ? 0.0 : kNaN;
  // Every trial counts against the budget, secant steps and backtracking alike, since NaN
  // costs, a slope that never changes sign or ratios outside (0, 1) can keep either going.
  std::int64_t trials = 0;
  auto evaluate = [&](double a) {
    if (trials >= kExactMaxTrials) return false;
    ++trials;
    EvaluateAt(a);
    return true;
  };

  for (;;) {
    const double d = -s / c;
    // A secant step that is not a number (a zero slope over a zero curvature estimate, NaN
    // slopes) can only repeat itself until the budget is spent: the search ends at once instead.
    if (!std::isfinite(d) || !evaluate(t + d)) {
      EndByBound(bestStep);
      return;
    }
    double factor = 1.0;
    if (TrialCost > fBase + LS_alpha * s * d) {
      factor = LS_ratio1;
      bool notExact = false;
      for (;;) {
        if (!evaluate(t + factor * d)) {
          EndByBound(bestStep);
          return;
        }
        if (factor * LS_ratio1 < kSqrtEpsilon) {
          TakeSlope();
          if (std::fabs(NewSlope / s0) > 0.1) notExact = true;
          break;
        }
        if (TrialCost <= fBase + factor * LS_alpha * s * d) break;
        factor *= LS_ratio1;
      }
      if (notExact) {
        LSstatus = NONEXACT;
        break;
      }
    }
    const double h = factor * d;
    if (std::fabs(h) < kSqrtEpsilon) {
      TakeSlope();
      break;
    }
    TakeSlope();
    if (std::fabs(NewSlope / s0) < 1e-6) break;
    const double curvature = (NewSlope - s) / h;
    if (curvature > 0) c = curvature;
    t += h;
    s = NewSlope;
    fBase = TrialCost;
    if (std::isfinite(fBase)) bestStep = t;
  }
  if (StepSize <= Minstepsize) LSstatus = MINSTEPSIZE;
  if (StepSize >= Maxstepsize) LSstatus = MAXSTEPSIZE;
}

}  // namespace KESTREL
