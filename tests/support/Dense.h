// Small dense matrices computed without Kestrel's code or BLAS: the independent truth that
// numerical tests compare with. Column-major, like Kestrel's storage.
#ifndef KESTREL_TESTS_SUPPORT_DENSE_H
#define KESTREL_TESTS_SUPPORT_DENSE_H

#include <cstdint>
#include <vector>

#include "linalg/BlasLapack.h"
#include "storage/Element.h"

namespace KESTREL::testing {

struct Dense {
  Dense() = default;
  Dense(std::int64_t rows, std::int64_t cols) : rows(rows), cols(cols), v(rows * cols, 0.0) {}
  double& operator()(std::int64_t i, std::int64_t j) { return v[i + j * rows]; }
  double operator()(std::int64_t i, std::int64_t j) const { return v[i + j * rows]; }
  std::int64_t rows = 0, cols = 0;
  std::vector<double> v;
};

Dense Identity(std::int64_t n);
Dense Transpose(const Dense& a);
Dense operator*(const Dense& a, const Dense& b);
Dense operator+(const Dense& a, const Dense& b);
Dense operator-(const Dense& a, const Dense& b);
Dense operator*(double s, const Dense& a);
double Trace(const Dense& a);
double FrobeniusNorm(const Dense& a);
double MaxAbs(const Dense& a);  // largest |entry|; NaN if any entry is NaN
double MaxAbsDiff(const Dense& a, const Dense& b);
Dense Sym(const Dense& a);   // (A + Aᵀ)/2
Dense Skew(const Dense& a);  // (A − Aᵀ)/2
Dense Diag(const std::vector<double>& d);

// Standard normal entries from std::mt19937 (independent of Kestrel's generator).
Dense RandomNormal(std::int64_t rows, std::int64_t cols, unsigned seed);
// Orthonormal columns by modified Gram–Schmidt (twice, for accuracy).
Dense Orthonormalize(const Dense& a);
Dense RandomOrthonormal(std::int64_t n, std::int64_t p, unsigned seed);
// A random tangent vector at X: P_X(G) = G − X·sym(XᵀG), G standard normal.
Dense RandomTangent(const Dense& X, unsigned seed);
// ‖XᵀX − I‖ (max entry).
double OrthonormalityError(const Dense& X);
// A random symmetric n×n matrix.
Dense RandomSymmetric(std::int64_t n, unsigned seed);

// The eigenvalues of a symmetric matrix in increasing order (LAPACK dsyev: the truth for the
// Brockett optimum comes from an eigensolver, not from any optimiser).
std::vector<double> SymmetricEigenvalues(Dense a);
// min trace(XᵀBXD) over St(p, n) for symmetric B and d distinct: Σ d_(i)·λ_i with d sorted
// decreasing and the eigenvalues increasing.
double BrockettOptimum(const Dense& B, std::vector<double> d);

// Y = (B − σI)⁻¹·X for n-by-m column-major X, by one dense LU factorisation of B − σI (LAPACK
// dgetrf, dgetrs): the exact shift-and-invert block solve a preconditioner is tested with.
class ShiftedInverse {
 public:
  ShiftedInverse(const Dense& B, double sigma);
  void operator()(const double* X, std::int64_t m, double* Y) const;

 private:
  Dense lu_;
  std::vector<BlasInt> pivots_;
};

// Conversions to and from elements (the element's values in storage order).
Dense FromElement(const Element& e, std::int64_t rows, std::int64_t cols);
void ToElement(const Dense& a, Element* e);

}  // namespace KESTREL::testing

#endif  // KESTREL_TESTS_SUPPORT_DENSE_H
