// LRTRSR1: the trust-region method whose model Hessian is the limited-memory SR1 matrix of the
// m = LengthSY most recent accepted pairs (s_k, y_k), in the compact form
//   B = γ·I + (Y − γS)·M⁻¹·(Y − γS)ᵀ,   M = D + L + Lᵀ − γ·SᵀS,
// where S, Y hold the pairs as columns (oldest first), D is the diagonal of ⟨s_k, y_k⟩, L the
// strictly lower part ⟨s_i, y_j⟩ (i > j), and inner products are the manifold's metric. It is
// the matrix that the SR1 recursion B⁺ = B + v·vᵀ/⟨s, v⟩, v = y − B·s, builds from γ·I over the
// same pairs. γ = ⟨y, y⟩/⟨s, y⟩ of the newest stored pair (of the first pair tried at the first
// iteration). A pair is stored on the same test as the dense method's, and at the first
// iteration only if y is not a multiple of s (the pair would add nothing to γ·I).
//
// The metric matrices SᵀS and the symmetric D + L + Lᵀ are kept incrementally; M is formed and
// LU-factorised once per change of the memory, at the next Hessian action. A singular M (a
// degenerate set of pairs) drops the oldest pairs until it factorises, down to γ·I. The memory
// holds at most as many pairs as a tangent vector has entries: more pairs are linearly
// dependent and always make M singular.
#ifndef KESTREL_SOLVERS_METHODS_LRTRSR1_H
#define KESTREL_SOLVERS_METHODS_LRTRSR1_H

#include <cstdint>
#include <memory>

#include "linalg/BlasLapack.h"
#include "solvers/SolversTR.h"

namespace KESTREL {

class LRTRSR1 : public SolversTR {
 public:
  // Binds the problem and a copy of the initial point and sets the defaults. Neither the
  // problem nor its manifold is owned; both must outlive the solver.
  LRTRSR1(Problem* prob, const Element* initialx);
  ~LRTRSR1() override;

  // Starts from an empty memory of min(max(LengthSY, 0), tangent length) pairs and γ = 1, on
  // every call, then runs the trust-region loop. LengthSY ≤ 0 keeps no pairs: the model is γ·I.
  void Run() override;
  // The trust-region block, then "LRTRSR1 METHOD PARAMETERS:" with isconvex and LengthSY.
  void CheckParams() override;
  // The trust-region keys, then "isconvex" (stored and printed only) and "LengthSY".
  void SetParams(ParameterMap params) override;

  // The SR1 residual test, isconvex and LengthSY.
  static const ParameterTable& Parameters();

  std::int64_t GetHistoryCount() const { return HistoryCount; }
  double GetGamma() const { return gamma; }
  bool GetIsUpdateHessian() const { return IsUpdateHessian; }

 protected:
  // SolversTR's BindProblem, then s and y; the problem skips what only a Hessian needs.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  // The secant pair of the trial step, stored when it passes the SR1 tests.
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;
  // result = B·v in the compact form, refactorising first when the memory changed.
  void HessianAction(const Element* v, Element* result) override;
  // On acceptance: every stored pair carried to the trial point.
  void ComputeTrialGradient() override;

  // Makes the memory for the run: the pair arrays and the m×m matrices; on an allocation
  // failure, a warning and no memory.
  void PrepareMemory();
  // No memory and no pairs.
  void ReleaseMemory();
  // s and y (at CurrentPoint) as the newest pair; the oldest goes when the memory is full.
  void StorePair();
  // Forgets the oldest pair: the metric matrices move up and left by one.
  void DropOldestPair();
  // YMinusGammaS and the LU factors of M for the stored pairs.
  void RebuildCompactForm();
  // The ring index of the pair with logical index k (0 = oldest).
  std::int64_t RingIndex(std::int64_t k) const { return (k + HistoryStart) % MemoryCapacity; }
  // γ = ratio, unless the ratio is not a finite number (a zero ⟨s, y⟩, a zero step), which
  // would make every later model action NaN: γ then stays.
  void SetGamma(double ratio);

  bool isconvex = false;
  std::int64_t LengthSY = 4;
  bool IsUpdateHessian = false;
  bool CompactStale = true;
  double inpsy = 0.0;
  double inpss = 0.0;
  double inpyy = 0.0;
  std::unique_ptr<Element> s;
  std::unique_ptr<Element> y;
  std::unique_ptr<std::unique_ptr<Element>[]> SHistory;
  std::unique_ptr<std::unique_ptr<Element>[]> YHistory;
  std::unique_ptr<std::unique_ptr<Element>[]> YMinusGammaS;  // logical order
  // m×m, leading dimension m, logical order.
  std::unique_ptr<double[]> SMetricS;
  std::unique_ptr<double[]> SMetricY;
  // n×n, leading dimension n (n = HistoryCount), overwritten by its LU factors.
  std::unique_ptr<double[]> MiddleMatrix;
  std::unique_ptr<BlasInt[]> MiddlePivots;
  // The coefficients M⁻¹·(Y − γS)ᵀ·v of one Hessian action.
  std::unique_ptr<double[]> Coefficients;
  double gamma = 1.0;
  std::int64_t HistoryCount = 0;
  std::int64_t HistoryStart = 0;
  // m: the pairs the memory of this run holds.
  std::int64_t MemoryCapacity = 0;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_LRTRSR1_H
