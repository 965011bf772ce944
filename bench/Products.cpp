// The product with B alone, three ways, at the orders of the symmetric kernel's targets:
//   Product/Kernel    – SymmetricProductKernel with the BLAS's thread count;
//   Product/Dgemm     – dgemm on all of B (the floor of bench/report);
//   Product/LowerRead – one read of B's lower triangle by one thread, column by column, summed
//                       in independent chains: the memory traffic the kernel cannot go below.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/BenchData.h"
#include "bench/Registration.h"
#include "linalg/BlasLapack.h"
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
  }
}

}  // namespace KESTREL::bench
