// RCG: Riemannian nonlinear conjugate gradients.
//
// After the step from x1 to x2 = R_{x1}(e) along d, with gradients g1 at x1 and g2 at x2 and
// the vector transport T along e, the next direction is
//   d⁺ = σ·T(d) − g2,
// with σ by the formula RCGmethod selects (y = g2 − T(g1), ⟨·,·⟩ at x2 unless marked 1):
//   FLETCHER_REEVES    σ = ⟨g2, g2⟩ / ⟨g1, g1⟩₁
//   POLAK_RIBIERE_MOD  σ = ⟨y, g2⟩ / ⟨g1, g1⟩₁, clamped at 0 from below under STRONGWOLFE
//   HESTENES_STIEFEL   σ = ⟨y, g2⟩ / ⟨T(d), y⟩
//   FR_PR              σ = the Polak–Ribière value clamped to [−σ_FR, σ_FR]
//   DAI_YUAN           σ = ⟨g2, g2⟩ / ⟨T(d), y⟩
//   HAGER_ZHANG        σ = ⟨y − 2·T(d)·⟨y, y⟩/c, g2⟩ / c,  c = ⟨y, T(d)⟩
// The direction is kept only if it is a descent direction, ⟨d⁺, g2⟩ < −2^-52 (a finite value),
// and the iteration is not a restart iteration (every ManDim iterations, and the first of a
// run); otherwise it is reset to −g2. ManDim = 0 means a period that never restarts. An
// RCGmethod outside the six formulas is warned about at the start of Run and computed as
// HESTENES_STIEFEL, the default.
//
// A problem with a preconditioner M (Problem::HasPreconditioner) gives the preconditioned
// method: with z = M·g at each point, d⁺ = σ·T(d) − z2 (a reset: −z2), and in σ the inner
// products with the gradient at the new point become products with z2 and ⟨g1, g1⟩₁ becomes
// ⟨g1, z1⟩₁: FR ⟨g2, z2⟩/⟨g1, z1⟩₁, PR ⟨y, z2⟩/⟨g1, z1⟩₁, HS ⟨y, z2⟩/⟨T(d), y⟩, DY
// ⟨g2, z2⟩/⟨T(d), y⟩, HZ (⟨y, z2⟩ − 2·⟨y, M·y⟩·⟨T(d), g2⟩/c)/c. M = I gives the formulas
// above.
#ifndef KESTREL_SOLVERS_METHODS_RCG_H
#define KESTREL_SOLVERS_METHODS_RCG_H

#include <cstdint>
#include <limits>
#include <memory>

#include "solvers/SolversLS.h"

namespace KESTREL {

enum RCGmethodKind : std::int32_t {
  FLETCHER_REEVES,
  POLAK_RIBIERE_MOD,
  HESTENES_STIEFEL,
  FR_PR,
  DAI_YUAN,
  HAGER_ZHANG
};

// The printed name; a value outside the enumeration prints as "UNKNOWN".
const char* RCGmethodName(RCGmethodKind value);

class RCG : public SolversLS {
 public:
  // Binds the problem and a copy of the initial point and sets the defaults. Neither the problem
  // nor its manifold is owned; both must outlive the solver.
  RCG(Problem* prob, const Element* initialx);
  ~RCG() override;

  // The warning for an unknown RCGmethod, then the line-search loop.
  void Run() override;
  // The line-search blocks, then "RCG METHOD PARAMETERS:".
  void CheckParams() override;
  // The line-search keys, then "ManDim" and "RCGmethod".
  void SetParams(ParameterMap params) override;

  // The Barzilai–Borwein initial step, ManDim and RCGmethod.
  static const ParameterTable& Parameters();

  double GetSigma() const { return sigma; }

 protected:
  // SolversLS' BindProblem; the problem keeps what the gradient reuses.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  // σ and the next direction at TrialPoint (nothing at a restart iteration).
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;
  // Keeps the direction UpdateAfterStep left or resets it to −gradient.
  void ComputeSearchDirection() override;

  // Whether IterCount is a restart iteration: the first of a run, or a multiple of ManDim.
  bool IsRestartIteration() const;
  // The formula UpdateAfterStep computes: RCGmethod, or HESTENES_STIEFEL for a value outside
  // the six.
  RCGmethodKind FormulaInUse() const;

  // The preconditioned formulas (a problem with a preconditioner).
  void UpdatePreconditioned();
  // −M·g at CurrentPoint into SearchDirection, and ⟨g, M·g⟩ for the next σ.
  void ResetToPreconditionedGradient();

  std::int64_t ManDim = std::numeric_limits<std::int64_t>::max();
  RCGmethodKind RCGmethod = HESTENES_STIEFEL;
  double sigma = 0.0;

 private:
  // With a preconditioner: M·g at the trial point, M·y for HAGER_ZHANG, and ⟨g, M·g⟩ at the
  // current point, valid when gzIteration == IterCount (the iteration that point began).
  std::unique_ptr<Element> PrecGradient;
  std::unique_ptr<Element> PrecScratch;
  double gz = 0.0;
  std::int64_t gzIteration = -1;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RCG_H
