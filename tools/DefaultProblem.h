// The embedded default problem of `kestrel solve`: a random symmetric B, D = (p, ..., 1) and a
// random orthonormal start point, all from Kestrel's own generator, so that a seed gives the same
// problem on every machine.
#ifndef KESTREL_TOOLS_DEFAULTPROBLEM_H
#define KESTREL_TOOLS_DEFAULTPROBLEM_H

#include <cstdint>

#include "tools/ModuleData.h"

namespace KESTREL::tools {

constexpr std::int64_t kDefaultN = 200;
constexpr std::int64_t kDefaultP = 8;
constexpr std::uint32_t kDefaultSeed = 1;

// The recipe in words, for `kestrel solve --help`.
extern const char kDefaultProblemRecipe[];

// B, D and X of the recipe; the flag, selector and parameters keep ModuleInput's defaults.
// Needs 1 <= p <= n (a UsageError otherwise).
ModuleInput MakeDefaultProblem(std::int64_t n, std::int64_t p, std::uint32_t seed);

// The orthonormal factor Q (n-by-p) of the thin QR factorisation of the n-by-p matrix a, as
// LAPACK's dgeqrf and dorgqr form it.
DenseMatrix OrthonormalFactor(DenseMatrix a);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_DEFAULTPROBLEM_H
