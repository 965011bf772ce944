// The cautious update shared by the BFGS-type methods (RBFGS, RWRBFGS, RBroydenFamily, LRBFGS):
// a secant pair (s, y) enters the approximation only when ⟨s, y⟩ is large enough against
// ⟨s, s⟩ and the gradient norm, and the keys that tune the test.
#ifndef KESTREL_SOLVERS_METHODS_CAUTIOUSUPDATE_H
#define KESTREL_SOLVERS_METHODS_CAUTIOUSUPDATE_H

#include <string>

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

// Sets isconvex (truncated, non-zero is true), nu or mu when key is "isconvex", "nu" or "mu";
// false for any other key.
bool ReadCautiousParam(const std::string& key, double value, bool& isconvex, double& nu,
                       double& mu);

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_CAUTIOUSUPDATE_H
