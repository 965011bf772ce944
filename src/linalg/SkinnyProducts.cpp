/*
 * Computes AᵀB and alpha·A·M + beta·C0 for narrow column-major blocks, with small register tiles
 * or with dgemm, as UseSkinnyKernels decides for each call. A Gram product adds tile after tile
 * into four running sums per entry and folds them into one number at the end; long inputs do so
 * per row block and then add the blocks in order. A Times product scales M once, then loads,
 * updates and stores each tile of C in one go. Tiles come from tables indexed by width, and
 * leftover rows take scalar loops. The only mutable state kept between calls is one atomic flag.
 */
#include "linalg/SkinnyProducts.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/CpuFeatures.h"
#include "linalg/Threads.h"
#include "linalg/WorkerPool.h"

namespace KESTREL {
namespace {

// Rows are taken in vectors of this many doubles ...
constexpr std::int64_t kLanes = 4;
// ... and the Gram kernel walks them in chunks of this many, whose slices of A and B (at most
// kSkinnyMaxColumns columns each) stay in the first-level cache while every tile reads them.
constexpr std::int64_t kGramChunkRows = 128;
// The tiles: two columns of A by four of B (Gram; eight accumulators), eight rows by four
// columns of C (Times).
constexpr int kGramTileA = 2;
constexpr int kTileColumns = 4;
constexpr std::int64_t kTimesTileRows = 2 * kLanes;

// Lane-wise partial sums of G, acc[(k + j·p)·kLanes + lane].
using GramTile = void (*)(const double* A, std::int64_t lda, const double* B, std::int64_t ldb,
                          std::int64_t begin, std::int64_t end, double* acc, std::int64_t p);
// Rows [begin, begin + kTimesTileRows) of C(:, j0 : j0 + JT) = A·Ms(:, j0 : j0 + JT) + beta·C0,
// C0 of the same leading dimension as C (C itself for an update in place).
using TimesTile = void (*)(const double* A, std::int64_t lda, std::int64_t p, const double* Ms,
                           double beta, const double* C0, double* C, std::int64_t ldc,
                           std::int64_t row);

// Portable versions: the same order of operations in plain loops over the lanes.
template <int KT, int JT>
void GramTilePortable(const double* A, std::int64_t lda, const double* B, std::int64_t ldb,
                      std::int64_t begin, std::int64_t end, double* acc, std::int64_t p) {
  // The sums start from acc rather than zero because GramKernel calls the tile once per chunk of
  // rows, and each call must continue where the previous chunk stopped.
  double s[KT][JT][kLanes];
  for (int kk = 0; kk < KT; ++kk) {
    for (int jj = 0; jj < JT; ++jj) {
      // The stride in acc is p, the width of the whole of A, not the tile's KT: acc already points
      // at the tile's first entry inside the full p×q array.
      for (int l = 0; l < kLanes; ++l) s[kk][jj][l] = acc[(kk + jj * p) * kLanes + l];
    }
  }
  // Steps of kLanes without a remainder loop: end − begin must be a multiple of four, which
  // GramKernel ensures by rounding its rows down first.
  for (std::int64_t i = begin; i < end; i += kLanes) {
    for (int jj = 0; jj < JT; ++jj) {
      const double* b = B + jj * ldb + i;
      for (int kk = 0; kk < KT; ++kk) {
        const double* a = A + kk * lda + i;
        // Row i + l goes to lane l whatever the chunk, so the chunk length does not change which
        // products are added together, or in what order.
        for (int l = 0; l < kLanes; ++l) s[kk][jj][l] += a[l] * b[l];
      }
    }
  }
  for (int kk = 0; kk < KT; ++kk) {
    for (int jj = 0; jj < JT; ++jj) {
      for (int l = 0; l < kLanes; ++l) acc[(kk + jj * p) * kLanes + l] = s[kk][jj][l];
    }
  }
}

// Gathers the whole tile in c before storing any of it, so C0 may be C itself. The rows past the
// last whole tile must not come here: eight rows are read and written every time.
template <int JT>
void TimesTilePortable(const double* A, std::int64_t lda, std::int64_t p, const double* Ms,
                       double beta, const double* C0, double* C, std::int64_t ldc,
                       std::int64_t row) {
  double c[JT][kTimesTileRows];
  for (int jj = 0; jj < JT; ++jj) {
    for (std::int64_t r = 0; r < kTimesTileRows; ++r) {
      // With beta zero C0 is not read at all; multiplying instead would let a NaN or infinity left
      // in unset memory through, since 0·NaN is NaN.
      c[jj][r] = beta == 0.0 ? 0.0 : beta * C0[jj * ldc + row + r];
    }
  }
  for (std::int64_t k = 0; k < p; ++k) {
    const double* a = A + k * lda + row;
    for (int jj = 0; jj < JT; ++jj) {
      const double m = Ms[k + jj * p];
      for (std::int64_t r = 0; r < kTimesTileRows; ++r) c[jj][r] += a[r] * m;
    }
  }
  for (int jj = 0; jj < JT; ++jj) {
    for (std::int64_t r = 0; r < kTimesTileRows; ++r) C[jj * ldc + row + r] = c[jj][r];
  }
}

#ifdef KESTREL_HAVE_AVX2_PATH
KESTREL_BEGIN_AVX2_FUNCTIONS

template <int KT, int JT>
void GramTileAvx2(const double* A, std::int64_t lda, const double* B, std::int64_t ldb,
                  std::int64_t begin, std::int64_t end, double* acc, std::int64_t p) {
  // The largest tile, 2×4, needs eight sums, two vectors of A and one of B: 11 of the 16 AVX2
  // registers. The unrolled loops let these arrays live in registers instead of memory.
  __m256d s[KT][JT];
#pragma GCC unroll 4
  for (int kk = 0; kk < KT; ++kk) {
#pragma GCC unroll 4
    for (int jj = 0; jj < JT; ++jj) s[kk][jj] = _mm256_loadu_pd(acc + (kk + jj * p) * kLanes);
  }
  for (std::int64_t i = begin; i < end; i += kLanes) {
    __m256d a[KT];
#pragma GCC unroll 4
    for (int kk = 0; kk < KT; ++kk) a[kk] = _mm256_loadu_pd(A + kk * lda + i);
#pragma GCC unroll 4
    for (int jj = 0; jj < JT; ++jj) {
      const __m256d b = _mm256_loadu_pd(B + jj * ldb + i);
#pragma GCC unroll 4
      // A fused multiply-add rounds once where a separate multiply and add round twice, so this
      // path and the portable one can differ in the last bits.
      for (int kk = 0; kk < KT; ++kk) s[kk][jj] = _mm256_fmadd_pd(a[kk], b, s[kk][jj]);
    }
  }
#pragma GCC unroll 4
  for (int kk = 0; kk < KT; ++kk) {
#pragma GCC unroll 4
    for (int jj = 0; jj < JT; ++jj) _mm256_storeu_pd(acc + (kk + jj * p) * kLanes, s[kk][jj]);
  }
}

template <int JT>
void TimesTileAvx2(const double* A, std::int64_t lda, std::int64_t p, const double* Ms, double beta,
                   const double* C0, double* C, std::int64_t ldc, std::int64_t row) {
  // Two vectors of four rows for each column make the eight-row tile. At four columns that is
  // eight sums, plus a0, a1 and m, again 11 registers.
  __m256d c[JT][2];
  const __m256d b = _mm256_set1_pd(beta);
#pragma GCC unroll 4
  for (int jj = 0; jj < JT; ++jj) {
#pragma GCC unroll 4
    for (int h = 0; h < 2; ++h) {
      c[jj][h] = beta == 0.0 ? _mm256_setzero_pd()
                             : _mm256_mul_pd(b, _mm256_loadu_pd(C0 + jj * ldc + row + h * kLanes));
    }
  }
  for (std::int64_t k = 0; k < p; ++k) {
    const __m256d a0 = _mm256_loadu_pd(A + k * lda + row);
    const __m256d a1 = _mm256_loadu_pd(A + k * lda + row + kLanes);
#pragma GCC unroll 4
    for (int jj = 0; jj < JT; ++jj) {
      const __m256d m = _mm256_broadcast_sd(Ms + k + jj * p);
      c[jj][0] = _mm256_fmadd_pd(a0, m, c[jj][0]);
      c[jj][1] = _mm256_fmadd_pd(a1, m, c[jj][1]);
    }
  }
#pragma GCC unroll 4
  for (int jj = 0; jj < JT; ++jj) {
#pragma GCC unroll 4
    for (int h = 0; h < 2; ++h) _mm256_storeu_pd(C + jj * ldc + row + h * kLanes, c[jj][h]);
  }
}

KESTREL_END_AVX2_FUNCTIONS
#endif  // KESTREL_HAVE_AVX2_PATH

std::atomic<bool> portable_only{false};

// The flag is read again at every tile lookup, so switch it only between products; a change midway
// would mix the two versions' roundings in one result.
bool UseAvx2() {
#ifdef KESTREL_HAVE_AVX2_PATH
  return CpuHasAvx2Fma() && !portable_only.load();
#else
  return false;
#endif
}

// The tile routines by width.
GramTile GramTileFor(int kt, int jt) {
// KIND serves both as the suffix of the template's name and as the name of the table. Widths count
// from one and indices from zero: kt = 2, jt = 3 picks entry [1][2].
#define KESTREL_GRAM_TILES(KIND)                                                                \
  static const GramTile KIND[kGramTileA][kTileColumns] = {                                      \
      {GramTile##KIND<1, 1>, GramTile##KIND<1, 2>, GramTile##KIND<1, 3>, GramTile##KIND<1, 4>}, \
      {GramTile##KIND<2, 1>, GramTile##KIND<2, 2>, GramTile##KIND<2, 3>, GramTile##KIND<2, 4>}};
#ifdef KESTREL_HAVE_AVX2_PATH
  if (UseAvx2()) {
    KESTREL_GRAM_TILES(Avx2)
    return Avx2[kt - 1][jt - 1];
  }
#endif
  KESTREL_GRAM_TILES(Portable)
  return Portable[kt - 1][jt - 1];
#undef KESTREL_GRAM_TILES
}

// jt must be 1 to 4, the last group being the narrow one: q = 6 asks for widths 4 and then 2.
TimesTile TimesTileFor(int jt) {
#ifdef KESTREL_HAVE_AVX2_PATH
  if (UseAvx2()) {
    static const TimesTile avx2[kTileColumns] = {TimesTileAvx2<1>, TimesTileAvx2<2>,
                                                 TimesTileAvx2<3>, TimesTileAvx2<4>};
    return avx2[jt - 1];
  }
#endif
  static const TimesTile portable[kTileColumns] = {TimesTilePortable<1>, TimesTilePortable<2>,
                                                   TimesTilePortable<3>, TimesTilePortable<4>};
  return portable[jt - 1];
}

// Needs p and q of at most kSkinnyMaxColumns, since acc is a fixed stack array. With 1003 rows,
// vectorRows is 1000: seven chunks of 128 rows, one of 104, and three rows left for the scalar
// loop.
void GramKernel(std::int64_t rows, std::int64_t p, std::int64_t q, const double* A,
                std::int64_t lda, const double* B, std::int64_t ldb, double* G, std::int64_t ldg) {
  double acc[kSkinnyMaxColumns * kSkinnyMaxColumns * kLanes] = {};
  const std::int64_t vectorRows = rows - rows % kLanes;
  for (std::int64_t begin = 0; begin < vectorRows; begin += kGramChunkRows) {
    const std::int64_t end = std::min(vectorRows, begin + kGramChunkRows);
    for (std::int64_t k = 0; k < p; k += kGramTileA) {
      const int kt = static_cast<int>(std::min<std::int64_t>(kGramTileA, p - k));
      for (std::int64_t j = 0; j < q; j += kTileColumns) {
        const int jt = static_cast<int>(std::min<std::int64_t>(kTileColumns, q - j));
        // A and B are advanced to the tile's columns only; the rows are chosen by begin and end,
        // so the same chunk of both is reread for every pair of columns.
        GramTileFor(kt, jt)(A + k * lda, lda, B + j * ldb, ldb, begin, end,
                            acc + (k + j * p) * kLanes, p);
      }
    }
  }
  for (std::int64_t j = 0; j < q; ++j) {
    for (std::int64_t k = 0; k < p; ++k) {
      const double* s = acc + (k + j * p) * kLanes;
      // The lanes are folded in one fixed order, then the leftover rows are added one by one. G is
      // assigned, not added to, so its old contents do not matter.
      double sum = (s[0] + s[1]) + (s[2] + s[3]);
      for (std::int64_t i = vectorRows; i < rows; ++i) sum += A[i + k * lda] * B[i + j * ldb];
      G[k + j * ldg] = sum;
    }
  }
}

void TimesKernel(std::int64_t rows, std::int64_t p, std::int64_t q, double alpha, const double* A,
                 std::int64_t lda, const double* M, std::int64_t ldm, double beta, const double* C0,
                 double* C, std::int64_t ldc) {
  // alpha folded into a packed copy of M.
  double Ms[kSkinnyMaxColumns * kSkinnyMaxColumns];
  // Packing also closes the gap between ldm and p, so the tiles can step from column to column by
  // p. The scaling costs p·q multiplications once instead of being repeated for every row.
  for (std::int64_t j = 0; j < q; ++j) {
    for (std::int64_t k = 0; k < p; ++k) Ms[k + j * p] = alpha * M[k + j * ldm];
  }
  const std::int64_t tiledRows = rows - rows % kTimesTileRows;
  // Columns run inside rows, so the same eight rows of A serve all of C's column groups before the
  // next rows are loaded.
  for (std::int64_t row = 0; row < tiledRows; row += kTimesTileRows) {
    for (std::int64_t j = 0; j < q; j += kTileColumns) {
      const int jt = static_cast<int>(std::min<std::int64_t>(kTileColumns, q - j));
      TimesTileFor(jt)(A, lda, p, Ms + j * p, beta, C0 + j * ldc, C + j * ldc, ldc, row);
    }
  }
  for (std::int64_t j = 0; j < q; ++j) {
    for (std::int64_t i = tiledRows; i < rows; ++i) {
      // The leftover rows, at most seven, keep the tiles' rules: no read of C0 when beta is zero,
      // and the store comes after the read, so updating in place works.
      double c = beta == 0.0 ? 0.0 : beta * C0[i + j * ldc];
      for (std::int64_t k = 0; k < p; ++k) c += A[i + k * lda] * Ms[k + j * p];
      C[i + j * ldc] = c;
    }
  }
}

// The threads for a product of `rows` rows: the kernels' count, at most one per
// kSkinnyRowsPerThread rows, and one below kSkinnyThreadRows.
int SkinnyThreads(std::int64_t rows) {
  if (rows < kSkinnyThreadRows) return 1;
  // The lower bound of one matters when rows is less than kSkinnyRowsPerThread and the division
  // gives zero.
  const std::int64_t wanted = std::max<std::int64_t>(1, rows / kSkinnyRowsPerThread);
  return static_cast<int>(std::min<std::int64_t>(KernelThreads(), wanted));
}

// The Gram kernel on blocks of kSkinnyBlockRows rows, each block's p×q sums kept apart and
// added in block order: the result is the same for every thread count.
void GramBlocked(std::int64_t rows, std::int64_t p, std::int64_t q, const double* A,
                 std::int64_t lda, const double* B, std::int64_t ldb, double* G, std::int64_t ldg,
                 int threads) {
  // Rounds up so that a short last block counts: 20000 rows give 3 blocks, of 8192, 8192 and 3616
  // rows.
  const std::int64_t blocks = (rows + kSkinnyBlockRows - 1) / kSkinnyBlockRows;
  const std::int64_t entries = p * q;
  std::vector<double> partial(static_cast<std::size_t>(blocks * entries));
  // Each block writes only its own p·q entries of partial, so the workers need no lock. The loops
  // below read all of them and rely on every slice being finished when this call returns.
  WorkerPool::RunSlices(
      blocks, threads,
      [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t b = first; b < last; ++b) {
          const std::int64_t begin = b * kSkinnyBlockRows;
          const std::int64_t end = std::min(rows, begin + kSkinnyBlockRows);
          // Only the row pointers move; lda and ldb still describe the full matrices. The block's
          // sums are stored densely, with leading dimension p.
          GramKernel(end - begin, p, q, A + begin, lda, B + begin, ldb,
                     partial.data() + b * entries, p);
        }
      },
      1);
  for (std::int64_t j = 0; j < q; ++j) {
    for (std::int64_t k = 0; k < p; ++k) {
      double sum = 0.0;
      for (std::int64_t b = 0; b < blocks; ++b) sum += partial[b * entries + k + j * p];
      G[k + j * ldg] = sum;
    }
  }
}

// The Times kernel on contiguous row ranges, one per thread, split at whole tiles so that
// every row is computed as on one thread (the rows past the last whole tile go to the last).
void TimesSplit(std::int64_t rows, std::int64_t p, std::int64_t q, double alpha, const double* A,
                std::int64_t lda, const double* M, std::int64_t ldm, double beta, const double* C0,
                double* C, std::int64_t ldc, int threads) {
  // Slices write disjoint rows of C and only read M, of which each packs its own scaled copy.
  // Splitting inside a tile would send some rows through the scalar loop, whose rounding may
  // differ from the tile's.
  WorkerPool::RunSlices(
      rows, threads,
      [&](std::int64_t begin, std::int64_t end) {
        TimesKernel(end - begin, p, q, alpha, A + begin, lda, M, ldm, beta, C0 + begin, C + begin,
                    ldc);
      },
      kTimesTileRows);
}

}  // namespace

void SkinnyGram(std::int64_t rows, std::int64_t p, std::int64_t q, const double* A,
                std::int64_t lda, const double* B, std::int64_t ldb, double* G, std::int64_t ldg) {
  if (UseSkinnyKernels(rows, p, q)) {
    // The test is on rows, not on the thread count: a long product is summed in blocks even on one
    // thread, otherwise its last bits would change with the number of threads.
    if (rows >= kSkinnyThreadRows) {
      GramBlocked(rows, p, q, A, lda, B, ldb, G, ldg, SkinnyThreads(rows));
    } else {
      GramKernel(rows, p, q, A, lda, B, ldb, G, ldg);
    }
    return;
  }
  // In dgemm's terms the result is p×q and the summed dimension is rows, hence m, n and k. All
  // sizes must fit in BlasInt.
  const BlasInt m = static_cast<BlasInt>(p), n = static_cast<BlasInt>(q),
                k = static_cast<BlasInt>(rows), la = static_cast<BlasInt>(lda),
                lb = static_cast<BlasInt>(ldb), lg = static_cast<BlasInt>(ldg);
  const double one = 1.0, zero = 0.0;
  dgemm_("t", "n", &m, &n, &k, &one, A, &la, B, &lb, &zero, G, &lg, kBlasCharLen, kBlasCharLen);
}

void SkinnyTimes(std::int64_t rows, std::int64_t p, std::int64_t q, double alpha, const double* A,
                 std::int64_t lda, const double* M, std::int64_t ldm, double beta, double* C,
                 std::int64_t ldc) {
  // Passing C twice makes the update in place, and on the dgemm route it also skips the copy.
  SkinnyTimesFrom(rows, p, q, alpha, A, lda, M, ldm, beta, C, C, ldc);
}

// C0 must be C itself or not overlap it: a shifted overlap would let an early store change values
// that are still to be read.
void SkinnyTimesFrom(std::int64_t rows, std::int64_t p, std::int64_t q, double alpha,
                     const double* A, std::int64_t lda, const double* M, std::int64_t ldm,
                     double beta, const double* C0, double* C, std::int64_t ldc) {
  if (UseSkinnyKernels(rows, p, q)) {
    TimesSplit(rows, p, q, alpha, A, lda, M, ldm, beta, C0, C, ldc, SkinnyThreads(rows));
    return;
  }
  // dgemm updates in place: C0 is copied into C first, as a caller would have.
  if (C0 != C && beta != 0.0) {
    // Copies column by column, only the first rows entries of each, so whatever lies between rows
    // and ldc in C stays untouched. With beta zero the copy is skipped, as dgemm then ignores C's
    // old values.
    for (std::int64_t j = 0; j < q; ++j) {
      std::copy(C0 + j * ldc, C0 + j * ldc + rows, C + j * ldc);
    }
  }
  const BlasInt m = static_cast<BlasInt>(rows), n = static_cast<BlasInt>(q),
                k = static_cast<BlasInt>(p), la = static_cast<BlasInt>(lda),
                lm = static_cast<BlasInt>(ldm), lc = static_cast<BlasInt>(ldc);
  dgemm_("n", "n", &m, &n, &k, &alpha, A, &la, M, &lm, &beta, C, &lc, kBlasCharLen, kBlasCharLen);
}

// On a processor with AVX2 and FMA the flag does not matter here, it only selects the tiles;
// elsewhere it decides between the portable kernels and dgemm.
bool SkinnyKernelsAvailable() {
#ifdef KESTREL_HAVE_AVX2_PATH
  if (CpuHasAvx2Fma()) return true;
#endif
  return portable_only.load();
}

// Applies to the whole process, not just the calling thread, and stays in force until the next
// call.
void UsePortableSkinnyKernels(bool portable) { portable_only.store(portable); }

}  // namespace KESTREL
