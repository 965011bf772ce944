// Extreme eigenvalues of a sparse symmetric B by ARPACK's implicitly restarted Lanczos method
// (Debian's libarpack2, loaded in a namespace of its own: IsolatedLibrary.h). Only products
// with B are formed, from its compressed columns: B is never made dense nor factorised.
#ifndef KESTREL_TOOLS_CHECKS_SPARSEEIGEN_H
#define KESTREL_TOOLS_CHECKS_SPARSEEIGEN_H

#include <cstddef>
#include <string>
#include <vector>

#include "tools/data/SparseMatrix.h"

namespace KESTREL::tools {

// ARPACK's relative accuracy target: a Ritz value theta is accepted once its residual is below
// tolerance * |theta| (for a theta near 0, tolerance * eps^(2/3)), which bounds its distance to
// an eigenvalue of B by the same amount. That keeps a verified optimum's own error far below the
// 1e-10 relative error a converged solve is compared at.
constexpr double kArpackTolerance = 1e-13;
// The Lanczos basis: at least this many vectors (at most n), more for many eigenvalues.
constexpr std::size_t kArpackMinimumBasis = 40;
// Eigenvalues sought beyond those asked for. A single-vector Lanczos method can converge with
// one copy of a multiple eigenvalue missing from the wanted end (the 2-D Laplacian's are
// double); seeking a few more lets the missing copy turn up inside the set rather than at its
// edge, where it would be replaced by the next eigenvalue without a sign.
constexpr std::size_t kArpackExtraEigenvalues = 8;
// Restarts before ARPACK gives up (it then reports how many eigenvalues converged).
constexpr int kArpackMaxRestarts = 3000;

struct ArpackResult {
  // In increasing order; empty unless converged.
  std::vector<double> values;
  bool converged = false;
  // When !converged: why, as a phrase ("ARPACK did not converge: ...").
  std::string reason;
  int restarts = 0;
  int products = 0;  // products with B
};

// Loads ARPACK's two routines, so that a run that will need them can fail before its solve: a
// missing libarpack2 is a UsageError naming the package.
void RequireArpack();

// The count smallest (largest: the count largest) algebraic eigenvalues of B, 1 <= count < n.
// Polls for Ctrl-C between products (Signals.h: Interrupted). A missing libarpack2 is a
// UsageError.
ArpackResult ArpackExtremeEigenvalues(const SparseMatrix& B, std::size_t count, bool largest,
                                      double tolerance = kArpackTolerance,
                                      int max_restarts = kArpackMaxRestarts);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_CHECKS_SPARSEEIGEN_H
