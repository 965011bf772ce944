#include "linalg/SymmetricProduct.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/CpuFeatures.h"
#include "linalg/WorkerPool.h"

namespace KESTREL {
namespace {

// The packed rows of X and Y are this many entries wide at most; wider X takes several passes.
constexpr std::int64_t kChunkColumns = 16;
// The packed columns of a pass come in whole vectors of this many doubles.
constexpr std::int64_t kVectorWidth = 4;
// The bytes of one row panel of packed X plus Y that should stay in the first-level cache.
constexpr std::int64_t kPanelBytes = 24 * 1024;

SymmetricProductMethod MethodFromEnvironment() {
  const char* value = std::getenv("KESTREL_PRODUCT");
  if (value != nullptr && std::strcmp(value, "dgemm") == 0) return SymmetricProductMethod::Dgemm;
  return SymmetricProductMethod::Kernel;
}

std::atomic<SymmetricProductMethod>& Method() {
  static std::atomic<SymmetricProductMethod> method{MethodFromEnvironment()};
  return method;
}

// The operands of one pass as the tiles see them. The first `vector columns` of the pass are
// packed row-major (Xt, Yt: rows of that many entries, a multiple of four), so that a row is a
// few vector registers; the remaining zero to three columns stay column-major (Xr, Yr: leading
// dimension n) and are done four rows at a time instead, so that they cost no padding.
struct Operands {
  const double* B;
  std::int64_t n;
  const double* Xt;
  const double* Xr;
  double* Yt;
  double* Yr;
};

// The tile [i0, i1) × [j0, j1) of the lower triangle (i1 ≤ n; a diagonal tile has i0 = j0 and
// contributes only its entries with i ≥ j) applied to X into Y, P packed and R column-major
// columns. Generic version: plain loops the compiler vectorises as the target allows.
template <int P, int R>
void TilePortable(const Operands& o, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                  std::int64_t j1) {
  const std::int64_t n = o.n;
  for (std::int64_t j = j0; j < j1; ++j) {
    const double* column = o.B + j * n;
    // One spare entry each, so that P = 0 or R = 0 declares no empty array.
    double xj[P + 1] = {}, acc[P + 1] = {}, xr[R + 1] = {}, racc[R + 1] = {};
    for (int c = 0; c < P; ++c) xj[c] = o.Xt[j * P + c];
    for (int k = 0; k < R; ++k) xr[k] = o.Xr[k * n + j];
    std::int64_t begin = i0;
    if (begin <= j) {
      for (int c = 0; c < P; ++c) acc[c] = column[j] * xj[c];
      for (int k = 0; k < R; ++k) racc[k] = column[j] * xr[k];
      begin = j + 1;
    }
    for (std::int64_t i = begin; i < i1; ++i) {
      const double b = column[i];
      const double* xi = o.Xt + i * P;
      double* yi = o.Yt + i * P;
      for (int c = 0; c < P; ++c) {
        yi[c] += b * xj[c];
        acc[c] += b * xi[c];
      }
      for (int k = 0; k < R; ++k) {
        o.Yr[k * n + i] += b * xr[k];
        racc[k] += b * o.Xr[k * n + i];
      }
    }
    for (int c = 0; c < P; ++c) o.Yt[j * P + c] += acc[c];
    for (int k = 0; k < R; ++k) o.Yr[k * n + j] += racc[k];
  }
}

#ifdef KESTREL_HAVE_AVX2_PATH
KESTREL_BEGIN_AVX2_FUNCTIONS

inline double HorizontalSum(__m256d v) {
  const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

// The same rows four columns on, which the hardware prefetcher does not foresee: reading them
// ahead overlaps the memory traffic of B with the arithmetic (kept inside B at its last columns).
// The offset from column j's entries, with `columns` columns read together.
inline std::int64_t Ahead(std::int64_t n, std::int64_t j, std::int64_t columns) {
  return std::min<std::int64_t>(4, n - columns - j) * n;
}

// Packed columns of one column j of a tile, rows [begin, i1), in vectors of four: NV vectors per
// packed row; bjj is B(j, j) where the column's diagonal entry is to be counted, 0 otherwise.
template <int NV>
inline void PackedColumnAvx2(const Operands& o, std::int64_t j, std::int64_t begin, std::int64_t i1,
                             double bjj) {
  constexpr int P = 4 * NV;
  const double* column = o.B + j * o.n;
  const double* Xt = o.Xt;
  double* Yt = o.Yt;
  __m256d xj[NV], acc[NV];
  for (int v = 0; v < NV; ++v) {
    xj[v] = _mm256_loadu_pd(Xt + j * P + 4 * v);
    acc[v] = _mm256_mul_pd(_mm256_set1_pd(bjj), xj[v]);
  }
  const auto row = [&](std::int64_t i) {
    const __m256d b = _mm256_broadcast_sd(column + i);
    for (int v = 0; v < NV; ++v) {
      const __m256d xi = _mm256_loadu_pd(Xt + i * P + 4 * v);
      _mm256_storeu_pd(Yt + i * P + 4 * v,
                       _mm256_fmadd_pd(b, xj[v], _mm256_loadu_pd(Yt + i * P + 4 * v)));
      acc[v] = _mm256_fmadd_pd(b, xi, acc[v]);
    }
  };
  std::int64_t i = begin;
  for (; i + 4 <= i1; i += 4) {
    for (int r = 0; r < 4; ++r) row(i + r);
  }
  for (; i < i1; ++i) row(i);
  for (int v = 0; v < NV; ++v) {
    _mm256_storeu_pd(Yt + j * P + 4 * v,
                     _mm256_add_pd(acc[v], _mm256_loadu_pd(Yt + j * P + 4 * v)));
  }
}

// Packed columns of two columns j, j + 1 over the same rows [begin, i1), begin > j + 1: each
// packed row of Y is loaded and stored once for two entries of B, and the two accumulators are
// independent chains, so the loop runs at the rate of the multiply-adds rather than of their
// latency.
template <int NV>
inline void PackedPairAvx2(const Operands& o, std::int64_t j, std::int64_t begin, std::int64_t i1) {
  constexpr int P = 4 * NV;
  const double* column = o.B + j * o.n;
  const double* next = column + o.n;
  const double* Xt = o.Xt;
  double* Yt = o.Yt;
  const std::int64_t ahead = Ahead(o.n, j, 2);
  __m256d x0[NV], x1[NV], acc0[NV], acc1[NV];
  for (int v = 0; v < NV; ++v) {
    x0[v] = _mm256_loadu_pd(Xt + j * P + 4 * v);
    x1[v] = _mm256_loadu_pd(Xt + (j + 1) * P + 4 * v);
    acc0[v] = _mm256_setzero_pd();
    acc1[v] = _mm256_setzero_pd();
  }
  for (std::int64_t i = begin; i < i1; ++i) {
    if ((i & 7) == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(column + ahead + i), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next + ahead + i), _MM_HINT_T0);
    }
    const __m256d b0 = _mm256_set1_pd(column[i]);
    const __m256d b1 = _mm256_set1_pd(next[i]);
    for (int v = 0; v < NV; ++v) {
      const __m256d xi = _mm256_loadu_pd(Xt + i * P + 4 * v);
      __m256d yi = _mm256_loadu_pd(Yt + i * P + 4 * v);
      yi = _mm256_fmadd_pd(b0, x0[v], yi);
      yi = _mm256_fmadd_pd(b1, x1[v], yi);
      _mm256_storeu_pd(Yt + i * P + 4 * v, yi);
      acc0[v] = _mm256_fmadd_pd(b0, xi, acc0[v]);
      acc1[v] = _mm256_fmadd_pd(b1, xi, acc1[v]);
    }
  }
  for (int v = 0; v < NV; ++v) {
    _mm256_storeu_pd(Yt + j * P + 4 * v,
                     _mm256_add_pd(acc0[v], _mm256_loadu_pd(Yt + j * P + 4 * v)));
    _mm256_storeu_pd(Yt + (j + 1) * P + 4 * v,
                     _mm256_add_pd(acc1[v], _mm256_loadu_pd(Yt + (j + 1) * P + 4 * v)));
  }
}

// The R column-major columns k of columns j, …, j + C − 1 (C = 1 or 2) over the same rows
// [begin, i1), four rows at a time: Y(i..i+3, k) += B(i..i+3, j)·X(j, k) and
// racc_jk += B(i..i+3, j)·X(i..i+3, k), summed across at the end; bjj as above (C = 1 only).
//
// Where there are packed columns too, this is a second loop over the rows the packed one has
// just brought into the first-level cache, so B is still read from memory once, and each loop
// keeps what it carries in registers (together they would need more than the sixteen there are).
// Without packed columns this loop prefetches.
template <int C, int R, bool kPrefetch>
inline void OtherColumnsAvx2(const Operands& o, std::int64_t j, std::int64_t begin, std::int64_t i1,
                             double bjj) {
  const std::int64_t n = o.n;
  const double* column = o.B + j * n;
  const double* Xr = o.Xr;
  double* Yr = o.Yr;
  const std::int64_t ahead = Ahead(n, j, C);
  // One-dimensional arrays, entry c·R + k: the compiler keeps these in registers.
  double xjk[C * R], tail[C * R];
  __m256d xr[C * R], racc[C * R];
  for (int c = 0; c < C; ++c) {
    for (int k = 0; k < R; ++k) {
      xjk[c * R + k] = Xr[k * n + j + c];
      xr[c * R + k] = _mm256_set1_pd(xjk[c * R + k]);
      racc[c * R + k] = _mm256_setzero_pd();
      tail[c * R + k] = c == 0 ? bjj * xjk[c * R + k] : 0.0;
    }
  }
  std::int64_t i = begin;
  for (; i + 4 <= i1; i += 4) {
    if (kPrefetch && (i & 4) == 0) {
      for (int c = 0; c < C; ++c) {
        _mm_prefetch(reinterpret_cast<const char*>(column + c * n + ahead + i), _MM_HINT_T0);
      }
    }
    __m256d b[C];
    for (int c = 0; c < C; ++c) b[c] = _mm256_loadu_pd(column + c * n + i);
    for (int k = 0; k < R; ++k) {
      __m256d yk = _mm256_loadu_pd(Yr + k * n + i);
      const __m256d xk = _mm256_loadu_pd(Xr + k * n + i);
      for (int c = 0; c < C; ++c) {
        yk = _mm256_fmadd_pd(b[c], xr[c * R + k], yk);
        racc[c * R + k] = _mm256_fmadd_pd(b[c], xk, racc[c * R + k]);
      }
      _mm256_storeu_pd(Yr + k * n + i, yk);
    }
  }
  // At most three rows are left, with the multiply-adds fused as in the vector loop. (Written
  // out: a compiler left to contract them itself does so or not by how it inlines the loop, and
  // the bits would follow the optimisation level.)
  for (; i < i1; ++i) {
    for (int k = 0; k < R; ++k) {
      const double xk = Xr[k * n + i];
      double y = Yr[k * n + i];
      for (int c = 0; c < C; ++c) {
        const double b = column[c * n + i];
        y = std::fma(b, xjk[c * R + k], y);
        tail[c * R + k] = std::fma(b, xk, tail[c * R + k]);
      }
      Yr[k * n + i] = y;
    }
  }
  for (int c = 0; c < C; ++c) {
    for (int k = 0; k < R; ++k) {
      Yr[k * n + j + c] += HorizontalSum(racc[c * R + k]) + tail[c * R + k];
    }
  }
}

// Column j of a tile, rows [begin, i1) (bjj as above), and columns j, j + 1 together.
template <int NV, int R>
inline void ColumnAvx2(const Operands& o, std::int64_t j, std::int64_t begin, std::int64_t i1,
                       double bjj) {
  if constexpr (NV > 0) PackedColumnAvx2<NV>(o, j, begin, i1, bjj);
  if constexpr (R > 0) OtherColumnsAvx2<1, R, false>(o, j, begin, i1, bjj);
}

template <int NV, int R>
inline void ColumnPairAvx2(const Operands& o, std::int64_t j, std::int64_t begin, std::int64_t i1) {
  if constexpr (NV > 0) PackedPairAvx2<NV>(o, j, begin, i1);
  if constexpr (R > 0) OtherColumnsAvx2<2, R, NV == 0>(o, j, begin, i1, 0.0);
}

template <int NV, int R>
void TileAvx2(const Operands& o, std::int64_t i0, std::int64_t i1, std::int64_t j0,
              std::int64_t j1) {
  std::int64_t j = j0;
  if (i0 > j0) {
    // An off-diagonal tile: every column covers the same rows.
    for (; j + 1 < j1; j += 2) ColumnPairAvx2<NV, R>(o, j, i0, i1);
    if (j < j1) ColumnAvx2<NV, R>(o, j, i0, i1, 0.0);
    return;
  }
  for (; j < j1; ++j) ColumnAvx2<NV, R>(o, j, j + 1, i1, o.B[j * o.n + j]);
}

KESTREL_END_AVX2_FUNCTIONS

KESTREL_BEGIN_AVX512_FUNCTIONS

// PackedColumnAvx2 and PackedPairAvx2 on vectors of eight (NV4 = 2·NV8 vectors of four): each
// lane takes the same multiply-adds in the same order, so the results have the AVX2 path's bits
// in half the instructions.
template <int NV8>
inline void PackedColumnAvx512(const Operands& o, std::int64_t j, std::int64_t begin,
                               std::int64_t i1, double bjj) {
  constexpr int P = 8 * NV8;
  const double* column = o.B + j * o.n;
  const double* Xt = o.Xt;
  double* Yt = o.Yt;
  __m512d xj[NV8], acc[NV8];
  for (int v = 0; v < NV8; ++v) {
    xj[v] = _mm512_loadu_pd(Xt + j * P + 8 * v);
    acc[v] = _mm512_mul_pd(_mm512_set1_pd(bjj), xj[v]);
  }
  for (std::int64_t i = begin; i < i1; ++i) {
    const __m512d b = _mm512_set1_pd(column[i]);
    for (int v = 0; v < NV8; ++v) {
      const __m512d xi = _mm512_loadu_pd(Xt + i * P + 8 * v);
      _mm512_storeu_pd(Yt + i * P + 8 * v,
                       _mm512_fmadd_pd(b, xj[v], _mm512_loadu_pd(Yt + i * P + 8 * v)));
      acc[v] = _mm512_fmadd_pd(b, xi, acc[v]);
    }
  }
  for (int v = 0; v < NV8; ++v) {
    _mm512_storeu_pd(Yt + j * P + 8 * v,
                     _mm512_add_pd(acc[v], _mm512_loadu_pd(Yt + j * P + 8 * v)));
  }
}

template <int NV8>
inline void PackedPairAvx512(const Operands& o, std::int64_t j, std::int64_t begin,
                             std::int64_t i1) {
  constexpr int P = 8 * NV8;
  const double* column = o.B + j * o.n;
  const double* next = column + o.n;
  const double* Xt = o.Xt;
  double* Yt = o.Yt;
  const std::int64_t ahead = Ahead(o.n, j, 2);
  __m512d x0[NV8], x1[NV8], acc0[NV8], acc1[NV8];
  for (int v = 0; v < NV8; ++v) {
    x0[v] = _mm512_loadu_pd(Xt + j * P + 8 * v);
    x1[v] = _mm512_loadu_pd(Xt + (j + 1) * P + 8 * v);
    acc0[v] = _mm512_setzero_pd();
    acc1[v] = _mm512_setzero_pd();
  }
  for (std::int64_t i = begin; i < i1; ++i) {
    if ((i & 7) == 0) {
      _mm_prefetch(reinterpret_cast<const char*>(column + ahead + i), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(next + ahead + i), _MM_HINT_T0);
    }
    const __m512d b0 = _mm512_set1_pd(column[i]);
    const __m512d b1 = _mm512_set1_pd(next[i]);
    for (int v = 0; v < NV8; ++v) {
      const __m512d xi = _mm512_loadu_pd(Xt + i * P + 8 * v);
      __m512d yi = _mm512_loadu_pd(Yt + i * P + 8 * v);
      yi = _mm512_fmadd_pd(b0, x0[v], yi);
      yi = _mm512_fmadd_pd(b1, x1[v], yi);
      _mm512_storeu_pd(Yt + i * P + 8 * v, yi);
      acc0[v] = _mm512_fmadd_pd(b0, xi, acc0[v]);
      acc1[v] = _mm512_fmadd_pd(b1, xi, acc1[v]);
    }
  }
  for (int v = 0; v < NV8; ++v) {
    _mm512_storeu_pd(Yt + j * P + 8 * v,
                     _mm512_add_pd(acc0[v], _mm512_loadu_pd(Yt + j * P + 8 * v)));
    _mm512_storeu_pd(Yt + (j + 1) * P + 8 * v,
                     _mm512_add_pd(acc1[v], _mm512_loadu_pd(Yt + (j + 1) * P + 8 * v)));
  }
}

// TileAvx2 with the packed columns on vectors of eight where they are a whole number of them
// (NV even); the column-major ones as in TileAvx2.
template <int NV, int R>
void TileAvx512(const Operands& o, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                std::int64_t j1) {
  static_assert(NV > 0 && NV % 2 == 0, "packed vectors of eight");
  std::int64_t j = j0;
  if (i0 > j0) {
    for (; j + 1 < j1; j += 2) {
      PackedPairAvx512<NV / 2>(o, j, i0, i1);
      if constexpr (R > 0) OtherColumnsAvx2<2, R, false>(o, j, i0, i1, 0.0);
    }
    if (j < j1) {
      PackedColumnAvx512<NV / 2>(o, j, i0, i1, 0.0);
      if constexpr (R > 0) OtherColumnsAvx2<1, R, false>(o, j, i0, i1, 0.0);
    }
    return;
  }
  for (; j < j1; ++j) {
    const double bjj = o.B[j * o.n + j];
    PackedColumnAvx512<NV / 2>(o, j, j + 1, i1, bjj);
    if constexpr (R > 0) OtherColumnsAvx2<1, R, false>(o, j, j + 1, i1, bjj);
  }
}

KESTREL_END_AVX512_FUNCTIONS
#endif  // KESTREL_HAVE_AVX2_PATH

using TileFunction = void (*)(const Operands&, std::int64_t, std::int64_t, std::int64_t,
                              std::int64_t);

std::atomic<SymmetricKernelPath> path{SymmetricKernelPath::Native};

template <int NV, int R>
struct PortableTile {
  static void Run(const Operands& o, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                  std::int64_t j1) {
    TilePortable<4 * NV, R>(o, i0, i1, j0, j1);
  }
};

#ifdef KESTREL_HAVE_AVX2_PATH
template <int NV, int R>
struct Avx2Tile {
  static void Run(const Operands& o, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                  std::int64_t j1) {
    TileAvx2<NV, R>(o, i0, i1, j0, j1);
  }
};

// AVX-512 where the packed columns are whole vectors of eight, AVX2 otherwise.
template <int NV, int R>
struct Avx512Tile {
  static void Run(const Operands& o, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                  std::int64_t j1) {
    if constexpr (NV > 0 && NV % 2 == 0) {
      TileAvx512<NV, R>(o, i0, i1, j0, j1);
    } else {
      TileAvx2<NV, R>(o, i0, i1, j0, j1);
    }
  }
};
#endif

template <template <int, int> class Tile, int NV>
TileFunction ForRemainder(std::int64_t remainder) {
  switch (remainder) {
    case 0:
      return &Tile<NV, 0>::Run;
    case 1:
      return &Tile<NV, 1>::Run;
    case 2:
      return &Tile<NV, 2>::Run;
    default:
      return &Tile<NV, 3>::Run;
  }
}

template <template <int, int> class Tile>
TileFunction ForShape(std::int64_t vectors, std::int64_t remainder) {
  switch (vectors) {
    case 0:
      return ForRemainder<Tile, 0>(remainder);
    case 1:
      return ForRemainder<Tile, 1>(remainder);
    case 2:
      return ForRemainder<Tile, 2>(remainder);
    case 3:
      return ForRemainder<Tile, 3>(remainder);
    default:
      return &Tile<4, 0>::Run;
  }
}

// The tile routine for `vectors` packed vectors of four and `remainder` column-major columns.
TileFunction TileFor(std::int64_t vectors, std::int64_t remainder) {
#ifdef KESTREL_HAVE_AVX2_PATH
  if (CpuHasAvx512() && path.load() == SymmetricKernelPath::Native) {
    return ForShape<Avx512Tile>(vectors, remainder);
  }
  if (CpuHasAvx2Fma() && path.load() != SymmetricKernelPath::Portable) {
    return ForShape<Avx2Tile>(vectors, remainder);
  }
#endif
  return ForShape<PortableTile>(vectors, remainder);
}

// The calling thread's packed X, kept allocated between products: a fresh one is a fresh mapping
// at n = 4000 and costs its page faults every time.
std::vector<double>& PackedXBuffer() {
  thread_local std::vector<double> buffer;
  return buffer;
}

// One pass of the kernel over B for columns [c0, c0 + width) of X and Y.
class Pass {
 public:
  Pass(const double* B, std::int64_t n, const double* X, double* Y, std::int64_t c0,
       std::int64_t width)
      : B_(B),
        n_(n),
        X_(X),
        Y_(Y),
        c0_(c0),
        width_(width),
        packed_(PackedColumns(width)),
        other_(std::max<std::int64_t>(0, width - packed_)),
        panel_(PanelRows(packed_ + other_)),
        panels_((n + panel_ - 1) / panel_),
        tile_(TileFor(packed_ / kVectorWidth, other_)),
        Xt_(PackedXBuffer()) {
    // Padding columns, if any, are zeros.
    Xt_.assign(static_cast<std::size_t>(n * packed_), 0.0);
    for (std::int64_t c = 0; c < std::min(width_, packed_); ++c) {
      const double* x = X_ + (c0_ + c) * n_;
      for (std::int64_t i = 0; i < n_; ++i) Xt_[static_cast<std::size_t>(i * packed_ + c)] = x[i];
    }
  }

