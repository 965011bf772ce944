// Sums over the processes of a distributed solve.
//
// A solve spread over several processes (kestrel-mpi) gives each one some rows of B and of every
// n-by-p block; each sum over rows (an inner product, a Gram matrix, the cost) is then a sum of
// the processes' partial sums. The library calls SumOverProcesses right after every such local
// sum. Within one process nothing is installed and the call returns at once: the values, and so
// every result, are exactly what the local sums give.
#ifndef KESTREL_LINALG_REDUCTION_H
#define KESTREL_LINALG_REDUCTION_H

#include <cstddef>

namespace KESTREL {

// Replaces values[0 .. count) by their sums over the processes, the same bits on every process.
using ProcessSum = void (*)(double* values, std::size_t count);

// Installs sum for the calling thread's solves and returns the previous one; null removes it.
ProcessSum SetProcessSum(ProcessSum sum);

// The installed sum of values[0 .. count); nothing without one.
void SumOverProcesses(double* values, std::size_t count);

// Whether a sum over processes is installed: whether this solve is distributed.
bool DistributedSolve();

}  // namespace KESTREL

#endif  // KESTREL_LINALG_REDUCTION_H
