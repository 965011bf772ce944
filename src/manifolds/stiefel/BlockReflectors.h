// The Householder factor of a tall n×p factorisation applied as one block,
// Q = H₁⋯H_p = I − V·T·Vᵀ, for the QF retraction and the intrinsic coordinates at large n.
//
// LAPACK forms and applies Q one reflector at a time when p is below its block size (32): each
// reflector is a matrix–vector product and a rank-one update over the n×p block, 2·p passes
// over it in level-2 BLAS, which a threaded BLAS runs no faster (slower, with its wake-ups).
// Through the p×p triangle T, forming the first p columns of Q is one product of V with a p×p
// matrix, and applying Q or Qᵀ to an n×p block one product Vᵀ·C and one V·W: two passes, with
// the skinny kernels of SkinnyProducts.h. V and R stay where the factorisation put them ("HHR":
// V strictly below the diagonal with its unit diagonal implied, R on and above) and T comes from
// V and the scalars τ, as dlarft forms it; the results differ from LAPACK's by rounding only.
#ifndef KESTREL_MANIFOLDS_STIEFEL_BLOCKREFLECTORS_H
#define KESTREL_MANIFOLDS_STIEFEL_BLOCKREFLECTORS_H

#include <cstdint>

#include "linalg/SkinnyProducts.h"

namespace KESTREL {

// Whether an n×p factorisation is applied as a block: where the skinny kernels take the rows
// below the p×p top. Smaller cases keep LAPACK's routines and their exact former results.
inline bool UseBlockReflectors(std::int64_t n, std::int64_t p) {
  return UseSkinnyKernels(n - p, p, p);
}

// T (p×p, leading dimension p, upper triangular) of the reflectors stored in H (n×p, leading
// dimension n) with the scalars tau: Q = I − V·T·Vᵀ.
void BlockTriangle(const double* H, const double* tau, std::int64_t n, std::int64_t p, double* T);

// Q = (I − V·T·Vᵀ)·[I_p; 0]·diag(signs): the first p columns of Q, column j scaled by
// signs[j] (n×p, leading dimension n).
void BlockLeadingColumns(const double* H, const double* T, const double* signs, std::int64_t n,
                         std::int64_t p, double* Q);

// C ← Qᵀ·C when transpose is set, C ← Q·C otherwise, for the n×p block C (leading dimension n).
void BlockApply(bool transpose, const double* H, const double* T, std::int64_t n, std::int64_t p,
                double* C);

}  // namespace KESTREL

#endif  // KESTREL_MANIFOLDS_STIEFEL_BLOCKREFLECTORS_H
