// Products of tall, skinny matrices: the p×q inner products AᵀB of two n-row blocks and the
// n-row block A·M, for n in the thousands and p, q a few columns.
//
// These are the O(n·p²) work of a Stiefel iteration around the product with B (projections,
// Householder blocks). The BLAS's matrix–matrix code is made for large squares: on these shapes it
// packs both operands and, threaded, splits a p×p result over threads that each wake up for a few
// microseconds of work, which makes the call slower with eight threads than with one. The
// kernels here read each operand once, in row blocks that stay in the first-level cache, with
// one thread: at these sizes the data is in the second-level cache and one core is as fast as
// the wake-up of the others. Only for blocks far past the caches (a sparse B of 10^5 rows and
// more) do they share the rows out to the worker threads.
//
// Below kSkinnyMinRows rows, for more than kSkinnyMaxColumns columns, or on a processor without
// AVX2 and FMA, both calls are dgemm, bit for bit as before. Otherwise the results differ from
// dgemm's by rounding only (another order of the same n products).
#ifndef KESTREL_LINALG_SKINNYPRODUCTS_H
#define KESTREL_LINALG_SKINNYPRODUCTS_H

#include <cstdint>

#include "linalg/Threads.h"

namespace KESTREL {

// The kernels take blocks of at least this many rows ...
constexpr std::int64_t kSkinnyMinRows = 1000;
// ... and at most this many columns in each operand.
constexpr std::int64_t kSkinnyMaxColumns = 16;

// From kSkinnyThreadRows rows (linalg/Threads.h) the kernels run on KernelThreads() threads, at
// most one per kSkinnyRowsPerThread rows.
// From kSkinnyThreadRows rows, Aᵀ·B is summed in blocks of this many rows, whatever the thread
// count, and the blocks' sums are added in order: the result does not depend on the threads.
constexpr std::int64_t kSkinnyBlockRows = std::int64_t{1} << 13;

// Whether the kernels run here at all: where the processor has AVX2 and FMA (their portable
// loops are slower than dgemm), or when the tests ask for the portable loops.
bool SkinnyKernelsAvailable();

// Whether a product with `rows` rows and operands of p and q columns goes to the kernels.
inline bool UseSkinnyKernels(std::int64_t rows, std::int64_t p, std::int64_t q) {
  return rows >= kSkinnyMinRows && p <= kSkinnyMaxColumns && q <= kSkinnyMaxColumns &&
         SkinnyKernelsAvailable();
}

// G = Aᵀ·B: A is rows×p (leading dimension lda), B rows×q (ldb), G p×q (ldg); column-major.
void SkinnyGram(std::int64_t rows, std::int64_t p, std::int64_t q, const double* A,
                std::int64_t lda, const double* B, std::int64_t ldb, double* G, std::int64_t ldg);

// C = alpha·A·M + beta·C: A is rows×p (lda), M p×q (ldm), C rows×q (ldc); column-major. With
// beta = 0, C is only written (its old values are not read, as in dgemm).
void SkinnyTimes(std::int64_t rows, std::int64_t p, std::int64_t q, double alpha, const double* A,
                 std::int64_t lda, const double* M, std::int64_t ldm, double beta, double* C,
                 std::int64_t ldc);

// C = alpha·A·M + beta·C0 with C0 read and C written (both rows×q, leading dimension ldc; C0 may
// be C): one pass where a copy of C0 into C and SkinnyTimes would take two, with the same bits.
void SkinnyTimesFrom(std::int64_t rows, std::int64_t p, std::int64_t q, double alpha,
                     const double* A, std::int64_t lda, const double* M, std::int64_t ldm,
                     double beta, const double* C0, double* C, std::int64_t ldc);

// Restricts the kernels to their portable loops even where the processor has AVX2 and FMA, and
// lets them run on one without, so that the tests check both versions on one machine.
void UsePortableSkinnyKernels(bool portable);

}  // namespace KESTREL

#endif  // KESTREL_LINALG_SKINNYPRODUCTS_H
