/*
 * Works out the reference figures a solve's result is measured against: the least possible
 * Brockett cost, the relative gap to it, and the distance of a point from orthonormality. Both
 * BrockettOptimum overloads first pass D through SortedEntries, then sum its entries against B's
 * eigenvalues in opposite orders. The dense one takes all eigenvalues from LAPACK; the sparse one
 * converts a small B to dense and otherwise asks ARPACK for just the ends of the spectrum it
 * needs. Where no optimum can be had, they return an empty value with a reason.
 */
#include "tools/checks/Optimum.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

#include "linalg/BlasLapack.h"
#include "tools/checks/SparseEigen.h"

namespace KESTREL::tools {
namespace {

// min trace(X^T B X D) over St(p, n) pairs the entries of D, padded with n - p zeros (the
// columns of an orthonormal completion weigh nothing), in decreasing order with the
// eigenvalues of B in increasing order: any entries, repeated, zero or negative. The entries in
// that order, or a reason why there is no optimum.
bool SortedEntries(const DenseMatrix& D, std::size_t n, std::vector<double>& d,
                   ExactOptimum& optimum) {
  // Checked before the resize below, which would silently drop entries of a D longer than n.
  if (D.size() == 0 || D.size() > n) {
    optimum.reason = "B is not square, or D has no entries or more entries than B has rows";
    return false;
  }
  d = D.ToVector();
  // A NaN would break the ordering std::sort relies on, and an infinity times a zero eigenvalue
  // would make the sum NaN.
  for (const double entry : d) {
    if (!std::isfinite(entry)) {
      std::ostringstream reason;
      reason << "D has the entry " << entry << ", which is not a finite number";
      optimum.reason = reason.str();
      return false;
    }
  }
  // For D = {1, -2} and n = 4, d becomes {1, 0, 0, -2}: 1 meets the smallest eigenvalue and -2 the
  // largest.
  d.resize(n, 0.0);
  std::sort(d.begin(), d.end(), std::greater<double>());
  return true;
}

}  // namespace

ExactOptimum BrockettOptimum(const DenseMatrix& B, const DenseMatrix& D) {
  ExactOptimum optimum;
  std::vector<double> d;
  if (B.rows != B.cols) {
    optimum.reason = "B is not square, or D has no entries or more entries than B has rows";
    return optimum;
  }
  if (!SortedEntries(D, B.rows, d, optimum)) return optimum;

  const auto n = static_cast<BlasInt>(B.rows);
  std::vector<double> a = B.ToVector();
  std::vector<double> eigenvalues(B.rows);
  BlasInt info = 0;
  BlasInt lwork = -1;
  double query = 0;
  // With lwork = -1 dsyev only reports its preferred workspace size in query; the second call does
  // the work and overwrites a, hence the copy of B.
  dsyev_("N", "L", &n, a.data(), &n, eigenvalues.data(), &query, &lwork, &info, kBlasCharLen,
         kBlasCharLen);
  lwork = std::max<BlasInt>(static_cast<BlasInt>(query), 3 * n);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("N", "L", &n, a.data(), &n, eigenvalues.data(), work.data(), &lwork, &info, kBlasCharLen,
         kBlasCharLen);
  if (info != 0) {
    optimum.reason = "LAPACK dsyev did not converge (info " + std::to_string(info) + ")";
    return optimum;
  }
  double sum = 0;
  for (std::size_t i = 0; i < d.size(); ++i) sum += d[i] * eigenvalues[i];
  optimum.value = sum;
  return optimum;
}

void RequireOptimumLibraries(const SparseMatrix& B) {
  if (B.n > kDenseOptimumRows) RequireArpack();
}

ExactOptimum BrockettOptimum(const SparseMatrix& B, const DenseMatrix& D) {
  ExactOptimum optimum;
  std::vector<double> d;
  if (!SortedEntries(D, B.n, d, optimum)) return optimum;
  const auto positive = static_cast<std::size_t>(
      std::count_if(d.begin(), d.end(), [](double entry) { return entry > 0; }));
  const auto negative = static_cast<std::size_t>(
      std::count_if(d.begin(), d.end(), [](double entry) { return entry < 0; }));
  // ARPACK needs count < n, so a D with n entries of one sign cannot go there.
  if (B.n <= kDenseOptimumRows || positive == B.n || negative == B.n) {
    if (B.n > kDenseOptimumRows) {
      optimum.reason = "D needs all " + std::to_string(B.n) +
                       " eigenvalues of the sparse B, which kestrel computes only for n <= " +
                       std::to_string(kDenseOptimumRows);
      return optimum;
    }
    return BrockettOptimum(B.ToDense(), D);
  }
  double sum = 0;
  // With n = 1000 and D = {3, 1, -2}, the first pass pairs d[0] and d[1] with the two smallest
  // eigenvalues, the second d[999] with the largest. Both passes rely on eigen.values being in
  // increasing order.
  for (const bool largest : {false, true}) {
    const std::size_t count = largest ? negative : positive;
    if (count == 0) continue;
    const ArpackResult eigen = ArpackExtremeEigenvalues(B, count, largest);
    if (!eigen.converged) {
      optimum.reason = eigen.reason;
      return optimum;
    }
    // The smallest eigenvalues meet the first entries of d, the largest ones its last.
    const std::size_t first = largest ? B.n - count : 0;
    for (std::size_t i = 0; i < count; ++i) sum += d[first + i] * eigen.values[i];
  }
  optimum.value = sum;
  return optimum;
}

double RelativeError(double f, double optimum) {
  return optimum != 0 ? std::fabs(f - optimum) / std::fabs(optimum) : std::fabs(f);
}

double Feasibility(const std::vector<double>& x, std::size_t n, std::size_t p) {
  const auto rows = static_cast<BlasInt>(n);
  const auto cols = static_cast<BlasInt>(p);
  std::vector<double> gram(p * p);
  const double one = 1;
  const double zero = 0;
  // Forms the p-by-p product X^T X; x must hold n * p values. For x = {2, 0} and p = 1 it is 4, so
  // the result is 3.
  dgemm_("T", "N", &cols, &cols, &rows, &one, x.data(), &rows, x.data(), &rows, &zero, gram.data(),
         &cols, kBlasCharLen, kBlasCharLen);
  double sum = 0;
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t i = 0; i < p; ++i) {
      const double entry = gram[i + j * p] - (i == j ? 1.0 : 0.0);
      sum += entry * entry;
    }
  }
  return std::sqrt(sum);
}

}  // namespace KESTREL::tools
