// One solve with a sparse B through the module's entry, as a host calls it, with what it cost:
//   kestrel_sparse_solve K P METHOD [PARAMSET] [SHIFT] [MAXITER]
// solves the Brockett problem for the five-point Laplacian of a K×K grid plus SHIFT·I (n = K²,
// about 5n entries) and D = diag(P, …, 1) from the module's own random start, to the default
// stopping rule (gradient norm 1e-6 of the first). It prints the run's figures, the seconds,
// the peak resident size of the process (VmHWM) and the memory figures it is compared with:
// B's arrays and n·p doubles. The threads are the BLAS's (OPENBLAS_NUM_THREADS).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/HostApi.h"

namespace {

using KESTREL::host::ArrayPtr;

// The peak resident size of this process so far, in bytes (0 where /proc does not tell).
double PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0.0;
}

ArrayPtr GridLaplacian(std::int64_t k, double shift) {
  const std::int64_t n = k * k;
  ArrayPtr B(mxCreateSparse(static_cast<mwSize>(n), static_cast<mwSize>(n),
                            static_cast<mwSize>(5 * n), mxREAL));
  mwIndex* jc = mxGetJc(B.get());
  mwIndex* ir = mxGetIr(B.get());
  double* values = mxGetPr(B.get());
  mwIndex entries = 0;
  jc[0] = 0;
  for (std::int64_t y = 0; y < k; ++y) {
    for (std::int64_t x = 0; x < k; ++x) {
      const std::int64_t c = x + k * y;
      const auto add = [&](std::int64_t row, double value) {
        ir[entries] = static_cast<mwIndex>(row);
        values[entries++] = value;
      };
      if (y > 0) add(c - k, -1.0);
      if (x > 0) add(c - 1, -1.0);
      add(c, 4.0 + shift);
      if (x + 1 < k) add(c + 1, -1.0);
      if (y + 1 < k) add(c + k, -1.0);
      jc[c + 1] = entries;
    }
  }
  return B;
}

// The module's documented random start for (n, p).
ArrayPtr Start(std::int64_t n, std::int64_t p) {
  ArrayPtr word(mxCreateString("start")), rows(mxCreateDoubleScalar(static_cast<double>(n))),
      cols(mxCreateDoubleScalar(static_cast<double>(p))), seed(mxCreateDoubleScalar(1));
  std::vector<mxArray*> outputs;
  const auto result = KESTREL::host::Call(mexFunction, 1, outputs,
                                          {word.get(), rows.get(), cols.get(), seed.get()});
  if (!result.ok) {
    std::fprintf(stderr, "start: %s\n", result.error_message.c_str());
    std::exit(1);
  }
  return ArrayPtr(outputs[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kestrel_sparse_solve K P METHOD [PARAMSET] [SHIFT] [MAXITER]\n");
    return 2;
  }
  const std::int64_t k = std::atoll(argv[1]), p = std::atoll(argv[2]);
  const std::string method = argv[3];
  const double paramSet = argc > 4 ? std::atof(argv[4]) : 1.0;
  const double shift = argc > 5 ? std::atof(argv[5]) : 0.0;
  const double maxIterations = argc > 6 ? std::atof(argv[6]) : 1e6;
  const std::int64_t n = k * k;
  ArrayPtr B = GridLaplacian(k, shift);
  ArrayPtr D(mxCreateDoubleMatrix(static_cast<mwSize>(p), 1, mxREAL));
  for (std::int64_t j = 0; j < p; ++j) mxGetPr(D.get())[j] = static_cast<double>(p - j);
  ArrayPtr X = Start(n, p);
  ArrayPtr flag(mxCreateDoubleScalar(0)), set(mxCreateDoubleScalar(paramSet));
  const char* names[] = {"method", "DEBUG", "Max_Iteration"};
  ArrayPtr params(mxCreateStructMatrix(1, 1, 3, names));
  mxSetFieldByNumber(params.get(), 0, 0, mxCreateString(method.c_str()));
  mxSetFieldByNumber(params.get(), 0, 1, mxCreateDoubleScalar(0));
  mxSetFieldByNumber(params.get(), 0, 2, mxCreateDoubleScalar(maxIterations));
  const double before = PeakResidentBytes();
  std::vector<mxArray*> outputs;
  const auto start = std::chrono::steady_clock::now();
  const auto result = KESTREL::host::Call(
      mexFunction, 15, outputs, {B.get(), D.get(), X.get(), flag.get(), set.get(), params.get()});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok) {
    std::fprintf(stderr, "%s: %s\n", result.error_id.c_str(), result.error_message.c_str());
    return 1;
  }
  std::vector<ArrayPtr> owned(outputs.begin(), outputs.end());
  const double bBytes = 5.0 * static_cast<double>(n) * 16 + 8.0 * static_cast<double>(n + 1);
  const double vector = 8.0 * static_cast<double>(n * p);
  const double peak = PeakResidentBytes();
  std::printf(
      "%s n=%lld p=%lld set=%g shift=%g: f=%.15g ratio=%.3e iter=%g nf=%g ng=%g nH=%g "
      "seconds=%.2f\n",
      method.c_str(), static_cast<long long>(n), static_cast<long long>(p), paramSet, shift,
      mxGetScalar(owned[1].get()), mxGetScalar(owned[3].get()), mxGetScalar(owned[4].get()),
      mxGetScalar(owned[5].get()), mxGetScalar(owned[6].get()), mxGetScalar(owned[10].get()),
      seconds);
  std::printf(
      "peak resident %.3g GB (%.3g GB before the call); B's arrays %.3g GB, n*p doubles "
      "%.3g GB; the bound 3*(B + 40*n*p doubles) is %.3g GB; peak - before = %.1f "
      "n*p vectors\n",
      peak / 1e9, before / 1e9, bBytes / 1e9, vector / 1e9, 3 * (bBytes + 40 * vector) / 1e9,
      (peak - before) / vector);
  return 0;
}