  std::int64_t Panels() const { return panels_; }

  // The entries of one partial result: the packed columns first, row by row, then the others
  // column by column.
  std::size_t Entries() const { return static_cast<std::size_t>(n_ * (packed_ + other_)); }

  std::int64_t Tiles() const { return panels_ * (panels_ + 1) / 2; }

  // Group g of `groups`, a contiguous range of the tiles, into the partial result Yt (zeroed
  // here). The tiles are in the order of a one-thread walk (column panel by column panel, down
  // each), so that a group reads B in order. Which tiles a group holds depends on n, p and the
  // group count alone, so its sum does not depend on the thread that takes it. Yt must hold
  // Entries() values already (sized on the calling thread): a worker must not allocate, since
  // an allocation failure there could not reach the caller.
  void AccumulateGroup(std::vector<double>& Yt, std::int64_t g, std::int64_t groups) const {
    std::fill(Yt.begin(), Yt.end(), 0.0);
    const Operands operands{
        B_, n_, Xt_.data(), X_ + (c0_ + packed_) * n_, Yt.data(), Yt.data() + n_ * packed_};
    const std::int64_t tiles = Tiles();
    for (std::int64_t k = tiles * g / groups; k < tiles * (g + 1) / groups; ++k) {
      // Tile k is the (k − first(J))-th tile of column panel J, which starts at tile
      // first(J) = J·panels − J(J − 1)/2.
      std::int64_t J = 0, first = 0;
      while (first + (panels_ - J) <= k) first += panels_ - J++;
      const std::int64_t j0 = J * panel_, i0 = (J + k - first) * panel_;
      tile_(operands, i0, std::min(n_, i0 + panel_), j0, std::min(n_, j0 + panel_));
    }
  }

