// The Brockett problem the solver suites run on, with its exact optimum: a random symmetric B,
// weights d (distinct and out of order, so that the optimum's pairing is by size) and a random
// orthonormal start, all from fixed seeds, and min trace(XᵀBXD) from the eigenvalues of B
// (BrockettOptimum: an eigensolver, not an optimiser, is the truth).
#ifndef KESTREL_TESTS_SUPPORT_BROCKETT_H
#define KESTREL_TESTS_SUPPORT_BROCKETT_H

#include <cstdint>
#include <vector>

#include "support/Dense.h"

namespace KESTREL::testing {

struct BrockettProblem {
  // B from seed, the start from seed + 1, p = d's length.
  BrockettProblem(std::int64_t n, std::vector<double> weights, unsigned seed)
      : B(RandomSymmetric(n, seed)),
        d(std::move(weights)),
        X0(RandomOrthonormal(n, static_cast<std::int64_t>(d.size()), seed + 1)),
        optimum(BrockettOptimum(B, d)) {}
  Dense B;
  std::vector<double> d;
  Dense X0;
  double optimum;
};

// The weights the suites use: distinct, not in order.
inline std::vector<double> UnorderedWeights() { return {2.0, 3.0, 1.0}; }

}  // namespace KESTREL::testing

#endif  // KESTREL_TESTS_SUPPORT_BROCKETT_H
