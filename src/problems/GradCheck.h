// GradCheck: the judgement of a finite-difference check of the gradient and the Hessian action.
//
// Along the retraction curve c(t) = R_x(t·eta), with steps t halving from row to row, Taylor's
// theorem gives
//   first-order error   e1(t) = |f(c(t)) - f(x) - t<grad f, eta>|                 = O(t^2),
//   second-order error  e2(t) = |f(c(t)) - f(x) - t<grad f, eta> - t^2/2 <eta, Hess f eta>|
// when the gradient is right; e2 is O(t^3) when the Hessian action is right and, in addition,
// the retraction is second order or the point is critical. Otherwise e2 keeps the term
// t^2/2 <grad f, c''(0)> and falls only as t^2: a right Hessian then shows slope 2, not 3.
// On a log-log scale each error falls along a line of that slope (or a steeper one, when the
// next term of the expansion vanishes) as t goes to 0, until rounding takes over. What counts is
// the slope at the smallest steps above rounding: at large steps a higher-order term can hide a
// wrong lower-order one. The judgement reads that slope and the range of steps, going up from
// there, over which it holds.
#ifndef KESTREL_PROBLEMS_GRADCHECK_H
#define KESTREL_PROBLEMS_GRADCHECK_H

#include <cstddef>
#include <string>
#include <vector>

namespace KESTREL {

// One step of the check: the step length |eta| and the figures it was judged by.
struct GradCheckRow {
  double step = 0;
  double cost = 0;        // f(x)
  double costChange = 0;  // f(R_x(eta)) - f(x)
  double slope = 0;       // <grad f(x), eta>
  double curvature = 0;   // <eta, Hess f(x)[eta]>

  double FirstOrderError() const;
  double SecondOrderError() const;
};

// A slope counts as the expected one when it is at most this much below it, or above: the
// slopes a check tells apart differ by one, and near rounding a right one reads a little low.
constexpr double kSlopeTolerance = 0.25;
// The slope at the smallest steps is the median of this many local slopes there (fewer when
// fewer steps stand above rounding) ...
constexpr std::size_t kTailSlopes = 5;
// ... of which there must be at least this many (one more step), so that an error curve that
// only passes a slope on its way does not count.
constexpr std::size_t kMinimumSlopeRun = 3;
// An error below this many units of rounding of the figures it is the difference of is rounding,
// not Taylor's remainder.
constexpr double kRoundingMultiple = 1000.0;

struct SlopeRange {
  bool judged = false;  // enough steps above rounding to read a slope at all
  bool found = false;   // the expected slope (or a steeper one) at the smallest steps
  // The slope at the smallest steps above rounding.
  double slope = 0;
  double largestStep = 0;
  double smallestStep = 0;
  std::size_t steps = 0;  // rows in the range
};

// The slope of error against the step length at the smallest steps whose errors stand above
// rounding (found when it is at least expected - kSlopeTolerance), and the range of steps going
// up from there over which the local slopes stay within kSlopeTolerance of it (at least the
// steps it was read over).
SlopeRange FindSlope(const std::vector<GradCheckRow>& rows, double (GradCheckRow::*error)() const,
                     double expected);

struct GradCheckJudgement {
  SlopeRange gradient;  // e1 against slope 2
  SlopeRange hessian;   // e2 against slope 3
  // Whether the first-order term t<grad f, eta> dominates the cost change at some step: the
  // point is not critical at the scale of the steps taken.
  bool notCritical = false;
  bool gradientOk = false;
  bool hessianOk = false;
  // Sentences for a person: what slope each error should show, whether it did, over which steps,
  // and what follows; ends with a line end.
  std::string text;
};

// The judgement of one check; where names the point ("the initial point").
GradCheckJudgement JudgeGradCheck(const std::vector<GradCheckRow>& rows, const std::string& where);

}  // namespace KESTREL

#endif  // KESTREL_PROBLEMS_GRADCHECK_H
