/*
 * Keeps one summing callback per thread, null at first, so a thread that installed none, worker
 * threads included, leaves its sums unchanged.
 */
#include "linalg/Reduction.h"

namespace KESTREL {
namespace {

thread_local ProcessSum g_process_sum = nullptr;

}  // namespace

ProcessSum SetProcessSum(ProcessSum sum) {
  const ProcessSum previous = g_process_sum;
  g_process_sum = sum;
  return previous;
}

void SumOverProcesses(double* values, std::size_t count) {
  if (g_process_sum != nullptr) g_process_sum(values, count);
}

bool DistributedSolve() { return g_process_sum != nullptr; }

}  // namespace KESTREL
