// Pieces that live inside the methods: one LRBFGS direction (the two-loop recursion over a full
// memory) and one inner iteration of the truncated conjugate gradient of the trust-region
// family. Both are protected steps of their solvers; a thin subclass opens them to the bench.
// Both run on the module's default setting (parameter set 1: intrinsic coordinates, QF).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bench/BenchData.h"
#include "bench/Registration.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/brockett/StieBrockett.h"
#include "solvers/methods/LRBFGS.h"
#include "solvers/methods/RTRNewton.h"

namespace KESTREL::bench {
namespace {

class OpenLRBFGS : public LRBFGS {
 public:
  using LRBFGS::LRBFGS;
  void Direction() { ComputeSearchDirection(); }
  std::int64_t Pairs() const { return HistoryCount; }
};

class OpenRTRNewton : public RTRNewton {
 public:
  using RTRNewton::RTRNewton;
  // One call of the inner solver from the zero vector at the current point, with a radius no
  // step reaches; returns the Hessian actions it made.
  std::int64_t Inner() {
    Radius = kLargestRadius;
    const std::int64_t before = nH;
    InitialInnerVector();
    tCG();
    return nH - before;
  }
};

struct Objects {
  explicit Objects(const ProblemData& data)
      : manifold(data.n, data.p),
        problem(data.B.data(), data.D.data(), data.n, data.p),
        x(data.n, data.p) {
    problem.SetDomain(&manifold);
    std::copy(data.X.begin(), data.X.end(), x.WriteEntireData());
  }
  Stiefel manifold;
  StieBrockett problem;
  StieVariable x;
};

void LRBFGSDirection(benchmark::State& state, Shape shape) {
  Objects o(Problem(shape.n, shape.p));
  OpenLRBFGS solver(&o.problem, &o.x);
  // A few iterations fill the memory of four pairs; the direction is then that of the last
  // iterate, computed again and again.
  solver.SetParams({{"Max_Iteration", 8}, {"Tolerance", 0}, {"DEBUG", 0}});
  solver.Run();
  for (auto _ : state) solver.Direction();
  state.counters["pairs"] = static_cast<double>(solver.Pairs());
}

void TCGInnerIteration(benchmark::State& state, Shape shape) {
  Objects o(Problem(shape.n, shape.p));
  OpenRTRNewton solver(&o.problem, &o.x);
  // No outer iteration: Run leaves the cost and the gradient at X₀ for the inner solver.
  solver.SetParams({{"Max_Iteration", 0}, {"DEBUG", 0}, {"Max_Inner_Iter", 20}});
  solver.Run();
  std::int64_t actions = 0;
  for (auto _ : state) actions += solver.Inner();
  // Seconds per inner iteration (one Hessian action each), beside the time per tCG call.
  state.counters["per_inner_iteration"] = benchmark::Counter(
      static_cast<double>(actions), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["inner_per_call"] =
      static_cast<double>(actions) / static_cast<double>(state.iterations());
}

}  // namespace

void RegisterMethodPieces() {
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark(CaseName("LRBFGSDirection", shape).c_str(), LRBFGSDirection, shape)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(CaseName("TCGInnerIteration", shape).c_str(), TCGInnerIteration,
                                 shape)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

}  // namespace KESTREL::bench
