#include "linalg/VectorOps.h"

#include <algorithm>
#include <cmath>

#include "linalg/CpuFeatures.h"
#include "linalg/Threads.h"
#include "linalg/WorkerPool.h"

namespace KESTREL {
namespace {

// The entries [begin, end) of r = s1·e + s2·v with both factors non-zero. Without FMA hardware
// std::fma is a slow library routine, so the portable loop rounds the second product too.
void CombinePortable(std::int64_t begin, std::int64_t end, double s1, const double* e, double s2,
                     const double* v, double* r) {
  for (std::int64_t i = begin; i < end; ++i) r[i] = s2 * v[i] + s1 * e[i];
}

#ifdef KESTREL_HAVE_AVX2_PATH
KESTREL_BEGIN_AVX2_FUNCTIONS
void CombineAvx2(std::int64_t begin, std::int64_t end, double s1, const double* e, double s2,
                 const double* v, double* r) {
  const __m256d a = _mm256_set1_pd(s1), b = _mm256_set1_pd(s2);
  std::int64_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const __m256d scaled = _mm256_mul_pd(a, _mm256_loadu_pd(e + i));
    _mm256_storeu_pd(r + i, _mm256_fmadd_pd(b, _mm256_loadu_pd(v + i), scaled));
  }
  for (; i < end; ++i) r[i] = std::fma(s2, v[i], s1 * e[i]);
}
KESTREL_END_AVX2_FUNCTIONS
#endif

void Combine(std::int64_t begin, std::int64_t end, double s1, const double* e, double s2,
             const double* v, double* r) {
#ifdef KESTREL_HAVE_AVX2_PATH
  if (CpuHasAvx2Fma()) {
    CombineAvx2(begin, end, s1, e, s2, v, r);
    return;
  }
#endif
  CombinePortable(begin, end, s1, e, s2, v, r);
}

}  // namespace

void ForEachSlice(std::int64_t length,
                  const std::function<void(std::int64_t begin, std::int64_t end)>& slice) {
  const std::int64_t wanted = std::max<std::int64_t>(1, length / kVectorEntriesPerThread);
  const int threads = static_cast<int>(std::min<std::int64_t>(KernelThreads(), wanted));
  WorkerPool::RunSlices(length, threads, slice);
}

void LongCombination(std::int64_t length, double s1, const double* e, double s2, const double* v,
                     double* r) {
  if (s1 == 0.0) {
    LongScale(length, s2, v, r);
  } else if (s2 == 0.0) {
    LongScale(length, s1, e, r);
  } else {
    ForEachSlice(length, [&](std::int64_t begin, std::int64_t end) {
      Combine(begin, end, s1, e, s2, v, r);
    });
  }
}

void LongScale(std::int64_t length, double s, const double* e, double* r) {
  ForEachSlice(length, [&](std::int64_t begin, std::int64_t end) {
    if (s == 0.0) {
      std::fill(r + begin, r + end, 0.0);
    } else {
      for (std::int64_t i = begin; i < end; ++i) r[i] = s * e[i];
    }
  });
}

}  // namespace KESTREL
