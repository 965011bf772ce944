// RTRNewton: the Riemannian trust-region Newton method. The model Hessian is the problem's
// Riemannian Hessian at the iterate,
//   m(η) = f(x) + ⟨grad f(x), η⟩ + ½⟨η, Hess f(x)[η]⟩,
// so near a nondegenerate minimiser the inner solver returns the Newton step and, with the
// family's residual test (theta = 1), the outer iteration converges quadratically.
#ifndef KESTREL_SOLVERS_METHODS_RTRNEWTON_H
#define KESTREL_SOLVERS_METHODS_RTRNEWTON_H

#include "solvers/SolversTR.h"

namespace KESTREL {

class RTRNewton : public SolversTR {
 public:
  // Binds the problem and a copy of the initial point and sets the defaults. Neither the
  // problem nor its manifold is owned; both must outlive the solver.
  RTRNewton(Problem* prob, const Element* initialx);
  ~RTRNewton() override;

 protected:
  // SolversTR's BindProblem; the problem then keeps the Euclidean gradient the Hessian reads.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  // The problem's Hessian action at CurrentPoint; counted by the loop, not here.
  void HessianAction(const Element* v, Element* result) override;
  // Each action is a product with the problem's data: the model decrease takes H·η from the
  // inner solver's recurrence, one action fewer per iteration.
  bool HessianStepFromInnerSolver() const override;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RTRNEWTON_H
