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

SolversLS::~SolversLS() = default;

void SolversLS::Run() {
  RecentCosts.clear();
  StartTick = TickCount();
  Solvers::Run();

  if (LineSearch_LS != ARMIJO && !Domain->GetHasLockCon() && !Domain->GetHasHHR() &&
      DEBUG >= FINALRESULT) {
    std::cout << "Warning: The locking condition is not satisfied. Line search may fail!"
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
        std::cout << "Error: linesearch function pointer does not exist!" << std::endl;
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
        std::cout << "Warning: linesearch algorithm does not exist!" << std::endl;
        std::cout << "Use linesearch algorithm with Armijo-Goldstein conditions!" << std::endl;
      }
      LinesearchRoutine = &SolversLS::LinesearchArmijo;
      break;
  }

  LSstatus = SUCCESS;
  CurrentCost = Objective->Cost(CurrentPoint.get());
  nf += 1;
  Objective->Gradient(CurrentPoint.get(), CurrentGradient.get());
  ng += 1;
  InitialGradNorm = GradNorm =
      std::sqrt(Domain->Metric(CurrentPoint.get(), CurrentGradient.get(), CurrentGradient.get()));
  // The final figures read TrialCost; when no iteration runs it is the initial cost.
  TrialCost = CurrentCost;
  NewSlope = 0.0;
  IterCount = 0;
  if (DEBUG >= ITERRESULT) {
    HostPrintf("i:%d,f:%.3e,|gf|:%.3e,\n", 0, CurrentCost, GradNorm);
    RecordHistory(0, CurrentCost, GradNorm);
  }

  // TimeBound ends every run, also one that Min_Iteration would keep going: an unreachable
  // Min_Iteration must not turn into a run without end.
  bool stopped = false, timeUp = false;
  while (((!stopped && IterCount < Max_Iteration) || IterCount < Min_Iteration) && !timeUp &&
         LSstatus == SUCCESS) {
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
        step = LinesearchInput(CurrentPoint.get(), extrinsic.get(), StepSize, InitialSlope);
      } else {
        step = LinesearchInput(CurrentPoint.get(), SearchDirection.get(), StepSize, InitialSlope);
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
          std::cout << "Warning: the cost at step size " << StepSize << " is " << TrialCost
                    << "; the run ends at the current point!" << std::endl;
        }
        LSstatus = LSERROR;
      }
      FallBackToCurrentPoint();
    }

    if (LSstatus != SUCCESS && DEBUG >= FINALRESULT) {
      std::cout << "Linesearch fails! LSstatus:" << LineSearchStatusName(LSstatus) << std::endl;
    }

    IterCount += 1;
    UpdateAfterStep();
    GradNorm =
        std::sqrt(Domain->Metric(TrialPoint.get(), TrialGradient.get(), TrialGradient.get()));
    if (DEBUG >= ITERRESULT) {
      if (IsOutputIteration()) {
        PrintIterInfo();
        PrintMethodInfo();
      }
      RecordHistory(IterCount, TrialCost, GradNorm);
    }
    stopped = IsStopped();
    timeUp = ElapsedSeconds() > TimeBound;

    std::swap(CurrentPoint, TrialPoint);
    std::swap(CurrentGradient, TrialGradient);
    RecentCosts.push_front(CurrentCost);
    if (static_cast<std::int64_t>(RecentCosts.size()) > Num_pre_funs && RecentCosts.size() > 1) {
      RecentCosts.pop_back();
    }
    CurrentCost = TrialCost;
  }

  ElapsedTime = ElapsedSeconds();
  if (DEBUG >= ITERRESULT) SetHistoryLengthFromIterCount();
  if (DEBUG >= FINALRESULT) {
    HostPrintf("Iter:%lld,f:%.3e,|gf|:%.3e,|gf|/|gf0|:%.3e,time:%.2e,nf:%lld,ng:%lld,nR:%lld,",
               static_cast<long long>(IterCount), TrialCost, GradNorm, GradNorm / InitialGradNorm,
               ElapsedTime, static_cast<long long>(nf), static_cast<long long>(ng),
               static_cast<long long>(nR));
    if (nH != 0) HostPrintf("nH:%lld,", static_cast<long long>(nH));
    if (nV != 0) {
      HostPrintf("nV(nVp):%lld(%lld),", static_cast<long long>(nV), static_cast<long long>(nVp));
    }
    HostPrintf("\n");
  }
}

