#include "problems/brockett/BrockettPreconditioner.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "linalg/Reduction.h"
#include "linalg/SkinnyProducts.h"

namespace KESTREL {
namespace {

// The products go to the skinny kernels (dgemm where they do not take the shape): for the tall
// blocks of a sparse B these read each operand once, thread by rows, and sum in an order that
// does not depend on the thread count.

// C (m-by-k) = Aᵀ·B for A n-by-m and B n-by-k, column-major with leading dimension n.
void Gram(std::int64_t n, std::int64_t m, std::int64_t k, const double* A, const double* B,
          double* C) {
  SkinnyGram(n, m, k, A, n, B, n, C, m);
  SumOverProcesses(C, static_cast<std::size_t>(m * k));
}

// C (n-by-k) = C0 + alpha·A·M for A n-by-m and M m-by-k (C0 may be C).
void AddTimes(std::int64_t n, std::int64_t m, std::int64_t k, double alpha, const double* A,
              const double* M, const double* C0, double* C) {
  SkinnyTimesFrom(n, m, k, alpha, A, n, M, m, 1.0, C0, C, n);
}

}  // namespace

BrockettPreconditioner::BrockettPreconditioner(std::int64_t n, std::int64_t p, const double* d,
                                               BlockSolve solve)
    : n_(n), p_(p), weights_(static_cast<std::size_t>(p)), d_(d, d + p), solve_(std::move(solve)) {
  double largest = 0.0;
  for (double weight : d_) largest = std::max(largest, weight);
  const double floor = kWeightFloor * largest;
  for (std::int64_t j = 0; j < p; ++j) {
    const double weight = std::max(d_[static_cast<std::size_t>(j)], floor);
    weights_[static_cast<std::size_t>(j)] = weight > 0 ? 1.0 / (2.0 * weight) : 1.0;
  }
}

bool BrockettPreconditioner::SetPoint(const double* X, const double* ritz) {
  X_ = X;
  const auto p = static_cast<std::size_t>(p_);
  // The skew block: the Hessian's entries at a critical point, floored to stay positive.
  skew_.assign(p * p, 0.0);
  double largest = 0.0;
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t k = 0; k < p; ++k) {
      if (i != k) largest = std::max(largest, std::fabs((ritz[k] - ritz[i]) * (d_[i] - d_[k])));
    }
  }
  const double floor = largest > 0 ? kSkewFloor * largest : 1.0;
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t k = 0; k < p; ++k) {
      if (i != k) {
        skew_[i + k * p] = 1.0 / std::max(std::fabs((ritz[k] - ritz[i]) * (d_[i] - d_[k])), floor);
      }
    }
  }
  // K⁻¹X and the LU factors of XᵀK⁻¹X.
  KX_.resize(static_cast<std::size_t>(n_) * p);
  solve_(X, p_, KX_.data());
  S_.resize(p * p);
  Gram(n_, p_, p_, X, KX_.data(), S_.data());
  pivots_.resize(p);
  const BlasInt P = static_cast<BlasInt>(p_);
  BlasInt info = 0;
  dgetrf_(&P, &P, S_.data(), &P, pivots_.data(), &info);
  work_.resize(static_cast<std::size_t>(n_) * p);
  return info == 0;
}

void BrockettPreconditioner::Apply(const double* r, double* z) const {
  const auto n = static_cast<std::size_t>(n_), p = static_cast<std::size_t>(p_);
  // Ω = Xᵀr and the normal part R = r − XΩ, kept in z for now.
  std::vector<double> omega(p * p);
  Gram(n_, p_, p_, X_, r, omega.data());
  AddTimes(n_, p_, p_, -1.0, X_, omega.data(), r, z);
  // Z = (K⁻¹R − K⁻¹X·(XᵀK⁻¹X)⁻¹·XᵀK⁻¹R)·diag(weights).
  solve_(z, p_, work_.data());
  std::vector<double> c(p * p);
  Gram(n_, p_, p_, X_, work_.data(), c.data());
  const BlasInt P = static_cast<BlasInt>(p_);
  BlasInt info = 0;
  dgetrs_("n", &P, &P, S_.data(), &P, pivots_.data(), c.data(), &P, &info, kBlasCharLen);
  AddTimes(n_, p_, p_, -1.0, KX_.data(), c.data(), work_.data(), work_.data());
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) z[i + j * n] = work_[i + j * n] * weights_[j];
  }
  // Plus X·Ω_z, Ω_z the skew block's inverse applied entry by entry (Ω's diagonal is 0).
  std::vector<double> skewZ(p * p, 0.0);
  for (std::size_t k = 0; k < p; ++k) {
    for (std::size_t i = 0; i < p; ++i) {
      if (i != k) skewZ[i + k * p] = omega[i + k * p] * skew_[i + k * p];
    }
  }
  AddTimes(n_, p_, p_, 1.0, X_, skewZ.data(), z, z);
}

}  // namespace KESTREL
