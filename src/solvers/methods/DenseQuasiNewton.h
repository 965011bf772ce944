// What the three line-search methods with a dense inverse-Hessian approximation share (RBFGS,
// RWRBFGS, RBroydenFamily): H and its work operator, the secant pair (s, y) and the figures of
// the cautious test, their keys, the search direction −H·grad f(x), and a run that first makes
// the operators ready. Each method keeps only its update (UpdateAfterStep) and its line of
// figures (PrintMethodInfo).
//
// H is a d×d operator on the coordinates of tangent vectors at the current iterate (d = the
// length of the manifold's tangent representation). It starts as the operator given to the
// constructor (shared until first written; it stays the caller's) or as the identity. Run gives H
// and its work operator blocks of their own before iterating; when the d×d blocks cannot be
// allocated it ends at once with a message.
#ifndef KESTREL_SOLVERS_METHODS_DENSEQUASINEWTON_H
#define KESTREL_SOLVERS_METHODS_DENSEQUASINEWTON_H

#include <memory>

#include "solvers/Parameters.h"
#include "solvers/SolversLS.h"
#include "storage/LinearOPE.h"

namespace KESTREL {

class DenseQuasiNewton : public SolversLS {
 public:
  ~DenseQuasiNewton() override;

  // Makes the operators ready (or ends with a message), then the line-search loop.
  void Run() override;
  // The line-search blocks, then the method's block ("RBFGS METHOD PARAMETERS:", ...).
  void CheckParams() override;
  // The line-search keys, then "isconvex", "nu", "mu".
  void SetParams(ParameterMap params) override;

 protected:
  // The method's name, its key table (MethodTable) and whether a direction counts in nH.
  DenseQuasiNewton(const char* name, const ParameterTable& table, bool countsDirections);

  // The interpolating initial step, nu, mu and isconvex, under the method's heading.
  static std::vector<Parameter> MethodKeys();

  using SolversLS::BindProblem;
  using SolversLS::Initialize;
  // BindProblem with the initial operator, then SetDefaults.
  virtual void Initialize(Problem* prob, const Element* initialx, const LinearOPE* initialH);
  // SolversLS' BindProblem, then H, its work operator, s and y; the problem keeps what the
  // gradient reuses.
  virtual void BindProblem(Problem* prob, const Element* initialx, const LinearOPE* initialH);
  // The line-search defaults, then the method's keys and its name.
  void SetDefaults() override;
  // −H·gradient (nH += 1 where the method counts its directions).
  void ComputeSearchDirection() override;

  // With isconvex, H = ⟨s, y⟩/⟨y, y⟩·I at the first iteration of a run when ⟨s, y⟩ > 0; the
  // inner products are taken at x.
  void ScaleFirstApproximation(const Element* x);
  // The cautious test of the pair (inpsy, inpss) at the gradient norm of x1, its bounds waived
  // near convergence where allowWaiver; and a pair whose ρ = 1/⟨s, y⟩ is not a finite number is
  // rejected as well, so that no Inf or NaN enters H.
  bool AcceptsPair(bool allowWaiver) const;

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

 private:
  const char* name_;
  const ParameterTable& table_;
  bool countsDirections_;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_DENSEQUASINEWTON_H
