#include "solvers/methods/CautiousUpdate.h"

#include <cmath>
#include <limits>

#include "utilities/ParameterMap.h"

namespace KESTREL {

bool PassesCautiousTest(double inpsy, double inpss, double nu, double mu, double gradNorm,
                        bool nearConvergenceWaiver) {
  constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2^-52
  return inpsy / inpss >= nu * std::pow(gradNorm, mu) &&
         (nearConvergenceWaiver || (inpss > kEps && inpsy > kEps));
}

bool ReadCautiousParam(const std::string& key, double value, bool& isconvex, double& nu,
                       double& mu) {
  if (key == "isconvex") {
    isconvex = TruncatedIsNonZero(value);
  } else if (key == "nu") {
    nu = value;
  } else if (key == "mu") {
    mu = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace KESTREL