  // Rows [r0, r1) of Y as the sum of the packed partial results.
  void Unpack(const std::vector<const std::vector<double>*>& partial, std::int64_t r0,
              std::int64_t r1) const {
    for (std::int64_t c = 0; c < width_; ++c) {
      double* y = Y_ + (c0_ + c) * n_;
      // Entry (i, c) of a partial result is at first + i·step.
      const std::int64_t first = c < packed_ ? c : n_ * c;  // the others start at n·packed
      const std::int64_t step = c < packed_ ? packed_ : 1;
      for (std::int64_t i = r0; i < r1; ++i) {
        double sum = 0.0;
        for (const std::vector<double>* Yt : partial) {
          sum += (*Yt)[static_cast<std::size_t>(first + i * step)];
        }
        y[i] = sum;
      }
    }
  }

 private:
  const double* B_;
  std::int64_t n_;
  const double* X_;
  double* Y_;
  // The columns of a pass of `width` packed row-major: whole vectors, and the others column-major.
  // One to two others cost less than padding the packed rows to one more vector (p = 10 as 8 + 2
  // takes five multiply-adds of four lanes per entry of B instead of six); three cost more, being
  // a second loop over the rows, than the padding's extra multiply-adds in the first, so they
  // are padded — unless nothing else is packed.
  static std::int64_t PackedColumns(std::int64_t width) {
    const std::int64_t whole = width / kVectorWidth * kVectorWidth;
    return width - whole == kVectorWidth - 1 && whole > 0 ? whole + kVectorWidth : whole;
  }

