/*
 * Answers the call that asks for a seeded random point instead of a solve. IsStartCall recognises
 * such a call from its first argument, and StartPoint then checks the counts, n, p, the seed and
 * the memory in that order, returning at the first failure. Only after these checks is the matrix
 * created, the generator seeded and the point drawn into the matrix. The output slot is written
 * last, so a failed call leaves it untouched.
 */
#include "gateway/StartPoint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "gateway/Settings.h"
#include "linalg/BlasLapack.h"
#include "manifolds/stiefel/RandomPoint.h"
#include "utilities/Memory.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

constexpr char kStartCall[] = "kestrel_brockett('start', n, p, seed)";
constexpr double kLargestSeed = 4294967295.0;  // 2^32 - 1: the generator's seed is 32 bits
// LAPACK takes n as its integer, the point's leading dimension; and beyond 2^53 a double no
// longer holds every whole number.
const double kLargestRows =
    static_cast<double>(std::min<std::int64_t>(std::numeric_limits<BlasInt>::max(), 1LL << 53));

// The value of a whole number given as one real, finite, numeric element; none otherwise.
std::optional<double> WholeNumber(const mxArray* a) {
  // The null test comes first and the element count last, so mxGetScalar below reads exactly one
  // real, full element. A logical is not numeric, so true is refused as a count.
  if (a == nullptr || !mxIsNumeric(a) || mxIsComplex(a) || mxIsSparse(a) ||
      mxGetNumberOfElements(a) != 1) {
    return std::nullopt;
  }
  const double value = mxGetScalar(a);
  // Infinity equals its own floor, so only the finiteness test stops it.
  if (!std::isfinite(value) || value != std::floor(value)) return std::nullopt;
  return value;
}

// "12", "2.5", or "a 1x2 double array": what the caller gave.
std::string Given(const mxArray* a) {
  if (a != nullptr && mxIsNumeric(a) && !mxIsComplex(a) && mxGetNumberOfElements(a) == 1) {
    char text[32];
    // 17 significant digits tell any two doubles apart, so a value just off a whole number does
    // not print as that number.
    std::snprintf(text, sizeof text, "%.17g", mxGetScalar(a));
    return text;
  }
  return Describe(a);
}

CallError BadStart(const char* name, const std::string& expected, const mxArray* given) {
  return Fail("kestrel:gateway:badStart", std::string("The start point's ") + name + " must be " +
                                              expected + "; it is " + Given(given) +
                                              ". The call is " + kStartCall + ".");
}

struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};

// Fixed notation keeps a large bound readable, without an exponent; the values passed here reach
// at most 2^53, 16 digits, well within the buffer.
std::string Whole(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

bool IsStartCall(int nrhs, const mxArray* prhs[]) {
  if (nrhs < 1 || prhs[0] == nullptr || !mxIsChar(prhs[0])) return false;
  char text[8] = {0};
  // Testing the length first means a longer text is never copied; "start" and its terminator take
  // 6 of the 8 bytes.
  return mxGetNumberOfElements(prhs[0]) == 5 && mxGetString(prhs[0], text, sizeof text) == 0 &&
         std::string(text) == "start";
}

CallError StartPoint(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs != 4) {
    return Fail("kestrel:gateway:argumentCount",
                "The start point needs three numbers after 'start', the rows n, the columns p "
                "and the seed: " +
                    std::string(kStartCall) + "; the call gave " + std::to_string(nrhs - 1) + ".");
  }
  // Zero results is accepted too: the point is still stored in slot 0.
  if (nlhs > 1) {
    return Fail("kestrel:gateway:argumentCount",
                std::string(kStartCall) + " has one result, the n-by-p start point; the call " +
                    "asked for " + std::to_string(nlhs) + ".");
  }
  const std::optional<double> n = WholeNumber(prhs[1]);
  if (!n || *n < 1 || *n > kLargestRows) {
    return BadStart("n", "a whole number from 1 to " + Whole(kLargestRows) + ", the rows", prhs[1]);
  }
  const std::optional<double> p = WholeNumber(prhs[2]);
  // The upper bound is the n just checked, so n = 3 with p = 4 is refused here.
  if (!p || *p < 1 || *p > *n) {
    return BadStart("p", "a whole number from 1 to n = " + Whole(*n) + ", the columns", prhs[2]);
  }
  const std::optional<double> seed = WholeNumber(prhs[3]);
  if (!seed || *seed < 0 || *seed > kLargestSeed) {
    return BadStart("seed", "a whole number from 0 to 4294967295", prhs[3]);
  }
  // In floating point, where n*p cannot overflow: the point must fit before it is made.
  const double bytes = *n * *p * sizeof(double);
  // When the available memory is unknown, only the address-space bound applies. For n = p = 100000
  // the point needs 8e10 bytes.
  const std::optional<std::uint64_t> available = AvailableMemoryBytes();
  if (bytes > static_cast<double>(SIZE_MAX / 2) ||
      (available && bytes > static_cast<double>(*available))) {
    return Fail("kestrel:gateway:outOfMemory",
                "Out of memory: the " + Whole(*n) + "-by-" + Whole(*p) +
                    " start point does not fit in the memory this machine has available; choose "
                    "a smaller n or p.");
  }
  const auto rows = static_cast<BlasInt>(*n), cols = static_cast<BlasInt>(*p);

  // Owned until it is handed over, so that an error or an unwinding interrupt frees it.
  std::unique_ptr<mxArray, ArrayDeleter> point(
      mxCreateDoubleMatrix(static_cast<mwSize>(rows), static_cast<mwSize>(cols), mxREAL));
  // The range check above makes this conversion exact; seeding right before the draws makes them
  // start from the seed's state.
  SeedRandom(static_cast<std::uint32_t>(*seed));
  const BlasInt info = DrawStiefelPoint(mxGetPr(point.get()), rows, cols);
  if (info != 0) {
    return Fail("kestrel:gateway:badStart",
                "The start point could not be made: LAPACK could not factorise the draws (info " +
                    std::to_string(info) + "); report this with n, p and the seed of the call " +
                    kStartCall + ".");
  }
  // Releasing ends the guard's ownership; otherwise it would destroy the array just returned.
  plhs[0] = point.release();
  return CallError{};
}

}  // namespace KESTREL
