#include "solvers/methods/RNewton.h"

#include <algorithm>
#include <cmath>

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

const ParameterTable& RNewton::Parameters() {
  static const ParameterTable table(
      &SolversLS::Parameters(), "RNEWTON METHOD PARAMETERS:",
      {
          Default("InitSteptype", QUADINTMOD),
          Integer("Min_Inner_Iter", &RNewton::Min_Inner_Iter, 0,
                  "inner iterations before the residual test applies")
              .Printed("Min_Inner_Iter:", LineEnd::kSameLine)
              .Valid([](const RNewton& s) {
                return s.Min_Inner_Iter >= 0 && s.Min_Inner_Iter <= s.Max_Inner_Iter;
              }),
          Integer("Max_Inner_Iter", &RNewton::Max_Inner_Iter, 1000, "inner iteration limit")
              .Printed("Max_Inner_Iter:", LineEnd::kEndsLine)
              .Valid([](const RNewton& s) {
                return s.Max_Inner_Iter >= 0 && s.Max_Inner_Iter >= s.Min_Inner_Iter;
              }),
          Real("theta", &RNewton::theta, 1.0, "exponent of the residual test")
              .Printed("theta         :", LineEnd::kSameLine)
              .Valid([](double exponent) { return exponent >= 1; }),
          Real("kappa", &RNewton::kappa, 0.1, "factor of the residual test")
              .Printed("kappa         :", LineEnd::kEndsLine)
              .Valid([](double factor) { return factor > 0 && factor < 1; }),
          Flag("useRand", &RNewton::useRand, false,
               "1: start the inner solver through a Hessian action")
              .Printed("useRand       :", LineEnd::kEndsLine),
      });
  return table;
}

void RNewton::CheckParams() {
  SolversLS::CheckParams();
  Parameters().CheckParams(*this);
}

void RNewton::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  Parameters().SetParams(*this, params);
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
  Parameters().SetDefaults(*this);
  innerIter = 0;
  tCGstatus = MAXITER;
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
  // z = M·r: the problem's preconditioner, a copy without one.
  Objective->PreConditioner(x, r, z);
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
    Objective->PreConditioner(x, r, z);
    const double rzNew = Domain->Metric(x, z, r);
    const double beta = rzNew / rz;
    Domain->ScalarVectorMinusVector(x, beta, d, z, d);
    rz = rzNew;
    j += 1;
  }
  innerIter = j;
}

}  // namespace KESTREL
