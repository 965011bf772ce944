// The product with B alone, three ways, at the orders of the symmetric kernel's targets:
//   Product/Kernel    – SymmetricProductKernel with the BLAS's thread count;
//   Product/Dgemm     – dgemm on all of B (the floor of bench/report);
//   Product/LowerRead – one read of B's lower triangle by one thread, column by column, summed
//                       in independent chains: the memory traffic the kernel cannot go below.
//   Product/LowerReadVector – the same read in the processor's widest vectors (AVX-512 or AVX2,
//                       chosen at run time, eight of them in flight): the real floor, which
//                       the portable build of LowerRead does not reach on a processor that
//                       loads 64 bytes at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/BenchData.h"
#include "bench/Registration.h"
#include "linalg/BlasLapack.h"
#include "linalg/CpuFeatures.h"
#include "linalg/SymmetricProduct.h"

namespace KESTREL::bench {
namespace {

const Shape kProductShapes[] = {{1000, 10}, {2000, 10}, {4000, 10}, {8000, 10}};

void KernelProduct(benchmark::State& state, Shape shape) {
  const ProblemData& data = Problem(shape.n, shape.p);
  std::vector<double> Y(data.X.size());
  for (auto _ : state) {
    SymmetricProductKernel(data.B.data(), shape.n, data.X.data(), shape.p, Y.data(),
                           BlasThreadCount());
    benchmark::DoNotOptimize(Y.data());
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = BlasThreadCount();
}

void DgemmProduct(benchmark::State& state, Shape shape) {
  const ProblemData& data = Problem(shape.n, shape.p);
  std::vector<double> Y(data.X.size());
  const BlasInt n = static_cast<BlasInt>(shape.n), p = static_cast<BlasInt>(shape.p);
  const double one = 1.0, zero = 0.0;
  for (auto _ : state) {
    dgemm_("n", "n", &n, &p, &n, &one, data.B.data(), &n, data.X.data(), &n, &zero, Y.data(), &n,
           kBlasCharLen, kBlasCharLen);
    benchmark::DoNotOptimize(Y.data());
    benchmark::ClobberMemory();
  }
}

void LowerRead(benchmark::State& state, Shape shape) {
  const ProblemData& data = Problem(shape.n, shape.p);
  const std::int64_t n = shape.n;
  for (auto _ : state) {
    // Eight chains, so that the additions keep up with the memory and the time is the read's.
    double sums[8] = {};
    for (std::int64_t j = 0; j < n; ++j) {
      const double* column = data.B.data() + j * n;
      std::int64_t i = j;
      for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) sums[k] += column[i + k];
      }
      for (; i < n; ++i) sums[0] += column[i];
    }
    benchmark::DoNotOptimize(sums);
  }
}

#ifdef KESTREL_HAVE_AVX2_PATH
KESTREL_BEGIN_AVX2_FUNCTIONS
// The sum of the lower triangle, columns from their diagonal on, in eight vectors of four.
double LowerSumAvx2(const double* B, std::int64_t n) {
  __m256d sums[8];
  for (__m256d& sum : sums) sum = _mm256_setzero_pd();
  double tail = 0.0;
  for (std::int64_t j = 0; j < n; ++j) {
    const double* column = B + j * n;
    std::int64_t i = j;
    for (; i + 32 <= n; i += 32) {
      for (int k = 0; k < 8; ++k)
        sums[k] = _mm256_add_pd(sums[k], _mm256_loadu_pd(column + i + 4 * k));
    }
    for (; i < n; ++i) tail += column[i];
  }
  double out[4];
  for (int k = 1; k < 8; ++k) sums[0] = _mm256_add_pd(sums[0], sums[k]);
  _mm256_storeu_pd(out, sums[0]);
  return out[0] + out[1] + out[2] + out[3] + tail;
}
KESTREL_END_AVX2_FUNCTIONS

KESTREL_BEGIN_AVX512_FUNCTIONS
// The same in eight vectors of eight.
double LowerSumAvx512(const double* B, std::int64_t n) {
  __m512d sums[8];
  for (__m512d& sum : sums) sum = _mm512_setzero_pd();
  double tail = 0.0;
  for (std::int64_t j = 0; j < n; ++j) {
    const double* column = B + j * n;
    std::int64_t i = j;
    for (; i + 64 <= n; i += 64) {
      for (int k = 0; k < 8; ++k)
        sums[k] = _mm512_add_pd(sums[k], _mm512_loadu_pd(column + i + 8 * k));
    }
    for (; i < n; ++i) tail += column[i];
  }
  for (int k = 1; k < 8; ++k) sums[0] = _mm512_add_pd(sums[0], sums[k]);
  double out[8];
  _mm512_storeu_pd(out, sums[0]);
  double total = tail;
  for (const double part : out) total += part;
  return total;
}
KESTREL_END_AVX512_FUNCTIONS

void LowerReadVector(benchmark::State& state, Shape shape) {
  const ProblemData& data = Problem(shape.n, shape.p);
  const bool wide = CpuHasAvx512();
  if (!wide && !CpuHasAvx2Fma()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  for (auto _ : state) {
    double sum =
        wide ? LowerSumAvx512(data.B.data(), shape.n) : LowerSumAvx2(data.B.data(), shape.n);
    benchmark::DoNotOptimize(sum);
  }
  state.SetLabel(wide ? "AVX-512" : "AVX2");
}
#endif

}  // namespace

void RegisterProducts() {
  for (const Shape& shape : kProductShapes) {
    benchmark::RegisterBenchmark(CaseName("Product/Kernel", shape).c_str(), KernelProduct, shape)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("Product/Dgemm", shape).c_str(), DgemmProduct, shape)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("Product/LowerRead", shape).c_str(), LowerRead, shape)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#ifdef KESTREL_HAVE_AVX2_PATH
    benchmark::RegisterBenchmark(CaseName("Product/LowerReadVector", shape).c_str(),
                                 LowerReadVector, shape)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#endif
  }
}

}  // namespace KESTREL::bench
