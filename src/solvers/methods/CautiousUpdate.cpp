/*
 * Judges a secant pair from the caller's scalars alone, keeping no state.
 */
#include "solvers/methods/CautiousUpdate.h"

#include <cmath>
#include <limits>

namespace KESTREL {

bool PassesCautiousTest(double inpsy, double inpss, double nu, double mu, double gradNorm,
                        bool nearConvergenceWaiver) {
  constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2^-52
  // Two zero products give 0/0, a NaN, so the pair fails even under the waiver.
  return inpsy / inpss >= nu * std::pow(gradNorm, mu) &&
         (nearConvergenceWaiver || (inpss > kEps && inpsy > kEps));
}

}  // namespace KESTREL
