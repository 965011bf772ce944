// A preconditioner for the Brockett cost trace(XᵀBXD) on St(p, n): a symmetric positive-definite
// operator M on the tangent space at X that approximates the inverse of the Riemannian Hessian
// (docs/preconditioning.md derives it).
//
// A tangent r splits into its skew part XΩ (Ω = Xᵀr) and its normal part R = r − XΩ. M returns
// z = XΩ_z + Z with
//   (Ω_z)_ik = Ω_ik / |(λ̂_k − λ̂_i)(d_i − d_k)|,        the Hessian's skew block inverted,
//   Z_j = (K⁻¹R_j − K⁻¹X·(XᵀK⁻¹X)⁻¹·XᵀK⁻¹R_j) / (2·d̃_j),   the projected inverse of K,
// where λ̂ are the Ritz values diag(XᵀBX), K is an SPD approximation of B − σI given by its block
// solve, and the floors below keep every weight positive and bounded away from the minimiser,
// where the Ritz values need not come in the order of the weights (the magnitude of a negative
// denominator, a floor for one near zero, a floor for a weight d_j that is not positive).
#ifndef KESTREL_PROBLEMS_BROCKETT_BROCKETTPRECONDITIONER_H
#define KESTREL_PROBLEMS_BROCKETT_BROCKETTPRECONDITIONER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "linalg/BlasLapack.h"

namespace KESTREL {

class BrockettPreconditioner {
 public:
  // Y = K⁻¹X for an n-by-m column-major X (leading dimension n); m ≥ 1.
  using BlockSolve = std::function<void(const double* X, std::int64_t m, double* Y)>;

  // The skew denominators are at least kSkewFloor times the largest, the column weights d̃_j at
  // least kWeightFloor times the largest d_j. A smaller skew floor let a few nearly equal Ritz
  // values far from the minimiser dominate the direction: on the 100×100 grid (p = 10) RTRNewton
  // took 58 outer iterations at 1e-6, 36 at 1e-3 and 27 at 1e-2 (33 without a preconditioner).
  static constexpr double kSkewFloor = 1e-2;
  static constexpr double kWeightFloor = 1e-6;

  // d holds the p weights (copied); solve applies K⁻¹.
  BrockettPreconditioner(std::int64_t n, std::int64_t p, const double* d, BlockSolve solve);

  // Prepares M for the point X (n-by-p, orthonormal columns) with its Ritz values diag(XᵀBX):
  // K⁻¹X and the factorisation of XᵀK⁻¹X. False when XᵀK⁻¹X is singular (K not positive
  // definite on span X); M is then not usable.
  bool SetPoint(const double* X, const double* ritz);

  // z = M·r for a tangent r at the point set; z is tangent. r and z are n-by-p column-major and
  // may not overlap.
  void Apply(const double* r, double* z) const;

 private:
  std::int64_t n_, p_;
  std::vector<double> weights_;  // 1/(2·d̃_j)
  std::vector<double> d_;
  BlockSolve solve_;
  const double* X_ = nullptr;
  std::vector<double> skew_;  // p-by-p: 1/((λ̂_k − λ̂_i)(d_i − d_k)) off the diagonal, floored
  std::vector<double> KX_;  // K⁻¹X, n-by-p
  std::vector<double> S_;   // the LU factors of XᵀK⁻¹X
  std::vector<BlasInt> pivots_;
  mutable std::vector<double> work_;  // n-by-p: K⁻¹R
};

}  // namespace KESTREL

#endif  // KESTREL_PROBLEMS_BROCKETT_BROCKETTPRECONDITIONER_H
