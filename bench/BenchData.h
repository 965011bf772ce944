// The fixed problems every benchmark works on, and the module run through the substitute host.
//
// A problem of size (n, p) is always the same: Kestrel's generator seeded with 1, B = (A + Aᵀ)/2
// for an n×n A of normal draws (column-major), D = (p, p−1, …, 1) and X₀ the orthonormal factor
// of an n×p matrix of the next normal draws. It is the recipe of `kestrel solve --n --p`, so a
// benchmark case can be replayed and inspected there.
#ifndef KESTREL_BENCH_BENCHDATA_H
#define KESTREL_BENCH_BENCHDATA_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/SubstituteHost.h"

namespace KESTREL::bench {

// The three sizes of the whole-solve cases and of most pieces.
struct Shape {
  std::int64_t n;
  std::int64_t p;
};
extern const Shape kShapes[3];

// The further sizes of the thread sweep (bench/threads): the floor and the LRBFGS and RTRNewton
// solves from n = 100 up, for p = 1, 5, 10, 20, 50 and 100, so that the n from which more BLAS
// threads stop being slower than one can be read off. None of them is one of kShapes.
extern const std::vector<Shape> kThreadShapes;

// "piece/n/p", the name bench/report reads back.
inline std::string CaseName(const char* piece, const Shape& shape) {
  return std::string(piece) + "/" + std::to_string(shape.n) + "/" + std::to_string(shape.p);
}

struct ProblemData {
  std::int64_t n = 0;
  std::int64_t p = 0;
  std::vector<double> B;  // n×n, symmetric
  std::vector<double> D;  // p
  std::vector<double> X;  // n×p, orthonormal columns
};

// The problem of that size, made on first use and kept for the rest of the process (the large
// ones take a moment to draw, and every case of a size must see the same data).
const ProblemData& Problem(std::int64_t n, std::int64_t p);

// The module's results the benchmarks read back.
struct SolveOutcome {
  bool ok = false;
  std::string error;
  double cost = 0;
  double gradnorm = 0;
  double iterations = 0;
  double nf = 0;
  double ng = 0;
  double nH = 0;
  double time = 0;            // the solver's own figure, in seconds (millisecond ticks)
  std::vector<double> point;  // the final X
};

// The six arguments of one call of the module: B, D, X₀, the Householder flag (off unless
// asked), a parameter set, and a parameter structure with `method`, the stopping rule of the
// benchmarks (GRAD_F_0 with Tolerance 1e-6), DEBUG 0 and any extra numeric fields (which
// replace those of the same name).
class ModuleArguments {
 public:
  ModuleArguments(const ProblemData& data, const std::string& method, double paramSet = 1,
                  const std::vector<std::pair<std::string, double>>& extra = {}, double hhr = 0);
  const std::vector<const mxArray*>& Inputs() const { return inputs_; }

 private:
  std::vector<host::ArrayPtr> owned_;
  std::vector<const mxArray*> inputs_;
};

// One call of mexFunction with fifteen results. The standard output stream and the host console
// are silenced during the call (DEBUG 0 still prints the size line), so that the benchmark's own
// report stays readable; keepPoint also copies the final X out.
SolveOutcome RunModule(const ModuleArguments& arguments, bool keepPoint = false);

// Whether the module's solver table knows the method: a name it does not know falls back to
// another solver with a warning, which a one-iteration call on a tiny problem reveals.
bool MethodIsRegistered(const std::string& method);

}  // namespace KESTREL::bench

#endif  // KESTREL_BENCH_BENCHDATA_H
