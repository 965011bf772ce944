/*
 * Supplies a trust-region loop with a model Hessian that is applied from a few stored pairs
 * instead of a d×d matrix. PrepareMemory sizes the pair ring for a run, UpdateAfterStep tests and
 * stores the newest pair, and HessianAction turns the pairs into a product with B. The vectors sit
 * in ring order, while the metric matrices and YMinusGammaS are in logical order, with RingIndex
 * joining the two. CompactStale links the steps: a change to the pairs or to their tangent space
 * sets it, and the next HessianAction refactorises before it uses the factors.
 */
#include "solvers/methods/LRTRSR1.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "solvers/methods/RTRSR1.h"
#include "utilities/Console.h"
#include "utilities/Memory.h"

namespace KESTREL {
namespace {

// √ε = 2^-26: at the first iteration a pair whose γ agrees with ⟨s, y⟩/⟨s, s⟩ this closely has
// y a multiple of s.
constexpr double kSqrtEpsilon = 0x1p-26;

template <typename T>
std::unique_ptr<T[]> NewArray(std::int64_t count) {
  return std::unique_ptr<T[]>(TryNewArray<T>(count));
}

}  // namespace

LRTRSR1::LRTRSR1(Problem* prob, const Element* initialx) { Initialize(prob, initialx); }

LRTRSR1::~LRTRSR1() = default;

const ParameterTable& LRTRSR1::Parameters() {
  static const ParameterTable table(
      &SolversTR::Parameters(), "LRTRSR1 METHOD PARAMETERS:",
      {
          Default("theta", 0.1),
          Default("kappa", 0.1),
          Flag("isconvex", &LRTRSR1::isconvex, false,
               "accepted and printed; LRTRSR1 does not use it")
              .Printed("isconvex      :", LineEnd::kSameLine),
          Integer("LengthSY", &LRTRSR1::LengthSY, 4, "number of stored pairs")
              .Printed("LengthSY      :", LineEnd::kEndsLine)
              .Valid([](std::int64_t pairs) { return pairs >= 0; }),
      });
  return table;
}

void LRTRSR1::Run() {
  // Each run learns its model afresh: what an earlier run stored belongs to other points. The
  // memory (made empty by PrepareMemory) and γ restart.
  gamma = 1.0;
  CompactStale = true;
  inpsy = inpss = inpyy = 0.0;
  IsUpdateHessian = false;
  // The ring must exist before the base loop asks for model actions. LengthSY is read here and not
  // again during the run, so a later change to it takes effect at the next Run.
  PrepareMemory();
  SolversTR::Run();
}

// With a tangent length of 6, a LengthSY of 10 gives m = 6 and one of −3 gives m = 0.
void LRTRSR1::PrepareMemory() {
  ReleaseMemory();
  // A negative LengthSY keeps no pairs, like 0; more pairs than a tangent vector has entries
  // are linearly dependent and could never all be used.
  const std::int64_t m =
      std::min<std::int64_t>(std::max<std::int64_t>(LengthSY, 0), StartVector->GetLength());
  if (m == 0) return;
  // m² doubles must have a byte size that fits.
  const bool fits = m <= static_cast<std::int64_t>(std::sqrt(PTRDIFF_MAX / sizeof(double)));
  if (fits) {
    SHistory = NewArray<std::unique_ptr<Element>>(m);
    YHistory = NewArray<std::unique_ptr<Element>>(m);
    YMinusGammaS = NewArray<std::unique_ptr<Element>>(m);
    SMetricS = NewArray<double>(m * m);
    SMetricY = NewArray<double>(m * m);
    MiddleMatrix = NewArray<double>(m * m);
    MiddlePivots = NewArray<BlasInt>(m);
    Coefficients = NewArray<double>(m);
  }
  // One missing array gives up all of them, so the other methods meet either a complete memory or
  // none.
  if (!fits || !SHistory || !YHistory || !YMinusGammaS || !SMetricS || !SMetricY || !MiddleMatrix ||
      !MiddlePivots || !Coefficients) {
    ReleaseMemory();
    // The three m-by-m matrices dominate.
    ReportAllocationFailure(3.0 * static_cast<double>(m) * static_cast<double>(m) * sizeof(double));
    StandardOutput() << "Warning: the memory of " << m
                     << " pairs does not fit; LRTRSR1 runs without stored pairs!" << std::endl;
    return;
  }
  for (std::int64_t i = 0; i < m; ++i) {
    SHistory[i].reset(StartVector->NewEmptyLike());
    YHistory[i].reset(StartVector->NewEmptyLike());
    YMinusGammaS[i].reset(StartVector->NewEmptyLike());
  }
  MemoryCapacity = m;
}

void LRTRSR1::ReleaseMemory() {
  SHistory.reset();
  YHistory.reset();
  YMinusGammaS.reset();
  SMetricS.reset();
  SMetricY.reset();
  MiddleMatrix.reset();
  MiddlePivots.reset();
  Coefficients.reset();
  // RingIndex takes a remainder by this capacity and must not be called while it is 0. The zero
  // count keeps the pair loops from running, and StorePair returns before it would need an index.
  MemoryCapacity = 0;
  HistoryCount = 0;
  HistoryStart = 0;
}

void LRTRSR1::CheckParams() {
  SolversTR::CheckParams();
  Parameters().CheckParams(*this);
}

void LRTRSR1::SetParams(ParameterMap params) {
  SolversTR::SetParams(params);
  Parameters().SetParams(*this, params);
}

void LRTRSR1::BindProblem(Problem* prob, const Element* initialx) {
  SolversTR::BindProblem(prob, initialx);
  const Element* tangent = Domain->GetTangentPrototype();
  s.reset(tangent->NewEmptyLike());
  y.reset(tangent->NewEmptyLike());
  prob->SetUseGradient(true);
  prob->SetUseHessian(false);
}

void LRTRSR1::SetDefaults() {
  SolversTR::SetDefaults();
  Parameters().SetDefaults(*this);
  inpsy = inpss = inpyy = 0.0;
  gamma = 1.0;
  CompactStale = true;
  ReleaseMemory();
  MethodName = "LRTRSR1";
}

// A negative ratio is taken as it is: ⟨y, y⟩ = 4 with ⟨s, y⟩ = −2 gives γ = −2, since the SR1
// model need not be positive definite.
void LRTRSR1::SetGamma(double ratio) {
  if (std::isfinite(ratio)) gamma = ratio;
}

void LRTRSR1::UpdateAfterStep() {
  const Element* x1 = CurrentPoint.get();
  const double c = SecantPairOfTrialStep(s.get(), y.get());
  const Element* v = HessianStep.get();  // y − B·s
  inpss = Domain->Metric(x1, s.get(), s.get());
  const double w = Domain->Metric(x1, v, v);
  // At the first iteration γ is rescaled before the tests, so even a rejected pair leaves its
  // scale behind. The memory is still empty then and HessianAction reads gamma directly, so no
  // rebuild has to be flagged.
  if (IterCount == 0) {
    inpsy = Domain->Metric(x1, s.get(), y.get());
    inpyy = Domain->Metric(x1, y.get(), y.get());
    SetGamma(inpyy / inpsy);
  }
  bool accepted = SR1UpdateIsSafe(c, inpss, w, GradNorm / InitialGradNorm);
  // For s = (1, 0) and y = (2, 0), γ = 4/2 = 2 equals ⟨s, y⟩/⟨s, s⟩ = 2, so y − γs = 0 and M would
  // be the singular 1×1 matrix 0. For y = (2, 1), γ = 2.5 differs from 2 and the pair may be
  // stored.
  if (accepted && IterCount == 0) accepted = std::fabs(gamma - inpsy / inpss) > kSqrtEpsilon;
  if (!accepted) {
    IsUpdateHessian = false;
    return;
  }
  inpsy = Domain->Metric(x1, s.get(), y.get());
  inpyy = Domain->Metric(x1, y.get(), y.get());
  // A new γ alters every column y − γs and the whole of M, not just the entries of the new pair,
  // which is why the compact form is rebuilt as a whole.
  SetGamma(inpyy / inpsy);
  StorePair();
  IsUpdateHessian = true;
  CompactStale = true;
}

void LRTRSR1::StorePair() {
  const std::int64_t m = MemoryCapacity;
  if (m == 0) return;
  // Dropping first frees the slot that the new pair takes. With m = 4 and HistoryStart moved from
  // 0 to 1, n is 3 and RingIndex(3) = (3 + 1) mod 4 = 0, where the oldest pair was.
  if (HistoryCount == m) DropOldestPair();
  const Element* x1 = CurrentPoint.get();
  const std::int64_t n = HistoryCount;
  const std::int64_t slot = RingIndex(n);
  s->CopyInto(SHistory[slot].get());
  y->CopyInto(YHistory[slot].get());
  SMetricS[n + n * m] = Domain->Metric(x1, s.get(), s.get());
  SMetricY[n + n * m] = Domain->Metric(x1, s.get(), y.get());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t k = RingIndex(i);
    SMetricS[n + i * m] = SMetricS[i + n * m] = Domain->Metric(x1, s.get(), SHistory[k].get());
    // The newest s with each older y: the strictly lower part ⟨s_newer, y_older⟩, mirrored.
    SMetricY[n + i * m] = SMetricY[i + n * m] = Domain->Metric(x1, s.get(), YHistory[k].get());
  }
  HistoryCount = n + 1;
  CompactStale = true;
}

