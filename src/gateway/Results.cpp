/*
 * Turns a finished solver's state into the host arrays of one call. FillOutputs drives it: it
 * exports the final point, scales that back through Unscale, then writes scalars, histories and
 * the info struct into the output slots as far as the caller asked. The info struct nests the
 * gradient checks, whose columns are built row by row from the recorded steps. The solver is only
 * read, so it must have finished its run before the call.
 */
#include "gateway/Results.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "gateway/ElementExchange.h"
#include "solvers/SolversLS.h"

namespace KESTREL {
namespace {

// The fifteen results and the run's info.
constexpr int kOutputCount = 16;

mxArray* ColumnOf(const double* values, std::int64_t length) {
  mxArray* column = mxCreateDoubleMatrix(static_cast<mwSize>(length), 1, mxREAL);
  // An empty column may come with a null pointer (an empty vector, a history that is absent), so
  // the copy is skipped and the result is 0-by-1.
  if (length > 0) std::memcpy(mxGetPr(column), values, sizeof(double) * length);
  return column;
}

// Output 16, the run's account of itself: why it stopped, whether the returned point meets
// the criterion the run used, which criterion with which tolerance, the line search's last
// status (line-search solvers; empty otherwise) and the method.

mxArray* ColumnFromRows(const std::vector<GradCheckRow>& rows,
                        const std::function<double(const GradCheckRow&)>& figure) {
  // Values keep the order of the rows, so entry i of the step column and of both error columns
  // belongs to the same step.
  std::vector<double> values;
  for (const GradCheckRow& row : rows) values.push_back(figure(row));
  return ColumnOf(values.data(), static_cast<std::int64_t>(values.size()));
}

// The checks as a 1-by-K struct (0-by-0 without a check): per point its steps, the two errors
// whose slopes were judged, the slopes seen (NaN when none could be read), the verdicts and their
// explanation.
mxArray* GradientChecksOf(const std::vector<CheckedPoint>& checks) {
  // The position here is the field number used below: "point" is 0, "verdict" is 8. A field added
  // or moved means changing those numbers and the count 9 together.
  const char* fields[] = {
      "point",          "step",          "first_order_error", "second_order_error",
      "gradient_slope", "hessian_slope", "gradient_ok",       "hessian_ok",
      "verdict"};
  const mwSize count = checks.size();
  mxArray* result = mxCreateStructMatrix(count > 0 ? 1 : 0, count, 9, fields);
  const double unseen = std::numeric_limits<double>::quiet_NaN();
  for (mwSize k = 0; k < count; ++k) {
    const CheckedPoint& check = checks[k];
    const GradCheckJudgement& judged = check.judged;
    mxSetFieldByNumber(result, k, 0, mxCreateString(check.where));
    mxSetFieldByNumber(result, k, 1,
                       ColumnFromRows(check.rows, [](const GradCheckRow& r) { return r.step; }));
    mxSetFieldByNumber(result, k, 2, ColumnFromRows(check.rows, [](const GradCheckRow& r) {
                         return r.FirstOrderError();
                       }));
    mxSetFieldByNumber(result, k, 3, ColumnFromRows(check.rows, [](const GradCheckRow& r) {
                         return r.SecondOrderError();
                       }));
    // The slope is read only when its judged flag is set; otherwise NaN keeps it apart from a
    // slope that was really measured.
    mxSetFieldByNumber(
        result, k, 4,
        mxCreateDoubleScalar(judged.gradient.judged ? judged.gradient.slope : unseen));
    mxSetFieldByNumber(result, k, 5,
                       mxCreateDoubleScalar(judged.hessian.judged ? judged.hessian.slope : unseen));
    mxSetFieldByNumber(result, k, 6, mxCreateLogicalScalar(judged.gradientOk));
    mxSetFieldByNumber(result, k, 7, mxCreateLogicalScalar(judged.hessianOk));
    mxSetFieldByNumber(result, k, 8, mxCreateString(judged.text.c_str()));
  }
  return result;
}

mxArray* InfoOf(const Solvers& solver, const std::vector<CheckedPoint>& checks,
                double solveSeconds) {
  const char* fields[] = {"stop_reason",        "converged", "criterion",      "tolerance",
                          "line_search_status", "method",    "gradient_check", "solve_seconds"};
  mxArray* info = mxCreateStructMatrix(1, 1, 8, fields);
  // The cast gives null for a solver outside the line-search family, and field 4 then becomes an
  // empty text.
  const auto* lineSearch = dynamic_cast<const SolversLS*>(&solver);
  mxSetFieldByNumber(info, 0, 0, mxCreateString(StopReasonName(solver.GetStopReason())));
  mxSetFieldByNumber(info, 0, 1, mxCreateLogicalScalar(solver.Converged()));
  // A stopping function of the caller's replaces the built-in criterion, so its field name is
  // reported instead of a criterion that was not used.
  mxSetFieldByNumber(info, 0, 2,
                     mxCreateString(solver.HasStopTestFunction()
                                        ? "IsStopped"
                                        : StoppingCriterionName(solver.GetStopCriterion())));
  mxSetFieldByNumber(info, 0, 3, mxCreateDoubleScalar(solver.GetTolerance()));
  mxSetFieldByNumber(
      info, 0, 4,
      mxCreateString(lineSearch != nullptr ? LineSearchStatusName(lineSearch->GetLSstatus()) : ""));
  mxSetFieldByNumber(info, 0, 5, mxCreateString(solver.GetMethodName().c_str()));
  mxSetFieldByNumber(info, 0, 6, GradientChecksOf(checks));
  mxSetFieldByNumber(info, 0, 7, mxCreateDoubleScalar(solveSeconds));
  return info;
}

}  // namespace

void Unscale(mxArray* s, double scale, const char* const* names, std::size_t count) {
  if (scale == 1.0) return;
  for (std::size_t k = 0; k < count; ++k) {
    mxArray* field = mxGetField(s, 0, names[k]);
    // A name the struct lacks, or a field without a value, is passed over, so one list of names
    // serves points that carry only some of them.
    if (field == nullptr) continue;
    double* values = mxGetPr(field);
    for (std::size_t i = 0; i < mxGetNumberOfElements(field); ++i) values[i] /= scale;
  }
}

CallError FillOutputs(int nlhs, mxArray* plhs[], const Solvers& solver,
                      const std::vector<CheckedPoint>& checks, double solveSeconds) {
  // Slot 0 is filled even when nlhs is 0, and nothing is written past the slots asked for: nlhs 0
  // gives 1, 3 gives 3, 20 gives 16.
  const int count = nlhs < 1 ? 1 : (nlhs < kOutputCount ? nlhs : kOutputCount);
  const double scale = solver.GetCostScale();
  mxArray* point = nullptr;
  const std::string error = ElementToHostStruct(&point, solver.GetCurrentPoint());
  // Leaves before any slot of plhs is written.
  if (!error.empty()) return Fail("kestrel:gateway:fieldName", error);
  plhs[0] = point;
  Unscale(point, scale, kScaledTemporaries, std::size(kScaledTemporaries));
  // Both norms carry the same scale, so it cancels and the ratio is not divided again: at scale
  // 10, 0.02 / 20 and 0.002 / 2 are both 0.001.
  const double gradNormRatio = solver.GetGradNorm() / solver.GetInitialGradNorm();
  // Entry i - 1 becomes output slot i, so the order here is the order the caller sees. Only the
  // cost and the gradient norm depend on the scale; counts and time do not.
  const double scalars[] = {solver.GetTrialCost() / scale,
                            solver.GetGradNorm() / scale,
                            gradNormRatio,
                            static_cast<double>(solver.GetIterCount()),
                            static_cast<double>(solver.Getnf()),
                            static_cast<double>(solver.Getng()),
                            static_cast<double>(solver.GetnR()),
                            static_cast<double>(solver.GetnV()),
                            static_cast<double>(solver.GetnVp()),
                            static_cast<double>(solver.GetnH()),
                            solver.GetElapsedTime()};
  for (int i = 1; i < count && i <= 11; ++i) plhs[i] = mxCreateDoubleScalar(scalars[i - 1]);
  // The histories were recorded as the caller's problem has them.
  const std::int64_t length = solver.GetHistoryLength();
  const double* histories[] = {solver.GetCostHistory(), solver.GetGradNormHistory(),
                               solver.GetTimeHistory()};
  // Slots 12 to 14 take the histories, undivided. One that was not kept is null and comes out
  // empty, whatever the recorded length.
  for (int i = 12; i < count && i < 15; ++i) {
    plhs[i] = ColumnOf(histories[i - 12], histories[i - 12] != nullptr ? length : 0);
  }
  // The info struct is built only when all sixteen outputs are wanted.
  if (count > 15) plhs[15] = InfoOf(solver, checks, solveSeconds);
  return CallError{};
}

}  // namespace KESTREL
