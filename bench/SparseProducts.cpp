// The product with a sparse B alone, on the five-point Laplacian of a k×k grid (n = k², about
// 5n entries) and p = 10:
//   SparseProduct/Kernel/<n>/<p>/<threads> – SparseSymmetricTimes, X packed and gathered;
//   SparseProduct/Read/<n>/<p>/<threads>   – one read of B's values and row indices (and
//                                            column starts), summed: the memory traffic no
//                                            product can go below, on as many threads.
// Kernel and Read at the same thread count give the ratio bench/README.md records. The counter
// bytes_per_second of each case counts the bytes it must move: B's arrays alone for Read; for
// Kernel those and X read once and Y written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/Registration.h"
#include "linalg/SparseProduct.h"
#include "linalg/SymmetricProduct.h"

namespace KESTREL::bench {
namespace {

struct Laplacian {
  std::vector<std::size_t> jc, ir;
  std::vector<double> values;
  CompressedColumns<std::size_t> view;
};

// Built once per order and kept for every case on it.
const Laplacian& GridLaplacian(std::int64_t k) {
  static std::vector<std::pair<std::int64_t, std::unique_ptr<Laplacian>>> built;
  for (const auto& [order, matrix] : built) {
    if (order == k) return *matrix;
  }
  auto L = std::make_unique<Laplacian>();
  const std::int64_t n = k * k;
  L->jc.reserve(static_cast<std::size_t>(n + 1));
  L->ir.reserve(static_cast<std::size_t>(5 * n));
  L->values.reserve(static_cast<std::size_t>(5 * n));
  L->jc.push_back(0);
  for (std::int64_t y = 0; y < k; ++y) {
    for (std::int64_t x = 0; x < k; ++x) {
      const std::int64_t c = x + k * y;
      const auto add = [&](std::int64_t row, double value) {
        L->ir.push_back(static_cast<std::size_t>(row));
        L->values.push_back(value);
      };
      if (y > 0) add(c - k, -1.0);
      if (x > 0) add(c - 1, -1.0);
      add(c, 4.0);
      if (x + 1 < k) add(c + 1, -1.0);
      if (y + 1 < k) add(c + k, -1.0);
      L->jc.push_back(L->ir.size());
    }
  }
  L->view.n = n;
  L->view.jc = L->jc.data();
  L->view.ir = L->ir.data();
  L->view.values = L->values.data();
  built.emplace_back(k, std::move(L));
  return *built.back().second;
}

struct Case {
  std::int64_t k, p;
  int threads;  // 0: the BLAS's thread count
};

int ThreadsOf(const Case& c) { return c.threads > 0 ? c.threads : BlasThreadCount(); }

double MatrixBytes(const Laplacian& L) {
  return static_cast<double>(L.values.size() * (sizeof(double) + sizeof(std::size_t)) +
                             L.jc.size() * sizeof(std::size_t));
}

void Kernel(benchmark::State& state, Case c) {
  const Laplacian& L = GridLaplacian(c.k);
  const std::int64_t n = c.k * c.k;
  std::vector<double> X(static_cast<std::size_t>(n * c.p)), Y(X.size()), packed;
  for (std::size_t i = 0; i < X.size(); ++i) X[i] = static_cast<double>(i % 17) - 8.0;
  const int threads = ThreadsOf(c);
  for (auto _ : state) {
    SparseSymmetricTimes(L.view, X.data(), c.p, Y.data(), threads, packed);
    benchmark::DoNotOptimize(Y.data());
    benchmark::ClobberMemory();
  }
  const double bytes = MatrixBytes(L) + 2.0 * static_cast<double>(X.size() * sizeof(double));
  state.counters["bytes_per_second"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] =
      SparseProductThreads(static_cast<std::int64_t>(L.ir.size()), c.p, threads);
}

// The sums of one band of B's arrays, in independent chains so that the additions keep up.
double ReadBand(const Laplacian& L, std::size_t k0, std::size_t k1, std::size_t j0,
                std::size_t j1) {
  double sums[8] = {};
  std::size_t indices[8] = {};
  std::size_t k = k0;
  for (; k + 8 <= k1; k += 8) {
    for (int e = 0; e < 8; ++e) {
      sums[e] += L.values[k + e];
      indices[e] += L.ir[k + e];
    }
  }
  for (; k < k1; ++k) sums[0] += L.values[k] + static_cast<double>(L.ir[k]);
  for (std::size_t j = j0; j < j1; ++j) indices[0] += L.jc[j];
  double total = 0.0;
  for (int e = 0; e < 8; ++e) total += sums[e] + static_cast<double>(indices[e]);
  return total;
}

void Read(benchmark::State& state, Case c) {
  const Laplacian& L = GridLaplacian(c.k);
  const int threads = ThreadsOf(c);
  const std::size_t entries = L.ir.size(), columns = L.jc.size();
  std::vector<double> totals(static_cast<std::size_t>(threads));
  for (auto _ : state) {
    const auto band = [&](int t) {
      const std::size_t T = static_cast<std::size_t>(threads), u = static_cast<std::size_t>(t);
      totals[u] = ReadBand(L, entries * u / T, entries * (u + 1) / T, columns * u / T,
                           columns * (u + 1) / T);
    };
    if (threads == 1) {
      band(0);
    } else {
      // Started for every read: the cost of a start is small next to a read of the larger B,
      // and the smallest B is in the caches for either case.
      std::vector<std::thread> workers;
      for (int t = 1; t < threads; ++t) workers.emplace_back(band, t);
      band(0);
      for (std::thread& w : workers) w.join();
    }
    benchmark::DoNotOptimize(totals.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes_per_second"] =
      benchmark::Counter(MatrixBytes(L), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = threads;
}

std::string NameOf(const char* what, const Case& c) {
  return std::string("SparseProduct/") + what + "/" + std::to_string(c.k * c.k) + "/" +
         std::to_string(c.p) + "/" + std::to_string(ThreadsOf(c));
}

}  // namespace

void RegisterSparseProducts() {
  for (std::int64_t k : {100, 316, 1000}) {
    for (int threads : {1, 0}) {
      const Case c{k, 10, threads};
      if (threads == 0 && BlasThreadCount() == 1) continue;
      benchmark::RegisterBenchmark(NameOf("Kernel", c).c_str(), Kernel, c)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(NameOf("Read", c).c_str(), Read, c)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

}  // namespace KESTREL::bench
