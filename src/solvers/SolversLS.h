// SolversLS: the line-search family, base of every line-search method.
//
// Each iteration: the method's search direction; the initial slope; the initial step size; the
// line search (or a direct step); the iteration count; the method's update; the new gradient
// norm; the progress line and history entry; the stopping test; then the current and trial
// iterates are exchanged by pointer. Every line search works along t ↦ R(x, t·d), x =
// CurrentPoint, d = SearchDirection, evaluates trials with CostAtStep and slopes with
// SlopeAtStep, and leaves the accepted step in StepSize, the trial point in TrialPoint with its
// cost in TrialCost and its gradient in TrialGradient, and the outcome in LSstatus. A status
// other than SUCCESS ends the run after that iteration, whose trial point is still accepted.
//
// A method derives from this class and supplies ComputeSearchDirection, and as it needs
// UpdateAfterStep, PrintMethodInfo, its own parameters and its InitSteptype default (in its
// parameter table).
#ifndef KESTREL_SOLVERS_SOLVERSLS_H
#define KESTREL_SOLVERS_SOLVERSLS_H

#include <cstdint>
#include <deque>
#include <memory>

#include "solvers/Solvers.h"

namespace KESTREL {

enum LineSearchKind : std::int32_t { ARMIJO, WOLFE, STRONGWOLFE, EXACT, INPUTFUN };
enum InitialStepKind : std::int32_t { ONESTEP, BBSTEP, QUADINT, QUADINTMOD };
enum LineSearchStatus : std::int32_t {
  NOCURVATURE,
  MINSTEPSIZE,
  MAXSTEPSIZE,
  NONEXACT,
  LSERROR,
  SUCCESS
};

// The printed names; a value outside the enumeration prints as "UNKNOWN".
const char* LineSearchKindName(LineSearchKind value);
const char* InitialStepKindName(InitialStepKind value);
const char* LineSearchStatusName(LineSearchStatus value);

class SolversLS : public Solvers {
 public:
  // Repetition bounds of the two searches that have no natural end when costs are NaN or the
  // slope never changes sign: Zoom repeats at most kZoomMaxRepetitions times, the exact search
  // makes at most kExactMaxTrials trials (secant and backtracking together). Reaching a bound
  // ends the search with LSERROR and the trial re-taken at the best step the search knew (see
  // EndByBound).
  static constexpr std::int64_t kZoomMaxRepetitions = 100;
  static constexpr std::int64_t kExactMaxTrials = 1000;
  // The most trials of Armijo's backtracking, of Wolfe's backtracking and of the strong Wolfe
  // expansion. Each step there must also come closer to 0 (backtracking) or grow (expansion);
  // otherwise, or past the budget, the search ends with LSERROR and a message. Ratios, bounds
  // and costs that are NaN, infinite or on the wrong side of 0 and 1 cannot keep them going.
  static constexpr std::int64_t kLineSearchMaxTrials = 1000;

  void Run() override;
  // The general block, then the line-search block (Wolfe kinds show LS_beta, the others the two
  // ratios).
  void CheckParams() override;
  // The general keys, then the keys of Parameters().
  void SetParams(ParameterMap params) override;
  ~SolversLS() override;

  // The parameters of every line search: LineSearch_LS, LS_alpha, LS_beta, LS_ratio1, LS_ratio2,
  // Initstepsize, Minstepsize, Maxstepsize, Accuracy, Finalstepsize, Num_pre_funs, InitSteptype.
  static const ParameterTable& Parameters();

  void SetLinesearchInput(LinesearchInputType function) { LinesearchInput = std::move(function); }

  LineSearchStatus GetLSstatus() const { return LSstatus; }
  double GetInitialStepSize() const { return InitialStepSize; }
  double GetStepSize() const { return StepSize; }
  double GetInitialSlope() const { return InitialSlope; }
  double GetNewSlope() const { return NewSlope; }

 protected:
  SolversLS() = default;

  // Solvers' BindProblem, then the three work vectors in the manifold's representation.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  void UpdateAfterStep() override;
  // The general part, then the line-search fields.
  void PrintIterInfo() override;

  // 1. SearchDirection from CurrentPoint and CurrentGradient.
  virtual void ComputeSearchDirection() = 0;
  // 2. The first trial step of an iteration, into StepSize.
  virtual void ChooseInitialStepSize();
  // 3 – 6. The line searches.
  virtual void LinesearchArmijo();
  virtual void LinesearchWolfe();
  virtual void LinesearchStrongWolfe();
  virtual void LinesearchExact();
  // 7. Retracts along StepSize·SearchDirection into TrialPoint; returns the cost there.
  virtual double CostAtStep();
  // 8. The gradient at TrialPoint and the slope ⟨grad, DiffRetraction(SearchDirection)⟩ there.
  virtual double SlopeAtStep();

