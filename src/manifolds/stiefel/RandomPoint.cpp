/*
 * Fills a matrix with normal draws and orthonormalises it in place. dgeqrf leaves its reflectors
 * in a and tau, and dorgqr expands exactly those into Q, so the two must run back to back.
 */
#include "manifolds/stiefel/RandomPoint.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "utilities/Random.h"

namespace KESTREL {

BlasInt OrthonormalizeColumns(double* a, BlasInt n, BlasInt p) {
  std::vector<double> tau(static_cast<std::size_t>(p));
  BlasInt info = 0;
  // One workspace serves both routines: ask each for its size and take the larger.
  BlasInt lwork = -1;
  double query_qr = 0;
  dgeqrf_(&n, &p, a, &n, tau.data(), &query_qr, &lwork, &info);
  if (info != 0) return info;
  double query_q = 0;
  dorgqr_(&n, &p, &p, a, &n, tau.data(), &query_q, &lwork, &info);
  if (info != 0) return info;
  // LAPACK reports each size as a double; the added 1 covers a fraction lost in the cast.
  lwork = static_cast<BlasInt>(std::max(query_qr, query_q)) + 1;
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dgeqrf_(&n, &p, a, &n, tau.data(), work.data(), &lwork, &info);
  if (info != 0) return info;
  dorgqr_(&n, &p, &p, a, &n, tau.data(), work.data(), &lwork, &info);
  return info;
}

BlasInt DrawStiefelPoint(double* x, BlasInt n, BlasInt p) {
  // Widening before multiplying keeps n*p from overflowing BlasInt.
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(p);
  for (std::size_t k = 0; k < count; ++k) x[k] = NextNormal();
  return OrthonormalizeColumns(x, n, p);
}

}  // namespace KESTREL
