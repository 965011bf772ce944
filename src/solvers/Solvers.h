// Solvers: the abstract base of every optimisation method.
//
// It holds what all methods share: the general parameters and their defaults, the current and
// trial iterates with their costs and gradients, the evaluation counters, the timer, the
// per-iteration histories, the stopping test and the general part of the progress line. The
// line-search family (SolversLS) and the trust-region family supply the main loop; concrete
// methods derive from those.
//
// Ownership: a solver owns its iterates, gradients and histories; it never owns the problem or
// the manifold, which must outlive it. Iterates are exchanged by pointer, never copied.
//
// Output channels: banners, progress lines and the final summary go to the host console
// (HostPrintf); parameter printouts, warnings and errors go to the standard output stream.
//
// Parameters reach a solver as a ParameterMap through SetParams. Each class declares its own in a
// table (Parameters.h): key, field, kind, default, validity rule and printed label, once.
// Integer and enumeration values are truncated toward zero (saturating, NaN → 0); nothing is
// range-checked when set, and CheckParams marks invalid values with "NO". Enumeration fields are
// 32-bit; a value outside its enumeration never indexes a name table (it prints as "UNKNOWN").
#ifndef KESTREL_SOLVERS_SOLVERS_H
#define KESTREL_SOLVERS_SOLVERS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "manifolds/Manifold.h"
#include "problems/Problem.h"
#include "solvers/Parameters.h"
#include "storage/Element.h"
#include "utilities/ParameterMap.h"

namespace KESTREL {

enum StoppingCriterion : std::int32_t { FUN_REL, GRAD_F, GRAD_F_0 };
enum OutputLevel : std::int32_t { NOOUTPUT, FINALRESULT, ITERRESULT, DETAILED };

// Why a run ended, recorded by the loops: the stopping criterion met, the caller's stopping
// function, Max_Iteration, TimeBound, a line search that failed, the trust-region radius at its
// minimum, a cost or gradient norm that is not a finite number; kNotRun before a run and for a
// method that refused to start.
enum class StopReason {
  kNotRun,
  kTolerance,
  kHostStop,
  kMaxIteration,
  kTimeBound,
  kLineSearchFailed,
  kMinRadius,
  kNonFinite
};

// "tolerance", "host_stop", "max_iteration", "time_bound", "line_search_failed", "min_radius",
// "non_finite", "not_run".
const char* StopReasonName(StopReason reason);

// The printed names; a value outside the enumeration prints as "UNKNOWN".
const char* StoppingCriterionName(StoppingCriterion value);
const char* OutputLevelName(OutputLevel value);

// The name of value in a table of printed names, "UNKNOWN" outside it. Every enumeration a
// solver prints goes through this, so a stray value from a parameter map cannot read past a
// table.
template <std::size_t N>
const char* NameFromTable(const char* const (&names)[N], std::int32_t value) {
  return (value >= 0 && static_cast<std::size_t>(value) < N) ? names[value] : "UNKNOWN";
}

// An enumeration parameter: the value truncated toward zero and saturated to the 32-bit range
// of the enumeration fields (NaN → 0), so that a huge value stays out of range instead of
// wrapping onto a valid one.
std::int32_t TruncateToInt32(double value);

// External stopping test: (point, gradient in extrinsic form, cost, gradient norm, initial
// gradient norm) → stop? A callable rather than a plain function, so that what it needs (the
// host's handle of one call) lives with it and a nested call cannot replace it.
using StopTestFunctionType =
    std::function<bool(const Element* x, const Element* gf, double f, double ngf, double ngf0)>;
// External line search: (point, direction in extrinsic form, initial step size, initial slope)
// → step size.
using LinesearchInputType = std::function<double(const Element* x, const Element* eta,
                                                 double initialstepsize, double initialslope)>;

class Solvers {
 public:
  // 1. The shared start of a run, called first by the families' own Run: fresh histories when
  //    DEBUG ≥ ITERRESULT, then the banner when DEBUG ≥ FINALRESULT.
  virtual void Run();
  // 2. The general parameter block on the standard output stream.
  virtual void CheckParams();
  // 3. Copies the results out, in this order.
  virtual void GetResults(double& currentCost, double& initialGradNorm, double& gradNorm,
                          std::int64_t& iterCount, std::int64_t& nfOut, std::int64_t& ngOut,
                          std::int64_t& nROut, std::int64_t& nVOut, std::int64_t& nVpOut,
                          double& elapsedTime, std::int64_t& historyLength) const;
  // 4. Reads "Stop_Criterion", "Tolerance", "TimeBound", "Max_Iteration", "Min_Iteration",
  //    "OutputGap", "DEBUG"; other keys are ignored.
  virtual void SetParams(ParameterMap params);
  // 5.
  virtual ~Solvers();

  // The general parameters, which every solver reads.
  static const ParameterTable& Parameters();

  void SetStopTestFunction(StopTestFunctionType function) {
    StopTestFunction = std::move(function);
  }

