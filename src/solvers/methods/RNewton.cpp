#include "solvers/methods/RNewton.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "utilities/Console.h"
#include "utilities/Interrupt.h"

namespace KESTREL {
namespace {

const char* const kNewtonInnerStatusNames[] = {"NEGCURVTURE", "LCON", "SCON", "MAXITER"};

}  // namespace

const char* RNewton::NewtonInnerStatusName(NewtonInnerStatus value) {
  return NameFromTable(kNewtonInnerStatusNames, value);
}

RNewton::RNewton(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

RNewton::~RNewton() = default;

void RNewton::CheckParams() {
  SolversLS::CheckParams();
  std::cout << "RNEWTON METHOD PARAMETERS:" << std::endl;
  PrintParam("Min_Inner_Iter:", Min_Inner_Iter,
             Min_Inner_Iter >= 0 && Min_Inner_Iter <= Max_Inner_Iter, false);
  PrintParam("Max_Inner_Iter:", Max_Inner_Iter,
             Max_Inner_Iter >= 0 && Max_Inner_Iter >= Min_Inner_Iter, true);
  PrintParam("theta         :", theta, theta >= 1, false);
  PrintParam("kappa         :", kappa, kappa > 0 && kappa < 1, true);
  PrintParam("useRand       :", static_cast<int>(useRand), true, true);
}

void RNewton::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  for (const auto& [key, value] : params) {
    if (key == "useRand") {
      useRand = TruncatedIsNonZero(value);
    } else if (key == "Max_Inner_Iter") {
      Max_Inner_Iter = TruncateToInteger(value);
    } else if (key == "Min_Inner_Iter") {
      Min_Inner_Iter = TruncateToInteger(value);
    } else if (key == "theta") {
      theta = value;
    } else if (key == "kappa") {
      kappa = value;
    }
  }
}

void RNewton::BindProblem(Problem* prob, const Element* initialx) {
  SolversLS::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  for (std::unique_ptr<Element>* vector :
       {&Residual, &PrecResidual, &CGDirection, &HessianCGDirection}) {
    vector->reset(tangent->NewEmptyLike());
    // A block of its own, so that the copies of the inner solver copy values instead of sharing
    // blocks that the next write would have to duplicate.
    (*vector)->NewStorageOnWrite();
  }
  // The inner solver projects through TransportedDirection, which the line searches overwrite
  // entirely before they read it.
  TransportedDirection->NewStorageOnWrite();
  prob->SetUseGradient(true);
  prob->SetUseHessian(true);
}

void RNewton::SetDefaults() {
  SolversLS::SetDefaults();
  useRand = false;
  Max_Inner_Iter = 1000;
  Min_Inner_Iter = 0;
  theta = 1.0;
  kappa = 0.1;
  innerIter = 0;
  tCGstatus = MAXITER;
  InitSteptype = QUADINTMOD;
  MethodName = "RNewton";
}

void RNewton::PrintMethodInfo() {
  HostPrintf("\n\tnH:%lld,tCGstatus:%s,innerIter:%lld,", static_cast<long long>(nH),
             NewtonInnerStatusName(tCGstatus), static_cast<long long>(innerIter));
  HostPrintf("\n");
}

void RNewton::ComputeSearchDirection() {
  Domain->ScalarTimesVector(CurrentPoint.get(), 0.0, CurrentGradient.get(), SearchDirection.get());
  tCG();
}

void RNewton::tCG() {
  const Element* x = CurrentPoint.get();
  const Element* g = CurrentGradient.get();
  Element* eta = SearchDirection.get();
  Element* r = Residual.get();
  Element* z = PrecResidual.get();
  Element* d = CGDirection.get();
  Element* Hd = HessianCGDirection.get();

  if (useRand) {
    // The residual of the start vector, g + H·η with η = 0; this action is not counted.
    Objective->HessianAction(x, eta, r);
    Domain->VectorAddVector(x, g, r, r);
  } else {
    g->CopyInto(r);
  }
  const double normR0 = std::sqrt(Domain->Metric(x, r, r));
  r->CopyInto(z);
  double rz = Domain->Metric(x, z, r);
  Domain->ScalarTimesVector(x, -1.0, z, d);

  tCGstatus = MAXITER;
  std::int64_t j = 0;
  if (Max_Inner_Iter < 1) {
    innerIter = 0;
    return;
  }
  const double t = std::pow(normR0, theta);
  while (j < Max_Inner_Iter) {
    PollInterrupt();
    Objective->HessianAction(x, d, Hd);
    nH += 1;
    const double dHd = Domain->Metric(x, d, Hd);
    if (dHd <= 0) {
      // Without a radius the model is unbounded along d: one full step along it.
      Domain->VectorAddVector(x, d, eta, eta);
      tCGstatus = NEGCURVTURE;
      break;
    }
    // A curvature that is not a finite number poisons every later iterate: the direction found
    // so far is the answer (MAXITER), instead of iterating on NaN until Max_Inner_Iter.
    if (!std::isfinite(dHd)) break;
    const double alpha = rz / dHd;
    Domain->ScalarVectorAddVector(x, alpha, d, eta, eta);
    Domain->ScalarVectorAddVector(x, alpha, Hd, r, r);
    // Rounding drifts the residual off the tangent space.
    Domain->Projection(x, r, TransportedDirection.get());
    TransportedDirection->CopyInto(r);
    const double normR = std::sqrt(Domain->Metric(x, r, r));
    if (!std::isfinite(normR)) break;
    if (j >= Min_Inner_Iter && normR <= std::min(kappa, t) * normR0) {
      tCGstatus = t <= kappa ? SCON : LCON;
      break;
    }
    r->CopyInto(z);
    const double rzNew = Domain->Metric(x, z, r);
    const double beta = rzNew / rz;
    Domain->ScalarVectorMinusVector(x, beta, d, z, d);
    rz = rzNew;
    j += 1;
  }
  innerIter = j;
}

}  // namespace KESTREL
