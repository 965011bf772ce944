// Y = B·X for a symmetric n×n matrix B and a skinny n×p matrix X, from one read of the lower
// triangle of B.
//
// dgemm reads all n² entries of B for a product whose arithmetic is small next to that read when
// p is a few dozen or less. The kernel here reads each entry B(i, j), i ≥ j, once, in
// column-major order, and uses it twice: Y(i, :) += B(i, j)·X(j, :) and Y(j, :) += B(i, j)·X(i, :).
// X and Y are packed row-major (a row of p entries is a few vector registers), except for one or
// two columns past the last whole vector of four, which stay column-major and are done four rows
// at a time instead of being padded; the triangle is walked in square tiles whose row panels of
// X and Y stay in the first-level cache.
//
// Threads: KernelThreads() (linalg/Threads.h), so that the user's thread setting keeps its
// meaning. Each thread accumulates the tiles it takes into a private result, and the results are
// summed row block by row block at the end.
//
// The entries of Y differ from dgemm's by rounding only: each is a sum of the same n products in
// another order, within a small multiple of n·ε·(|B|·|X|)(i, j) of the exact value.
#ifndef KESTREL_LINALG_SYMMETRICPRODUCT_H
#define KESTREL_LINALG_SYMMETRICPRODUCT_H

#include <cstdint>

#include "linalg/Threads.h"

namespace KESTREL {

// How SymmetricTimes forms B·X.
enum class SymmetricProductMethod {
  Kernel,  // the lower-triangle kernel below, dgemm for wide X
  Dgemm,   // always dgemm on the whole of B (for comparison)
};

// The method SymmetricTimes uses. It starts as Dgemm when the environment variable
// KESTREL_PRODUCT is "dgemm" when first asked for, as Kernel otherwise.
SymmetricProductMethod GetSymmetricProduct();
void SetSymmetricProduct(SymmetricProductMethod method);

// The widest X the kernel takes; wider ones go to dgemm, which is faster there.
constexpr std::int64_t kSymmetricKernelMaxColumns = 48;
// The smallest B the kernel takes: below it, where B fits in the caches, dgemm is as fast or
// faster and the kernel's packing of X and Y does not pay.
constexpr std::int64_t kSymmetricKernelMinOrder = 600;

// The groups of tiles of a pass, each summed alone and then in order: threads take whole groups,
// so the result does not depend on their number. Eight, the most threads a solve takes
// (kUsefulThreads), which one to eight threads share evenly for 1, 2, 4 and 8.
constexpr std::int64_t kSymmetricKernelGroups = 8;

// Y = B·X through the kernel with at most max_threads threads (fewer for small n: below a size
// threads cost more than they save). B is n×n column-major with leading dimension n, of which
// only the lower triangle is read; X and Y are n×p column-major with leading dimension n. Any
// p ≥ 1 is taken (wider X in several passes over B).
void SymmetricProductKernel(const double* B, std::int64_t n, const double* X, std::int64_t p,
                            double* Y, int max_threads);

// Restricts the kernel to its portable loops even where the processor has AVX2 and FMA, so that
// the tests check both versions on one machine.
void UsePortableSymmetricKernel(bool portable);

// The kernel's code path: the processor's best (AVX-512 where it has it, for packed columns in
// whole vectors of eight, else AVX2 and FMA, else portable), AVX2 at most, or portable. The
// AVX-512 path gives the AVX2 path's bits (each lane takes the same multiply-adds in the same
// order); the portable one differs by rounding.
enum class SymmetricKernelPath { Native, Avx2, Portable };
void SetSymmetricKernelPath(SymmetricKernelPath path);

// Y = B·X by the method set above: the kernel with KernelThreads() threads for n from
// kSymmetricKernelMinOrder and p up to kSymmetricKernelMaxColumns, dgemm otherwise. (Within a
// solve the BLAS runs on one thread, so the kernel takes the sizes where a threaded dgemm was
// as fast, 600 ≤ n < 200·T.)
void SymmetricTimes(const double* B, std::int64_t n, const double* X, std::int64_t p, double* Y);

}  // namespace KESTREL

#endif  // KESTREL_LINALG_SYMMETRICPRODUCT_H
