// Y = B·X for a symmetric sparse n×n matrix B in compressed-column storage and a skinny dense
// n×p matrix X.
//
// The hosts store both triangles of a symmetric sparse matrix, so column i of B is also row i:
// Y(i, :) = Σₖ B(ir[k], i)·X(ir[k], :) over the entries k of column i. Each thread owns a band of
// result rows, so no two threads write the same entry and nothing is summed afterwards; bands are
// balanced by entries (plus one per row, for the row's own work). X is packed row-major once per
// product, so that each entry gathers one contiguous row of p values instead of p values a
// column apart.
//
// Threads: at most the caller's count, fewer for a B with few entries, where waking threads costs
// more than the product. The entries of Y are each the same sum of products in the same order
// whatever the thread count, so results do not depend on it.
#ifndef KESTREL_LINALG_SPARSEPRODUCT_H
#define KESTREL_LINALG_SPARSEPRODUCT_H

#include <cstdint>
#include <vector>

namespace KESTREL {

// A sparse n×n matrix read in place from the host's arrays: the entries of column j are
// jc[j] … jc[j + 1] − 1, with row indices ir[k] and values values[k]. The index type is the
// host's (signed under Octave, unsigned under MATLAB); the structure must have been checked
// (jc non-decreasing from 0, row indices in range) before a product reads it.
template <typename Index>
struct CompressedColumns {
  std::int64_t n = 0;
  const Index* jc = nullptr;
  const Index* ir = nullptr;
  const double* values = nullptr;

  std::int64_t Entries() const { return n > 0 ? static_cast<std::int64_t>(jc[n]) : 0; }
};

// The threads a product with `entries` stored entries uses, given at most max_threads.
int SparseProductThreads(std::int64_t entries, std::int64_t p, int max_threads);

// Y = B·X for B symmetric (the lower and upper triangles both stored), X and Y n×p column-major
// with leading dimension n. packed is the caller's workspace for X packed row-major (resized to
// n·p here, on the calling thread, so that an allocation failure is the caller's exception);
// keeping it between products spares the page faults of a fresh one each time.
template <typename Index>
void SparseSymmetricTimes(const CompressedColumns<Index>& B, const double* X, std::int64_t p,
                          double* Y, int max_threads, std::vector<double>& packed);

// Restricts the product to its portable loops even where the processor has AVX2 and FMA, so
// that the tests check both versions on one machine. The two differ only by rounding (the
// vector loops fuse each multiply-add); either gives the same result on any thread count.
void UsePortableSparseKernel(bool portable);

}  // namespace KESTREL

#endif  // KESTREL_LINALG_SPARSEPRODUCT_H
