// RTRSD: the trust-region method whose model Hessian is the identity,
//   m(η) = f(x) + ⟨g, η⟩ + ½⟨η, η⟩.
// Its inner solver's first step is along −g: with ‖g‖ ≥ Δ it stops on the boundary at
// η = −Δ·g/‖g‖, otherwise at the model's minimiser η = −g. The residual test is looser than the
// family's (theta = 0.1, kappa = 0.9), since the identity model rarely deserves more.
#ifndef KESTREL_SOLVERS_RTRSD_H
#define KESTREL_SOLVERS_RTRSD_H

#include "solvers/SolversTR.h"

namespace KESTREL {

class RTRSD : public SolversTR {
 public:
  // Binds the problem and a copy of the initial point and sets the defaults. Neither the
  // problem nor its manifold is owned; both must outlive the solver.
  RTRSD(Problem* prob, const Element* initialx);
  ~RTRSD() override;

  // The trust-region parameters with the looser residual test.
  static const ParameterTable& Parameters();

 protected:
  // SolversTR's BindProblem; the problem then keeps what the gradient reuses and skips what only
  // a Hessian needs.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  void HessianAction(const Element* v, Element* result) override;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_RTRSD_H
