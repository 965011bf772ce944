// RNewton: the line-search Newton method. The direction d approximately solves the Newton
// equation
//   Hess f(x)[d] = −grad f(x)
// by conjugate gradients started from d = 0, stopped when the residual r = grad f(x) +
// Hess f(x)[d] has fallen to min(kappa, ‖r0‖^theta)·‖r0‖ (after at least Min_Inner_Iter
// iterations), after Max_Inner_Iter iterations, or at the first direction of non-positive
// curvature, along which one full step is taken. The conjugate gradients are preconditioned by
// the problem's PreConditioner (the identity without one). There is no radius: the line search
// (initial step QUADINTMOD) globalises the direction, whatever its length.
#ifndef KESTREL_SOLVERS_METHODS_RNEWTON_H
#define KESTREL_SOLVERS_METHODS_RNEWTON_H

#include <cstdint>
#include <memory>

#include "solvers/SolversLS.h"

namespace KESTREL {

class RNewton : public SolversLS {
 public:
  // How the last inner solve ended. Nested, because the trust-region family's statuses use some
  // of the same names with other values.
  enum NewtonInnerStatus : std::int32_t { NEGCURVTURE, LCON, SCON, MAXITER };
  // The printed name; a value outside the enumeration prints as "UNKNOWN".
  static const char* NewtonInnerStatusName(NewtonInnerStatus value);

  // Binds the problem and a copy of the initial point and sets the defaults. Neither the
  // problem nor its manifold is owned; both must outlive the solver.
  RNewton(Problem* prob, const Element* initialx);
  ~RNewton() override;

  // The line-search block, then "RNEWTON METHOD PARAMETERS:" with the inner solver's settings.
  void CheckParams() override;
  // The line-search keys, then "useRand", "Max_Inner_Iter", "Min_Inner_Iter", "theta", "kappa".
  void SetParams(ParameterMap params) override;

  // The interpolating initial step and the inner solver's settings.
  static const ParameterTable& Parameters();

  std::int64_t GetInnerIter() const { return innerIter; }
  NewtonInnerStatus GetTCGStatus() const { return tCGstatus; }

 protected:
  // SolversLS' BindProblem, then the four inner vectors; the problem keeps the Euclidean
  // gradient the Hessian reads.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  // Ends the progress line with the inner solver's figures.
  void PrintMethodInfo() override;
  // SearchDirection = the inner solver's approximate Newton direction.
  void ComputeSearchDirection() override;

  // The inner conjugate gradient on SearchDirection, which is zero on entry.
  void tCG();

  bool useRand = false;
  std::int64_t Max_Inner_Iter = 1000;
  std::int64_t Min_Inner_Iter = 0;
  double theta = 1.0;
  double kappa = 0.1;
  std::unique_ptr<Element> Residual;
  std::unique_ptr<Element> PrecResidual;
  std::unique_ptr<Element> CGDirection;
  std::unique_ptr<Element> HessianCGDirection;
  std::int64_t innerIter = 0;
  NewtonInnerStatus tCGstatus = MAXITER;
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_RNEWTON_H
