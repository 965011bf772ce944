// The multigrid preconditioner of the command (--precond amg): a fixed symmetric positive-
// definite operator M ≈ (B − σI)⁻¹, judged by what a preconditioner must be, against the matrix
// itself.
#include "tools/command/AlgebraicMultigrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tools/data/ModuleData.h"
#include "tools/system/IsolatedLibrary.h"

namespace KESTREL::tools {
namespace {

// The 5-point Dirichlet Laplacian of a side-by-side grid.
SparseMatrix GridLaplacian(std::size_t side) {
  std::vector<SparseEntry> entries;
  for (std::size_t j = 0; j < side; ++j) {
    for (std::size_t i = 0; i < side; ++i) {
      const auto a = static_cast<std::int64_t>(j * side + i);
      entries.push_back({a, a, 4.0});
      if (i + 1 < side) entries.push_back({a + 1, a, -1.0});
      if (j + 1 < side) entries.push_back({a + static_cast<std::int64_t>(side), a, -1.0});
    }
  }
  return FromEntries(side * side, entries, true);
}

std::vector<double> RandomBlock(std::size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(length);
  for (double& x : v) x = normal(generator);
  return v;
}

double Dot(const double* a, const double* b, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

class AlgebraicMultigridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DeepBindAvailable()) GTEST_SKIP() << "hypre cannot be loaded under the address sanitizer";
  }
  static constexpr std::size_t kSide = 40;
  static constexpr double kSigma = -0.01;
  const SparseMatrix B = GridLaplacian(kSide);
  const std::size_t n = kSide * kSide;
};

// ⟨u, M v⟩ = ⟨M u, v⟩ and ⟨u, M u⟩ > 0 for random u, v (two columns of one block, so that the
// block path is the one judged), to rounding.
TEST_F(AlgebraicMultigridTest, IsSymmetricAndPositiveDefinite) {
  constexpr double kSymmetryTolerance = 1e-12;
  const AlgebraicMultigrid M(B, kSigma);
  const std::vector<double> uv = RandomBlock(2 * n, 3);
  std::vector<double> Muv(2 * n);
  M.Solve(uv.data(), 2, Muv.data());
  const double* u = uv.data();
  const double* v = uv.data() + n;
  const double uMv = Dot(u, Muv.data() + n, n), Muv_ = Dot(Muv.data(), v, n);
  EXPECT_LT(std::fabs(uMv - Muv_), kSymmetryTolerance * std::sqrt(Dot(u, u, n) * Dot(v, v, n)) *
                                       std::sqrt(Dot(Muv.data(), Muv.data(), n)));
  EXPECT_GT(Dot(u, Muv.data(), n), 0.0);
  EXPECT_GT(Dot(v, Muv.data() + n, n), 0.0);
}

// As a stationary iteration x ← x + M(r − Kx), the cycle solves K x = r: each sweep contracts the
// residual by far more than the grid's condition number would let a plain smoother.
TEST_F(AlgebraicMultigridTest, ContractsTheResidualOfTheShiftedMatrix) {
  constexpr int kSweeps = 10;
  constexpr double kReduction = 1e-5;
  const AlgebraicMultigrid M(B, kSigma);
  const std::vector<double> r = RandomBlock(n, 5);
  std::vector<double> x(n, 0.0), residual = r, correction(n), Kx(n);
  for (int sweep = 0; sweep < kSweeps; ++sweep) {
    M.Solve(residual.data(), 1, correction.data());
    for (std::size_t i = 0; i < n; ++i) x[i] += correction[i];
    B.Multiply(x.data(), Kx.data());
    for (std::size_t i = 0; i < n; ++i) residual[i] = r[i] - (Kx[i] - kSigma * x[i]);
  }
  EXPECT_LT(std::sqrt(Dot(residual.data(), residual.data(), n)),
            kReduction * std::sqrt(Dot(r.data(), r.data(), n)));
}

TEST_F(AlgebraicMultigridTest, RefusesAShiftAboveTheDiagonal) {
  try {
    const AlgebraicMultigrid M(B, 5.0);
    FAIL() << "no refusal";
  } catch (const UsageError& error) {
    EXPECT_NE(std::string(error.what()).find("B(1,1) - sigma is not positive"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace KESTREL::tools
