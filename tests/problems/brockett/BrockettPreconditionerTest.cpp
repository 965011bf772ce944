// The Brockett preconditioner against dense algebra: tangent, symmetric and positive definite at
// any point, and at the minimiser, with K = B − σI exact, the inverse of the Hessian's skew block
// and the predicted spectrum (λ_a − λ_j)/(λ_a − σ) on its normal block.
#include "problems/brockett/BrockettPreconditioner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "linalg/BlasLapack.h"
#include "support/Dense.h"

namespace KESTREL {
namespace {

using testing::Dense;

constexpr std::int64_t kN = 30;
constexpr std::int64_t kP = 4;
constexpr double kRoundingTol = 1e-11;

double Inner(const Dense& a, const Dense& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.v.size(); ++k) sum += a.v[k] * b.v[k];
  return sum;
}

Dense Tangent(const Dense& X, const Dense& Z) { return Z - X * testing::Sym(Transpose(X) * Z); }

// The eigenpairs of a symmetric matrix, values increasing (LAPACK dsyev).
void Eigen(Dense a, std::vector<double>& values, Dense& vectors) {
  const BlasInt n = static_cast<BlasInt>(a.rows);
  values.assign(static_cast<std::size_t>(n), 0.0);
  BlasInt lwork = -1, info = 0;
  double size = 0.0;
  dsyev_("V", "U", &n, a.v.data(), &n, values.data(), &size, &lwork, &info, 1, 1);
  lwork = static_cast<BlasInt>(size);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("V", "U", &n, a.v.data(), &n, values.data(), work.data(), &lwork, &info, 1, 1);
  ASSERT_EQ(info, 0);
  vectors = a;
}

struct Problem {
  Problem() : B(testing::RandomSymmetric(kN, 41)) { Eigen(B, lambda, V); }
  Dense B;
  std::vector<double> d = {4.0, 3.0, 2.0, 1.0};
  std::vector<double> lambda;
  Dense V;
  double sigma() const { return lambda[0] - 1.0; }

  Dense Apply(const BrockettPreconditioner& M, const Dense& r) const {
    Dense z(kN, kP);
    M.Apply(r.v.data(), z.v.data());
    return z;
  }
  std::vector<double> Ritz(const Dense& X) const {
    const Dense G = Transpose(X) * B * X;
    std::vector<double> ritz;
    for (std::int64_t i = 0; i < kP; ++i) ritz.push_back(G(i, i));
    return ritz;
  }
  // The Riemannian Hessian 2·P_X(BξD − ξ·sym(XᵀBXD)).
  Dense Hessian(const Dense& X, const Dense& xi) const {
    const Dense Dm = testing::Diag(d);
    return 2.0 * Tangent(X, B * xi * Dm - xi * testing::Sym(Transpose(X) * B * X * Dm));
  }
};

TEST(BrockettPreconditioner, IsTangentSymmetricAndPositiveDefiniteAtAnyPoint) {
  const Problem q;
  const testing::ShiftedInverse solve(q.B, q.sigma());
  BrockettPreconditioner M(kN, kP, q.d.data(), solve);
  const Dense X = testing::RandomOrthonormal(kN, kP, 42);
  const std::vector<double> ritz = q.Ritz(X);
  ASSERT_TRUE(M.SetPoint(X.v.data(), ritz.data()));
  for (unsigned seed = 0; seed < 8; ++seed) {
    const Dense r1 = testing::RandomTangent(X, 100 + seed);
    const Dense r2 = testing::RandomTangent(X, 200 + seed);
    const Dense z1 = q.Apply(M, r1), z2 = q.Apply(M, r2);
    const double scale = testing::FrobeniusNorm(z1) * testing::FrobeniusNorm(r2);
    EXPECT_LE(testing::MaxAbs(Transpose(X) * z1 + Transpose(z1) * X),
              kRoundingTol * testing::FrobeniusNorm(z1));
    EXPECT_NEAR(Inner(z1, r2), Inner(r1, z2), kRoundingTol * scale);
    EXPECT_GT(Inner(r1, z1), 0.0);
  }
}

// At the minimiser every vector of the eigenbasis of T_X is an eigenvector of M·Hess: 1 on the
// skew block X(E_ik − E_ki), (λ_a − λ_j)/(λ_a − σ) on the normal block v_a·e_jᵀ, a > p.
TEST(BrockettPreconditioner, AtTheMinimiserGivesThePredictedSpectrum) {
  const Problem q;
  const testing::ShiftedInverse solve(q.B, q.sigma());
  BrockettPreconditioner M(kN, kP, q.d.data(), solve);
  Dense X(kN, kP);
  for (std::int64_t j = 0; j < kP; ++j) {
    for (std::int64_t i = 0; i < kN; ++i) X(i, j) = q.V(i, j);
  }
  const std::vector<double> ritz = q.Ritz(X);
  ASSERT_TRUE(M.SetPoint(X.v.data(), ritz.data()));
  const auto expectEigenvector = [&](const Dense& xi, double mu, const char* what) {
    const Dense image = q.Apply(M, q.Hessian(X, xi));
    EXPECT_LE(testing::MaxAbsDiff(image, mu * xi), kRoundingTol * 100) << what << " mu " << mu;
  };
  for (std::int64_t i = 0; i < kP; ++i) {
    for (std::int64_t k = i + 1; k < kP; ++k) {
      Dense omega(kP, kP);
      omega(i, k) = 1.0;
      omega(k, i) = -1.0;
      expectEigenvector(X * omega, 1.0, "skew");
    }
  }
  for (std::int64_t a = kP; a < kN; ++a) {
    for (std::int64_t j = 0; j < kP; ++j) {
      Dense xi(kN, kP);
      for (std::int64_t i = 0; i < kN; ++i) xi(i, j) = q.V(i, a);
      const double mu =
          (q.lambda[static_cast<std::size_t>(a)] - q.lambda[static_cast<std::size_t>(j)]) /
          (q.lambda[static_cast<std::size_t>(a)] - q.sigma());
      expectEigenvector(xi, mu, "normal");
    }
  }
}

// A K that is singular on span X is refused, rather than applied.
TEST(BrockettPreconditioner, ASingularProjectedOperatorIsRefused) {
  const Problem q;
  BrockettPreconditioner M(kN, kP, q.d.data(), [](const double*, std::int64_t m, double* Y) {
    std::fill(Y, Y + kN * m, 0.0);
  });
  const Dense X = testing::RandomOrthonormal(kN, kP, 43);
  const std::vector<double> ritz = q.Ritz(X);
  EXPECT_FALSE(M.SetPoint(X.v.data(), ritz.data()));
}

}  // namespace
}  // namespace KESTREL
