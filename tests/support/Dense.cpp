/*
 * Does small matrix arithmetic with plain loops over column-major storage and builds seeded random
 * inputs, giving tests a reference to compare with. Matrix operations return a new matrix and
 * leave their operands alone; shapes are not checked, so callers must pass ones that fit. Normal
 * entries are the raw material: they are symmetrised, orthonormalised or projected to a tangent.
 * Only the eigenvalues and the LU solves go to LAPACK, which works in place and so is given
 * copies.
 */
#include "support/Dense.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "linalg/BlasLapack.h"

namespace KESTREL::testing {

Dense Identity(std::int64_t n) {
  Dense r(n, n);
  for (std::int64_t i = 0; i < n; ++i) r(i, i) = 1.0;
  return r;
}

Dense Transpose(const Dense& a) {
  Dense r(a.cols, a.rows);
  for (std::int64_t i = 0; i < a.rows; ++i)
    for (std::int64_t j = 0; j < a.cols; ++j) r(j, i) = a(i, j);
  return r;
}

Dense operator*(const Dense& a, const Dense& b) {
  Dense r(a.rows, b.cols);
  // The result starts at zero and gathers one column of a at a time; with i innermost, the loop
  // runs along contiguous storage.
  for (std::int64_t j = 0; j < b.cols; ++j)
    for (std::int64_t l = 0; l < a.cols; ++l) {
      const double blj = b(l, j);
      for (std::int64_t i = 0; i < a.rows; ++i) r(i, j) += a(i, l) * blj;
    }
  return r;
}

Dense operator+(const Dense& a, const Dense& b) {
  Dense r = a;
  for (std::size_t i = 0; i < r.v.size(); ++i) r.v[i] += b.v[i];
  return r;
}

Dense operator-(const Dense& a, const Dense& b) {
  Dense r = a;
  for (std::size_t i = 0; i < r.v.size(); ++i) r.v[i] -= b.v[i];
  return r;
}

Dense operator*(double s, const Dense& a) {
  Dense r = a;
  for (double& x : r.v) x *= s;
  return r;
}

double Trace(const Dense& a) {
  double t = 0.0;
  for (std::int64_t i = 0; i < std::min(a.rows, a.cols); ++i) t += a(i, i);
  return t;
}

double FrobeniusNorm(const Dense& a) {
  double s = 0.0;
  for (double x : a.v) s += x * x;
  return std::sqrt(s);
}

double MaxAbs(const Dense& a) {
  double m = 0.0;
  for (double x : a.v) {
    // Comparisons with NaN are false, so std::max(m, NaN) would keep m and hide the NaN; hence the
    // early return.
    if (std::isnan(x)) return x;
    m = std::max(m, std::fabs(x));
  }
  return m;
}

double MaxAbsDiff(const Dense& a, const Dense& b) { return MaxAbs(a - b); }

Dense Sym(const Dense& a) { return 0.5 * (a + Transpose(a)); }

Dense Skew(const Dense& a) { return 0.5 * (a - Transpose(a)); }

Dense Diag(const std::vector<double>& d) {
  Dense r(static_cast<std::int64_t>(d.size()), static_cast<std::int64_t>(d.size()));
  for (std::size_t i = 0; i < d.size(); ++i) r(i, i) = d[i];
  return r;
}

Dense RandomNormal(std::int64_t rows, std::int64_t cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Dense r(rows, cols);
  for (double& x : r.v) x = normal(gen);
  return r;
}

Dense Orthonormalize(const Dense& a) {
  Dense q = a;
  // The second pass removes what rounding left of the earlier columns. The columns must be
  // linearly independent, since each is divided by its remaining norm.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::int64_t j = 0; j < q.cols; ++j) {
      for (std::int64_t k = 0; k < j; ++k) {
        // The product uses column j as already reduced by the columns before k, which is what
        // makes this the modified variant.
        double dot = 0.0;
        for (std::int64_t i = 0; i < q.rows; ++i) dot += q(i, k) * q(i, j);
        for (std::int64_t i = 0; i < q.rows; ++i) q(i, j) -= dot * q(i, k);
      }
      double norm = 0.0;
      for (std::int64_t i = 0; i < q.rows; ++i) norm += q(i, j) * q(i, j);
      norm = std::sqrt(norm);
      for (std::int64_t i = 0; i < q.rows; ++i) q(i, j) /= norm;
    }
  }
  return q;
}