void LRTRSR1::DropOldestPair() {
  const std::int64_t m = MemoryCapacity;
  const std::int64_t n = HistoryCount;
  if (n == 0) return;
  // The remaining (n − 1)² entries move, instead of being recomputed.
  for (std::int64_t j = 0; j + 1 < n; ++j) {
    // Ascending order makes the move work in place, because each source entry is read before it is
    // overwritten. With m = 4, entry (1, 1) at offset 5 goes to offset 0. The vectors stay where
    // they are; advancing HistoryStart renumbers them.
    for (std::int64_t i = 0; i + 1 < n; ++i) {
      SMetricS[i + j * m] = SMetricS[(i + 1) + (j + 1) * m];
      SMetricY[i + j * m] = SMetricY[(i + 1) + (j + 1) * m];
    }
  }
  HistoryStart = (HistoryStart + 1) % m;
  HistoryCount = n - 1;
  CompactStale = true;
}

// Each pass starts again from the stored pairs, because a drop shifts the logical order and
// dgetrf_ has overwritten M. A failed pass removes one pair, so the loop ends at the latest when
// none is left.
void LRTRSR1::RebuildCompactForm() {
  const Element* x1 = CurrentPoint.get();
  const std::int64_t m = MemoryCapacity;
  for (;;) {
    const std::int64_t n = HistoryCount;
    if (n == 0) break;
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t k = RingIndex(i);
      Domain->ScalarVectorAddVector(x1, -gamma, SHistory[k].get(), YHistory[k].get(),
                                    YMinusGammaS[i].get());
    }
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t i = 0; i < n; ++i) {
        // M is packed with leading dimension n, while its sources keep leading dimension m. It can
        // be indefinite, so it is factorised by LU with pivoting; a Cholesky factorisation could
        // fail on it.
        MiddleMatrix[i + j * n] = SMetricY[i + j * m] - gamma * SMetricS[i + j * m];
      }
    }
    const BlasInt order = static_cast<BlasInt>(n);
    BlasInt info = 0;
    dgetrf_(&order, &order, MiddleMatrix.get(), &order, MiddlePivots.get(), &info);
    if (info == 0) break;
    // A singular M would turn every model action into inf or NaN: the oldest pair goes, until
    // the remaining ones are independent (or none remain and the model is γ·I).
    DropOldestPair();
  }
  CompactStale = false;
}

