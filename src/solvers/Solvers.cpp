#include "solvers/Solvers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "utilities/Console.h"
#include "utilities/Memory.h"
#include "utilities/Timer.h"

namespace KESTREL {
namespace {

// Indexed by the enumeration's value, so the order here must follow StoppingCriterion; the next
// table follows OutputLevel in the same way.
const char* const kStoppingCriterionNames[] = {"FUN_REL", "GRAD_F", "GRAD_F_0"};
const char* const kOutputLevelNames[] = {"NOOUTPUT", "FINALRESULT", "ITERRESULT", "DETAILED"};

// The most history entries one array may hold: a larger count would overflow the byte size of
// the allocation.
constexpr std::int64_t kMaxHistoryEntries = static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(double));
// The entries reserved at the start of a run. A run with a larger bound (Max_Iteration = 1e12
// meaning "until TimeBound") grows its histories as it goes instead of asking for the whole
// bound at once, which no memory may hold.
constexpr std::int64_t kInitialHistoryEntries = std::int64_t{1} << 16;

// A history array, or null (after telling the allocation-failure handler) without memory.
double* NewHistoryArray(std::int64_t entries) {
  double* array = TryNewArray<double>(entries);
  if (array == nullptr) ReportAllocationFailure(BlockBytes(entries, sizeof(double)).value_or(0));
  return array;
}

// A copy of the first `kept` entries of `old` in a new array of `entries`; null without memory.
std::unique_ptr<double[]> Grown(const std::unique_ptr<double[]>& old, std::int64_t kept,
                                std::int64_t entries) {
  std::unique_ptr<double[]> grown(NewHistoryArray(entries));
  // `kept` may exceed neither array. GrowHistories passes the old capacity, which is below the new
  // size.
  if (grown && kept > 0) std::copy(old.get(), old.get() + kept, grown.get());
  return grown;
}

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52
// The units of ε·(|fx| + |fy|) that the rounding of two computed costs is taken to reach.
constexpr double kCostRoundingUnits = 16.0;
// The units of ε·(|fx| + |fy|) by which the costs of two stored points are taken to differ from
// those of the nearest points on the manifold (about 1, seen up to 1.8 in runs at the floor).
constexpr double kStoredPointRoundingUnits = 4.0;
// NearStationary's factor.
constexpr double kNearStationary = 1e-4;

// The range of a sum of squares whose square root is as exact as its terms: below it the sum
// may have lost terms to underflow, above it it may overflow.
constexpr double kSmallestSafeSquares = 0x1p-900;
constexpr double kLargestSafeSquares = 0x1p900;

}  // namespace

const char* StopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::kTolerance:
      return "tolerance";
    case StopReason::kHostStop:
      return "host_stop";
    case StopReason::kMaxIteration:
      return "max_iteration";
    case StopReason::kTimeBound:
      return "time_bound";
    case StopReason::kLineSearchFailed:
      return "line_search_failed";
    case StopReason::kMinRadius:
      return "min_radius";
    case StopReason::kNonFinite:
      return "non_finite";
    // Leaves the switch to share the final return with a value outside the enumeration.
    case StopReason::kNotRun:
      break;
  }
  return "not_run";
}

const char* StoppingCriterionName(StoppingCriterion value) {
  return NameFromTable(kStoppingCriterionNames, value);
}

const char* OutputLevelName(OutputLevel value) { return NameFromTable(kOutputLevelNames, value); }

