#include "linalg/SparseProduct.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

#include "linalg/CpuFeatures.h"
#include "linalg/Threads.h"
#include "linalg/WorkerPool.h"

namespace KESTREL {
namespace {

// Columns of X gathered per pass over B: their sums stay in registers. Wider X takes several
// passes, each over the same entries.
constexpr int kMaxChunk = 16;

std::size_t AsCount(std::int64_t k) { return static_cast<std::size_t>(k); }

// Rows r0 … r1 − 1 of Y, columns c0 … c0 + W − 1, from the packed X (row-major, p per row).
// The W sums of a row stay in registers; with GCC and Clang they are kept in pairs, so that
// each entry takes W/2 vector multiply-adds (the same roundings as one at a time).
#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));

template <int W, typename Index>
void RowBand(const CompressedColumns<Index>& B, const double* Xr, std::int64_t p, std::int64_t c0,
             std::int64_t r0, std::int64_t r1, double* Y) {
  constexpr int kPairs = W / 2;
  const std::int64_t n = B.n;
  for (std::int64_t i = r0; i < r1; ++i) {
    Pair sum[kPairs > 0 ? kPairs : 1] = {};
    double last = 0.0;
    const std::int64_t k1 = static_cast<std::int64_t>(B.jc[i + 1]);
    for (std::int64_t k = static_cast<std::int64_t>(B.jc[i]); k < k1; ++k) {
      const double v = B.values[k];
      const Pair vv = {v, v};
      const double* x = Xr + static_cast<std::int64_t>(B.ir[k]) * p + c0;
      for (int q = 0; q < kPairs; ++q) {
        Pair xq;
        __builtin_memcpy(&xq, x + 2 * q, sizeof xq);
        sum[q] += vv * xq;
      }
      if (W % 2 != 0) last += v * x[W - 1];
    }
    for (int q = 0; q < kPairs; ++q) {
      Y[(c0 + 2 * q) * n + i] = sum[q][0];
      Y[(c0 + 2 * q + 1) * n + i] = sum[q][1];
    }
    if (W % 2 != 0) Y[(c0 + W - 1) * n + i] = last;
  }
}
#else
template <int W, typename Index>
void RowBand(const CompressedColumns<Index>& B, const double* Xr, std::int64_t p, std::int64_t c0,
             std::int64_t r0, std::int64_t r1, double* Y) {
  const std::int64_t n = B.n;
  for (std::int64_t i = r0; i < r1; ++i) {
    double sum[W] = {};
    const std::int64_t k1 = static_cast<std::int64_t>(B.jc[i + 1]);
    for (std::int64_t k = static_cast<std::int64_t>(B.jc[i]); k < k1; ++k) {
      const double v = B.values[k];
      const double* x = Xr + static_cast<std::int64_t>(B.ir[k]) * p + c0;
      for (int c = 0; c < W; ++c) sum[c] += v * x[c];
    }
    for (int c = 0; c < W; ++c) Y[(c0 + c) * n + i] = sum[c];
  }
}
#endif

#ifdef KESTREL_HAVE_AVX2_PATH
KESTREL_BEGIN_AVX2_FUNCTIONS

// Lanes 0 … tail − 1 of a vector of four: the last columns of a chunk that are no whole vector.
inline __m256i TailMask(int tail) {
  return _mm256_setr_epi64x(tail > 0 ? -1 : 0, tail > 1 ? -1 : 0, tail > 2 ? -1 : 0, 0);
}

// The 4×4 block whose rows are a0 … a3, transposed in place (a0 becomes its first column).
inline void Transpose4(__m256d& a0, __m256d& a1, __m256d& a2, __m256d& a3) {
  const __m256d t0 = _mm256_unpacklo_pd(a0, a1), t1 = _mm256_unpackhi_pd(a0, a1);
  const __m256d t2 = _mm256_unpacklo_pd(a2, a3), t3 = _mm256_unpackhi_pd(a2, a3);
  a0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  a1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  a2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  a3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The W sums of row i (columns of X from x0 on) into sums[0 … 4·⌈W/4⌉): whole vectors of four
// plus one masked vector for the last W mod 4 columns, each entry one multiply-add per vector,
// the entries in storage order (the same order whichever thread or block takes the row).
template <int W, typename Index>
inline void RowSumsAvx2(const CompressedColumns<Index>& B, const double* x0, std::int64_t p,
                        std::int64_t i, double* sums) {
  constexpr int kWhole = W / 4, kTail = W % 4, kVectors = kWhole + (kTail > 0 ? 1 : 0);
  __m256d sum[kVectors];
  for (int v = 0; v < kVectors; ++v) sum[v] = _mm256_setzero_pd();
  const __m256i mask = TailMask(kTail);
  const std::int64_t k1 = static_cast<std::int64_t>(B.jc[i + 1]);
  for (std::int64_t k = static_cast<std::int64_t>(B.jc[i]); k < k1; ++k) {
    const __m256d b = _mm256_broadcast_sd(B.values + k);
    const double* x = x0 + static_cast<std::int64_t>(B.ir[k]) * p;
    for (int v = 0; v < kWhole; ++v) {
      sum[v] = _mm256_fmadd_pd(b, _mm256_loadu_pd(x + 4 * v), sum[v]);
    }
    if constexpr (kTail > 0) {
      sum[kWhole] = _mm256_fmadd_pd(b, _mm256_maskload_pd(x + 4 * kWhole, mask), sum[kWhole]);
    }
  }
  for (int v = 0; v < kVectors; ++v) _mm256_storeu_pd(sums + 4 * v, sum[v]);
}

// RowBand with FMA on whole vectors. Rows go in blocks of four, whose sums are transposed in
// registers so that Y, column-major, takes one store of four rows per column instead of one
// store per entry.
template <int W, typename Index>
void RowBandAvx2(const CompressedColumns<Index>& B, const double* Xr, std::int64_t p,
                 std::int64_t c0, std::int64_t r0, std::int64_t r1, double* Y) {
  constexpr int kVectors = (W + 3) / 4;
  const std::int64_t n = B.n;
  const double* const x0 = Xr + c0;
  alignas(32) double block[4][4 * kVectors];
  std::int64_t i = r0;
  for (; i + 4 <= r1; i += 4) {
    for (int r = 0; r < 4; ++r) RowSumsAvx2<W>(B, x0, p, i + r, block[r]);
    for (int v = 0; v < kVectors; ++v) {
      __m256d a0 = _mm256_load_pd(block[0] + 4 * v), a1 = _mm256_load_pd(block[1] + 4 * v);
      __m256d a2 = _mm256_load_pd(block[2] + 4 * v), a3 = _mm256_load_pd(block[3] + 4 * v);
      Transpose4(a0, a1, a2, a3);
      const int columns = W - 4 * v < 4 ? W - 4 * v : 4;
      double* y = Y + (c0 + 4 * v) * n + i;
      _mm256_storeu_pd(y, a0);
      if (columns > 1) _mm256_storeu_pd(y + n, a1);
      if (columns > 2) _mm256_storeu_pd(y + 2 * n, a2);
      if (columns > 3) _mm256_storeu_pd(y + 3 * n, a3);
    }
  }
  for (; i < r1; ++i) {
    RowSumsAvx2<W>(B, x0, p, i, block[0]);
    for (int c = 0; c < W; ++c) Y[(c0 + c) * n + i] = block[0][c];
  }
}

// PackRows four rows and four columns at a time through a transpose in registers: four loads
// of four consecutive rows of a column, four stores of four consecutive columns of a row.
void PackRowsAvx2(const double* X, std::int64_t n, std::int64_t p, std::int64_t r0, std::int64_t r1,
                  double* Xr) {
  std::int64_t i = r0;
  for (; i + 4 <= r1; i += 4) {
    std::int64_t c = 0;
    for (; c + 4 <= p; c += 4) {
      const double* x = X + c * n + i;
      __m256d a0 = _mm256_loadu_pd(x), a1 = _mm256_loadu_pd(x + n);
      __m256d a2 = _mm256_loadu_pd(x + 2 * n), a3 = _mm256_loadu_pd(x + 3 * n);
      Transpose4(a0, a1, a2, a3);
      double* row = Xr + i * p + c;
      _mm256_storeu_pd(row, a0);
      _mm256_storeu_pd(row + p, a1);
      _mm256_storeu_pd(row + 2 * p, a2);
      _mm256_storeu_pd(row + 3 * p, a3);
    }
    for (; c < p; ++c) {
      for (std::int64_t r = 0; r < 4; ++r) Xr[(i + r) * p + c] = X[c * n + i + r];
    }
  }
  for (; i < r1; ++i) {
    for (std::int64_t c = 0; c < p; ++c) Xr[i * p + c] = X[c * n + i];
  }
}

KESTREL_END_AVX2_FUNCTIONS
#endif  // KESTREL_HAVE_AVX2_PATH

std::atomic<bool> portable_only{false};

bool UseAvx2() {
#ifdef KESTREL_HAVE_AVX2_PATH
  return CpuHasAvx2Fma() && !portable_only.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

template <typename Index>
using BandFunction = void (*)(const CompressedColumns<Index>&, const double*, std::int64_t,
                              std::int64_t, std::int64_t, std::int64_t, double*);

template <typename Index, int... W>
BandFunction<Index> BandFor(int width, bool avx2, std::integer_sequence<int, W...>) {
  static const BandFunction<Index> portable[] = {&RowBand<W + 1, Index>...};
#ifdef KESTREL_HAVE_AVX2_PATH
  static const BandFunction<Index> vector[] = {&RowBandAvx2<W + 1, Index>...};
  if (avx2) return vector[width - 1];
#else
  (void)avx2;
#endif
  return portable[width - 1];
}

// All the columns of rows r0 … r1 − 1, in chunks of at most kMaxChunk.
template <typename Index>
void Band(const CompressedColumns<Index>& B, const double* Xr, std::int64_t p, std::int64_t r0,
          std::int64_t r1, bool avx2, double* Y) {
  for (std::int64_t c0 = 0; c0 < p; c0 += kMaxChunk) {
    const int width = static_cast<int>(std::min<std::int64_t>(kMaxChunk, p - c0));
    BandFor<Index>(width, avx2, std::make_integer_sequence<int, kMaxChunk>{})(B, Xr, p, c0, r0, r1,
                                                                              Y);
  }
}

// Rows r0 … r1 − 1 of X into the row-major copy, row by row: the copy is written once, in
// order, while the p columns are read as p streams (column by column instead, every pass
// would touch every cache line of the copy).
void PackRows(const double* X, std::int64_t n, std::int64_t p, std::int64_t r0, std::int64_t r1,
              bool avx2, double* Xr) {
#ifdef KESTREL_HAVE_AVX2_PATH
  if (avx2) return PackRowsAvx2(X, n, p, r0, r1, Xr);
#else
  (void)avx2;
#endif
  for (std::int64_t i = r0; i < r1; ++i) {
    double* row = Xr + i * p;
    for (std::int64_t c = 0; c < p; ++c) row[c] = X[c * n + i];
  }
}

// The first row of each thread's band, and n at the end: bands of about equal entries plus rows
// (jc[i] + i grows with i, so a binary search finds each boundary).
template <typename Index>
std::vector<std::int64_t> BandStarts(const CompressedColumns<Index>& B, int threads) {
  const std::int64_t n = B.n;
  const std::int64_t total = B.Entries() + n;
  std::vector<std::int64_t> starts(AsCount(threads) + 1, n);
  starts[0] = 0;
  for (int t = 1; t < threads; ++t) {
    const std::int64_t target = total / threads * t + total % threads * t / threads;
    std::int64_t low = starts[AsCount(t - 1)], high = n;
    while (low < high) {
      const std::int64_t middle = low + (high - low) / 2;
      if (static_cast<std::int64_t>(B.jc[middle]) + middle < target) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    starts[AsCount(t)] = low;
  }
  return starts;
}

}  // namespace

void UsePortableSparseKernel(bool portable) { portable_only.store(portable); }

int SparseProductThreads(std::int64_t entries, std::int64_t p, int max_threads) {
  const std::int64_t work = entries * std::max<std::int64_t>(p, 1);
  const std::int64_t wanted = std::max<std::int64_t>(1, work / kSparseWorkPerThread);
  return static_cast<int>(std::min<std::int64_t>(std::max(1, max_threads), wanted));
}

template <typename Index>
void SparseSymmetricTimes(const CompressedColumns<Index>& B, const double* X, std::int64_t p,
                          double* Y, int max_threads, std::vector<double>& packed) {
  const std::int64_t n = B.n;
  if (n <= 0 || p <= 0) return;
  packed.resize(AsCount(n) * AsCount(p));
  double* const Xr = packed.data();
  const int threads = SparseProductThreads(B.Entries(), p, max_threads);
  // Chosen once, so that every band of one product takes the same path.
  const bool avx2 = UseAvx2();
  if (threads == 1) {
    PackRows(X, n, p, 0, n, avx2, Xr);
    Band(B, Xr, p, 0, n, avx2, Y);
    return;
  }
  const std::vector<std::int64_t> starts = BandStarts(B, threads);
  // Each thread packs the rows of its band, and every band gathers rows from anywhere: all
  // packing ends before any gathering starts. The threads are at most the BLAS's thread count,
  // so the spinning wait takes no core that other work needs.
  std::atomic<int> packing{threads};
  WorkerPool::Instance().Run(threads, [&](int t) {
    const std::int64_t r0 = starts[AsCount(t)], r1 = starts[AsCount(t) + 1];
    PackRows(X, n, p, r0, r1, avx2, Xr);
    packing.fetch_sub(1);
    while (packing.load() > 0) std::this_thread::yield();
    Band(B, Xr, p, r0, r1, avx2, Y);
  });
}

// The index types of the hosts: Octave's (a signed 32- or 64-bit integer), MATLAB's and the
// substitute host's (size_t), under whichever names the platform gives them.
#define KESTREL_SPARSE_PRODUCT_FOR(Index)                                                   \
  template void SparseSymmetricTimes<Index>(const CompressedColumns<Index>&, const double*, \
                                            std::int64_t, double*, int, std::vector<double>&);
KESTREL_SPARSE_PRODUCT_FOR(int)
KESTREL_SPARSE_PRODUCT_FOR(long)
KESTREL_SPARSE_PRODUCT_FOR(long long)
KESTREL_SPARSE_PRODUCT_FOR(unsigned int)
KESTREL_SPARSE_PRODUCT_FOR(unsigned long)
KESTREL_SPARSE_PRODUCT_FOR(unsigned long long)
#undef KESTREL_SPARSE_PRODUCT_FOR

}  // namespace KESTREL
