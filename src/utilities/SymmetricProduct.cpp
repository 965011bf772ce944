#include "utilities/SymmetricProduct.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utilities/BlasLapack.h"

#if defined(__unix__) || defined(__APPLE__)
#include <dlfcn.h>
#define KESTREL_HAVE_DLSYM 1
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KESTREL_HAVE_AVX2_PATH 1
#endif

namespace KESTREL {
namespace {

// The packed rows of X and Y are this many entries wide at most; wider X takes several passes.
constexpr std::int64_t kChunkColumns = 16;
// Entries of a packed row are padded to whole vectors of this many doubles.
constexpr std::int64_t kVectorWidth = 4;
// The bytes of one row panel of packed X plus Y that should stay in the first-level cache.
constexpr std::int64_t kPanelBytes = 24 * 1024;
// Below this order a product is too short for threads to pay for their start.
constexpr std::int64_t kMinOrderForThreads = 700;

SymmetricProductMethod MethodFromEnvironment() {
  const char* value = std::getenv("KESTREL_PRODUCT");
  if (value != nullptr && std::strcmp(value, "dgemm") == 0) return SymmetricProductMethod::Dgemm;
  return SymmetricProductMethod::Kernel;
}

std::atomic<SymmetricProductMethod>& Method() {
  static std::atomic<SymmetricProductMethod> method{MethodFromEnvironment()};
  return method;
}

// The tile [i0, i1) × [j0, j1) of the lower triangle (i1 ≤ n; a diagonal tile has i0 = j0 and
// contributes only its entries with i ≥ j) applied to packed X (Xt, rows of P entries) into
// packed Y (Yt). Generic version: plain loops the compiler vectorises as the target allows.
template <int P>
void TilePortable(const double* B, std::int64_t n, std::int64_t i0, std::int64_t i1,
                  std::int64_t j0, std::int64_t j1, const double* Xt, double* Yt) {
  for (std::int64_t j = j0; j < j1; ++j) {
    const double* column = B + j * n;
    double xj[P], acc[P];
    for (int c = 0; c < P; ++c) {
      xj[c] = Xt[j * P + c];
      acc[c] = 0.0;
    }
    std::int64_t begin = i0;
    if (begin <= j) {
      for (int c = 0; c < P; ++c) acc[c] = column[j] * xj[c];
      begin = j + 1;
    }
    for (std::int64_t i = begin; i < i1; ++i) {
      const double b = column[i];
      const double* xi = Xt + i * P;
      double* yi = Yt + i * P;
      for (int c = 0; c < P; ++c) {
        yi[c] += b * xj[c];
        acc[c] += b * xi[c];
      }
    }
    for (int c = 0; c < P; ++c) Yt[j * P + c] += acc[c];
  }
}

#ifdef KESTREL_HAVE_AVX2_PATH
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

// One column j of a tile, rows [begin, i1), in vectors of four: NV vectors per packed row.
template <int NV>
inline void ColumnAvx2(const double* column, std::int64_t j, std::int64_t begin, std::int64_t i1,
                       const double* Xt, double* Yt, bool diagonal) {
  constexpr int P = 4 * NV;
  __m256d xj[NV], acc[NV];
  const __m256d bjj = _mm256_set1_pd(diagonal ? column[j] : 0.0);
  for (int v = 0; v < NV; ++v) {
    xj[v] = _mm256_loadu_pd(Xt + j * P + 4 * v);
    acc[v] = _mm256_mul_pd(bjj, xj[v]);
  }
  for (std::int64_t i = begin; i < i1; ++i) {
    const __m256d b = _mm256_set1_pd(column[i]);
    for (int v = 0; v < NV; ++v) {
      const __m256d xi = _mm256_loadu_pd(Xt + i * P + 4 * v);
      _mm256_storeu_pd(Yt + i * P + 4 * v,
                       _mm256_fmadd_pd(b, xj[v], _mm256_loadu_pd(Yt + i * P + 4 * v)));
      acc[v] = _mm256_fmadd_pd(b, xi, acc[v]);
    }
  }
  for (int v = 0; v < NV; ++v) {
    _mm256_storeu_pd(Yt + j * P + 4 * v,
                     _mm256_add_pd(acc[v], _mm256_loadu_pd(Yt + j * P + 4 * v)));
  }
}

// Two columns j, j + 1 over the same rows [begin, i1), begin > j + 1: each packed row of Y is
// loaded and stored once for two entries of B, and the two accumulators are independent chains,
// so the loop runs at the rate of the multiply-adds rather than of their latency.
template <int NV>
inline void ColumnPairAvx2(const double* column, std::int64_t n, std::int64_t j, std::int64_t begin,
                           std::int64_t i1, const double* Xt, double* Yt) {
  constexpr int P = 4 * NV;
  const double* next = column + n;
  // The same rows four columns on, which the hardware prefetcher does not foresee: reading them
  // ahead overlaps the memory traffic of B with the arithmetic (kept inside B at its last columns).
  const std::int64_t ahead = std::min<std::int64_t>(4, n - 2 - j) * n;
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

template <int NV>
void TileAvx2(const double* B, std::int64_t n, std::int64_t i0, std::int64_t i1, std::int64_t j0,
              std::int64_t j1, const double* Xt, double* Yt) {
  std::int64_t j = j0;
  if (i0 > j0) {
    // An off-diagonal tile: every column covers the same rows.
    for (; j + 1 < j1; j += 2) ColumnPairAvx2<NV>(B + j * n, n, j, i0, i1, Xt, Yt);
    if (j < j1) ColumnAvx2<NV>(B + j * n, j, i0, i1, Xt, Yt, false);
    return;
  }
  for (; j < j1; ++j) ColumnAvx2<NV>(B + j * n, j, j + 1, i1, Xt, Yt, true);
}

bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif  // KESTREL_HAVE_AVX2_PATH

using TileFunction = void (*)(const double*, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                              std::int64_t, const double*, double*);

// The tile routine for packed rows of 4·vectors entries.
std::atomic<bool> portable_only{false};

TileFunction TileFor(std::int64_t vectors) {
#ifdef KESTREL_HAVE_AVX2_PATH
  if (CpuHasAvx2() && !portable_only.load()) {
    switch (vectors) {
      case 1:
        return TileAvx2<1>;
      case 2:
        return TileAvx2<2>;
      case 3:
        return TileAvx2<3>;
      default:
        return TileAvx2<4>;
    }
  }
#endif
  switch (vectors) {
    case 1:
      return TilePortable<4>;
    case 2:
      return TilePortable<8>;
    case 3:
      return TilePortable<12>;
    default:
      return TilePortable<16>;
  }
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
        stride_((width + kVectorWidth - 1) / kVectorWidth * kVectorWidth),
        panel_(std::max<std::int64_t>(
            32, kPanelBytes / (2 * stride_ * static_cast<std::int64_t>(sizeof(double))))),
        panels_((n + panel_ - 1) / panel_),
        tile_(TileFor(stride_ / kVectorWidth)),
        Xt_(PackedXBuffer()) {
    Xt_.assign(static_cast<std::size_t>(n * stride_), 0.0);
    for (std::int64_t c = 0; c < width_; ++c) {
      const double* x = X_ + (c0_ + c) * n_;
      for (std::int64_t i = 0; i < n_; ++i) Xt_[static_cast<std::size_t>(i * stride_ + c)] = x[i];
    }
  }

  std::int64_t Panels() const { return panels_; }

  // Every tile taken from next_tile_, into the packed result Yt (zeroed here). The tiles are in
  // the order of a one-thread walk (column panel by column panel, down each), so that one thread
  // reads B in order, and threads take the next tile as they finish, which balances their load.
  // The entries of one packed result.
  std::size_t Entries() const { return static_cast<std::size_t>(n_ * stride_); }

  // Yt must hold Entries() values already (sized on the calling thread): a worker must not
  // allocate, since an allocation failure there could not reach the caller.
  void Accumulate(std::vector<double>& Yt) {
    std::fill(Yt.begin(), Yt.end(), 0.0);
    const std::int64_t tiles = panels_ * (panels_ + 1) / 2;
    for (std::int64_t k = next_tile_++; k < tiles; k = next_tile_++) {
      // Tile k is the (k − first(J))-th tile of column panel J, which starts at tile
      // first(J) = J·panels − J(J − 1)/2.
      std::int64_t J = 0, first = 0;
      while (first + (panels_ - J) <= k) first += panels_ - J++;
      const std::int64_t j0 = J * panel_, i0 = (J + k - first) * panel_;
      tile_(B_, n_, i0, std::min(n_, i0 + panel_), j0, std::min(n_, j0 + panel_), Xt_.data(),
            Yt.data());
    }
  }

  // Rows [r0, r1) of Y as the sum of the packed partial results.
  void Unpack(const std::vector<const std::vector<double>*>& partial, std::int64_t r0,
              std::int64_t r1) const {
    for (std::int64_t c = 0; c < width_; ++c) {
      double* y = Y_ + (c0_ + c) * n_;
      for (std::int64_t i = r0; i < r1; ++i) {
        double sum = 0.0;
        for (const std::vector<double>* Yt : partial) {
          sum += (*Yt)[static_cast<std::size_t>(i * stride_ + c)];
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
  std::int64_t c0_, width_, stride_, panel_, panels_;
  TileFunction tile_;
  std::vector<double>& Xt_;
  std::atomic<std::int64_t> next_tile_{0};
};

// Worker threads kept between products: starting threads for every product costs more than the
// whole product at n = 1000. They sleep on a condition variable between products.
class WorkerPool {
 public:
  static WorkerPool& Instance() {
    static WorkerPool pool;
    return pool;
  }

  // Runs task(0), …, task(count − 1) at the same time, task(0) on the calling thread, and
  // returns when all have finished. Every task runs on a thread of its own, so tasks may wait
  // for one another.
  //
  // Everything that can fail (threads started, each worker's buffer sized to `entries`) happens
  // here on the calling thread before any task starts, so a failure is the caller's exception and
  // leaves no worker waiting; the tasks themselves must not throw.
  void Run(int count, std::size_t entries, const std::function<void(int)>& task) {
    const std::lock_guard<std::mutex> one_run_at_a_time(run_mutex_);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (static_cast<int>(threads_.size()) < count - 1) {
        const int index = static_cast<int>(threads_.size()) + 1;
        buffers_.push_back(std::make_unique<std::vector<double>>());
        threads_.emplace_back([this, index] { Serve(index); });
      }
      for (int t = 1; t < count; ++t) Buffer(t).resize(entries);
      task_ = &task;
      taking_part_ = count;
      pending_ = count - 1;
      ++generation_;
    }
    wake_.notify_all();
    task(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    task_ = nullptr;
  }

  // The buffer of worker index ≥ 1, kept between runs (and owned here rather than by the
  // worker's thread-local storage, so that it is freed with the pool).
  std::vector<double>& Buffer(int index) { return *buffers_[static_cast<std::size_t>(index - 1)]; }

  ~WorkerPool() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  WorkerPool() = default;

  void Serve(int index) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (index >= taking_part_) continue;
      const std::function<void(int)>* task = task_;
      lock.unlock();
      (*task)(index);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<std::vector<double>>> buffers_;
  const std::function<void(int)>* task_ = nullptr;
  int taking_part_ = 0;
  int pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// A pass with `threads` workers: each accumulates tiles privately, waits for all the others,
// then sums its share of the rows into Y.
void RunPass(Pass& pass, std::int64_t n, int threads) {
  // Each thread's packed result stays allocated for its next product: a fresh one every time
  // costs page faults that show at n = 1000. The caller's is thread-local, the workers' the
  // pool's.
  thread_local std::vector<double> own;
  own.resize(pass.Entries());
  std::vector<const std::vector<double>*> partial(static_cast<std::size_t>(threads), &own);
  if (threads == 1) {
    pass.Accumulate(own);
    pass.Unpack(partial, 0, n);
    return;
  }
  std::atomic<int> accumulating{threads};
  WorkerPool& pool = WorkerPool::Instance();
  pool.Run(threads, pass.Entries(), [&](int t) {
    std::vector<double>& mine = t == 0 ? own : pool.Buffer(t);
    pass.Accumulate(mine);
    partial[static_cast<std::size_t>(t)] = &mine;
    accumulating.fetch_sub(1);
    // The workers are at most the BLAS's thread count, so a spinning wait takes no core that
    // another worker needs; the wait is as long as the slowest worker's last tile.
    while (accumulating.load() > 0) std::this_thread::yield();
    const std::int64_t rows = (n + threads - 1) / threads;
    pass.Unpack(partial, std::min(n, t * rows), std::min(n, (t + 1) * rows));
  });
}

void Dgemm(const double* B, std::int64_t n, const double* X, std::int64_t p, double* Y) {
  const BlasInt N = static_cast<BlasInt>(n), P = static_cast<BlasInt>(p);
  const double one = 1.0, zero = 0.0;
  dgemm_("n", "n", &N, &P, &N, &one, B, &N, X, &N, &zero, Y, &N, kBlasCharLen, kBlasCharLen);
}

}  // namespace

void UsePortableSymmetricKernel(bool portable) { portable_only.store(portable); }

SymmetricProductMethod GetSymmetricProduct() { return Method().load(); }

void SetSymmetricProduct(SymmetricProductMethod method) { Method().store(method); }

int BlasThreadCount() {
#ifdef KESTREL_HAVE_DLSYM
  // Looked up at run time so that a BLAS without them (reference BLAS, a host's own) still
  // links: OpenBLAS (Debian's, Octave's), then MKL (MATLAB's BLAS sits on it).
  using Getter = int (*)();
  static const Getter getter = [] {
    for (const char* name :
         {"openblas_get_num_threads", "mkl_get_max_threads", "MKL_Get_Max_Threads"}) {
      if (void* symbol = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<Getter>(symbol);
    }
    return static_cast<Getter>(nullptr);
  }();
  if (getter != nullptr) return std::max(1, getter());
#endif
  return 1;
}

void SymmetricProductKernel(const double* B, std::int64_t n, const double* X, std::int64_t p,
                            double* Y, int max_threads) {
  if (n <= 0 || p <= 0) return;
  for (std::int64_t c0 = 0; c0 < p; c0 += kChunkColumns) {
    Pass pass(B, n, X, Y, c0, std::min(kChunkColumns, p - c0));
    std::int64_t threads = n < kMinOrderForThreads ? 1 : std::max(1, max_threads);
    threads = std::min(threads, pass.Panels());
    RunPass(pass, n, static_cast<int>(threads));
  }
}

void SymmetricTimes(const double* B, std::int64_t n, const double* X, std::int64_t p, double* Y) {
  const int threads = BlasThreadCount();
  if (GetSymmetricProduct() == SymmetricProductMethod::Kernel && p <= kSymmetricKernelMaxColumns &&
      n >= std::max<std::int64_t>(kSymmetricKernelMinOrder,
                                  kSymmetricKernelMinOrderPerThread * threads)) {
    SymmetricProductKernel(B, n, X, p, Y, threads);
  } else {
    Dgemm(B, n, X, p, Y);
  }
}

}  // namespace KESTREL
