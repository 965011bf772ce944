// RSD: Riemannian steepest descent, the simplest line-search method. The direction is the
// negative gradient; the first trial step of every later iteration is the Barzilai–Borwein size.
#ifndef KESTREL_SOLVERS_RSD_H
#define KESTREL_SOLVERS_RSD_H

#include "solvers/SolversLS.h"

namespace KESTREL {

class RSD : public SolversLS {
 public:
  // Binds the problem and a copy of the initial point (the caller's point stays unchanged) and
  // sets the defaults. Neither the problem nor its manifold is owned; both must outlive the
  // solver.
  RSD(Problem* prob, const Element* initialx);
  ~RSD() override;

  // The line-search parameters with the Barzilai–Borwein initial step.
  static const ParameterTable& Parameters();

 protected:
  // SolversLS' BindProblem; the problem then keeps what the gradient reuses and skips what only
  // a Hessian needs.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  void ComputeSearchDirection() override;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_RSD_H
