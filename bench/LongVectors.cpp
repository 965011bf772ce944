// The O(n·p) and O(n·p²) work around a sparse product, on blocks of 10^5 and 10^6 rows, p = 10:
//   LongVectors/Gram/<rows>/<threads>        – SkinnyGram, Aᵀ·B (10×10);
//   LongVectors/Times/<rows>/<threads>       – SkinnyTimes, C = A·M;
//   LongVectors/Combination/<rows>/<threads> – LongCombination, r = s1·e + s2·v in one pass;
//   LongVectors/Blas/<rows>/<threads>        – the same as dcopy, dscal, daxpy (the BLAS route
//                                              shorter vectors keep).
// <threads> 1 runs the case with the BLAS set to one thread, 0 at the BLAS's own count (which
// the kernels follow). bytes_per_second counts the bytes each case must move at least.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/Registration.h"
#include "linalg/BlasLapack.h"
#include "linalg/SkinnyProducts.h"
#include "linalg/SymmetricProduct.h"
#include "linalg/VectorOps.h"

namespace KESTREL::bench {
namespace {

constexpr std::int64_t kColumns = 10;

// The BLAS at one thread for the life of the object when asked (threads == 1).
class ThreadScope {
 public:
  explicit ThreadScope(int threads)
      : set_(reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))),
        before_(BlasThreadCount()) {
    if (threads == 1 && set_ != nullptr) set_(1);
  }
  ~ThreadScope() {
    if (set_ != nullptr) set_(before_);
  }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  void (*set_)(int);
  int before_;
};

std::vector<double> Filled(std::int64_t length, double offset) {
  std::vector<double> v(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 13) - offset;
  return v;
}

void Finish(benchmark::State& state, double bytes) {
  state.counters["bytes_per_second"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = BlasThreadCount();
}

void Gram(benchmark::State& state, std::int64_t rows, int threads) {
  const ThreadScope scope(threads);
  const std::vector<double> A = Filled(rows * kColumns, 6.0), B = Filled(rows * kColumns, 5.0);
  std::vector<double> G(kColumns * kColumns);
  for (auto _ : state) {
    SkinnyGram(rows, kColumns, kColumns, A.data(), rows, B.data(), rows, G.data(), kColumns);
    benchmark::DoNotOptimize(G.data());
  }
  Finish(state, 2.0 * static_cast<double>(A.size() * sizeof(double)));
}

void Times(benchmark::State& state, std::int64_t rows, int threads) {
  const ThreadScope scope(threads);
  const std::vector<double> A = Filled(rows * kColumns, 6.0), M = Filled(kColumns * kColumns, 4.0);
  std::vector<double> C(A.size());
  for (auto _ : state) {
    SkinnyTimes(rows, kColumns, kColumns, 1.0, A.data(), rows, M.data(), kColumns, 0.0, C.data(),
                rows);
    benchmark::DoNotOptimize(C.data());
    benchmark::ClobberMemory();
  }
  Finish(state, 2.0 * static_cast<double>(A.size() * sizeof(double)));
}

void Combination(benchmark::State& state, std::int64_t rows, int threads, bool blas) {
  const ThreadScope scope(threads);
  const std::int64_t length = rows * kColumns;
  const std::vector<double> e = Filled(length, 6.0), v = Filled(length, 5.0);
  std::vector<double> r(e.size());
  const double s1 = 0.5, s2 = -1.5;
  const BlasInt n = static_cast<BlasInt>(length), one = 1;
  for (auto _ : state) {
    if (blas) {
      dcopy_(&n, e.data(), &one, r.data(), &one);
      dscal_(&n, &s1, r.data(), &one);
      daxpy_(&n, &s2, v.data(), &one, r.data(), &one);
    } else {
      LongCombination(length, s1, e.data(), s2, v.data(), r.data());
    }
    benchmark::DoNotOptimize(r.data());
    benchmark::ClobberMemory();
  }
  Finish(state, 3.0 * static_cast<double>(e.size() * sizeof(double)));
}

}  // namespace

void RegisterLongVectors() {
  for (std::int64_t rows : {100000, 1000000}) {
    for (int threads : {1, 0}) {
      if (threads == 0 && BlasThreadCount() == 1) continue;
      const std::string suffix = "/" + std::to_string(rows) + "/" + std::to_string(threads);
      const auto add = [&](const std::string& name, auto&& run) {
        benchmark::RegisterBenchmark(("LongVectors/" + name + suffix).c_str(), run)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      };
      add("Gram", [=](benchmark::State& s) { Gram(s, rows, threads); });
      add("Times", [=](benchmark::State& s) { Times(s, rows, threads); });
      add("Combination", [=](benchmark::State& s) { Combination(s, rows, threads, false); });
      add("Blas", [=](benchmark::State& s) { Combination(s, rows, threads, true); });
    }
  }
}

}  // namespace KESTREL::bench