  // The interval stage of the strong Wolfe search.
  void Zoom(double a_lo, double f_lo, double slope_lo, double a_hi, double f_hi);
  // For the quadratic-interpolation initial steps, whose last decrease CurrentCost − previous is
  // rounding: the accurate difference of the previous and the current iterate into *change when
  // the problem offers one that stands clear of their own rounding.
  bool PreviousChangeAboveRounding(double previous, double* change) const;
  // Takes the trial at StepSize without a search: cost and gradient.
  void DirectStep();
  // StepSize = a and TrialCost = the cost there.
  void EvaluateAt(double a);
  // NewSlope = the slope at the current StepSize.
  void TakeSlope();
  // TakeSlope, unless the slope at this trial has been taken already.
  void TakeSlopeOnce();
  // f ≤ f1 + α·a·s0 at the current StepSize and TrialCost, with f a finite number; where
  // rounding hides the answer of that test, DecreaseUnderRounding gives it.
  bool HasSufficientDecrease();
  // The sufficient decrease f(a) − f1 ≤ wanted (= α·a·s0) for a trial whose plain cost
  // difference is rounding: decided by the problem's accurate difference of the stored points
  // when that stands clear of their own rounding, else by the slope at the trial (approximate
  // Armijo: the quadratic through s0 and the slope s at a has decreased by a·(s0 + s)/2, which is
  // ≤ α·a·s0 exactly when s ≤ (2α − 1)·s0, as in the approximate Wolfe conditions), with no
  // increase beyond rounding, slopes that agree with the measured change, near a stationary
  // point (NearStationary); elsewhere `plain`, the answer of the test on the costs.
  bool DecreaseUnderRounding(double wanted, bool plain);
  // Zoom's test f ≥ f_lo at the current trial; near a stationary point a difference under the
  // rounding of the two costs counts as no higher, so that the slope decides.
  bool IsNoLowerThan(double f_lo) const;
  // The next trial of Armijo's interpolation after a trial whose costs were rounding and whose
  // slope was taken: the secant minimiser a·s0/(s0 − s) of the slopes, which rounding does not
  // blur; otherwise fromCosts, the step the costs' model gives.
  double SlopeStepUnderRounding(double fromCosts) const;
  // Whether a backtracking search may go on to step `next` after `trials` trials: 0 < |next| <
  // |StepSize| and the budget kLineSearchMaxTrials is not spent.
  bool ShrinksTowardZero(double next, std::int64_t trials) const;
  // The end of a search whose steps no longer progress: LSstatus = LSERROR and, at FINALRESULT
  // and above, a message naming the step size and the parameters to check.
  void EndByNoProgress();
  // A step size to search from or to take directly must be a positive finite number.
  static bool IsPositiveFinite(double step);
  // A step size that cannot be used: LSstatus = LSERROR, the message "Error: <what> is <step>;
  // it must be <expected>!" on the standard output stream (at every output level: it is the
  // caller's input), and the trial is the current point itself (step 0).
  void RejectStepSize(double step, const char* what, const char* expected);
  // The trial re-taken at step 0, with its cost and gradient: after a search that failed with a
  // trial cost that is not a finite number, the run ends at the current point with its own.
  void FallBackToCurrentPoint();
  // The final Gradient at TrialPoint of the searches that do not end with a slope.
  void FinalGradient();
  // The end of Zoom or the exact search by its bound: LSstatus = LSERROR, and when bestStep is a
  // number (the step of the best bracket end or base point with a finite cost; 0 is the current
  // point) the trial, its cost and gradient are taken there.
  void EndByBound(double bestStep);

  LinesearchInputType LinesearchInput = nullptr;
  LineSearchKind LineSearch_LS = ARMIJO;
  double LS_alpha = 1e-4;
  double LS_beta = 0.999;
  double Minstepsize = std::numeric_limits<double>::epsilon();
  double Maxstepsize = 1000.0;
  double LS_ratio1 = 0.1;
  double LS_ratio2 = 0.9;
  double Initstepsize = 1.0;
  double Accuracy = 0.0;
  double Finalstepsize = 1.0;
  std::int64_t Num_pre_funs = 0;
  // Each method's parameter table chooses its default; ONESTEP only until then.
  InitialStepKind InitSteptype = ONESTEP;
  void (SolversLS::*LinesearchRoutine)() = &SolversLS::LinesearchArmijo;
  std::unique_ptr<Element> SearchDirection;
  std::unique_ptr<Element> StepVector;
  std::unique_ptr<Element> TransportedDirection;
  double InitialStepSize = 0.0;
  double StepSize = 0.0;
  double InitialSlope = 0.0;
  double NewSlope = 0.0;
  std::deque<double> RecentCosts;  // newest first
  LineSearchStatus LSstatus = SUCCESS;
  // Whether TrialGradient is the gradient at TrialPoint: every trial (EvaluateAt) clears it, and
  // TakeSlope and FinalGradient set it.
  bool TrialGradientIsCurrent = false;
  // Whether NewSlope is the slope at TrialPoint: cleared by every trial, set by TakeSlope.
  bool TrialSlopeIsCurrent = false;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_SOLVERSLS_H