  // The rows of a tile: its panels of X and Y, `columns` entries a row each, fill the first-level
  // cache's share.
  static std::int64_t PanelRows(std::int64_t columns) {
    const std::int64_t rows =
        kPanelBytes / (2 * columns * static_cast<std::int64_t>(sizeof(double)));
    return std::max<std::int64_t>(32, rows / kVectorWidth * kVectorWidth);
  }

  std::int64_t c0_, width_;
  std::int64_t packed_;  // the columns packed row-major (padded with zeros past width_)
  std::int64_t other_;   // the columns after them, column-major
  std::int64_t panel_, panels_;
  TileFunction tile_;
  std::vector<double>& Xt_;
};

// A pass in min(kSymmetricKernelGroups, tiles) groups of tiles, each into a partial result of
// its own, summed row by row in group order: the same bits whatever the number of threads that
// take the groups. With several threads each takes the next group as it finishes, waits for all
// the others, then sums its share of the rows into Y.
void RunPass(const Pass& pass, std::int64_t n, int threads) {
  // The partial results stay allocated for the next product: fresh ones every time cost page
  // faults that show at n = 1000. They are the calling thread's, sized here, so that no worker
  // allocates.
  thread_local std::vector<std::vector<double>> own;
  std::vector<std::vector<double>>& slots = own;  // the workers reach the caller's through it
  const std::int64_t groups = std::min(kSymmetricKernelGroups, pass.Tiles());
  slots.resize(static_cast<std::size_t>(groups));
  std::vector<const std::vector<double>*> partial;
  for (std::vector<double>& slot : slots) {
    slot.resize(pass.Entries());
    partial.push_back(&slot);
  }
  const int workers = static_cast<int>(std::min<std::int64_t>(threads, groups));
  if (workers <= 1 || WorkerPool::InsideTask()) {
    for (std::int64_t g = 0; g < groups; ++g) {
      pass.AccumulateGroup(slots[static_cast<std::size_t>(g)], g, groups);
    }
    pass.Unpack(partial, 0, n);
    return;
  }
  std::atomic<std::int64_t> next_group{0};
  std::atomic<int> accumulating{workers};
  WorkerPool::Instance().Run(workers, [&](int t) {
    for (std::int64_t g = next_group++; g < groups; g = next_group++) {
      pass.AccumulateGroup(slots[static_cast<std::size_t>(g)], g, groups);
    }
    accumulating.fetch_sub(1);
    // The workers are at most the kernels' thread count, so a spinning wait takes no core that
    // another worker needs; the wait is as long as the slowest worker's last group.
    while (accumulating.load() > 0) std::this_thread::yield();
    const std::int64_t rows = (n + workers - 1) / workers;
    pass.Unpack(partial, std::min(n, t * rows), std::min(n, (t + 1) * rows));
  });
}

void Dgemm(const double* B, std::int64_t n, const double* X, std::int64_t p, double* Y) {
  const BlasInt N = static_cast<BlasInt>(n), P = static_cast<BlasInt>(p);
  const double one = 1.0, zero = 0.0;
  dgemm_("n", "n", &N, &P, &N, &one, B, &N, X, &N, &zero, Y, &N, kBlasCharLen, kBlasCharLen);
}

}  // namespace

