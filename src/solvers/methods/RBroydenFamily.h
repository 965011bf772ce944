// RBroydenFamily: the Riemannian Broyden family of quasi-Newton updates with a dense
// inverse-Hessian approximation.
//
// H is a d×d operator on the coordinates of tangent vectors at the current iterate; the
// direction is −H·grad f(x). After the step from x1 to x2 = R_{x1}(e), as for RBFGS,
//   s = T(e),   y = grad f(x2)/β − T(grad f(x1)),   H̃ = T ∘ H ∘ T⁻¹,
// and, when the pair passes the cautious test, the Broyden-family inverse update at x2
//   H = H̃ − (H̃y)(H̃y)ᵀ/⟨y, H̃y⟩ + s sᵀ/⟨s, y⟩ + φ·⟨y, H̃y⟩·u uᵀ,
//   u = s/⟨s, y⟩ − H̃y/⟨y, H̃y⟩,
// with φ = Phic = 1, which is the BFGS member (the formula then equals the BFGS inverse update);
// a rejected pair leaves H = H̃. The cautious test is RBFGS's; a pair whose 1/⟨s, y⟩ or
// 1/⟨y, H̃y⟩ is not a finite number is rejected as well, so that no Inf or NaN enters H.
// With isconvex, H is first replaced by ⟨s, y⟩/⟨y, y⟩·I at the first iteration of a run when
// ⟨s, y⟩ > 0.
//
// H starts as the operator given to the constructor (shared until first written; it stays the
// caller's) or as the identity; Run makes the operators ready or ends with a message, as for
// RBFGS. Unlike RBFGS and RWRBFGS it does not count its operator products in nH.
#ifndef KESTREL_SOLVERS_METHODS_RBROYDENFAMILY_H
#define KESTREL_SOLVERS_METHODS_RBROYDENFAMILY_H

#include "solvers/methods/DenseQuasiNewton.h"

namespace KESTREL {

class RBroydenFamily : public DenseQuasiNewton {
 public:
  // Binds the problem, a copy of the initial point and the initial operator (null: the
  // identity) and sets the defaults. Neither the problem nor its manifold nor initialH is owned.
  RBroydenFamily(Problem* prob, const Element* initialx, LinearOPE* initialH = nullptr);
  ~RBroydenFamily() override;

  // The interpolating initial step, nu, mu and isconvex under "RBROYDENFAMILY METHOD PARAMETERS:".
  static const ParameterTable& Parameters();

 protected:
  using DenseQuasiNewton::BindProblem;
  // The shared BindProblem, then u.
  void BindProblem(Problem* prob, const Element* initialx, const LinearOPE* initialH) override;
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;

  double betay = 0.0;
  // Printed from the first iteration on; 1 is the value every accepted update sets.
  double Phic = 1.0;
  std::unique_ptr<Element> u;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RBROYDENFAMILY_H
