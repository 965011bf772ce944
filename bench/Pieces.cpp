// The floor and the pieces of a solve, each timed on its own on the fixed problems.
//
// The floor is one n×n·n×p product through MatrixProduct, the BLAS path of the cost; everything
// a solve does beyond its products is measured against it. The pieces run on the same library
// objects the module builds (Stiefel, StieBrockett, StieVariable), at the initial point X₀ of the
// problem, with the parameter set that decides the representation:
//   1 – intrinsic coordinates in the Householder basis, QF retraction (the module's default);
//   2 – intrinsic coordinates in the carried basis, constructed retraction (small n only: it
//       works with n×n matrices);
//   3 – extrinsic n×p matrices, QF retraction.
// Each piece keeps whatever the solvers would find cached at a point (the factorisation left by
// the retraction, "EGrad" for the Hessian), so it times the work of one more call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "bench/Registration.h"
#include "linalg/BlasLapack.h"
#include "linalg/MatrixProduct.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/brockett/StieBrockett.h"

namespace KESTREL::bench {
namespace {

// The library objects of one problem, as the module builds them.
struct Setting {
  Setting(const ProblemData& data, int paramSet)
      : manifold(data.n, data.p),
        problem(data.B.data(), data.D.data(), data.n, data.p),
        x(data.n, data.p) {
    if (paramSet == 2) manifold.SelectParamSet2();
    if (paramSet == 3) manifold.SelectParamSet3();
    problem.SetDomain(&manifold);
    problem.SetUseGradient(true);
    std::copy(data.X.begin(), data.X.end(), x.WriteEntireData());
  }
  std::unique_ptr<Element> NewTangent() const {
    return std::unique_ptr<Element>(manifold.GetTangentPrototype()->NewEmptyLike());
  }
  std::unique_ptr<Element> NewExtrinsic() const {
    return std::unique_ptr<Element>(manifold.GetExtrPrototype()->NewEmptyLike());
  }
  // The gradient at x, and the cached data it leaves there.
  std::unique_ptr<Element> Gradient() {
    std::unique_ptr<Element> gf = NewTangent();
    problem.Cost(&x);
    problem.Gradient(&x, gf.get());
    return gf;
  }

  Stiefel manifold;
  StieBrockett problem;
  StieVariable x;
};

void Floor(benchmark::State& state, Shape shape) {
  const ProblemData& data = Problem(shape.n, shape.p);
  std::vector<double> Y(data.X.size());
  const MatrixView B(data.B.data(), shape.n, shape.n, shape.n);
  const MatrixView X(data.X.data(), shape.n, shape.p, shape.n);
  const MatrixView result(Y.data(), shape.n, shape.p, shape.n);
  for (auto _ : state) {
    MatrixProduct(1.0, B, false, X, false, 0.0, result);
    benchmark::DoNotOptimize(Y.data());
    benchmark::ClobberMemory();
  }
}

void Cost(benchmark::State& state, Shape shape) {
  Setting s(Problem(shape.n, shape.p), 1);
  for (auto _ : state) benchmark::DoNotOptimize(s.problem.Cost(&s.x));
}

void CostAndGradient(benchmark::State& state, Shape shape, int paramSet) {
  Setting s(Problem(shape.n, shape.p), paramSet);
  std::unique_ptr<Element> gf = s.Gradient();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.problem.Cost(&s.x));
    s.problem.Gradient(&s.x, gf.get());
  }
}

void HessianAction(benchmark::State& state, Shape shape, int paramSet) {
  Setting s(Problem(shape.n, shape.p), paramSet);
  s.problem.SetUseHessian(true);
  std::unique_ptr<Element> eta = s.Gradient();
  std::unique_ptr<Element> result = s.NewTangent();
  for (auto _ : state) s.problem.HessianAction(&s.x, eta.get(), result.get());
}

// A step along the negative gradient, small enough to stay near x.
std::unique_ptr<Element> SmallStep(Setting& s) {
  std::unique_ptr<Element> eta = s.Gradient();
  const double norm = std::sqrt(s.manifold.Metric(&s.x, eta.get(), eta.get()));
  s.manifold.ScalarTimesVector(&s.x, -0.1 / norm, eta.get(), eta.get());
  return eta;
}

void Retraction(benchmark::State& state, Shape shape, int paramSet) {
  Setting s(Problem(shape.n, shape.p), paramSet);
  std::unique_ptr<Element> eta = SmallStep(s);
  StieVariable y(shape.n, shape.p);
  for (auto _ : state) s.manifold.Retraction(&s.x, eta.get(), &y);
}

