// LRBFGS: limited-memory Riemannian BFGS.
//
// The direction at x_k is −H_k·grad f(x_k), where H_k approximates the inverse Hessian without
// ever being formed: from H⁰ = γ·I it applies the BFGS inverse update
//   H ← (I − ρ s yᵀ) H (I − ρ y sᵀ) + ρ s sᵀ,   ρ = 1/⟨s, y⟩,
// once for each of the m = LengthSY most recent pairs, oldest first, and the two-loop recursion
// evaluates the product with O(m·d) work. A pair belongs to the step from x to y = R_x(e):
//   s = T(e),   y = grad f(y)/β − T(grad f(x)),   β = Beta(x, e),
// with T the manifold's vector transport; every stored pair is carried to the new tangent space
// by T after each step, so the memory always lives at the current iterate. The scaling is
// γ = ⟨s, y⟩/⟨y, y⟩ of the latest accepted pair (1 before the first). A problem with a
// preconditioner M (Problem::HasPreconditioner) gives H⁰ = M instead: M approximates the inverse
// Hessian with its scale, which γ·I only guesses.
//
// Cautious update: a pair is stored only when ⟨s, y⟩/⟨s, s⟩ ≥ nu·‖grad f(x)‖^mu and, unless
// ‖grad f(x)‖/‖grad f(x₀)‖ < 1e-3, both ⟨s, s⟩ and ⟨s, y⟩ exceed 2^-52. A pair whose ρ or γ
// is not a finite number (⟨s, y⟩ = 0 with a zero threshold) is rejected as well, so that no
// Inf or NaN reaches a direction. A rejected pair leaves the memory and γ as they were.
//
// The memory is a ring of LengthSY pairs made at the start of each Run and emptied there;
// pair k (0 = oldest) lives at ring index (k + HistoryStart) mod LengthSY. LengthSY = 0 keeps
// no pairs (the direction is −γ·gradient); a negative LengthSY, or one whose memory cannot be
// allocated, ends Run at once with a message.
#ifndef KESTREL_SOLVERS_METHODS_LRBFGS_H
#define KESTREL_SOLVERS_METHODS_LRBFGS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "solvers/SolversLS.h"

namespace KESTREL {

class LRBFGS : public SolversLS {
 public:
  // Binds the problem and a copy of the initial point and sets the defaults. Neither the problem
  // nor its manifold is owned; both must outlive the solver.
  LRBFGS(Problem* prob, const Element* initialx);
  ~LRBFGS() override;

  // Empties the pair memory and makes a fresh one of LengthSY pairs, then the line-search loop.
  void Run() override;
  // The line-search blocks, then "LRBFGS METHOD PARAMETERS:".
  void CheckParams() override;
  // The line-search keys, then "isconvex", "nu", "mu", "LengthSY".
  void SetParams(ParameterMap params) override;

  // The interpolating initial step, nu, mu, isconvex and LengthSY.
  static const ParameterTable& Parameters();

 protected:
  // SolversLS' BindProblem, then s and y; the problem keeps what the gradient reuses.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  // The new pair, the cautious test, the ring update and the transport of the stored pairs.
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;
  // The two-loop recursion at CurrentPoint.
  void ComputeSearchDirection() override;

  // Ring index of pair k (0 = oldest).
  std::int64_t RingIndex(std::int64_t k) const { return (k + HistoryStart) % LengthSY; }

  // Accepted, stored and printed; no step of the method reads it.
  bool isconvex = false;
  double nu = 1e-4;
  double mu = 1.0;
  std::int64_t LengthSY = 4;
  bool IsUpdateHessian = false;
  double betay = 0.0;
  double inpsy = 0.0;
  double inpss = 0.0;
  double inpyy = 0.0;
  std::unique_ptr<Element> s;
  std::unique_ptr<Element> y;
  // The stored pairs by ring index; they grow as pairs are stored, up to LengthSY.
  std::vector<std::unique_ptr<Element>> SHistory;
  std::vector<std::unique_ptr<Element>> YHistory;
  std::vector<double> RhoHistory;
  double rho = 0.0;
  double gamma = 1.0;
  std::int64_t HistoryCount = 0;
  std::int64_t HistoryStart = 0;

 private:
  // Prepares the ring of LengthSY pairs, which grows one pair at a time as pairs are stored (a
  // run stores at most one per iteration, so a LengthSY far beyond the iterations costs nothing).
  // False for a memory larger than the address space could ever hold.
  bool AllocateMemory();
  void ReleaseMemory();
  // Carries the stored pair at ring index i to TrialPoint in place.
  void TransportStoredPair(std::int64_t i);
  // Copies the values of y, s and rho into ring index i.
  void StorePair(std::int64_t i);

  // Pairs the ring was prepared for (its most entries, whatever LengthSY says later).
  std::int64_t MemoryCapacity = 0;
  // The coefficients ξ of the two-loop recursion by ring index, grown with the ring.
  std::vector<double> Xi;
  // H⁰·q of the two-loop recursion with a preconditioner; made at its first use.
  std::unique_ptr<Element> PreconditionedDirection;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_LRBFGS_H
