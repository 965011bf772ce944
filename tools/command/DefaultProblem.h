// The embedded default problem of `kestrel solve`: a random symmetric B, D = (p, ..., 1) and a
// random orthonormal start point, all from Kestrel's own generator, so that a seed gives the same
// problem on every machine.
#ifndef KESTREL_TOOLS_COMMAND_DEFAULTPROBLEM_H
#define KESTREL_TOOLS_COMMAND_DEFAULTPROBLEM_H

#include <cstdint>
#include <optional>

#include "tools/data/ModuleData.h"

namespace KESTREL::tools {

constexpr std::int64_t kDefaultN = 200;
constexpr std::int64_t kDefaultP = 8;
constexpr std::uint32_t kDefaultSeed = 1;

// The recipe in words, for `kestrel solve --help`.
extern const char kDefaultProblemRecipe[];

// B, D and X of the recipe; the flag, selector and parameters keep ModuleInput's defaults.
// Needs 1 <= p <= n (a UsageError otherwise).
ModuleInput MakeDefaultProblem(std::int64_t n, std::int64_t p, std::uint32_t seed);

// The least memory a run on the default problem needs: while the problem is built, B and the
// matrix A it comes from (n-by-n each) and the draws that become X (n-by-p); during the solve B
// and X, and the module's own n-by-p blocks: its copy of the start point, the returned point and
// the current and trial points and gradients every solver keeps.
double DefaultProblemBytes(std::int64_t n, std::int64_t p);

// A UsageError, before anything is allocated, when DefaultProblemBytes may not be allocated
// (MayAllocate, ByteSize.h). Sizes MakeDefaultProblem refuses anyway pass.
void CheckDefaultProblemFits(std::int64_t n, std::int64_t p,
                             std::optional<std::uint64_t> available);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_COMMAND_DEFAULTPROBLEM_H
