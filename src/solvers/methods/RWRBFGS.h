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

#include <memory>

#include "solvers/SolversLS.h"
#include "storage/LinearOPE.h"

namespace KESTREL {

class RWRBFGS : public SolversLS {
 public:
  // Binds the problem, a copy of the initial point and the initial operator (null: the
  // identity) and sets the defaults. Neither the problem nor its manifold nor initialH is owned.
  RWRBFGS(Problem* prob, const Element* initialx, LinearOPE* initialH = nullptr);
  ~RWRBFGS() override;

  // Makes the operators ready (or ends with a message), then the line-search loop.
  void Run() override;
  // The line-search blocks, then "RWRBFGS METHOD PARAMETERS:".
  void CheckParams() override;
  // The line-search keys, then "isconvex", "nu", "mu".
  void SetParams(ParameterMap params) override;

  // The interpolating initial step, nu, mu and isconvex (DenseQuasiNewtonParameters).
  static const ParameterTable& Parameters();

 protected:
  using SolversLS::BindProblem;
  using SolversLS::Initialize;
  // BindProblem with the initial operator, then SetDefaults.
  virtual void Initialize(Problem* prob, const Element* initialx, const LinearOPE* initialH);
  // SolversLS' BindProblem, then H, its work operator, s and y; the problem keeps what the
  // gradient reuses.
  virtual void BindProblem(Problem* prob, const Element* initialx, const LinearOPE* initialH);
  void SetDefaults() override;
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;
  // −H·gradient; nH += 1.
  void ComputeSearchDirection() override;

  bool isconvex = false;
  double nu = 1e-4;
  double mu = 1.0;
  bool IsUpdateHessian = false;
  double inpsy = 0.0;
  double inpss = 0.0;
  std::unique_ptr<Element> s;
  std::unique_ptr<Element> y;
  std::unique_ptr<LinearOPE> InvHessian;
  std::unique_ptr<LinearOPE> TransportedInvHessian;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RWRBFGS_H