void IntrFromExtr(benchmark::State& state, Shape shape) {
  Setting s(Problem(shape.n, shape.p), 1);
  std::unique_ptr<Element> intrinsic = SmallStep(s);
  std::unique_ptr<Element> extrinsic = s.NewExtrinsic();
  s.manifold.ExtrFromIntr(&s.x, intrinsic.get(), extrinsic.get());
  for (auto _ : state) s.manifold.IntrFromExtr(&s.x, extrinsic.get(), intrinsic.get());
}

void ExtrFromIntr(benchmark::State& state, Shape shape) {
  Setting s(Problem(shape.n, shape.p), 1);
  std::unique_ptr<Element> intrinsic = SmallStep(s);
  std::unique_ptr<Element> extrinsic = s.NewExtrinsic();
  for (auto _ : state) s.manifold.ExtrFromIntr(&s.x, intrinsic.get(), extrinsic.get());
}

// The unavoidable operator work of the dense quasi-Newton methods, on the d×d operator (d the
// tangent dimension) through BLAS on the flat column-major block as those methods do: one
// rank-one update (dger) and one operator–vector product (dgemv). bench/report combines them
// with each method's count of both.
struct DenseOperator {
  explicit DenseOperator(const Shape& shape)
      : d(shape.n * shape.p - shape.p * (shape.p + 1) / 2),
        H(static_cast<std::size_t>(d * d), 0.0),
        u(static_cast<std::size_t>(d)),
        v(u.size()),
        w(u.size()) {
    for (std::int64_t i = 0; i < d; ++i) H[static_cast<std::size_t>(i + i * d)] = 1.0;
    for (std::size_t i = 0; i < u.size(); ++i) {
      u[i] = 1.0 / static_cast<double>(i + 1);
      v[i] = 1.0 / static_cast<double>(i + 2);
    }
  }
  std::int64_t d;
  std::vector<double> H, u, v, w;
};

void DenseRankOneUpdate(benchmark::State& state, Shape shape) {
  DenseOperator op(shape);
  const BlasInt dim = static_cast<BlasInt>(op.d), one = 1;
  const double scale = 1e-12;
  for (auto _ : state) {
    dger_(&dim, &dim, &scale, op.u.data(), &one, op.v.data(), &one, op.H.data(), &dim);
    benchmark::DoNotOptimize(op.H.data());
  }
  state.counters["d"] = static_cast<double>(op.d);
}

void DenseMatrixVector(benchmark::State& state, Shape shape) {
  DenseOperator op(shape);
  const BlasInt dim = static_cast<BlasInt>(op.d), one = 1;
  const double unit = 1.0, zero = 0.0;
  for (auto _ : state) {
    dgemv_("n", &dim, &dim, &unit, op.H.data(), &dim, op.u.data(), &one, &zero, op.w.data(), &one,
           kBlasCharLen);
    benchmark::DoNotOptimize(op.w.data());
  }
  state.counters["d"] = static_cast<double>(op.d);
}

}  // namespace

void RegisterPieces() {
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark(CaseName("Floor", shape).c_str(), Floor, shape)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("Cost", shape).c_str(), Cost, shape)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("CostGradientIntr", shape).c_str(), CostAndGradient,
                                 shape, 1)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("CostGradientExtr", shape).c_str(), CostAndGradient,
                                 shape, 3)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("HessianIntr", shape).c_str(), HessianAction, shape, 1)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("HessianExtr", shape).c_str(), HessianAction, shape, 3)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("RetractionQFIntr", shape).c_str(), Retraction, shape, 1)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("RetractionQFExtr", shape).c_str(), Retraction, shape, 3)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("IntrFromExtr", shape).c_str(), IntrFromExtr, shape)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("ExtrFromIntr", shape).c_str(), ExtrFromIntr, shape)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  for (const Shape& shape : kThreadShapes) {
    benchmark::RegisterBenchmark(CaseName("Floor", shape).c_str(), Floor, shape)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  // The constructed retraction factorises an n×n matrix: meant for small n, timed only there.
  const Shape small = kShapes[0];
  benchmark::RegisterBenchmark(CaseName("RetractionConstructed", small).c_str(), Retraction, small,
                               2)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  // The dense quasi-Newton operator has d² entries: at (1000, 10) already 0.8 GB.
  benchmark::RegisterBenchmark(CaseName("DenseRankOneUpdate", small).c_str(), DenseRankOneUpdate,
                               small)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(CaseName("DenseMatrixVector", small).c_str(), DenseMatrixVector,
                               small)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

}  // namespace KESTREL::bench