  // Results of the last run. The returned point is CurrentPoint; TrialCost equals CurrentCost
  // after a line-search run.
  const Element* GetCurrentPoint() const { return CurrentPoint.get(); }
  const Element* GetCurrentGradient() const { return CurrentGradient.get(); }
  double GetCurrentCost() const { return CurrentCost; }
  double GetTrialCost() const { return TrialCost; }
  double GetInitialGradNorm() const { return InitialGradNorm; }
  double GetGradNorm() const { return GradNorm; }
  std::int64_t GetIterCount() const { return IterCount; }
  double GetElapsedTime() const { return ElapsedTime; }
  std::int64_t Getnf() const { return nf; }
  std::int64_t Getng() const { return ng; }
  std::int64_t GetnR() const { return nR; }
  std::int64_t GetnV() const { return nV; }
  std::int64_t GetnVp() const { return nVp; }
  std::int64_t GetnH() const { return nH; }
  // The histories hold HistoryLength entries (index = iteration); null when not recorded.
  std::int64_t GetHistoryLength() const { return HistoryLength; }
  const double* GetTimeHistory() const { return TimeHistory.get(); }
  const double* GetCostHistory() const { return CostHistory.get(); }
  const double* GetGradNormHistory() const { return GradNormHistory.get(); }
  const std::string& GetMethodName() const { return MethodName; }
  StoppingCriterion GetStopCriterion() const { return Stop_Criterion; }
  double GetTolerance() const { return Tolerance; }
  bool HasStopTestFunction() const { return StopTestFunction != nullptr; }

  // Why the last run ended.
  StopReason GetStopReason() const { return StopCause; }
  // Whether the returned point meets the stopping criterion the run used, tested on that point:
  // its gradient norm for GRAD_F and GRAD_F_0, the last cost change for FUN_REL, and the
  // caller's answer at that point when a stopping function was given.
  bool Converged() const;

  // The problem solved is the caller's multiplied by this factor (a power of two that brings a
  // B of extreme magnitude near 1, so that the solvers' fixed constants fit it). Every figure a
  // caller sees — progress lines, histories, the stopping function's arguments, the absolute
  // gradient tolerance — is divided by it; the results read through the accessors above are
  // the scaled problem's. 1 by default.
  void SetCostScale(double scale) { CostScale = scale; }
  double GetCostScale() const { return CostScale; }

  // Records the histories whatever DEBUG is (by default only DEBUG ≥ ITERRESULT records them),
  // for callers that want the convergence without the printed lines.
  void SetRecordHistory(bool record) { AlwaysRecordHistory = record; }
  // Prints a short progress line on the host console for the start, then at most one per
  // `seconds` of the run (0: every iteration), and one for the last iteration; a negative
  // interval (the default) prints none. Independent of DEBUG.
  void SetProgressInterval(double seconds) { ProgressInterval = seconds; }

  Solvers(const Solvers&) = delete;
  Solvers& operator=(const Solvers&) = delete;

 protected:
  Solvers() = default;

  // 6. BindProblem, then SetDefaults; the concrete methods' constructors call it.
  virtual void Initialize(Problem* prob, const Element* initialx);
  // 7. Takes the problem and its domain and makes the iterates (CurrentPoint shares the initial
  //    point's storage until written) and the two gradients in the manifold's representation.
  virtual void BindProblem(Problem* prob, const Element* initialx);
  // 8. The defaults of the general parameters; the counters start at 0, the histories and the
  //    external stopping test go.
  virtual void SetDefaults();
  // 9. The method's per-iteration update.
  virtual void UpdateAfterStep() = 0;
  // 10. The stopping test: time bound, then the external test if set, else Stop_Criterion.
  virtual bool IsStopped();
  // 11. The general part of a progress line.
  virtual void PrintIterInfo();
  // 12. The method's part of a progress line; ends the line.
  virtual void PrintMethodInfo();