Dense RandomOrthonormal(std::int64_t n, std::int64_t p, unsigned seed) {
  return Orthonormalize(RandomNormal(n, p, seed));
}

Dense RandomTangent(const Dense& X, unsigned seed) {
  const Dense G = RandomNormal(X.rows, X.cols, seed);
  // For orthonormal X, the product of Xᵀ with this result is the skew part of XᵀG, which is the
  // tangency condition.
  return G - X * Sym(Transpose(X) * G);
}

double OrthonormalityError(const Dense& X) {
  return MaxAbsDiff(Transpose(X) * X, Identity(X.cols));
}

Dense RandomSymmetric(std::int64_t n, unsigned seed) { return Sym(RandomNormal(n, n, seed)); }

std::vector<double> SymmetricEigenvalues(Dense a) {
  const BlasInt n = static_cast<BlasInt>(a.rows);
  std::vector<double> w(static_cast<std::size_t>(a.rows));
  BlasInt lwork = -1, info = 0;
  double query = 0.0;
  // With lwork = -1 dsyev only reports its preferred workspace size in query; the second call does
  // the work, reading the lower triangle and overwriting a, which is this function's own copy.
  dsyev_("N", "L", &n, a.v.data(), &n, w.data(), &query, &lwork, &info, kBlasCharLen, kBlasCharLen);
  lwork = static_cast<BlasInt>(query);
  std::vector<double> work(static_cast<std::size_t>(std::max<BlasInt>(lwork, 1)));
  dsyev_("N", "L", &n, a.v.data(), &n, w.data(), work.data(), &lwork, &info, kBlasCharLen,
         kBlasCharLen);
  return w;
}

double BrockettOptimum(const Dense& B, std::vector<double> d) {
  const std::vector<double> lambda = SymmetricEigenvalues(B);
  // The largest weight goes with the smallest eigenvalue: weights {2, 3, 1} and eigenvalues 1, 2,
  // 5 give 3·1 + 2·2 + 1·5 = 12. There must be no more weights than eigenvalues.
  std::sort(d.begin(), d.end(), std::greater<double>());
  double optimum = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) optimum += d[i] * lambda[i];
  return optimum;
}

ShiftedInverse::ShiftedInverse(const Dense& B, double sigma)
    : lu_(B), pivots_(static_cast<std::size_t>(B.rows)) {
  // The shift must come before dgetrf, which replaces lu_ by its factors; sigma must not be an
  // eigenvalue of B.
  for (std::int64_t i = 0; i < B.rows; ++i) lu_(i, i) -= sigma;
  const BlasInt n = static_cast<BlasInt>(B.rows);
  BlasInt info = 0;
  dgetrf_(&n, &n, lu_.v.data(), &n, pivots_.data(), &info);
}

void ShiftedInverse::operator()(const double* X, std::int64_t m, double* Y) const {
  const BlasInt n = static_cast<BlasInt>(lu_.rows), M = static_cast<BlasInt>(m);
  // dgetrs overwrites its right-hand side with the solution, so X is copied to Y and solved there;
  // the factors stay unchanged for further calls.
  std::copy(X, X + lu_.rows * m, Y);
  BlasInt info = 0;
  dgetrs_("N", &n, &M, lu_.v.data(), &n, pivots_.data(), Y, &n, &info, kBlasCharLen);
}

Dense FromElement(const Element& e, std::int64_t rows, std::int64_t cols) {
  Dense r(rows, cols);
  const double* data = e.ReadData();
  std::copy(data, data + rows * cols, r.v.begin());
  return r;
}

void ToElement(const Dense& a, Element* e) {
  double* data = e->WriteEntireData();
  std::copy(a.v.begin(), a.v.end(), data);
}

}  // namespace KESTREL::testing