void SolversLS::DirectStep() {
  TrialCost = CostAtStep();
  FinalGradient();
}

bool SolversLS::IsPositiveFinite(double step) { return step > 0 && std::isfinite(step); }

void SolversLS::RejectStepSize(double step, const char* what, const char* expected) {
  std::cout << "Error: " << what << " is " << step << "; it must be " << expected << "!"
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
  std::cout << "LINE SEARCH TYPE METHODS PARAMETERS:" << std::endl;
  PrintParam("LineSearch_LS :", LineSearchKindName(LineSearch_LS),
             LineSearch_LS >= ARMIJO && LineSearch_LS <= INPUTFUN, false);
  PrintParam("LS_alpha      :", LS_alpha, LS_alpha > 0 && LS_alpha < 0.5, true);
  if (LineSearch_LS == WOLFE || LineSearch_LS == STRONGWOLFE) {
    PrintParam("LS_beta       :", LS_beta, LS_beta > 0 && LS_beta < 1, false);
    PrintParam("Initstepsize  :", Initstepsize, Initstepsize > 0, true);
  } else {
    PrintParam("LS_ratio1     :", LS_ratio1, LS_ratio1 > 0 && LS_ratio1 <= LS_ratio2, false);
    PrintParam("LS_ratio2     :", LS_ratio2, LS_ratio2 > LS_ratio1 && LS_ratio2 < 1, true);
    PrintParam("Initstepsize  :", Initstepsize, Initstepsize > 0, true);
  }
  PrintParam("Minstepsize   :", Minstepsize, Minstepsize > 0 && Minstepsize <= Maxstepsize, false);
  PrintParam("Maxstepsize   :", Maxstepsize, Maxstepsize > 0 && Maxstepsize >= Minstepsize, true);
  PrintParam("Accuracy      :", Accuracy, Accuracy >= 0 && Accuracy <= 1, false);
  PrintParam("Finalstepsize :", Finalstepsize, true, true);
  PrintParam("Num_pre_funs  :", Num_pre_funs, Num_pre_funs >= 0, false);
  PrintParam("InitSteptype  :", InitialStepKindName(InitSteptype),
             InitSteptype >= ONESTEP && InitSteptype <= QUADINTMOD, true);
}

void SolversLS::SetParams(ParameterMap params) {
  Solvers::SetParams(params);
  for (const auto& [key, value] : params) {
    if (key == "LineSearch_LS") {
      LineSearch_LS = static_cast<LineSearchKind>(TruncateToInt32(value));
    } else if (key == "LS_alpha") {
      LS_alpha = value;
    } else if (key == "LS_beta") {
      LS_beta = value;
    } else if (key == "Minstepsize") {
      Minstepsize = value;
    } else if (key == "Maxstepsize") {
      Maxstepsize = value;
    } else if (key == "LS_ratio1") {
      LS_ratio1 = value;
    } else if (key == "LS_ratio2") {
      LS_ratio2 = value;
    } else if (key == "Initstepsize") {
      Initstepsize = value;
    } else if (key == "Accuracy") {
      Accuracy = value;
    } else if (key == "Finalstepsize") {
      Finalstepsize = value;
    } else if (key == "Num_pre_funs") {
      Num_pre_funs = TruncateToInteger(value);
    } else if (key == "InitSteptype") {
      InitSteptype = static_cast<InitialStepKind>(TruncateToInt32(value));
    }
  }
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
  LineSearch_LS = ARMIJO;
  LS_alpha = 1e-4;
  LS_beta = 0.999;
  Minstepsize = std::numeric_limits<double>::epsilon();  // 2^-52
  Maxstepsize = 1000.0;
  LS_ratio1 = 0.1;
  LS_ratio2 = 0.9;
  Initstepsize = 1.0;
  Accuracy = 0.0;
  Finalstepsize = 1.0;
  Num_pre_funs = 0;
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
