// Whole solves through the module's entry, exactly as a host calls it: the six arguments are
// made once per case, and every timed call is one complete mexFunction call (argument checks,
// construction, the run and the fifteen results).
//
// A case is registered only for a method the module's solver table knows at start-up, so the
// table grows with the solver table and never times a fallback solver under another name.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <string>

#include "bench/BenchData.h"
#include "bench/Registration.h"
#include "linalg/SymmetricProduct.h"

namespace KESTREL::bench {
namespace {

// The methods of the overhead targets, timed at every size.
const char* const kLimitedMethods[] = {"LRBFGS", "RCG", "RTRNewton", "LRTRSR1", "RNewton", "RSD"};
// The dense quasi-Newton methods keep a d×d operator, d = np − p(p+1)/2: 1.9 MB at (100, 5) but
// 0.8 GB at (1000, 10), so they are timed at the small size only.
const char* const kDenseMethods[] = {"RBFGS", "RWRBFGS", "RBroydenFamily", "RTRSR1"};

// The methods whose nH counts actions of the problem's Hessian, one n×n·n×p product each. The
// others' nH, where not 0, counts actions of their own model operator (a d×d matrix or the
// limited-memory SR1 model), which never touch B: their products are their cost evaluations.
bool HessianActionsAreProducts(const std::string& method) {
  return method == "RNewton" || method == "RTRNewton";
}

// Sets the method of the products with B for one case and restores the previous one after it.
class ProductMethodScope {
 public:
  explicit ProductMethodScope(SymmetricProductMethod method) : before_(GetSymmetricProduct()) {
    SetSymmetricProduct(method);
  }
  ~ProductMethodScope() { SetSymmetricProduct(before_); }
  ProductMethodScope(const ProductMethodScope&) = delete;
  ProductMethodScope& operator=(const ProductMethodScope&) = delete;

 private:
  SymmetricProductMethod before_;
};

void Solve(benchmark::State& state, std::string method, Shape shape,
           SymmetricProductMethod product) {
  const ModuleArguments arguments(Problem(shape.n, shape.p), method);
  const ProductMethodScope scope(product);
  SolveOutcome outcome;
  for (auto _ : state) {
    outcome = RunModule(arguments);
    if (!outcome.ok) {
      state.SkipWithError(outcome.error.c_str());
      return;
    }
  }
  // The same data and start give the same run every time: these are per-call figures.
  state.counters["iterations"] = outcome.iterations;
  state.counters["nf"] = outcome.nf;
  state.counters["ng"] = outcome.ng;
  state.counters["nH"] = outcome.nH;
  // The products as the overhead targets count them, and the products with B actually made.
  state.counters["products"] = outcome.nf + outcome.nH;
  state.counters["b_products"] =
      outcome.nf + (HessianActionsAreProducts(method) ? outcome.nH : 0.0);
  state.counters["gradnorm"] = outcome.gradnorm;
  state.counters["cost"] = outcome.cost;
}

// The fixed cost of a call: argument checks (which read all of B), construction, the initial
// evaluation and the fifteen results, without an iteration.
void CallWithoutIterations(benchmark::State& state, Shape shape) {
  const ModuleArguments arguments(Problem(shape.n, shape.p), "LRBFGS", 1, {{"Max_Iteration", 0}});
  for (auto _ : state) {
    const SolveOutcome outcome = RunModule(arguments);
    if (!outcome.ok) {
      state.SkipWithError(outcome.error.c_str());
      return;
    }
  }
}

// "Solve/method/n/p" with the products as the library makes them (the symmetric kernel unless
// KESTREL_PRODUCT=dgemm), "SolveDgemm/method/n/p" with every product with B through dgemm.
void Register(const std::string& method, const Shape& shape, SymmetricProductMethod product) {
  const char* prefix = product == SymmetricProductMethod::Dgemm ? "SolveDgemm/" : "Solve/";
  const std::string name = CaseName((prefix + method).c_str(), shape);
  benchmark::internal::Benchmark* bench =
      benchmark::RegisterBenchmark(name.c_str(), Solve, method, shape, product)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  // A (4000, 10) solve reads the 128 MB B hundreds of times and takes seconds: one call is a
  // measurement. The smaller ones repeat for a stable time.
  if (shape.n >= 4000) {
    bench->Iterations(1);
  } else if (shape.n >= 1000) {
    bench->MinTime(0.5);
  } else {
    bench->MinTime(0.2);
  }
}

}  // namespace

void RegisterSolves() {
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark(CaseName("CallWithoutIterations", shape).c_str(),
                                 CallWithoutIterations, shape)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const char* method : kLimitedMethods) {
    if (!MethodIsRegistered(method)) {
      std::cerr << "kestrel_bench: " << method << " is not in the module's solver table yet; "
                << "its solves are not registered." << std::endl;
      continue;
    }
    for (const Shape& shape : kShapes) {
      Register(method, shape, GetSymmetricProduct());
      Register(method, shape, SymmetricProductMethod::Dgemm);
    }
    // The thread sweep: a method that only evaluates (LRBFGS) and one that mostly acts with the
    // Hessian (RTRNewton) are enough to see where more threads start to pay.
    if (std::string(method) == "LRBFGS" || std::string(method) == "RTRNewton") {
      for (const Shape& shape : kThreadShapes) Register(method, shape, GetSymmetricProduct());
    }
  }
  for (const char* method : kDenseMethods) {
    if (!MethodIsRegistered(method)) {
      std::cerr << "kestrel_bench: " << method << " is not in the module's solver table yet; "
                << "its solves are not registered." << std::endl;
      continue;
    }
    Register(method, kShapes[0], GetSymmetricProduct());
  }
}

}  // namespace KESTREL::bench