void LRTRSR1::HessianAction(const Element* v, Element* result) {
  const Element* x1 = CurrentPoint.get();
  if (CompactStale) RebuildCompactForm();
  const std::int64_t n = HistoryCount;
  for (std::int64_t i = 0; i < n; ++i) {
    Coefficients[i] = Domain->Metric(x1, YMinusGammaS[i].get(), v);
  }
  if (n > 0) {
    const BlasInt order = static_cast<BlasInt>(n);
    const BlasInt one = 1;
    BlasInt info = 0;
    dgetrs_("n", &order, &one, MiddleMatrix.get(), &order, MiddlePivots.get(), Coefficients.get(),
            &order, &info, kBlasCharLen);
  }
  Domain->ScalarTimesVector(x1, gamma, v, result);
  for (std::int64_t i = 0; i < n; ++i) {
    Domain->ScalarVectorAddVector(x1, Coefficients[i], YMinusGammaS[i].get(), result, result);
  }
}

// SMetricS and SMetricY are not recomputed after the move, so they describe the carried pairs only
// as far as the transport preserves inner products. The columns of YMinusGammaS still belong to
// the old tangent space and must be rebuilt.
void LRTRSR1::ComputeTrialGradient() {
  const Element* x1 = CurrentPoint.get();
  const Element* x2 = TrialPoint.get();
  for (std::int64_t i = 0; i < HistoryCount; ++i) {
    const std::int64_t k = RingIndex(i);
    Domain->VectorTransport(x1, Step.get(), x2, SHistory[k].get(), SHistory[k].get());
    Domain->VectorTransport(x1, Step.get(), x2, YHistory[k].get(), YHistory[k].get());
  }
  CompactStale = true;
}

// After a rejection past the first iteration, inpss belongs to the pair just tried, while inpsy
// and inpyy are still those of an earlier one.
void LRTRSR1::PrintMethodInfo() {
  HostPrintf("\n\tgamma:%.3e,inpss:%.3e,inpsy:%.3e,inpyy:%.3e,IsUpdateHessian:%d,", gamma, inpss,
             inpsy, inpyy, static_cast<int>(IsUpdateHessian));
  HostPrintf("\n");
}

}  // namespace KESTREL
