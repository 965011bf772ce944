// kestrel_bench: the floor, the pieces and the whole solves (see bench/README.md).
#include <benchmark/benchmark.h>

#include "bench/Registration.h"

int main(int argc, char** argv) {
  KESTREL::bench::RegisterPieces();
  KESTREL::bench::RegisterProducts();
  KESTREL::bench::RegisterSparseProducts();
  KESTREL::bench::RegisterLongVectors();
  KESTREL::bench::RegisterCopies();
  KESTREL::bench::RegisterMethodPieces();
  KESTREL::bench::RegisterSolves();
  // Initialize removes the flags it recognises from argv, so the next check sees only leftovers
  // and exits with 1 if there are some. Registration must come before the run, which selects among
  // registered cases.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
