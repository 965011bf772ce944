#include "solvers/methods/LRBFGS.h"

#include <cmath>
#include <cstddef>
#include <iostream>
#include <limits>

#include "solvers/methods/CautiousUpdate.h"
#include "utilities/Console.h"
#include "utilities/Memory.h"

namespace KESTREL {
LRBFGS::LRBFGS(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

LRBFGS::~LRBFGS() = default;

const ParameterTable& LRBFGS::Parameters() {
  static const ParameterTable table(
      &SolversLS::Parameters(), "LRBFGS METHOD PARAMETERS:",
      Join({Default("InitSteptype", QUADINTMOD)},
           CautiousUpdateParameters(&LRBFGS::nu, &LRBFGS::mu),
           {
               Flag("isconvex", &LRBFGS::isconvex, false,
                    "accepted and printed; LRBFGS does not use it")
                   .Printed("isconvex      :", LineEnd::kSameLine),
               Integer("LengthSY", &LRBFGS::LengthSY, 4, "number of stored pairs")
                   .Printed("LengthSY      :", LineEnd::kEndsLine)
                   .Valid([](std::int64_t pairs) { return pairs >= 0; }),
           }));
  return table;
}

void LRBFGS::BindProblem(Problem* prob, const Element* initialx) {
  SolversLS::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  s.reset(tangent->NewEmptyLike());
  y.reset(tangent->NewEmptyLike());
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void LRBFGS::SetDefaults() {
  SolversLS::SetDefaults();
  Parameters().SetDefaults(*this);
  gamma = 1.0;
  HistoryCount = 0;
  HistoryStart = 0;
  MethodName = "LRBFGS";
}

void LRBFGS::SetParams(ParameterMap params) {
  SolversLS::SetParams(params);
  Parameters().SetParams(*this, params);
}

void LRBFGS::CheckParams() {
  SolversLS::CheckParams();
  Parameters().CheckParams(*this);
}

void LRBFGS::Run() {
  // The memory of an earlier run belongs to the tangent spaces of that run's iterates.
  HistoryCount = 0;
  HistoryStart = 0;
  if (LengthSY < 0) {
    StandardOutput() << "Error: LengthSY = " << LengthSY
                     << " is negative; LRBFGS needs a memory of 0 or more pairs and does not run!"
                     << std::endl;
    EndWithoutRun();
    return;
  }
  if (!AllocateMemory()) {
    StandardOutput() << "Error: the memory of LengthSY = " << LengthSY
                     << " pairs cannot be allocated; LRBFGS does not run!" << std::endl;
    EndWithoutRun();
    return;
  }
  SolversLS::Run();
}

bool LRBFGS::AllocateMemory() {
  ReleaseMemory();
  if (LengthSY == 0) return true;
  // Two vectors and two numbers per pair; a memory larger than the address space is refused
  // here. Anything less is only a bound: the pairs are made as they are stored.
  const double bytesPerPair =
      (2.0 * static_cast<double>(SearchDirection->GetLength()) + 2.0) * sizeof(double);
  const double bytes = static_cast<double>(LengthSY) * bytesPerPair;
  if (bytes > static_cast<double>(std::numeric_limits<std::ptrdiff_t>::max())) {
    ReportAllocationFailure(bytes);
    return false;
  }
  MemoryCapacity = LengthSY;
  return true;
}

void LRBFGS::ReleaseMemory() {
  SHistory.clear();
  YHistory.clear();
  RhoHistory.clear();
  Xi.clear();
  MemoryCapacity = 0;
}

void LRBFGS::ComputeSearchDirection() {
  const Element* x = CurrentPoint.get();
  Element* d = SearchDirection.get();
  CurrentGradient->CopyInto(d);
  for (std::int64_t k = HistoryCount - 1; k >= 0; --k) {
    const std::int64_t i = RingIndex(k);
    Xi[i] = RhoHistory[i] * Domain->Metric(x, SHistory[i].get(), d);
    Domain->ScalarVectorAddVector(x, -Xi[i], YHistory[i].get(), d, d);
  }
  if (Objective->HasPreconditioner()) {
    if (!PreconditionedDirection) PreconditionedDirection.reset(d->NewEmptyLike());
    Objective->PreConditioner(x, d, PreconditionedDirection.get());
    PreconditionedDirection->CopyInto(d);
  } else {
    Domain->ScalarTimesVector(x, gamma, d, d);
  }
  for (std::int64_t k = 0; k < HistoryCount; ++k) {
    const std::int64_t i = RingIndex(k);
    const double omega = Domain->Metric(x, YHistory[i].get(), d);
    Domain->ScalarVectorAddVector(x, Xi[i] - RhoHistory[i] * omega, SHistory[i].get(), d, d);
  }
  Domain->ScalarTimesVector(x, -1.0, d, d);
}

void LRBFGS::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  Domain->VectorTransport(x1, e, x2, e, s.get());
  nV += 1;
  Domain->VectorTransport(x1, e, x2, CurrentGradient.get(), TransportedDirection.get());
  nVp += 1;
  betay = Domain->Beta(x1, e);
  Domain->ScalarVectorMinusVector(x2, 1.0 / betay, TrialGradient.get(), TransportedDirection.get(),
                                  y.get());
  inpsy = Domain->Metric(x2, s.get(), y.get());
  inpss = Domain->Metric(x2, s.get(), s.get());
  inpyy = Domain->Metric(x2, y.get(), y.get());
  rho = 1.0 / inpsy;

  // GradNorm is still the norm at x1: the loop refreshes it after this call. Every comparison
  // is false with a NaN, which rejects the pair.
  const bool cautious = PassesCautiousTest(inpsy, inpss, nu, mu, GradNorm,
                                           GradNorm / InitialGradNorm < kCautiousWaiverRatio);
  const double newGamma = inpsy / inpyy;
  if (!cautious || !std::isfinite(rho) || !std::isfinite(newGamma)) {
    for (std::int64_t i = 0; i < HistoryCount; ++i) TransportStoredPair(i);
    IsUpdateHessian = false;
    return;
  }

  gamma = newGamma;
  if (HistoryCount < LengthSY) {
    StorePair(HistoryCount);
    for (std::int64_t i = 0; i < HistoryCount; ++i) TransportStoredPair(i);
    HistoryCount += 1;
  } else if (LengthSY > 0) {
    // The newest pair overwrites the oldest; every other pair is carried along.
    StorePair(HistoryStart);
    HistoryStart = (HistoryStart + 1) % LengthSY;
    for (std::int64_t k = HistoryStart; k < HistoryStart + LengthSY - 1; ++k) {
      TransportStoredPair(k % LengthSY);
    }
  }
  IsUpdateHessian = true;
}

void LRBFGS::TransportStoredPair(std::int64_t i) {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  const Element* e = StepVector.get();
  Domain->VectorTransport(x1, e, x2, YHistory[i].get(), YHistory[i].get());
  nVp += 1;
  Domain->VectorTransport(x1, e, x2, SHistory[i].get(), SHistory[i].get());
  nVp += 1;
}

void LRBFGS::StorePair(std::int64_t i) {
  // The ring fills in index order: a new index is one more pair, each vector with a block of
  // its own so that storing copies values.
  if (i == static_cast<std::int64_t>(SHistory.size())) {
    SHistory.emplace_back(SearchDirection->NewEmptyLike());
    YHistory.emplace_back(SearchDirection->NewEmptyLike());
    RhoHistory.push_back(0.0);
    Xi.push_back(0.0);
    SHistory.back()->WriteEntireData();
    YHistory.back()->WriteEntireData();
  }
  // Values only: the stored vectors keep their own blocks, and the step's temporaries (locking
  // data of this step) have no meaning on a stored pair.
  y->CopyInto(static_cast<SmartSpace*>(YHistory[i].get()));
  s->CopyInto(static_cast<SmartSpace*>(SHistory[i].get()));
  RhoHistory[i] = rho;
}

void LRBFGS::PrintMethodInfo() {
  HostPrintf("\n\tbetay:%.3e,rho:%.3e,gamma:%.3e,inpss:%.3e,inpsy:%.3e,IsUpdateHessian:%d,", betay,
             rho, gamma, inpss, inpsy, IsUpdateHessian ? 1 : 0);
  HostPrintf("\n");
}

}  // namespace KESTREL
