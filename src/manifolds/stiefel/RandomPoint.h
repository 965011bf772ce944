// A random point of St(p, n) from Kestrel's own generator: a front end's start point when the
// caller gives none, built as the kestrel command's default problem builds its start. Only the
// generator's draws and LAPACK's thin QR go into it, so a seed gives the same point on every
// host, to the rounding of the host's LAPACK.
#ifndef KESTREL_MANIFOLDS_STIEFEL_RANDOMPOINT_H
#define KESTREL_MANIFOLDS_STIEFEL_RANDOMPOINT_H

#include "linalg/BlasLapack.h"

namespace KESTREL {

// Replaces the n-by-p column-major matrix a (n >= p >= 1, leading dimension n) by the Q factor
// of its thin QR factorisation, as LAPACK's dgeqrf and then dorgqr form it. Returns LAPACK's
// info: 0 on success; otherwise a holds nothing of use.
BlasInt OrthonormalizeColumns(double* a, BlasInt n, BlasInt p);

// Fills x (n*p values) in column-major order with the generator's next n*p draws of
// NextNormal(), from the state the generator is in, and makes them orthonormal with
// OrthonormalizeColumns, whose info it returns. A point of its own seed: SeedRandom first.
BlasInt DrawStiefelPoint(double* x, BlasInt n, BlasInt p);

}  // namespace KESTREL

#endif  // KESTREL_MANIFOLDS_STIEFEL_RANDOMPOINT_H
