#include "utilities/SparseProduct.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace KESTREL {
namespace {

// A thread takes part only with this many multiply-adds (entries · columns) of its own: below
// it, waking a thread costs as much as the share it would take.
constexpr std::int64_t kWorkPerThread = std::int64_t{1} << 18;
// Columns of X gathered per pass over B: their sums stay in registers. Wider X takes several
// passes, each over the same entries.
constexpr int kMaxChunk = 16;

std::size_t AsCount(std::int64_t k) { return static_cast<std::size_t>(k); }

// Rows r0 … r1 − 1 of Y, columns c0 … c0 + W − 1, from the packed X (row-major, p per row).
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

template <typename Index>
using BandFunction = void (*)(const CompressedColumns<Index>&, const double*, std::int64_t,
                              std::int64_t, std::int64_t, std::int64_t, double*);

template <typename Index, int... W>
BandFunction<Index> BandFor(int width, std::integer_sequence<int, W...>) {
  static const BandFunction<Index> table[] = {&RowBand<W + 1, Index>...};
  return table[width - 1];
}

// All the columns of rows r0 … r1 − 1, in chunks of at most kMaxChunk.
template <typename Index>
void Band(const CompressedColumns<Index>& B, const double* Xr, std::int64_t p, std::int64_t r0,
          std::int64_t r1, double* Y) {
  for (std::int64_t c0 = 0; c0 < p; c0 += kMaxChunk) {
    const int width = static_cast<int>(std::min<std::int64_t>(kMaxChunk, p - c0));
    BandFor<Index>(width, std::make_integer_sequence<int, kMaxChunk>{})(B, Xr, p, c0, r0, r1, Y);
  }
}

// Rows r0 … r1 − 1 of X into the row-major copy.
void PackRows(const double* X, std::int64_t n, std::int64_t p, std::int64_t r0, std::int64_t r1,
              double* Xr) {
  for (std::int64_t c = 0; c < p; ++c) {
    const double* column = X + c * n;
    for (std::int64_t i = r0; i < r1; ++i) Xr[i * p + c] = column[i];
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

// Worker threads kept between products, asleep on a condition variable in between: starting
// threads for every product would cost more than a product at n = 10^4.
class SparseWorkers {
 public:
  static SparseWorkers& Instance() {
    static SparseWorkers workers;
    return workers;
  }

  // Runs task(0), …, task(count − 1) at the same time, task(0) on the calling thread, and
  // returns when all have finished; the tasks may wait for one another. Threads are started
  // here before any task runs, so a failure to start one is the caller's exception and leaves
  // no task waiting. The tasks must not throw.
  void Run(int count, const std::function<void(int)>& task) {
    const std::lock_guard<std::mutex> one_run_at_a_time(run_mutex_);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(threads_.size()) < count - 1) {
        const int index = static_cast<int>(threads_.size()) + 1;
        threads_.emplace_back([this, index] { Serve(index); });
      }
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

  ~SparseWorkers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  SparseWorkers(const SparseWorkers&) = delete;
  SparseWorkers& operator=(const SparseWorkers&) = delete;

 private:
  SparseWorkers() = default;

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
  const std::function<void(int)>* task_ = nullptr;
  int taking_part_ = 0;
  int pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace

int SparseProductThreads(std::int64_t entries, std::int64_t p, int max_threads) {
  const std::int64_t work = entries * std::max<std::int64_t>(p, 1);
  const std::int64_t wanted = std::max<std::int64_t>(1, work / kWorkPerThread);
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
  if (threads == 1) {
    PackRows(X, n, p, 0, n, Xr);
    Band(B, Xr, p, 0, n, Y);
    return;
  }
  const std::vector<std::int64_t> starts = BandStarts(B, threads);
  // Each thread packs the rows of its band, and every band gathers rows from anywhere: all
  // packing ends before any gathering starts. The threads are at most the BLAS's thread count,
  // so the spinning wait takes no core that other work needs.
  std::atomic<int> packing{threads};
  SparseWorkers::Instance().Run(threads, [&](int t) {
    const std::int64_t r0 = starts[AsCount(t)], r1 = starts[AsCount(t) + 1];
    PackRows(X, n, p, r0, r1, Xr);
    packing.fetch_sub(1);
    while (packing.load() > 0) std::this_thread::yield();
    Band(B, Xr, p, r0, r1, Y);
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
