// The copy of one block of doubles, on one thread (dcopy) and cut into slices on the worker
// pool, at lengths around the thresholds of linalg/BlockCopy.h and at the n×p of the large
// sparse solves:
//   Copy/<length>/<threads>  – CopyInSlices with that many slices (1: dcopy);
//   Copy/<length>/0          – CopyBlock, with the threads its rule picks for the BLAS's count.
// The counter "GB/s" counts the bytes read and written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/Registration.h"
#include "linalg/BlockCopy.h"
#include "linalg/SymmetricProduct.h"

namespace KESTREL::bench {
namespace {

const std::int64_t kLengths[] = {std::int64_t{1} << 16,
                                 std::int64_t{1} << 17,
                                 std::int64_t{1} << 18,
                                 std::int64_t{1} << 19,
                                 std::int64_t{1} << 20,
                                 625000,
                                 10000000};
const int kThreads[] = {0, 1, 2, 4, 8};

void Copy(benchmark::State& state, std::int64_t length, int threads) {
  std::vector<double> from(static_cast<std::size_t>(length), 1.0);
  std::vector<double> to(static_cast<std::size_t>(length), 0.0);
  for (auto _ : state) {
    if (threads == 0) {
      CopyBlock(from.data(), to.data(), length);
    } else {
      CopyInSlices(from.data(), to.data(), length, threads);
    }
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  const double bytes = 2.0 * sizeof(double) * static_cast<double>(length);
  state.counters["GB/s"] = benchmark::Counter(
      bytes * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads == 0 ? CopyThreads(length, BlasThreadCount()) : threads;
}

}  // namespace

void RegisterCopies() {
  for (const std::int64_t length : kLengths) {
    for (const int threads : kThreads) {
      const std::string name = "Copy/" + std::to_string(length) + "/" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), Copy, length, threads)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
}

}  // namespace KESTREL::bench
