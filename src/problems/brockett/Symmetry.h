// The symmetry rule B must meet, dense or sparse, in the module and in the kestrel command's
// readers alike.
#ifndef KESTREL_PROBLEMS_BROCKETT_SYMMETRY_H
#define KESTREL_PROBLEMS_BROCKETT_SYMMETRY_H

#include <algorithm>
#include <cmath>

namespace KESTREL {

// B(i, j) must equal B(j, i) to this relative accuracy of the scale of the entries involved
// (the pair and the diagonal entries of row i and column j): the gradient 2·B·X·D assumes
// symmetry, and (A + Aᵀ)/2 or a product Aᵀ·A from BLAS (whose rounding is relative to
// sqrt(B(i,i)·B(j,j))) meet it comfortably. A scale of B as a whole would let a mismatch as
// large as the entries of a small block of B pass beside one large entry.
constexpr double kSymmetryTolerance = 1e-10;

// Whether the pair lower = B(i, j), upper = B(j, i) breaks the rule, given |B(i, i)| and
// |B(j, j)|. Entries that agree exactly, the common case, cost one comparison.
inline bool PairMismatched(double lower, double upper, double diagonal_i, double diagonal_j,
                           double tolerance = kSymmetryTolerance) {
  if (lower == upper) return false;
  const double scale =
      std::max(std::max(std::fabs(lower), std::fabs(upper)), std::max(diagonal_i, diagonal_j));
  return std::fabs(lower - upper) > tolerance * scale;
}

}  // namespace KESTREL

#endif  // KESTREL_PROBLEMS_BROCKETT_SYMMETRY_H
