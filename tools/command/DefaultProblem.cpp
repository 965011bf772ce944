/*
 * Builds the built-in problem from one seeded generator and judges beforehand whether it fits in
 * memory. MakeDefaultProblem seeds the generator, fills A, has the start drawn from the same
 * stream, and then derives B and D without further draws. The result therefore depends on the
 * order of the draws as much as on the seed. CheckDefaultProblemFits allocates no matrices: it
 * works from the estimate of DefaultProblemBytes, so it has to run before MakeDefaultProblem to be
 * of use.
 */
#include "tools/command/DefaultProblem.h"

#include <algorithm>
#include <string>

#include "linalg/BlasLapack.h"
#include "manifolds/stiefel/RandomPoint.h"
#include "tools/data/ByteSize.h"
#include "utilities/Random.h"

namespace KESTREL::tools {

const char kDefaultProblemRecipe[] =
    "Default problem (used when --input is not given):\n"
    "  1. SeedRandom(seed) seeds Kestrel's MT19937 generator (default seed 1).\n"
    "  2. A is n-by-n (default n = 200), filled in column-major order with NextNormal():\n"
    "     A(0,0), A(1,0), ..., A(n-1,0), A(0,1), ...\n"
    "  3. B = (A + A^T) / 2.\n"
    "  4. D = (p, p-1, ..., 1) as a p-by-1 column (default p = 8).\n"
    "  5. G is n-by-p, filled the same way with the next n*p draws of NextNormal().\n"
    "  6. X0 = Q of the thin QR factorisation of G (LAPACK dgeqrf, then dorgqr).\n"
    "  The Householder flag is 0, the parameter set 1 and the method RTRNewton unless options\n"
    "  say otherwise.\n"
    "NextNormal() turns two 32-bit words u1, u2 (each scaled by 2^-32) into\n"
    "cos(2*pi*(1-u2)) * sqrt(-2*ln(1-u1)).\n";

ModuleInput MakeDefaultProblem(std::int64_t n, std::int64_t p, std::uint32_t seed) {
  if (n < 1 || p < 1 || p > n) {
    throw UsageError("--n " + std::to_string(n) + " and --p " + std::to_string(p) +
                     " do not describe a Stiefel manifold St(p, n): it needs 1 <= p <= n; "
                     "choose p between 1 and n");
  }
  // Negative sizes are ruled out by now; in this cast they would wrap to huge unsigned values.
  const auto rows = static_cast<std::size_t>(n);
  const auto cols = static_cast<std::size_t>(p);
  SeedRandom(seed);

  DenseMatrix a{rows, rows, std::vector<double>(rows * rows)};
  // A must be filled before the start is drawn: swapping the two would give another problem for
  // the same seed.
  for (double& value : a.values) value = NextNormal();
  // The start: the generator's next n*p draws, made orthonormal (the library's random point).
  DenseMatrix x{rows, cols, std::vector<double>(rows * cols)};
  if (const BlasInt info =
          DrawStiefelPoint(x.values.data(), static_cast<BlasInt>(n), static_cast<BlasInt>(p));
      info != 0) {
    throw std::runtime_error("the QR factorisation of the start failed with info " +
                             std::to_string(info));
  }

  ModuleInput input;
  input.B = DenseMatrix{rows, rows, std::vector<double>(rows * rows)};
  for (std::size_t j = 0; j < rows; ++j) {
    // The two sums add the same pair of numbers, so B(i, j) and B(j, i) are equal to the last bit,
    // not just within rounding.
    for (std::size_t i = 0; i < rows; ++i) input.B(i, j) = (a(i, j) + a(j, i)) / 2;
  }
  input.D = DenseMatrix{cols, 1, std::vector<double>(cols)};
  for (std::size_t i = 0; i < cols; ++i) input.D.values[i] = static_cast<double>(cols - i);
  input.X = std::move(x);
  return input;
}

double DefaultProblemBytes(std::int64_t n, std::int64_t p) {
  // Multiplied as doubles, because n * n can exceed int64: n = 4e9 already gives 1.6e19.
  const double square = static_cast<double>(n) * static_cast<double>(n);
  const double block = static_cast<double>(n) * static_cast<double>(p);
  const double building = 2 * square + block;
  const double solving = square + block + 6 * block;
  // The larger phase decides. For n = 200, p = 8 building wins with 81600 numbers against 51200,
  // or 652800 bytes; solving wins once 6p exceeds n.
  return std::max(building, solving) * sizeof(double);
}

void CheckDefaultProblemFits(std::int64_t n, std::int64_t p,
                             std::optional<std::uint64_t> available) {
  if (n < 1 || p < 1 || p > n) return;
  const double needed = DefaultProblemBytes(n, p);
  // The message below dereferences available, so this relies on MayAllocate accepting an empty
  // one.
  if (MayAllocate(needed, available)) return;
  throw UsageError("--n " + std::to_string(n) + " and --p " + std::to_string(p) +
                   ": the default problem needs at least " + ByteSizeText(needed) +
                   " of memory (B is " + std::to_string(n) + "-by-" + std::to_string(n) +
                   ", and the start point and the solver's vectors are " + std::to_string(n) +
                   "-by-" + std::to_string(p) + "), more than the " +
                   ByteSizeText(static_cast<double>(*available)) +
                   " this machine has available; choose a smaller --n or --p");
}

}  // namespace KESTREL::tools
