#include "problems/GradCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace KESTREL {

double GradCheckRow::FirstOrderError() const { return std::fabs(costChange - slope); }

double GradCheckRow::SecondOrderError() const {
  return std::fabs(costChange - slope - 0.5 * curvature);
}

namespace {

using ErrorOf = double (GradCheckRow::*)() const;

// The slope of the error on a log-log scale between rows a and b.
double SlopeBetween(const GradCheckRow& a, const GradCheckRow& b, ErrorOf error) {
  return std::log((a.*error)() / (b.*error)()) / std::log(a.step / b.step);
}

// A row whose error is Taylor's remainder rather than rounding.
bool AboveRounding(const GradCheckRow& row, ErrorOf error) {
  const double e = (row.*error)();
  // The error is a difference of f(x), f(R(eta)) and the two terms, each rounded.
  const double rounding =
      kRoundingMultiple * std::numeric_limits<double>::epsilon() *
      (std::fabs(row.cost) + std::fabs(row.slope) + 0.5 * std::fabs(row.curvature));
  return std::isfinite(row.step) && row.step > 0 && std::isfinite(e) && e > 0 && e > rounding;
}

// The cost change is the first-order term within this much: the point is not critical.
constexpr double kLinearTolerance = 0.1;

std::string StepsText(const SlopeRange& range, std::size_t rows) {
  char text[160];
  std::snprintf(text, sizeof text, "|eta| from %.3e down to %.3e (%zu of %zu steps)",
                range.largestStep, range.smallestStep, range.steps, rows);
  return text;
}

std::string SlopeText(double slope) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", slope);
  return text;
}

// What was seen of an error that should fall with slope `expected`; "seen: ..." or "not seen: ...".
std::string Observation(const SlopeRange& range, std::size_t rows, const char* expected) {
  if (range.found) {
    return "seen: slope " + SlopeText(range.slope) + " for " + StepsText(range, rows);
  }
  if (!range.judged) {
    return std::string(
        "not seen: the error is at rounding level at almost every step, so no "
        "slope can be read");
  }
  return std::string("not seen: at the smallest steps above rounding the slope is ") +
         SlopeText(range.slope) + " instead of " + expected + " or more, for " +
         StepsText(range, rows);
}

std::string GradientText(const GradCheckJudgement& judged, std::size_t rows) {
  return "  gradient: the first-order error |f(R(eta)) - f(x) - <grad f, eta>| should fall as "
         "|eta|^2 (slope 2 against |eta| on a log-log scale); " +
         Observation(judged.gradient, rows, "2") +
         (judged.gradientOk ? ", so the gradient is probably right.\n"
                            : ", so the gradient is probably wrong.\n");
}

std::string HessianText(const GradCheckJudgement& judged, std::size_t rows) {
  std::string text =
      "  Hessian: the second-order error |f(R(eta)) - f(x) - <grad f, eta> - <eta, Hess f "
      "[eta]>/2| should fall as |eta|^3 or faster (slope 3 or more) at a critical point or with a "
      "second-order "
      "retraction; " +
      Observation(judged.hessian, rows, "3");
  if (judged.hessianOk) return text + ", so the Hessian action is probably right.\n";
  const SlopeRange& seen = judged.hessian;
  if (seen.judged && std::fabs(seen.slope - 2.0) <= kSlopeTolerance && judged.notCritical &&
      judged.gradientOk) {
    return text +
           ". Slope 2 is what a right Hessian shows here too: this point is not critical and the "
           "retraction is not second order (neither the QF retraction nor the constructed one "
           "is), so the term <grad f, c''(0)> |eta|^2/2 of the retraction curve c remains. To "
           "judge the Hessian, read the check at a critical point: the final point of a "
           "converged run (a smaller Tolerance brings it closer to critical).\n";
  }
  return text + ", so the Hessian action is probably wrong" +
         (judged.gradientOk ? "" : " (the check presumes a right gradient, which it is not)") +
         ".\n";
}

}  // namespace

SlopeRange FindSlope(const std::vector<GradCheckRow>& rows, ErrorOf error, double expected) {
  SlopeRange range;
  // The smallest steps above rounding: the last row that ends kMinimumSlopeRun + 1 successive
  // rows above it (a lone noisy row at the end does not count).
  std::size_t last = 0, streak = 0;
  bool any = false;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    streak = AboveRounding(rows[k], error) ? streak + 1 : 0;
    if (streak > kMinimumSlopeRun) {
      last = k;
      any = true;
    }
  }
  if (!any) return range;
  range.judged = true;
  // The slope there: the median of the last local slopes above rounding, which a single step
  // where the error changes sign (and dips) does not move.
  std::vector<double> tail;
  for (std::size_t k = last; k > 0 && tail.size() < kTailSlopes &&
                             AboveRounding(rows[k - 1], error) && rows[k - 1].step > rows[k].step;
       --k) {
    tail.push_back(SlopeBetween(rows[k - 1], rows[k], error));
  }
  std::sort(tail.begin(), tail.end());
  const double asymptotic = tail.size() % 2 == 1
                                ? tail[tail.size() / 2]
                                : 0.5 * (tail[tail.size() / 2 - 1] + tail[tail.size() / 2]);
  // The range: the steps going up from there whose local slopes stay near it.
  const auto straight = [&](std::size_t k) {  // the local slope from row k - 1 to row k
    return rows[k - 1].step > rows[k].step &&
           std::fabs(SlopeBetween(rows[k - 1], rows[k], error) - asymptotic) <= kSlopeTolerance;
  };
  std::size_t first = last;
  while (first > 0 && AboveRounding(rows[first - 1], error) && straight(first)) --first;
  first = std::min(first, last - tail.size());
  range.found = asymptotic >= expected - kSlopeTolerance;
  range.slope = asymptotic;
  range.largestStep = rows[first].step;
  range.smallestStep = rows[last].step;
  range.steps = last - first + 1;
  return range;
}

GradCheckJudgement JudgeGradCheck(const std::vector<GradCheckRow>& rows, const std::string& where) {
  GradCheckJudgement judged;
  bool anyDirection = false;
  for (const GradCheckRow& row : rows) anyDirection = anyDirection || std::isfinite(row.step);
  if (!anyDirection) {
    judged.text = "Gradient check at " + where +
                  ": the gradient is zero (or not a number) there, so there is no direction to "
                  "check along; check at another point.\n";
    return judged;
  }
  judged.gradient = FindSlope(rows, &GradCheckRow::FirstOrderError, 2.0);
  judged.hessian = FindSlope(rows, &GradCheckRow::SecondOrderError, 3.0);
  for (const GradCheckRow& row : rows) {
    if (std::fabs(row.costChange / row.slope - 1.0) <= kLinearTolerance) judged.notCritical = true;
  }
  judged.gradientOk = judged.gradient.found;
  judged.hessianOk = judged.hessian.found;
  judged.text = "Gradient check at " + where + ":\n" + GradientText(judged, rows.size()) +
                HessianText(judged, rows.size());
  return judged;
}

}  // namespace KESTREL