void UsePortableSymmetricKernel(bool portable) {
  path.store(portable ? SymmetricKernelPath::Portable : SymmetricKernelPath::Native);
}

void SetSymmetricKernelPath(SymmetricKernelPath chosen) { path.store(chosen); }

SymmetricProductMethod GetSymmetricProduct() { return Method().load(); }

void SetSymmetricProduct(SymmetricProductMethod method) { Method().store(method); }

void SymmetricProductKernel(const double* B, std::int64_t n, const double* X, std::int64_t p,
                            double* Y, int max_threads) {
  if (n <= 0 || p <= 0) return;
  for (std::int64_t c0 = 0; c0 < p; c0 += kChunkColumns) {
    Pass pass(B, n, X, Y, c0, std::min(kChunkColumns, p - c0));
    const int threads = n < kSymmetricKernelThreadMinOrder ? 1 : std::max(1, max_threads);
    RunPass(pass, n, threads);
  }
}

void SymmetricTimes(const double* B, std::int64_t n, const double* X, std::int64_t p, double* Y) {
  // The choice of method does not depend on the thread count, so neither does the result.
  if (GetSymmetricProduct() == SymmetricProductMethod::Kernel && p <= kSymmetricKernelMaxColumns &&
      n >= kSymmetricKernelMinOrder) {
    SymmetricProductKernel(B, n, X, p, Y, KernelThreads());
  } else {
    Dgemm(B, n, X, p, Y);
  }
}

}  // namespace KESTREL