  // Seconds since StartTick, the tick difference taken modulo 2^32.
  double ElapsedSeconds() const;
  // Whether the progress line is due at IterCount. OutputGap ≤ 0 has no meaning of its own and
  // is taken as 1 (every iteration), so that it never divides by zero.
  bool IsOutputIteration() const;
  // Whether this run records the histories: DEBUG ≥ ITERRESULT, or SetRecordHistory.
  bool RecordsHistory() const;
  // The progress line of `iteration` when one is due (SetProgressInterval); `last` marks the
  // run's end, whose line is always printed unless that iteration's was.
  void ReportProgress(std::int64_t iteration, double cost, double gradNorm, bool last);
  // Records history entry `index` when the histories exist and the index is below HistoryLimit,
  // growing the arrays when it is beyond their capacity.
  void RecordHistory(std::int64_t index, double cost, double gradNorm);
  // Makes room for entry `index`; false (with a warning, and no later entries) without memory.
  bool GrowHistories(std::int64_t index);
  // HistoryLength for a run that ended after IterCount iterations (0 without histories).
  void SetHistoryLengthFromIterCount();
  // The figures of a run a method refused to start: nothing evaluated (costs and norms NaN),
  // no iteration, no time, no history.
  void EndWithoutRun();
  // The built-in criterion on the figures now (strict comparisons: a NaN or infinite ratio never
  // stops, and Tolerance = 0 never does); an invalid Stop_Criterion says so and counts as met.
  bool CriterionMet();
  // GRAD_F_0 on the figures now; a zero gradient meets it (for a positive Tolerance) even when
  // the initial one was zero too.
  bool RelativeGradientMet() const;
  // "||gf||/||gf0|| < 1e-06 (2.85e-05)": the criterion with the value it was tested on.
  std::string CriterionText() const;
  // At DEBUG >= ITERRESULT, the line of the initial point and history entry 0.
  void ReportStart();
  // At DEBUG >= FINALRESULT, the final summary line and then the line that says why the run
  // ended ("Stopped: ...").
  void ReportEnd();
  // What rounding hides in a comparison of two computed costs fx and fy: each is a sum of many
  // products and carries an error of a few units of ε·|f|, so a test on their plain difference
  // whose margin is below this decides by rounding.
  static double CostRounding(double fx, double fy);
  // What rounding hides in the accurate difference of two stored points: each sits off the
  // manifold by about ε, which moves its cost by about ε·|f|. Below it no cost difference
  // decides, and the tests rest on slopes and models instead.
  static double StoredPointRounding(double fx, double fy);
  // TrialCost − CurrentCost: the problem's accurate difference of the two stored points where
  // it offers one (*accurate = true), else the plain difference of the two costs.
  double TrialCostChange(bool* accurate) const;
  // Whether GradNorm is four orders of magnitude below the larger of the initial gradient norm
  // and |CurrentCost|: only there can a step's decrease be under the rounding of f (it needs
  // ‖grad‖² ≲ ε·|f|·‖Hess‖), and only there do the tests under rounding judge by slopes.
  bool NearStationary() const;
  // The norm √⟨v, v⟩ of a tangent vector v at x. When the sum of squares leaves the range where
  // it is exact to rounding (it underflows, is subnormal or overflows while v itself is finite
  // and not zero), it is taken again from v scaled by a power of two: a gradient norm that
  // underflowed to 0 would read as a critical point.
  double NormOf(const Element* x, const Element* v) const;
  // Whether the start of a run is one to go on from: a cost and gradient norm that are finite
  // numbers; otherwise the run ends at once with kNonFinite.
  bool StartIsFinite();

  StopTestFunctionType StopTestFunction = nullptr;
  StoppingCriterion Stop_Criterion = GRAD_F_0;
  double Tolerance = 1e-6;
  double TimeBound = 31536000.0;
  std::int64_t Max_Iteration = 500;
  std::int64_t Min_Iteration = 0;
  std::int64_t OutputGap = 1;
  OutputLevel DEBUG = ITERRESULT;
  std::unique_ptr<Element> CurrentPoint;
  std::unique_ptr<Element> TrialPoint;
  std::unique_ptr<Element> CurrentGradient;
  std::unique_ptr<Element> TrialGradient;
  // NaN until computed, so that figures read before or without a run are recognisably unset.
  double CurrentCost = std::numeric_limits<double>::quiet_NaN();
  double TrialCost = std::numeric_limits<double>::quiet_NaN();
  double InitialGradNorm = std::numeric_limits<double>::quiet_NaN();
  double GradNorm = std::numeric_limits<double>::quiet_NaN();
  Manifold* Domain = nullptr;
  Problem* Objective = nullptr;
  std::int64_t IterCount = 0;
  std::uint32_t StartTick = 0;
  double ElapsedTime = 0.0;
  std::int64_t nf = 0;
  std::int64_t ng = 0;
  std::int64_t nR = 0;
  std::int64_t nV = 0;
  std::int64_t nVp = 0;
  std::int64_t nH = 0;
  std::unique_ptr<double[]> TimeHistory;
  std::unique_ptr<double[]> CostHistory;
  std::unique_ptr<double[]> GradNormHistory;
  std::int64_t HistoryLength = 0;
  std::string MethodName;
  // Entries the history arrays hold now (0 without histories), and the most entries the run may
  // record (max(Max_Iteration, Min_Iteration, 0) + 1); RecordHistory grows the first up to the
  // second.
  std::int64_t HistoryCapacity = 0;
  std::int64_t HistoryLimit = 0;
  // Why the last run ended; the reason the last true answer of IsStopped gave, for the loop to
  // adopt when that answer ends it; the relative cost change FUN_REL last tested.
  StopReason StopCause = StopReason::kNotRun;
  StopReason PendingStop = StopReason::kNotRun;
  double LastRelativeChange = std::numeric_limits<double>::quiet_NaN();
  double CostScale = 1.0;
  bool AlwaysRecordHistory = false;
  double ProgressInterval = -1.0;
  // The iteration and time of the last progress line; -1 before the first of a run.
  std::int64_t LastProgressIteration = -1;
  double LastProgressSeconds = 0.0;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_SOLVERS_H
