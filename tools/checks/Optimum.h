// Checks of a result against the problem: the exact optimum of the Brockett cost and the
// feasibility of the returned point.
#ifndef KESTREL_TOOLS_CHECKS_OPTIMUM_H
#define KESTREL_TOOLS_CHECKS_OPTIMUM_H

#include <optional>
#include <string>
#include <vector>

#include "tools/data/ModuleData.h"
#include "tools/data/SparseMatrix.h"

namespace KESTREL::tools {

struct ExactOptimum {
  // Set unless the eigenvalues cannot be had (reason says why).
  std::optional<double> value;
  std::string reason;
};

// The minimum of trace(X^T B X D) over St(p, n) for a symmetric B and D = diag(d), any finite
// d: sum_i d_(i) lambda_i over i = 1..n, with d padded with n - p zeros and sorted in decreasing
// order and the eigenvalues of B (LAPACK dsyev, which reads the lower triangle) in increasing
// order.
ExactOptimum BrockettOptimum(const DenseMatrix& B, const DenseMatrix& D);

// The same for a sparse B. Only the eigenvalues that meet a nonzero entry of D are needed: as
// many smallest ones as D has positive entries and as many largest ones as it has negative
// entries, which ARPACK finds from products with B (SparseEigen.h). A B of at most
// kDenseOptimumRows rows is made dense and given to dsyev instead; so is a D that needs all n
// eigenvalues from one end, which ARPACK cannot give (then n must be small: the reason says so
// otherwise). When ARPACK does not converge, the reason says so.
constexpr std::size_t kDenseOptimumRows = 200;
ExactOptimum BrockettOptimum(const SparseMatrix& B, const DenseMatrix& D);

// Loads what BrockettOptimum of this sparse B will need (ARPACK above kDenseOptimumRows rows),
// so that a missing library ends the run before its solve rather than after it.
void RequireOptimumLibraries(const SparseMatrix& B);

// |f - optimum| / |optimum|, or |f| when the optimum is 0.
double RelativeError(double f, double optimum);

// ||X^T X - I||_F of an n-by-p point given by its column-major values.
double Feasibility(const std::vector<double>& x, std::size_t n, std::size_t p);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_CHECKS_OPTIMUM_H
