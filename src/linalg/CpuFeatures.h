// Whether the processor runs AVX2 and FMA code, and the markers around the functions compiled
// for it, for kernels that keep a portable version next to a vector one.
#ifndef KESTREL_LINALG_CPUFEATURES_H
#define KESTREL_LINALG_CPUFEATURES_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KESTREL_HAVE_AVX2_PATH 1

// Every function between the two markers is compiled for AVX2 and FMA; only call it after
// CpuHasAvx2Fma() said yes.
#if defined(__clang__)
#define KESTREL_BEGIN_AVX2_FUNCTIONS \
  _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define KESTREL_END_AVX2_FUNCTIONS _Pragma("clang attribute pop")
#else
#define KESTREL_BEGIN_AVX2_FUNCTIONS _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define KESTREL_END_AVX2_FUNCTIONS _Pragma("GCC pop_options")
#endif

// The same for AVX-512 (its foundation set, with AVX2 and FMA); only call such a function after
// CpuHasAvx512() said yes.
#if defined(__clang__)
#define KESTREL_BEGIN_AVX512_FUNCTIONS \
  _Pragma(                             \
      "clang attribute push(__attribute__((target(\"avx512f,avx2,fma\"))), apply_to = function)")
#define KESTREL_END_AVX512_FUNCTIONS _Pragma("clang attribute pop")
#else
#define KESTREL_BEGIN_AVX512_FUNCTIONS \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx2,fma\")")
#define KESTREL_END_AVX512_FUNCTIONS _Pragma("GCC pop_options")
#endif

namespace KESTREL {

inline bool CpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

inline bool CpuHasAvx512() {
  static const bool has = CpuHasAvx2Fma() && __builtin_cpu_supports("avx512f");
  return has;
}

}  // namespace KESTREL
#endif

#endif  // KESTREL_LINALG_CPUFEATURES_H
