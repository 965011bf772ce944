/*
 * Words the errors for memory that ran out or would run out, and holds the hooks of one call. The
 * checks weigh an estimate against a limit and return an empty CallError when the call may go on,
 * while OutOfMemoryError describes an allocation that failed anyway. The hooks that CallGuards
 * installs cannot return an error, so they throw, and RunCall turns what they throw into a
 * CallError too.
 */
#include "gateway/CallSafety.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "gateway/HostApi.h"
#include "solvers/SolverRegistry.h"
#include "utilities/Text.h"

namespace KESTREL {
namespace {

// Names are compared whole and case-sensitively with facts.method. A method missing here passes
// both dense-operator checks unexamined and gets no dense advice, so a new solver keeping d-by-d
// operators must be added.
const char* const kDenseOperatorMethods[] = {"RBroydenFamily", "RWRBFGS", "RBFGS", "RTRSR1"};
const char* const kLimitedMemoryMethods[] = {"LRBFGS", "LRTRSR1"};
constexpr const char kSmallMemoryMethods[] =
    "LRBFGS, LRTRSR1, RCG, RNewton, RSD, RTRNewton and RTRSD need memory of order n*p only";
// The dense methods keep an operator and its transported copy.
constexpr double kDenseOperatorCount = 2;

template <std::size_t N>
bool IsOneOf(const std::string& name, const char* const (&names)[N]) {
  for (const char* candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

std::string CallText(const CallFacts& facts) {
  return " (n = " + std::to_string(facts.n) + ", p = " + std::to_string(facts.p) + ")";
}

double DenseOperatorBytes(const CallFacts& facts) {
  // Converted before multiplying, since d * d in 64-bit integers would overflow for d above about
  // 3.0e9. For d = 10000 the result is 8e8 bytes for one operator.
  const double d = static_cast<double>(facts.tangentLength);
  return d * d * sizeof(double);
}

std::string DenseAdvice(const CallFacts& facts) {
  return facts.method +
         " keeps two dense d-by-d operators, d = " + std::to_string(facts.tangentLength) +
         " being the entries of a tangent vector here (" + ByteSizeText(DenseOperatorBytes(facts)) +
         " each); " + kSmallMemoryMethods + ".";
}

// An empty method, as when memory runs out before the method is resolved, matches neither list and
// gets the general sentence.
std::string Advice(const CallFacts& facts) {
  if (IsOneOf(facts.method, kDenseOperatorMethods)) return DenseAdvice(facts);
  if (IsOneOf(facts.method, kLimitedMemoryMethods)) {
    char lengthSY[32];
    // With %g a LengthSY of 4 reads "4", where std::to_string would give "4.000000".
    std::snprintf(lengthSY, sizeof lengthSY, "%g", facts.lengthSY);
    return facts.method + " stores up to LengthSY pairs of tangent vectors of " +
           std::to_string(facts.tangentLength) + " entries (LengthSY = " + lengthSY +
           " here); choose a smaller LengthSY.";
  }
  return "Free memory, or solve a smaller problem; DEBUG = 1 records no histories.";
}

void PollHost() {
  if (HostInterruptPending()) {
    throw CallAbort{Fail("kestrel:gateway:interrupted",
                         "Interrupted: the solve was stopped at the user's request (Ctrl-C) and "
                         "returned no results.")};
  }
}

// Throws instead of returning, and carries the size along so that OutOfMemoryError can name it.
[[noreturn]] void OnAllocationFailure(std::size_t bytes) { throw BlockAllocationFailure(bytes); }

}  // namespace

CallError OutOfMemoryError(const CallFacts& facts, std::size_t bytes) {
  const std::string who = facts.method.empty() ? std::string("the call") : facts.method;
  // Two values of bytes are not sizes: SIZE_MAX stands for a request too large to address, and 0
  // for an unknown size, which RunCall passes for a plain std::bad_alloc or std::length_error.
  const std::string what =
      bytes == SIZE_MAX
          ? who + CallText(facts) + " would need more memory than a process can address"
      : bytes == 0 ? "a workspace could not be allocated for " + who + CallText(facts)
                   : "a block of " + ByteSizeText(static_cast<double>(bytes)) +
                         " could not be allocated for " + who + CallText(facts);
  return Fail("kestrel:gateway:outOfMemory", "Out of memory: " + what + ". " + Advice(facts));
}

CallError CheckDenseOperatorsFit(const CallFacts& facts) {
  if (!IsOneOf(facts.method, kDenseOperatorMethods)) return CallError{};
  const std::optional<std::uint64_t> available = AvailableMemoryBytes();
  const double needed = kDenseOperatorCount * DenseOperatorBytes(facts);
  // An unknown amount of memory refuses nothing, and a need exactly equal to what is available
  // passes. With d = 20000 the two operators need 2 * 8 * 20000^2 = 6.4e9 bytes.
  if (!available || needed <= static_cast<double>(*available)) return CallError{};
  return Fail("kestrel:gateway:outOfMemory", "Out of memory: " + facts.method + CallText(facts) +
                                                 " needs " + ByteSizeText(needed) +
                                                 " for its operators, and the machine has " +
                                                 ByteSizeText(static_cast<double>(*available)) +
                                                 " available. " + DenseAdvice(facts));
}

CallError CheckSolveFits(const CallFacts& facts) {
  const std::optional<std::uint64_t> available = AvailableMemoryBytes();
  if (!available) return CallError{};
  const double column = static_cast<double>(facts.n) * sizeof(double);
  const double block = column * static_cast<double>(facts.p);
  const double blocks = SolvePeakBlocks(facts.method);
  const double needed = blocks * block;
  if (needed <= static_cast<double>(*available)) return CallError{};
  // The largest p whose blocks fit, rounded down: with n = 1e6 a column takes 8e6 bytes, so if the
  // method needed 50 blocks, 3e9 available bytes would give 7.5, hence 7. As needed exceeds what
  // is available here, the divisor is not zero and the result is below the p asked for; for p = 1
  // it is 0, which selects the second text.
  const auto fits = static_cast<long long>(static_cast<double>(*available) / (blocks * column));
  return Fail("kestrel:gateway:outOfMemory",
              "Out of memory: " + facts.method + CallText(facts) + " needs about " +
                  ByteSizeText(needed) + " for its solve (" +
                  std::to_string(static_cast<long long>(blocks)) + " blocks of n*p doubles, " +
                  ByteSizeText(block) + " each), and " +
                  ByteSizeText(static_cast<double>(*available)) + " are available. " +
                  (fits >= 1 ? "At most p = " + std::to_string(fits) + " fits at this n; solve " +
                                   "a smaller problem, or free memory."
                             : "Not even p = 1 fits at this n; solve a smaller problem, or free "
                               "memory."));
}

CallError CheckSparseProblemScale(const CallFacts& facts, std::int64_t paramSet) {
  // Order 2000 itself still passes. Unlike the two checks above, this function compares with fixed
  // limits and never asks how much memory is available.
  if (paramSet == 2 && facts.n > kLargestConstructedOrderSparse) {
    return Fail("kestrel:gateway:tooLargeForSet",
                "Parameter set 2 builds and factorises n-by-n matrices at every retraction, "
                "which takes memory of order n^2 and time of order n^3" +
                    CallText(facts) + "; with a sparse B of order above " +
                    std::to_string(kLargestConstructedOrderSparse) +
                    " use parameter set 1 or 3, whose memory is of order n*p.");
  }
  // The limit of 2^30 bytes is reached at d = 8192, as 2 * 8 * 8192^2 = 2^30; that d passes and
  // 8193 is refused.
  const double needed = kDenseOperatorCount * DenseOperatorBytes(facts);
  if (IsOneOf(facts.method, kDenseOperatorMethods) && needed > kLargestDenseOperatorsSparse) {
    return Fail("kestrel:gateway:tooLargeForMethod",
                facts.method + CallText(facts) + " would need " + ByteSizeText(needed) +
                    " for its operators, more than the " +
                    ByteSizeText(kLargestDenseOperatorsSparse) + " allowed beside a sparse B. " +
                    DenseAdvice(facts));
  }
  return CallError{};
}

// The random state is saved in the initialiser list, before the body re-seeds; saving it after
// SeedRandom(0) would lose the caller's sequence.
CallGuards::CallGuards()
    : poll_(PollHost), allocation_(OnAllocationFailure), random_(SaveRandomState()) {
  // Every call starts from the same sequence; the caller's own goes on after it.
  SeedRandom(0);
}

// The body runs before the members are destroyed, so the generator is restored first, then the
// allocation handler and the poll end, in reverse order of their installation.
CallGuards::~CallGuards() { RestoreRandomState(random_); }

}  // namespace KESTREL
