// RTRSR1: the trust-region method whose model Hessian is a dense symmetric rank-one (SR1)
// approximation B of the Hessian. After every trial step s with pulled-back gradient difference
// y (accepted or not) B is updated at the current iterate to satisfy the secant equation
// B⁺s = y:
//   v = y − B·s,   B⁺ = B + v·vᵀ / ⟨s, v⟩,
// skipped when the denominator is too small for it to be trusted,
//   ⟨s, v⟩² < ε·‖s‖²·‖v‖²,
// or when v is negligible (‖v‖² < ε) before the gradient has fallen by a factor of 1000. On an
// accepted step B is carried to the new iterate as T∘B∘T⁻¹. With isconvex, B is replaced by
// ⟨y, y⟩/⟨s, y⟩·I at the second iteration (when ⟨s, y⟩ > 0), the usual first scaling; that
// iteration's rank-one term is still built from the unscaled B.
#ifndef KESTREL_SOLVERS_METHODS_RTRSR1_H
#define KESTREL_SOLVERS_METHODS_RTRSR1_H

#include <cmath>
#include <limits>
#include <memory>

#include "solvers/SolversTR.h"
#include "storage/LinearOPE.h"

namespace KESTREL {

// Whether an SR1 pair with c = ⟨s, y − B·s⟩, ss = ⟨s, s⟩ and w = ‖y − B·s‖² may update the
// model, at the relative gradient norm relGradNorm. Beyond the two tests above, c = 0 is refused
// even when v = 0 makes the products vanish (the term v·vᵀ/c would be 0/0), and so are values
// that are not finite (an infinite pair passes the product test and poisons the model).
inline bool SR1UpdateIsSafe(double c, double ss, double w, double relGradNorm) {
  const double eps = std::numeric_limits<double>::epsilon();
  return std::isfinite(c) && std::isfinite(ss) && std::isfinite(w) && c != 0 &&
         c * c >= ss * eps * w && (w >= eps || relGradNorm < 1e-3);
}

class RTRSR1 : public SolversTR {
 public:
  // Binds the problem and a copy of the initial point and sets the defaults. initialB is the
  // first approximation (copied; the caller keeps it); null means the identity. An operator
  // whose order is not the length of the manifold's tangent vectors, or that holds no values,
  // is not used: a warning, and the identity.
  RTRSR1(Problem* prob, const Element* initialx, const LinearOPE* initialB = nullptr);
  ~RTRSR1() override;

  // The trust-region run; a model Hessian whose d² doubles could not be allocated when it was
  // made does not start it (an error on the standard output stream, and unset figures).
  void Run() override;
  // The trust-region block, then "RTRSR1 METHOD PARAMETERS:" with isconvex.
  void CheckParams() override;
  // The trust-region keys, then "isconvex".
  void SetParams(ParameterMap params) override;

  // The SR1 residual test and isconvex.
  static const ParameterTable& Parameters();

  const LinearOPE* GetHessianApprox() const { return HessianApprox.get(); }
  bool GetIsUpdateHessian() const { return IsUpdateHessian; }

 protected:
  using SolversTR::BindProblem;
  using SolversTR::Initialize;

  void SetDefaults() override;
  // The SR1 update of B at the current iterate from the trial step (and the trial gradient).
  void UpdateAfterStep() override;
  void PrintMethodInfo() override;
  // result = B·v.
  void HessianAction(const Element* v, Element* result) override;
  // On acceptance: B carried to the trial point (the trial gradient is already computed).
  void ComputeTrialGradient() override;

  // The three-argument BindProblem, then SetDefaults.
  virtual void Initialize(Problem* prob, const Element* initialx, const LinearOPE* initialB);
  // SolversTR's BindProblem, then B (a copy of initialB, or the identity), its work copy, s
  // and y; the problem skips what only a Hessian needs.
  virtual void BindProblem(Problem* prob, const Element* initialx, const LinearOPE* initialB);

  bool isconvex = false;
  double inpss = 0.0;
  bool IsUpdateHessian = false;
  std::unique_ptr<Element> s;
  std::unique_ptr<Element> y;
  std::unique_ptr<LinearOPE> HessianApprox;
  std::unique_ptr<LinearOPE> TransportedHessianApprox;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RTRSR1_H
