// RWRBFGS: Riemannian BFGS with the update made at the old iterate, with a dense
// inverse-Hessian approximation.
//
// H is a d×d operator on the coordinates of tangent vectors at the current iterate; the
// direction is −H·grad f(x). After the step from x1 to x2 = R_{x1}(e), the pair lives in the
// tangent space at x1:
//   s = e,   y = R*(grad f(x2)) − grad f(x1),
// where R* is the manifold's coTangentVector (the cotangent of the gradient at x2 pulled back
// along the retraction). When the pair passes the cautious test, H is updated there,
//   H = (I − ρ s yᵀ) H (I − ρ y sᵀ) + ρ s sᵀ,   ρ = 1/⟨s, y⟩₁,
// and then, accepted or not, carried to x2 as T ∘ H ∘ T⁻¹ (TranHInvTran).
//
// Cautious test: ⟨s, y⟩/⟨s, s⟩ ≥ nu·‖grad f(x1)‖^mu and both ⟨s, s⟩ and ⟨s, y⟩ above 2^-52
// (never waived); a pair whose ρ is not a finite number is rejected as well. With isconvex, H is
// first replaced by ⟨s, y⟩/⟨y, y⟩·I at the first iteration of a run when ⟨s, y⟩ > 0.
//
// H starts as the operator given to the constructor (shared until first written; it stays the
// caller's) or as the identity; Run makes the operators ready or ends with a message, as for
// RBFGS. nH counts the directions, one H·gradient each.
#ifndef KESTREL_SOLVERS_METHODS_RWRBFGS_H
#define KESTREL_SOLVERS_METHODS_RWRBFGS_H

#include "solvers/methods/DenseQuasiNewton.h"

namespace KESTREL {

class RWRBFGS : public DenseQuasiNewton {
 public:
  // Binds the problem, a copy of the initial point and the initial operator (null: the
  // identity) and sets the defaults. Neither the problem nor its manifold nor initialH is owned.
  RWRBFGS(Problem* prob, const Element* initialx, LinearOPE* initialH = nullptr);
  ~RWRBFGS() override;

  // The interpolating initial step, nu, mu and isconvex under "RWRBFGS METHOD PARAMETERS:".
  static const ParameterTable& Parameters();

 protected:
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RWRBFGS_H
