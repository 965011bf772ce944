// RBFGS: Riemannian BFGS with a dense inverse-Hessian approximation.
//
// H is a d×d operator on the coordinates of tangent vectors at the current iterate (d = the
// length of the manifold's tangent representation); the direction is −H·grad f(x). After the
// step from x1 to x2 = R_{x1}(e), with the vector transport T along e and β = Beta(x1, e),
//   s = T(e),   y = grad f(x2)/β − T(grad f(x1)),   H̃ = T ∘ H ∘ T⁻¹ (TranHInvTran),
// and, when the pair passes the cautious test, the BFGS inverse update at x2
//   H = (I − ρ s yᵀ) H̃ (I − ρ y sᵀ) + ρ s sᵀ,   ρ = 1/⟨s, y⟩,
// which satisfies the secant equation H·y = s; a rejected pair leaves H = H̃.
//
// Cautious test: ⟨s, y⟩/⟨s, s⟩ ≥ nu·‖grad f(x1)‖^mu and, unless ‖grad f(x1)‖/‖grad f(x0)‖ <
// 1e-3, both ⟨s, s⟩ and ⟨s, y⟩ above 2^-52; a pair whose ρ is not a finite number is rejected
// as well, so that no Inf or NaN enters H. With isconvex, H is first replaced by
// ⟨s, y⟩/⟨y, y⟩·I at the first iteration of a run when ⟨s, y⟩ > 0.
//
// H starts as the operator given to the constructor (shared until first written; it stays the
// caller's) or as the identity. Run gives H and its work operator blocks of their own before
// iterating; when the d×d blocks cannot be allocated it ends at once with a message. nH counts
// the directions, one H·gradient each.
#ifndef KESTREL_SOLVERS_METHODS_RBFGS_H
#define KESTREL_SOLVERS_METHODS_RBFGS_H

#include "solvers/methods/DenseQuasiNewton.h"

namespace KESTREL {

class RBFGS : public DenseQuasiNewton {
 public:
  // Binds the problem, a copy of the initial point and the initial operator (null: the
  // identity) and sets the defaults. Neither the problem nor its manifold nor initialH is owned.
  RBFGS(Problem* prob, const Element* initialx, LinearOPE* initialH = nullptr);
  ~RBFGS() override;

  // The interpolating initial step, nu, mu and isconvex under "RBFGS METHOD PARAMETERS:".
  static const ParameterTable& Parameters();

 protected:
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;

  double betay = 0.0;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RBFGS_H
