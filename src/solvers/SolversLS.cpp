#include "solvers/SolversLS.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <utility>

#include "utilities/Console.h"
#include "utilities/Interrupt.h"
#include "utilities/Timer.h"

namespace KESTREL {
namespace {

const char* const kLineSearchKindNames[] = {"ARMIJO", "WOLFE", "STRONGWOLFE", "EXACT", "INPUTFUN"};
const char* const kInitialStepKindNames[] = {"ONESTEP", "BBSTEP", "QUADINT", "QUADINTMOD"};
const char* const kLineSearchStatusNames[] = {"NOCURVATURE", "MINSTEPSIZE", "MAXSTEPSIZE",
                                              "NONEXACT",    "LSERROR",     "SUCCESS"};

// The Wolfe searches test the curvature with LS_beta; the others shrink by the two ratios.
bool IsWolfe(LineSearchKind kind) { return kind == WOLFE || kind == STRONGWOLFE; }

}  // namespace

const char* LineSearchKindName(LineSearchKind value) {
  return NameFromTable(kLineSearchKindNames, value);
}

const char* InitialStepKindName(InitialStepKind value) {
  return NameFromTable(kInitialStepKindNames, value);
}

const char* LineSearchStatusName(LineSearchStatus value) {
  return NameFromTable(kLineSearchStatusNames, value);
}

const ParameterTable& SolversLS::Parameters() {
  static const ParameterTable table(
      &Solvers::Parameters(), "LINE SEARCH TYPE METHODS PARAMETERS:",
      {
          Enumeration("LineSearch_LS", &SolversLS::LineSearch_LS, ARMIJO, kLineSearchKindNames,
                      "which line search (INPUTFUN needs a host function)")
              .Printed("LineSearch_LS :", LineEnd::kSameLine),
          Real("LS_alpha", &SolversLS::LS_alpha, 1e-4, "sufficient-decrease constant")
              .Printed("LS_alpha      :", LineEnd::kEndsLine)
              .Valid([](double alpha) { return alpha > 0 && alpha < 0.5; }),
          Real("LS_beta", &SolversLS::LS_beta, 0.999, "curvature constant of the Wolfe conditions")
              .Printed("LS_beta       :", LineEnd::kSameLine)
              .Valid([](double beta) { return beta > 0 && beta < 1; })
              .ShownWhen([](const SolversLS& s) { return IsWolfe(s.LineSearch_LS); }),
          Real("LS_ratio1", &SolversLS::LS_ratio1, 0.1, "lower contraction factor")
              .Printed("LS_ratio1     :", LineEnd::kSameLine)
              .Valid(
                  [](const SolversLS& s) { return s.LS_ratio1 > 0 && s.LS_ratio1 <= s.LS_ratio2; })
              .ShownWhen([](const SolversLS& s) { return !IsWolfe(s.LineSearch_LS); }),
          Real("LS_ratio2", &SolversLS::LS_ratio2, 0.9, "upper contraction factor")
              .Printed("LS_ratio2     :", LineEnd::kEndsLine)
              .Valid(
                  [](const SolversLS& s) { return s.LS_ratio2 > s.LS_ratio1 && s.LS_ratio2 < 1; })
              .ShownWhen([](const SolversLS& s) { return !IsWolfe(s.LineSearch_LS); }),
          Real("Initstepsize", &SolversLS::Initstepsize, 1.0, "first step size")
              .Printed("Initstepsize  :", LineEnd::kEndsLine)
              .Valid([](double step) { return step > 0; }),
          Real("Minstepsize", &SolversLS::Minstepsize, std::numeric_limits<double>::epsilon(),
               "smallest step size")
              .Printed("Minstepsize   :", LineEnd::kSameLine)
              .Valid([](const SolversLS& s) {
                return s.Minstepsize > 0 && s.Minstepsize <= s.Maxstepsize;
              }),
          Real("Maxstepsize", &SolversLS::Maxstepsize, 1000.0, "largest step size")
              .Printed("Maxstepsize   :", LineEnd::kEndsLine)
              .Valid([](const SolversLS& s) {
                return s.Maxstepsize > 0 && s.Maxstepsize >= s.Minstepsize;
              }),
          Real("Accuracy", &SolversLS::Accuracy, 0.0,
               "relative gradient norm below which Finalstepsize is used")
              .Printed("Accuracy      :", LineEnd::kSameLine)
              .Valid([](double accuracy) { return accuracy >= 0 && accuracy <= 1; }),
          // Any fixed step is the caller's choice, 0 and negative ones included.
          Real("Finalstepsize", &SolversLS::Finalstepsize, 1.0, "fixed step size near convergence")
              .Printed("Finalstepsize :", LineEnd::kEndsLine),
          Integer("Num_pre_funs", &SolversLS::Num_pre_funs, 0,
                  "earlier costs the non-monotone Armijo test looks at")
              .Printed("Num_pre_funs  :", LineEnd::kSameLine)
              .Valid([](std::int64_t count) { return count >= 0; }),
          // Every method gives it a default of its own.
          Enumeration("InitSteptype", &SolversLS::InitSteptype, ONESTEP, kInitialStepKindNames,
                      "how the first trial step size is chosen")
              .Printed("InitSteptype  :", LineEnd::kEndsLine),
      });
  return table;
}

SolversLS::~SolversLS() = default;

void SolversLS::Run() {
  RecentCosts.clear();
  StartTick = TickCount();
  Solvers::Run();

  if (LineSearch_LS != ARMIJO && !Domain->GetHasLockCon() && !Domain->GetHasHHR() &&
      DEBUG >= FINALRESULT) {
    StandardOutput() << "Warning: The locking condition is not satisfied. Line search may fail!"
                     << std::endl;
  }
  switch (LineSearch_LS) {
    case ARMIJO:
      LinesearchRoutine = &SolversLS::LinesearchArmijo;
      break;
    case WOLFE:
      LinesearchRoutine = &SolversLS::LinesearchWolfe;
      break;
    case STRONGWOLFE:
      LinesearchRoutine = &SolversLS::LinesearchStrongWolfe;
      break;
    case EXACT:
      LinesearchRoutine = &SolversLS::LinesearchExact;
      break;
    case INPUTFUN:
      if (LinesearchInput == nullptr) {
        StandardOutput() << "Error: linesearch function pointer does not exist!" << std::endl;
        // Nothing was evaluated: the reported figures say so instead of holding stale values.
        const double unset = std::numeric_limits<double>::quiet_NaN();
        CurrentCost = TrialCost = InitialGradNorm = GradNorm = unset;
        IterCount = 0;
        ElapsedTime = ElapsedSeconds();
        return;
      }
      break;
    default:
      if (DEBUG >= FINALRESULT) {
        StandardOutput() << "Warning: linesearch algorithm does not exist!" << std::endl;
        StandardOutput() << "Use linesearch algorithm with Armijo-Goldstein conditions!"
                         << std::endl;
      }
      LinesearchRoutine = &SolversLS::LinesearchArmijo;
      break;
  }

  LSstatus = SUCCESS;
  CurrentCost = Objective->Cost(CurrentPoint.get());
  nf += 1;
  Objective->Gradient(CurrentPoint.get(), CurrentGradient.get());
  ng += 1;
  InitialGradNorm = GradNorm = NormOf(CurrentPoint.get(), CurrentGradient.get());
  // The final figures read TrialCost; when no iteration runs it is the initial cost.
  TrialCost = CurrentCost;
  NewSlope = 0.0;
  IterCount = 0;
  ReportStart();

  // TimeBound ends every run, also one that Min_Iteration would keep going: an unreachable
  // Min_Iteration must not turn into a run without end. A cost or gradient that is not a number
  // (at the start, or after a step) ends it too: nothing can be learnt by iterating on NaN.
  bool stopped = false, timeUp = false, nonFinite = !StartIsFinite();
  while (((!stopped && IterCount < Max_Iteration) || IterCount < Min_Iteration) && !timeUp &&
         LSstatus == SUCCESS && !nonFinite) {
    PollInterrupt();
    ComputeSearchDirection();
    InitialSlope = Domain->Metric(CurrentPoint.get(), CurrentGradient.get(), SearchDirection.get());
    ChooseInitialStepSize();
    InitialStepSize = StepSize;

    if (Accuracy > GradNorm / InitialGradNorm) {
      // Finalstepsize is the caller's fixed choice, 0 and negative values included; only a
      // step that is not a number at all cannot be taken.
      if (std::isfinite(Finalstepsize)) {
        StepSize = Finalstepsize;
        DirectStep();
      } else {
        RejectStepSize(Finalstepsize, "Finalstepsize", "a finite number");
      }
    } else if (LineSearch_LS == INPUTFUN) {
      double step = 0.0;
      if (Domain->GetIsIntrApproach()) {
        // The external search sees the direction as the caller knows it, in extrinsic form.
        std::unique_ptr<Element> extrinsic(Domain->GetExtrPrototype()->NewEmptyLike());
        Domain->ExtrFromIntr(CurrentPoint.get(), SearchDirection.get(), extrinsic.get());
        step = LinesearchInput(CurrentPoint.get(), extrinsic.get(), StepSize,
                               InitialSlope / CostScale);
      } else {
        step = LinesearchInput(CurrentPoint.get(), SearchDirection.get(), StepSize,
                               InitialSlope / CostScale);
      }
      // 0, a negative step or one that is not a number is the external search's way of finding
      // no step: the run ends here instead of repeating the same point or leaving the manifold.
      if (IsPositiveFinite(step)) {
        StepSize = step;
        DirectStep();
      } else {
        RejectStepSize(step, "The step size of the external line search",
                       "a positive finite number");
      }
    } else if (IsPositiveFinite(StepSize)) {
      (this->*LinesearchRoutine)();
      // Some ends of a search (Zoom at the smallest step, say) come right after a trial whose
      // slope was not needed; the method's update needs the gradient at the trial all the same.
      if (!TrialGradientIsCurrent) FinalGradient();
    } else {
      RejectStepSize(StepSize, "The initial step size (from Initstepsize or InitSteptype)",
                     "a positive finite number");
    }
    // A trial whose cost is not a finite number is no point to go on from: a direct step (or a
    // search that failed on such costs) ends the run at the current point instead, with its own
    // cost and gradient.
    if (!std::isfinite(TrialCost) && StepSize != 0) {
      if (LSstatus == SUCCESS) {
        if (DEBUG >= FINALRESULT) {
          StandardOutput() << "Warning: the cost at step size " << StepSize << " is " << TrialCost
                           << "; the run ends at the current point!" << std::endl;
        }
        LSstatus = LSERROR;
      }
      FallBackToCurrentPoint();
    }

    if (LSstatus != SUCCESS && DEBUG >= FINALRESULT) {
      StandardOutput() << "Linesearch fails! LSstatus:" << LineSearchStatusName(LSstatus)
                       << std::endl;
    }

    IterCount += 1;
    UpdateAfterStep();
    GradNorm = NormOf(TrialPoint.get(), TrialGradient.get());
    nonFinite = !std::isfinite(TrialCost) || !std::isfinite(GradNorm);
    if (DEBUG >= ITERRESULT && IsOutputIteration()) {
      PrintIterInfo();
      PrintMethodInfo();
    }
    RecordHistory(IterCount, TrialCost, GradNorm);
    stopped = IsStopped();
    timeUp = ElapsedSeconds() > TimeBound;

    std::swap(CurrentPoint, TrialPoint);
    std::swap(CurrentGradient, TrialGradient);
    RecentCosts.push_front(CurrentCost);
    if (static_cast<std::int64_t>(RecentCosts.size()) > Num_pre_funs && RecentCosts.size() > 1) {
      RecentCosts.pop_back();
    }
    CurrentCost = TrialCost;
    ReportProgress(IterCount, CurrentCost, GradNorm, false);
  }

  StopCause = nonFinite             ? StopReason::kNonFinite
              : stopped             ? PendingStop
              : LSstatus != SUCCESS ? StopReason::kLineSearchFailed
              : timeUp              ? StopReason::kTimeBound
                                    : StopReason::kMaxIteration;
  ElapsedTime = ElapsedSeconds();
  if (RecordsHistory()) SetHistoryLengthFromIterCount();
  ReportEnd();
}

void SolversLS::DirectStep() {
  TrialCost = CostAtStep();
  FinalGradient();
}

bool SolversLS::IsPositiveFinite(double step) { return step > 0 && std::isfinite(step); }

void SolversLS::RejectStepSize(double step, const char* what, const char* expected) {
  StandardOutput() << "Error: " << what << " is " << step << "; it must be " << expected << "!"
                   << std::endl;
  LSstatus = LSERROR;
  FallBackToCurrentPoint();
}

void SolversLS::FallBackToCurrentPoint() {
  StepSize = 0.0;
  DirectStep();
}

void SolversLS::CheckParams() {
  Solvers::CheckParams();
  Parameters().CheckParams(*this);
}

void SolversLS::SetParams(ParameterMap params) {
  Solvers::SetParams(params);
  Parameters().SetParams(*this, params);
}

void SolversLS::BindProblem(Problem* prob, const Element* initialx) {
  Solvers::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  SearchDirection.reset(tangent->NewEmptyLike());
  StepVector.reset(tangent->NewEmptyLike());
  TransportedDirection.reset(tangent->NewEmptyLike());
}

void SolversLS::SetDefaults() {
  Solvers::SetDefaults();
  LinesearchInput = nullptr;
  Parameters().SetDefaults(*this);
  RecentCosts.clear();
  LSstatus = SUCCESS;
}

void SolversLS::UpdateAfterStep() {}

void SolversLS::PrintIterInfo() {
  Solvers::PrintIterInfo();
  HostPrintf("LSstatus:%s,initslope:%.3e,newslope:%.3e,initstepsize:%.3e,stepsize:%.3e,",
             LineSearchStatusName(LSstatus), InitialSlope, NewSlope, InitialStepSize, StepSize);
}

double SolversLS::CostAtStep() {
  Domain->ScalarTimesVector(CurrentPoint.get(), StepSize, SearchDirection.get(), StepVector.get());
  Domain->Retraction(CurrentPoint.get(), StepVector.get(), TrialPoint.get());
  nR += 1;
  nf += 1;
  return Objective->Cost(TrialPoint.get());
}

double SolversLS::SlopeAtStep() {
  Objective->Gradient(TrialPoint.get(), TrialGradient.get());
  ng += 1;
  Domain->DiffRetraction(CurrentPoint.get(), StepVector.get(), TrialPoint.get(),
                         SearchDirection.get(), TransportedDirection.get(), true);
  nV += 1;
  return Domain->Metric(TrialPoint.get(), TrialGradient.get(), TransportedDirection.get());
}

}  // namespace KESTREL