std::int32_t TruncateToInt32(double value) {
  const std::int64_t truncated = TruncateToInteger(value);
  // The clamp happens in 64 bits, before the narrowing: 4294967297 becomes 2147483647, where a
  // bare cast would wrap to 1 and select GRAD_F.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(truncated, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

const ParameterTable& Solvers::Parameters() {
  // Built once and shared by all solvers. The null parent marks the root, where SolverEntry::Chain
  // ends its walk.
  static const ParameterTable table(
      nullptr, "GENERAL PARAMETERS:",
      {
          Enumeration("Stop_Criterion", &Solvers::Stop_Criterion, GRAD_F_0, kStoppingCriterionNames,
                      "which test ends the run")
              .Printed("Stop_Criterion:", LineEnd::kSameLine),
          Real("Tolerance", &Solvers::Tolerance, 1e-6, "threshold of that test")
              .Printed("Tolerance     :", LineEnd::kEndsLine)
              .Valid([](double tolerance) { return tolerance > 0; }),
          // Not printed: a bound on the time is no setting to check.
          Real("TimeBound", &Solvers::TimeBound, 31536000.0,
               "run-time limit in seconds (365 days)"),
          Integer("Max_Iteration", &Solvers::Max_Iteration, 500, "iteration limit")
              .Printed("Max_Iteration :", LineEnd::kSameLine)
              .Valid([](const Solvers& s) {
                // This rule and Min_Iteration's take the whole solver because each limit is judged
                // against the other: a maximum of 10 with a minimum of 20 makes both invalid.
                return s.Max_Iteration > 0 && s.Max_Iteration >= s.Min_Iteration;
              }),
          Integer("Min_Iteration", &Solvers::Min_Iteration, 0,
                  "iterations done even when the test says stop")
              .Printed("Min_Iteration :", LineEnd::kEndsLine)
              .Valid([](const Solvers& s) {
                return s.Min_Iteration >= 0 && s.Min_Iteration <= s.Max_Iteration;
              }),
          Integer("OutputGap", &Solvers::OutputGap, 1,
                  "print a progress line every this many iterations")
              .Printed("OutputGap     :", LineEnd::kSameLine)
              .Valid([](std::int64_t gap) { return gap > 0; }),
          Enumeration("DEBUG", &Solvers::DEBUG, ITERRESULT, kOutputLevelNames,
                      "output level; 2 and 3 also record the histories")
              .Printed("DEBUG         :", LineEnd::kEndsLine),
      });
  return table;
}

Solvers::~Solvers() = default;

// Has to come before ReportStart, which relies on the history limit and progress marker set here.
// The evaluation counters, StartTick and the iterates are left as they are.
void Solvers::Run() {
  StopCause = PendingStop = StopReason::kNotRun;
  // Until FUN_REL is first tested, CriterionText shows nan and not the change of an earlier run.
  LastRelativeChange = std::numeric_limits<double>::quiet_NaN();
  // Histories of an earlier run go whatever the level, so HistoryLength never describes arrays
  // that no longer exist.
  TimeHistory.reset();
  CostHistory.reset();
  GradNormHistory.reset();
  HistoryCapacity = 0;
  HistoryLimit = 0;
  HistoryLength = 0;
  LastProgressIteration = -1;
  if (RecordsHistory()) {
    // A loop runs until max(Max_Iteration, Min_Iteration) iterations at most and records entry
    // 0 for the start, so that many entries plus one hold every iteration it can record; a
    // negative bound records only the start.
    const std::int64_t lastIteration = std::max<std::int64_t>({Max_Iteration, Min_Iteration, 0});
    // One is taken off before one is added, so a Max_Iteration at the 64-bit maximum cannot
    // overflow. With the defaults 500 and 0 the limit is 501, and all 501 entries are reserved at
    // once because that is below 65536.
    HistoryLimit = std::min(lastIteration, kMaxHistoryEntries - 1) + 1;
    const std::int64_t entries = std::min(HistoryLimit, kInitialHistoryEntries);
    TimeHistory.reset(NewHistoryArray(entries));
    CostHistory.reset(NewHistoryArray(entries));
    GradNormHistory.reset(NewHistoryArray(entries));
    // RecordHistory checks one capacity and writes to all three arrays, so they are kept together
    // or dropped together.
    if (TimeHistory && CostHistory && GradNormHistory) {
      HistoryCapacity = entries;
    } else {
      TimeHistory.reset();
      CostHistory.reset();
      GradNormHistory.reset();
      // A limit of 0 makes RecordHistory return at its first test, and the run goes on without
      // histories.
      HistoryLimit = 0;
      StandardOutput() << "Warning: the histories do not fit in memory and are not recorded!"
                       << std::endl;
    }
  }
  if (DEBUG >= FINALRESULT) {
    HostPrintf("=========================%s=========================\n", MethodName.c_str());
  }
}

// Parameters is static and not virtual, so this names the general table whatever the object's
// class. A class with its own table must override this method, SetParams and SetDefaults to have
// that table used.
void Solvers::CheckParams() { Parameters().CheckParams(*this); }

void Solvers::GetResults(double& currentCost, double& initialGradNorm, double& gradNorm,
                         std::int64_t& iterCount, std::int64_t& nfOut, std::int64_t& ngOut,
                         std::int64_t& nROut, std::int64_t& nVOut, std::int64_t& nVpOut,
                         double& elapsedTime, std::int64_t& historyLength) const {
  currentCost = CurrentCost;
  initialGradNorm = InitialGradNorm;
  gradNorm = GradNorm;
  iterCount = IterCount;
  nfOut = nf;
  ngOut = ng;
  nROut = nR;
  nVOut = nV;
  nVpOut = nVp;
  elapsedTime = ElapsedTime;
  historyLength = HistoryLength;
}

void Solvers::SetParams(ParameterMap params) { Parameters().SetParams(*this, params); }

// When a constructor calls this, the two virtual calls reach overrides no deeper than the class
// under construction, so each concrete class has to make the call itself.
void Solvers::Initialize(Problem* prob, const Element* initialx) {
  BindProblem(prob, initialx);
  SetDefaults();
}

// Both pointers and the problem's domain are dereferenced untested and must not be null. The
// problem and domain are kept as plain pointers.
void Solvers::BindProblem(Problem* prob, const Element* initialx) {
  Domain = prob->GetDomain();
  Objective = prob;
  CurrentPoint.reset(initialx->NewEmptyLike());
  initialx->CopyInto(CurrentPoint.get());
  TrialPoint.reset(initialx->NewEmptyLike());
  // Gradients take their shape from the tangent prototype and not from the point, since a tangent
  // vector may be stored in intrinsic form with a different size.
  const Element* tangent = Domain->GetTangentPrototype();
  CurrentGradient.reset(tangent->NewEmptyLike());
  TrialGradient.reset(tangent->NewEmptyLike());
}

void Solvers::SetDefaults() {
  // A stopping function set before Initialize is lost here, so it has to be set on the constructed
  // solver. CostScale, the progress interval and the record flag are not reset.
  StopTestFunction = nullptr;
  Parameters().SetDefaults(*this);
  nf = ng = nR = nV = nVp = nH = 0;
  TimeHistory.reset();
  CostHistory.reset();
  GradNormHistory.reset();
  HistoryCapacity = 0;
  HistoryLimit = 0;
  HistoryLength = 0;
}

// The time bound comes first, so it also ends runs that have a caller's function, and that
// function replaces Stop_Criterion entirely. The reason goes to PendingStop and not StopCause
// because a loop may still go on after a true answer, as Min_Iteration demands. A false answer
// leaves PendingStop unchanged, so it means something only after a true one.
bool Solvers::IsStopped() {
  if (ElapsedSeconds() > TimeBound) {
    PendingStop = StopReason::kTimeBound;
    return true;
  }
  if (StopTestFunction != nullptr) {
    // The caller's function sees the caller's problem: costs and norms without the scale.
    const double f = TrialCost / CostScale, ngf = GradNorm / CostScale,
                 ngf0 = InitialGradNorm / CostScale;
    // Stays false when an intrinsic gradient has no block to convert; the function is then not
    // asked and the run goes on.
    bool answer = false;
    if (!Domain->GetIsIntrApproach()) {
      answer = StopTestFunction(TrialPoint.get(), TrialGradient.get(), f, ngf, ngf0);
    } else if (TrialGradient->HasBlock()) {
      // The external test sees the gradient as the caller knows it, in extrinsic form.
      std::unique_ptr<Element> extrinsic(Domain->GetExtrPrototype()->NewEmptyLike());
      Domain->ExtrFromIntr(TrialPoint.get(), TrialGradient.get(), extrinsic.get());
      answer = StopTestFunction(TrialPoint.get(), extrinsic.get(), f, ngf, ngf0);
    }
    if (answer) PendingStop = StopReason::kHostStop;
    return answer;
  }
  if (!CriterionMet()) return false;
  PendingStop = StopReason::kTolerance;
  return true;
}

bool Solvers::CriterionMet() {
  switch (Stop_Criterion) {
    case FUN_REL:
      // Needs the old cost in CurrentCost and the new one in TrialCost: from 4 to 3 the change is
      // 0.25. Tested after the loop has made them equal, it would be 0 and stop the run. CostScale
      // cancels in the ratio, so it does not appear.
      LastRelativeChange = std::fabs((CurrentCost - TrialCost) / CurrentCost);
      return Tolerance > LastRelativeChange;
    case GRAD_F:
      // The absolute norm does change with the scale, so it is divided back to match the caller's
      // Tolerance.
      return Tolerance > GradNorm / CostScale;
    case GRAD_F_0:
      return RelativeGradientMet();
  }
  StandardOutput() << "Error: Stopping Criterion is not specefic!" << std::endl;
  return true;
}

// The gradient criteria are tested again on the final figures, so a run that ended at its
// iteration limit can still count as converged. FUN_REL goes by the recorded reason, because once
// both costs are equal the change can no longer be computed.
bool Solvers::Converged() const {
  if (StopCause == StopReason::kNotRun || StopCause == StopReason::kNonFinite) return false;
  if (StopTestFunction != nullptr) return StopCause == StopReason::kHostStop;
  switch (Stop_Criterion) {
    case FUN_REL:
      return StopCause == StopReason::kTolerance;
    case GRAD_F:
      return Tolerance > GradNorm / CostScale;
    case GRAD_F_0:
      return RelativeGradientMet();
  }
  // Reached with an invalid Stop_Criterion: CriterionMet ends such a run, but it does not count as
  // converged.
  return false;
}

bool Solvers::RelativeGradientMet() const {
  // A vanishing gradient is a critical point whatever the start had: its ratio 0/0 is no
  // reason to go on (a start at a critical point would otherwise iterate to the limit).
  if (GradNorm == 0) return Tolerance > 0;
  // With an initial norm of 20, a norm of 1e-5 gives 5e-7 and meets a Tolerance of 1e-6. A zero
  // initial norm under a nonzero one gives infinity, which is never met.
  return Tolerance > GradNorm / InitialGradNorm;
}

std::string Solvers::CriterionText() const {
  char text[160];
  if (StopTestFunction != nullptr) return "the stopping function said stop";
  switch (Stop_Criterion) {
    case FUN_REL:
      // Prints the stored change, since the costs may have been made equal since the test.
      std::snprintf(text, sizeof text, "|df/f| < %g (%.3g)", Tolerance, LastRelativeChange);
      break;
    case GRAD_F:
      std::snprintf(text, sizeof text, "||gf|| < %g (%.3g)", Tolerance, GradNorm / CostScale);
      break;
    case GRAD_F_0:
      // Worded separately because the ratio 0/0 would print as nan.
      if (GradNorm == 0 && InitialGradNorm == 0) {
        std::snprintf(text, sizeof text, "||gf||/||gf0|| < %g (||gf|| = ||gf0|| = 0)", Tolerance);
      } else {
        std::snprintf(text, sizeof text, "||gf||/||gf0|| < %g (%.3g)", Tolerance,
                      GradNorm / InitialGradNorm);
      }
      break;
    default:
      return "a valid Stop_Criterion";
  }
  return text;
}

void Solvers::ReportStart() {
  if (DEBUG >= ITERRESULT) {
    HostPrintf("i:%d,f:%.3e,|gf|:%.3e,\n", 0, CurrentCost / CostScale, GradNorm / CostScale);
  }
  // Called at any DEBUG level, because SetRecordHistory wants entry 0 even when no line is
  // printed; without histories the call does nothing.
  RecordHistory(0, CurrentCost, GradNorm);
  ReportProgress(0, CurrentCost, GradNorm, false);
}

bool Solvers::RecordsHistory() const { return DEBUG >= ITERRESULT || AlwaysRecordHistory; }

void Solvers::ReportProgress(std::int64_t iteration, double cost, double gradNorm, bool last) {
  // The negated comparison also turns a NaN interval into "print none". The second test keeps the
  // closing call from repeating a line already shown for that iteration.
  if (!(ProgressInterval >= 0) || iteration == LastProgressIteration) return;
  const double now = ElapsedSeconds();
  // With an interval of 2 and the last line at 3.0 s, an iteration at 4.5 s is skipped and one at
  // 5.0 s is printed. The first line and the last do not wait.
  if (!last && LastProgressIteration >= 0 && now - LastProgressSeconds < ProgressInterval) return;
  // The column heading goes out once per run; this test must precede the assignment below, which
  // ends the "no line yet" state.
  if (LastProgressIteration < 0) {
    HostPrintf("%8s  %24s  %14s  %10s\n", "iter", "cost", "||gf||/||gf0||", "time (s)");
  }
  LastProgressIteration = iteration;
  LastProgressSeconds = now;
  // The cost to full precision: near the end only its last digits still move. A zero gradient
  // shows a zero ratio, also after a zero initial one.
  const double ratio = gradNorm == 0 ? 0.0 : gradNorm / InitialGradNorm;
  HostPrintf("%8lld  %24.16e  %14.3e  %10.3f\n", static_cast<long long>(iteration),
             cost / CostScale, ratio, now);
}

void Solvers::ReportEnd() {
  // Stands before the DEBUG test because progress lines are independent of that level. IterCount,
  // ElapsedTime and StopCause must be final by now.
  ReportProgress(IterCount, TrialCost, GradNorm, true);
  if (DEBUG < FINALRESULT) return;
  HostPrintf("Iter:%lld,f:%.3e,|gf|:%.3e,|gf|/|gf0|:%.3e,time:%.2e,nf:%lld,ng:%lld,nR:%lld,",
             static_cast<long long>(IterCount), TrialCost / CostScale, GradNorm / CostScale,
             GradNorm / InitialGradNorm, ElapsedTime, static_cast<long long>(nf),
             static_cast<long long>(ng), static_cast<long long>(nR));
  if (nH != 0) HostPrintf("nH:%lld,", static_cast<long long>(nH));
  if (nV != 0) {
    HostPrintf("nV(nVp):%lld(%lld),", static_cast<long long>(nV), static_cast<long long>(nVp));
  }
  HostPrintf("\n");
  const std::string criterion = CriterionText();
  switch (StopCause) {
    case StopReason::kTolerance:
    case StopReason::kHostStop:
      HostPrintf("Stopped: %s\n", criterion.c_str());
      break;
    case StopReason::kMaxIteration:
      // The larger bound is the one that ended the loop: a maximum of 10 with a minimum of 20
      // reports 20.
      HostPrintf("Stopped: iteration limit %lld reached before %s\n",
                 static_cast<long long>(std::max(Max_Iteration, Min_Iteration)), criterion.c_str());
      break;
    case StopReason::kTimeBound:
      HostPrintf("Stopped: time bound %g s reached before %s\n", TimeBound, criterion.c_str());
      break;
    case StopReason::kLineSearchFailed:
      HostPrintf("Stopped: the line search failed before %s\n", criterion.c_str());
      break;
    case StopReason::kMinRadius:
      HostPrintf("Stopped: the trust-region radius fell below its minimum before %s\n",
                 criterion.c_str());
      break;
    case StopReason::kNonFinite:
      HostPrintf("Stopped: the cost (%g) or the gradient norm (%g) is not a finite number\n",
                 TrialCost / CostScale, GradNorm / CostScale);
      break;
    case StopReason::kNotRun:
      break;
  }
}

double Solvers::CostRounding(double fx, double fy) {
  return kCostRoundingUnits * kEpsilon * (std::fabs(fx) + std::fabs(fy));
}

double Solvers::StoredPointRounding(double fx, double fy) {
  return kStoredPointRoundingUnits * kEpsilon * (std::fabs(fx) + std::fabs(fy));
}

double Solvers::TrialCostChange(bool* accurate) const {
  double difference = 0.0;
  *accurate = Objective->CostDifference(CurrentPoint.get(), TrialPoint.get(), &difference);
  return *accurate ? difference : TrialCost - CurrentCost;
}

bool Solvers::NearStationary() const {
  return GradNorm <= kNearStationary * std::max(InitialGradNorm, std::fabs(CurrentCost));
}

double Solvers::NormOf(const Element* x, const Element* v) const {
  const double squares = Domain->Metric(x, v, v);
  if (squares >= kSmallestSafeSquares && squares <= kLargestSafeSquares) return std::sqrt(squares);
  const double* values = v->ReadData();
  double largest = 0.0;
  for (std::int64_t i = 0; values != nullptr && i < v->GetLength(); ++i) {
    largest = std::max(largest, std::fabs(values[i]));
  }
  if (!(largest > 0) || !std::isfinite(largest)) return std::sqrt(squares);
  // v·2^-k has entries in [1, 2): its squares are ordinary numbers, and the scaling is exact.
  const int k = std::ilogb(largest);
  std::unique_ptr<Element> scaled(v->NewEmptyLike());
  Domain->ScalarTimesVector(x, std::ldexp(1.0, -k), v, scaled.get());
  return std::ldexp(std::sqrt(Domain->Metric(x, scaled.get(), scaled.get())), k);
}

// To be called once the first cost and gradient norm are computed, since both are NaN before that.
// It sets StopCause directly, as no IsStopped answer is involved; on false the caller has only to
// end the run.
bool Solvers::StartIsFinite() {
  if (std::isfinite(CurrentCost) && std::isfinite(GradNorm)) return true;
  StopCause = StopReason::kNonFinite;
  return false;
}

void Solvers::PrintIterInfo() {
  // Relative to the new cost, unlike the FUN_REL test: from 4 to 3 this prints 3.333e-01 where the
  // test sees 0.25. CurrentCost must still hold the previous cost. The line is left open for
  // PrintMethodInfo to end.
  const double relativeDecrease = (CurrentCost - TrialCost) / TrialCost;
  const double f = TrialCost / CostScale, ngf = GradNorm / CostScale;
  if (nV == 0) {
    HostPrintf("i:%lld,f:%.3e,df/f:%.3e,|gf|:%.3e,time:%.2e,nf:%lld,ng:%lld,nR:%lld,",
               static_cast<long long>(IterCount), f, relativeDecrease, ngf, ElapsedSeconds(),
               static_cast<long long>(nf), static_cast<long long>(ng), static_cast<long long>(nR));
  } else {
    HostPrintf(
        "i:%lld,f:%.3e,df/f:%.3e,|gf|:%.3e,time:%.2e,nf:%lld,ng:%lld,nR:%lld,nV(nVp):%lld(%lld),",
        static_cast<long long>(IterCount), f, relativeDecrease, ngf, ElapsedSeconds(),
        static_cast<long long>(nf), static_cast<long long>(ng), static_cast<long long>(nR),
        static_cast<long long>(nV), static_cast<long long>(nVp));
  }
}

void Solvers::PrintMethodInfo() { HostPrintf("\n"); }

double Solvers::ElapsedSeconds() const {
  // Ticks are milliseconds. A start at 4294967290 and a reading of 10 after the counter wraps give
  // 16 ticks, or 0.016 s.
  return static_cast<double>(TicksBetween(StartTick, TickCount())) / 1000.0;
}

bool Solvers::IsOutputIteration() const {
  const std::int64_t gap = OutputGap > 0 ? OutputGap : 1;
  return IterCount % gap == 0;
}

void Solvers::RecordHistory(std::int64_t index, double cost, double gradNorm) {
  // HistoryLimit is 0 when nothing is recorded, so this test also covers missing arrays. The loop
  // should record each iteration in turn, because HistoryLength is later derived from IterCount
  // alone.
  if (index < 0 || index >= HistoryLimit) return;
  if (index >= HistoryCapacity && !GrowHistories(index)) return;
  TimeHistory[index] = ElapsedSeconds();
  CostHistory[index] = cost / CostScale;
  GradNormHistory[index] = gradNorm / CostScale;
}

bool Solvers::GrowHistories(std::int64_t index) {
  // Doubling keeps the copies to a constant amortised cost per iteration (and cannot overflow:
  // past half the limit the next size is the limit).
  const std::int64_t doubled =
      HistoryCapacity > HistoryLimit / 2 ? HistoryLimit : 2 * HistoryCapacity;
  // From 65536 entries the next size is 131072 under a large limit, but 100001 when Max_Iteration
  // is 100000. An index beyond the doubled size gets exactly the room it needs.
  const std::int64_t entries = std::min(HistoryLimit, std::max(index + 1, doubled));
  std::unique_ptr<double[]> times = Grown(TimeHistory, HistoryCapacity, entries);
  std::unique_ptr<double[]> costs = Grown(CostHistory, HistoryCapacity, entries);
  std::unique_ptr<double[]> norms = Grown(GradNormHistory, HistoryCapacity, entries);
  // All three copies are made before any array is replaced, so a failure leaves the old ones
  // intact. Lowering the limit to the capacity stops later calls at RecordHistory's first test,
  // which also keeps the warning from repeating.
  if (!times || !costs || !norms) {
    // The entries so far stay; nothing later is recorded.
    HistoryLimit = HistoryCapacity;
    StandardOutput() << "Warning: the histories do not fit in memory and end at iteration "
                     << HistoryCapacity - 1 << "!" << std::endl;
    return false;
  }
  // Each move frees the old array, so a pointer taken earlier from GetTimeHistory or its siblings
  // is no longer valid.
  TimeHistory = std::move(times);
  CostHistory = std::move(costs);
  GradNormHistory = std::move(norms);
  HistoryCapacity = entries;
  return true;
}

void Solvers::SetHistoryLengthFromIterCount() {
  // Entry 0 is the start, so 12 iterations give 13 entries. The capacity caps the count when
  // growth failed, and makes it 0 without arrays.
  HistoryLength = std::min<std::int64_t>(IterCount + 1, HistoryCapacity);
}

void Solvers::EndWithoutRun() {
  const double unset = std::numeric_limits<double>::quiet_NaN();
  // NaN keeps an earlier run's figures from passing for results of this one. With StopCause at
  // kNotRun, Converged answers false before it looks at them.
  CurrentCost = TrialCost = InitialGradNorm = GradNorm = unset;
  IterCount = 0;
  ElapsedTime = 0.0;
  TimeHistory.reset();
  CostHistory.reset();
  GradNormHistory.reset();
  HistoryCapacity = 0;
  HistoryLength = 0;
  StopCause = StopReason::kNotRun;
}

}  // namespace KESTREL
