// The cautious update shared by the BFGS-type methods (RBFGS, RWRBFGS, RBroydenFamily, LRBFGS):
// a secant pair (s, y) enters the approximation only when ⟨s, y⟩ is large enough against
// ⟨s, s⟩ and the gradient norm; and the declarations of the keys that tune the test, made once
// for the four methods, which name their fields alike.
#ifndef KESTREL_SOLVERS_METHODS_CAUTIOUSUPDATE_H
#define KESTREL_SOLVERS_METHODS_CAUTIOUSUPDATE_H

#include <vector>

#include "solvers/Parameters.h"
#include "solvers/SolversLS.h"

namespace KESTREL {

// Below this ratio of the gradient norm to the initial one, the methods that allow it waive the
// positivity bounds of the cautious test: near a minimiser steps and gradient differences are
// legitimately tiny.
constexpr double kCautiousWaiverRatio = 1e-3;

// The cautious test of a pair (⟨s, y⟩, ⟨s, s⟩) at a gradient norm: ⟨s, y⟩/⟨s, s⟩ ≥
// nu·gradNorm^mu and both products above 2^-52, the latter waived when nearConvergenceWaiver.
// Every comparison with a NaN is false.
bool PassesCautiousTest(double inpsy, double inpss, double nu, double mu, double gradNorm,
                        bool nearConvergenceWaiver);

// The two keys of the test, nu and mu, printed on one line, for the method holding those fields.
template <typename Method>
std::vector<Parameter> CautiousUpdateParameters(double Method::*nu, double Method::*mu) {
  return {
      Real("nu", nu, 1e-4, "factor of the cautious-update test")
          .Printed("nu            :", LineEnd::kSameLine)
          .Valid([](double factor) { return factor >= 0 && factor < 1; }),
      Real("mu", mu, 1.0, "exponent of the gradient norm in that test")
          .Printed("mu            :", LineEnd::kEndsLine)
          .Valid([](double exponent) { return exponent >= 0; }),
  };
}

// The whole table of each dense quasi-Newton method (DenseQuasiNewton.h): the
// interpolating initial step, the two keys of the test, and isconvex on a line of its own.
template <typename Method>
std::vector<Parameter> DenseQuasiNewtonParameters(bool Method::*isconvex, double Method::*nu,
                                                  double Method::*mu) {
  return Join(
      {Default("InitSteptype", QUADINTMOD)}, CautiousUpdateParameters(nu, mu),
      {
          Flag("isconvex", isconvex, false, "1: scale the first inverse-Hessian approximation")
              .Printed("isconvex      :", LineEnd::kEndsLine),
      });
}

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_CAUTIOUSUPDATE_H
