// The host entry: one call minimises the Brockett cost trace(XᵀBXD) on St(p, n) from the given
// X with the solver the parameter structure names, and hands back fifteen results.
//
// Every object of a call is held by an owner inside Solve. Argument errors are returned as
// text and raised through the host's error exit only after Solve has returned, when every
// owner has died; so are an interrupt and a failed allocation, which end the run from deep
// inside by unwinding to RunCall (gateway/CallSafety.h). An error raised by the host itself
// during the run (a failing callback, Octave's own interrupt) unwinds through the same owners.
//
// Nothing of a call is process-wide: the callbacks carry the call's handles with them, so a
// callback may itself call the module (nested calls), and each call restores the random
// generator and the hooks it found. The freed blocks kept for reuse (storage/BlockCache.h) are
// freed when a call ends.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/CallSafety.h"
#include "gateway/Catalogue.h"
#include "gateway/ConsoleStream.h"
#include "gateway/ElementExchange.h"
#include "gateway/HostApi.h"
#include "gateway/Settings.h"
#include "gateway/SparseArgument.h"
#include "gateway/StartPoint.h"
#include "linalg/Threads.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/GradCheck.h"
#include "problems/brockett/StieBrockett.h"
#include "problems/brockett/Symmetry.h"
#include "solvers/SolverRegistry.h"
#include "solvers/SolversLS.h"
#include "storage/BlockCache.h"
#include "utilities/Console.h"
#include "utilities/ParameterMap.h"

namespace KESTREL {
namespace {

constexpr int kInputCount = 6;
constexpr int kOutputCount = 16;                          // the fifteen results and the run's info
constexpr double kFlagThreshold = 2.220446049250313e-16;  // 2^-52
// XᵀX must equal I to this accuracy (entrywise). The cost at an X off the manifold is not one
// the retracted trial points can be compared with: from 1.5·X, say, every orthonormal trial
// costs more than the start, the first line search fails and the run ends far from the
// optimum. The Q of a QR factorisation meets it by many digits.
constexpr double kOrthonormalityTolerance = 1e-8;

// The host function handles of one call. A wrong answer of a callback ends the call at once, by
// unwinding through the solver to RunCall (CallAbort), whose owners free everything.
struct CallbackState {
  const mxArray* stopHandle = nullptr;
  const mxArray* linesearchHandle = nullptr;
  // The factor the solved problem is the caller's times (ProblemScaleExponent); what a callback is
  // shown is the caller's.
  double scale = 1.0;
};

// The solvers' fixed constants (a first step of 1, absolute floors on inner products, the
// smallest step and radius) suit costs of moderate size. The size of the problem is
// max|B|·max|D| (the cost, the gradient and the Hessian all scale with it): a problem whose
// max|B|·max|D| — or whose B alone — is far from 1 in magnitude is solved as s·(the caller's)
// with s a power of two, which scales costs, gradients and Hessians exactly, and every figure the
// caller sees is scaled back. Ordinary problems are solved as they are.
constexpr double kSmallestUnscaled = 0x1p-16;
constexpr double kLargestUnscaled = 0x1p16;

// The exponents of the scale are bounded so that the scale and its inverse are doubles. A
// max|B|·max|D| that no such scale brings into the ordinary band — below 2^kSmallestCostExponent
// or from 2^kLargestCostExponent on — is refused by the argument checks: the caller's own costs
// would be subnormal or overflow there, and the scaled problem would still be one the solvers'
// constants do not fit.
constexpr int kLargestScaleExponent = 1000;
constexpr int kSmallestCostExponent = -kLargestScaleExponent - 16;
constexpr int kLargestCostExponent = kLargestScaleExponent + 16;

double LargestMagnitude(const double* values, std::int64_t count) {
  double largest = 0.0;
  for (std::int64_t i = 0; i < count; ++i) largest = std::max(largest, std::fabs(values[i]));
  return largest;
}

// Whether a·b lies in [kSmallestUnscaled, kLargestUnscaled], for positive finite a and b whose
// product may under- or overflow.
bool ProductIsOrdinary(double a, double b) {
  const int exponent = std::ilogb(a) + std::ilogb(b);
  if (exponent < -64 || exponent > 64) return false;
  const double product =
      std::scalbn(std::scalbn(a, -std::ilogb(a)) * std::scalbn(b, -std::ilogb(b)), exponent);
  return product >= kSmallestUnscaled && product <= kLargestUnscaled;
}

// The exponent e of the power of two 2^e that brings max|B|·max|D| to [1, 4) when max|B| or
// max|B|·max|D| is far from 1; 0 otherwise. Taken from the exponents of the two factors, whose
// product may under- or overflow.
int ProblemScaleExponent(double largestB, const double* D, std::int64_t p) {
  const double largestD = LargestMagnitude(D, p);
  if (!(largestB > 0) || !(largestD > 0) || !std::isfinite(largestB) || !std::isfinite(largestD)) {
    return 0;
  }
  const bool ordinaryB = largestB >= kSmallestUnscaled && largestB <= kLargestUnscaled;
  if (ordinaryB && ProductIsOrdinary(largestB, largestD)) return 0;
  const int exponent = -(std::ilogb(largestB) + std::ilogb(largestD));
  return std::clamp(exponent, -kLargestScaleExponent, kLargestScaleExponent);
}

// The temporaries of a point whose values scale with the problem (B·X·D, and the symmetric part
// of XᵀEGrad the Hessian action caches); "EGrad" is exported empty.
const char* const kScaledTemporaries[] = {"BxD", "symxtegf"};

// Divides the named fields of an exported struct by scale.
void Unscale(mxArray* s, double scale, const char* const* names, std::size_t count) {
  if (scale == 1.0) return;
  for (std::size_t k = 0; k < count; ++k) {
    mxArray* field = mxGetField(s, 0, names[k]);
    if (field == nullptr) continue;
    double* values = mxGetPr(field);
    for (std::size_t i = 0; i < mxGetNumberOfElements(field); ++i) values[i] /= scale;
  }
}

void PrintOnHost(const char* text) { mexPrintf("%s", text); }

// The library's console: what the standard output stream still holds was printed first.
void WriteToHostConsole(const char* text) {
  if (kHostConsoleTakesStandardOutput) StandardOutput().flush();
  PrintOnHost(text);
}

// An array made for a host call; destroyed with the owner.
struct ArrayDeleter {
  void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using OwnedArray = std::unique_ptr<mxArray, ArrayDeleter>;

// An element as a host struct for a callback, as the caller's problem has it (values that scale
// with the problem divided by the scale: a point's temporaries, a gradient's values too); a
// temporary whose name is too long for a field ends the call (from inside the run, so by
// unwinding to RunCall).
OwnedArray StructOf(const Element* element, double scale, bool gradient = false) {
  mxArray* out = nullptr;
  const std::string error = ElementToHostStruct(&out, element);
  if (!error.empty()) throw CallAbort{Fail("kestrel:gateway:fieldName", error)};
  OwnedArray owned(out);
  Unscale(owned.get(), scale, kScaledTemporaries, std::size(kScaledTemporaries));
  if (gradient) {
    const char* const main[] = {"main"};
    Unscale(owned.get(), scale, main, 1);
  }
  return owned;
}

// The first value of a numeric, logical or text array. Hosts do not all give a scalar value for
// structs, cells or function handles (some raise an error), so those, and empty arrays, have
// none: the function returns false.
bool ScalarValue(const mxArray* a, double* value) {
  if (a == nullptr || mxIsEmpty(a) || !(mxIsNumeric(a) || mxIsLogical(a) || mxIsChar(a))) {
    return false;
  }
  *value = mxGetScalar(a);
  return true;
}

// One real number: a numeric or logical array with a single, real element.
bool RealScalar(const mxArray* a, double* value) {
  if (a == nullptr || !(mxIsNumeric(a) || mxIsLogical(a)) || mxIsComplex(a) ||
      mxGetNumberOfElements(a) != 1) {
    return false;
  }
  *value = mxGetScalar(a);
  return true;
}

// The answer of a host function, which must be one real number; otherwise the call ends at
// once with the callback error (by unwinding to RunCall, as an interrupt does), before the
// solver could report a step or a stop made of it.
double AnswerOf(const OwnedArray& result, const char* function, const char* meaning) {
  double value = 0.0;
  if (RealScalar(result.get(), &value)) return value;
  throw CallAbort{Fail("kestrel:gateway:callbackResult", std::string(function) + " returned " +
                                                             Describe(result.get()) +
                                                             "; it must return " + meaning + ".")};
}

// Asks the host to evaluate "feval" with these arguments and one result, which the caller owns.
OwnedArray CallHost(mxArray* args[], int count) {
  mxArray* raw = nullptr;
  mexCallMATLAB(1, &raw, count, args, "feval");
  return OwnedArray(raw);
}

bool HostStopTest(CallbackState& state, const Element* x, const Element* gf, double f, double ngf,
                  double ngf0) {
  OwnedArray point = StructOf(x, state.scale), gradient = StructOf(gf, state.scale, true);
  OwnedArray cost(mxCreateDoubleScalar(f)), norm(mxCreateDoubleScalar(ngf)),
      norm0(mxCreateDoubleScalar(ngf0));
  mxArray* args[] = {const_cast<mxArray*>(state.stopHandle),
                     point.get(),
                     gradient.get(),
                     cost.get(),
                     norm.get(),
                     norm0.get()};
  const OwnedArray result = CallHost(args, 6);
  // A NaN answer is not equal to 0, so it stops the run; so does a wrong answer.
  return AnswerOf(result, "IsStopped", "one real number or logical (nonzero stops the run)") != 0.0;
}

double HostLineSearch(CallbackState& state, const Element* x, const Element* eta,
                      double initialStepSize, double initialSlope) {
  OwnedArray point = StructOf(x, state.scale), direction = StructOf(eta, 1.0);
  OwnedArray step(mxCreateDoubleScalar(initialStepSize)), slope(mxCreateDoubleScalar(initialSlope));
  mxArray* args[] = {const_cast<mxArray*>(state.linesearchHandle), point.get(), direction.get(),
                     step.get(), slope.get()};
  const OwnedArray result = CallHost(args, 5);
  return AnswerOf(result, "LinesearchInput", "one real number (the step size)");
}

// The value of the first field of element `index` named exactly `name`, or null.
const mxArray* FindField(const mxArray* s, mwIndex index, const char* name) {
  // mwIndex is signed in some hosts (Octave's), the element count a size_t in all.
  if (!mxIsStruct(s) || static_cast<std::size_t>(index) >= mxGetNumberOfElements(s)) {
    return nullptr;
  }
  const int count = mxGetNumberOfFields(s);
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(mxGetFieldNameByNumber(s, i), name) == 0) {
      return mxGetFieldByNumber(s, index, i);
    }
  }
  return nullptr;
}

const char* const kArgumentNames[] = {"B", "D", "X"};

// One tiled pass over a square B (the transposed reads stay in the cache): whether every entry
// is finite, the largest magnitude, and whether B(i, j) == B(j, i) for every pair. Written
// without early exits so that the common B, finite and exactly symmetric as (A + Aᵀ)/2 is,
// costs this pass alone; the rare others are searched again for the entry to name.
struct SquareScan {
  bool finite = true;
  double largest = 0.0;
  bool exactlySymmetric = true;
};

SquareScan ScanSquare(const double* B, std::int64_t n) {
  constexpr std::int64_t kTile = 64;
  constexpr double kLargestFinite = std::numeric_limits<double>::max();
  SquareScan scan;
  for (std::int64_t j0 = 0; j0 < n; j0 += kTile) {
    const std::int64_t j1 = std::min(j0 + kTile, n);
    for (std::int64_t i0 = j0; i0 < n; i0 += kTile) {
      const std::int64_t i1 = std::min(i0 + kTile, n);
      for (std::int64_t j = j0; j < j1; ++j) {
        bool finite = true, equal = true;
        double largest = 0.0;
        for (std::int64_t i = std::max(i0, j); i < i1; ++i) {
          const double lower = B[i + j * n], upper = B[j + i * n];
          const double a = std::fabs(lower), b = std::fabs(upper);
          // NaN fails every comparison, so it counts as not finite here.
          finite = finite & (a <= kLargestFinite) & (b <= kLargestFinite);
          equal = equal & (lower == upper);
          largest = std::max(largest, std::max(a, b));
        }
        scan.finite = scan.finite && finite;
        scan.exactlySymmetric = scan.exactlySymmetric && equal;
        scan.largest = std::max(scan.largest, largest);
      }
    }
  }
  return scan;
}

// The first non-finite entry of an argument, in linear order, as the user's message.
CallError NonFiniteEntry(const std::string& name, const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return NonFiniteAt(name, i + 1);
  }
  return CallError{};
}

// B, D and X must be real, full double arrays before any of their values is read. The same
// pass finds the largest magnitude, which the checks of B need; for a square B it also finds
// whether B is exactly symmetric (*exactlySymmetric; false for any other argument), which
// spares the symmetry check its own pass.
CallError CheckNumericArgument(const mxArray* a, int position, double* largest,
                               bool* exactlySymmetric) {
  const std::string name = kArgumentNames[position];
  // B may be sparse; D and X are read as dense columns.
  const bool sparseAllowed = position == 0;
  if (mxIsComplex(a) || (mxIsSparse(a) && !sparseAllowed) || !mxIsDouble(a)) {
    const std::string what = mxIsComplex(a)  ? "it is complex"
                             : mxIsSparse(a) ? "it is sparse"
                                             : std::string("it is of class ") + mxGetClassName(a);
    const char* const kind = sparseAllowed ? " must be a real double matrix, full or sparse ("
                                           : " must be a real, full double matrix (";
    return Fail("kestrel:gateway:argumentType", name + kind + what + ").");
  }
  *exactlySymmetric = false;
  if (mxIsSparse(a)) return CheckSparseStorage(a, name.c_str(), largest);
  const double* values = mxGetPr(a);
  const std::size_t count = mxGetNumberOfElements(a);
  if (position == 0 && mxGetM(a) == mxGetN(a)) {
    const SquareScan scan = ScanSquare(values, static_cast<std::int64_t>(mxGetM(a)));
    if (!scan.finite) return NonFiniteEntry(name, values, count);
    *largest = scan.largest;
    *exactlySymmetric = scan.exactlySymmetric;
    return CallError{};
  }
  double magnitude = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return NonFiniteEntry(name, values, count);
    // A plain comparison: the entries are finite, and std::fmax is a library call.
    const double entry = std::fabs(values[i]);
    if (entry > magnitude) magnitude = entry;
  }
  *largest = magnitude;
  return CallError{};
}

// The symmetry test of B: each pair B(i, j), B(j, i) against the scale of the entries it
// involves, with |B(k, k)| read once.
class SymmetryTest {
 public:
  SymmetryTest(const double* B, std::int64_t n) : B_(B), n_(n), diagonal_(AsCount(n)) {
    for (std::int64_t k = 0; k < n; ++k) diagonal_[AsCount(k)] = std::fabs(B[k + k * n]);
  }

  // Whether B(i, j) and B(j, i) differ by more than the tolerance of their scale.
  bool Mismatched(std::int64_t i, std::int64_t j) const {
    return PairMismatched(B_[i + j * n_], B_[j + i * n_], diagonal_[AsCount(i)],
                          diagonal_[AsCount(j)]);
  }

  // Whether every pair i > j in the tile of rows [i0, i1) and columns [j0, j1) agrees.
  bool TileAgrees(std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) const {
    for (std::int64_t j = j0; j < j1; ++j) {
      for (std::int64_t i = std::max(i0, j + 1); i < i1; ++i) {
        if (Mismatched(i, j)) return false;
      }
    }
    return true;
  }

 private:
  static std::size_t AsCount(std::int64_t k) { return static_cast<std::size_t>(k); }

  const double* B_;
  std::int64_t n_;
  std::vector<double> diagonal_;
};

// The mismatch reported is the first in column order of the lower triangle. B is compared tile
// by tile, so that the transposed reads stay in the cache instead of striding through all of B
// (at n = 4000 that makes the check several times faster); only a B that fails is searched
// again in column order for the entry to name.
CallError CheckSymmetry(const double* B, std::int64_t n) {
  constexpr std::int64_t kTile = 64;
  const SymmetryTest test(B, n);
  bool symmetric = true;
  for (std::int64_t j0 = 0; j0 < n && symmetric; j0 += kTile) {
    for (std::int64_t i0 = j0; i0 < n && symmetric; i0 += kTile) {
      symmetric = test.TileAgrees(i0, std::min(i0 + kTile, n), j0, std::min(j0 + kTile, n));
    }
  }
  if (symmetric) return CallError{};
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = j + 1; i < n; ++i) {
      if (!test.Mismatched(i, j)) continue;
      return Fail("kestrel:gateway:notSymmetric",
                  "B must be symmetric: B(" + std::to_string(i + 1) + "," + std::to_string(j + 1) +
                      ") differs from B(" + std::to_string(j + 1) + "," + std::to_string(i + 1) +
                      "); pass (B + B')/2.");
    }
  }
  return CallError{};
}

// |f(X)| ≤ n·max|B|·Σ|D| and every entry of the gradient 2·B·X·D is at most twice that, at any
// X with orthonormal columns. The problem solved is 2^e times the caller's (ProblemScaleExponent,
// through D): when its products B·X (entries up to n·max|B|) or the sum of squares its gradient
// norm is taken from (up to n·p times the square of the entries' bound) are not doubles, the cost
// can overflow to ±Inf and the gradient to NaN somewhere on the manifold, and no figure of the
// run means anything.
CallError CheckMagnitude(double largest, const double* D, std::int64_t n, std::int64_t p) {
  double sum = 0.0;
  for (std::int64_t i = 0; i < p; ++i) sum += std::fabs(D[i]);
  const double bound = 2.0 * static_cast<double>(n) * largest * sum;
  const double largestD = LargestMagnitude(D, p);
  // A cost this small stays below the double range even scaled by the largest power of two
  // the gateway uses: its gradient's squares would underflow and every figure be 0 or NaN.
  if (largest > 0 && largestD > 0 &&
      std::ilogb(largest) + std::ilogb(largestD) < kSmallestCostExponent) {
    // The product itself underflows: shown through its decimal logarithm.
    const double logarithm = std::log10(largest) + std::log10(largestD);
    double exponent = std::floor(logarithm);
    double mantissa = std::pow(10.0, logarithm - exponent);
    if (mantissa >= 9.995) {  // would print as "10" at three digits
      mantissa /= 10.0;
      exponent += 1.0;
    }
    std::ostringstream text;
    text.precision(3);
    text << "B and D are too small: max|B|*max|D| is about " << mantissa << "e" << exponent
         << " (max|B| = " << largest << ", max|D| = " << largestD
         << "), below what the cost and its gradient can be computed at; scale B or D up.";
    return Fail("kestrel:gateway:tooSmall", text.str());
  }
  const bool productTooLarge = largest > 0 && largestD > 0 &&
                               std::ilogb(largest) + std::ilogb(largestD) >= kLargestCostExponent;
  const double rows = static_cast<double>(n);
  const double solvedBound =
      2.0 * rows * largest * std::ldexp(sum, ProblemScaleExponent(largest, D, p));
  const double squares = solvedBound * solvedBound * rows * static_cast<double>(p);
  if (!productTooLarge && std::isfinite(rows * largest) && std::isfinite(squares)) {
    return CallError{};
  }
  std::ostringstream text;
  text << "B and D are too large: the cost and its gradient can exceed the double range (2*n*"
          "max|B|*sum|D| is "
       << bound << " with max|B| = " << largest << " and sum|D| = " << sum
       << "); scale B or D down.";
  return Fail("kestrel:gateway:tooLarge", text.str());
}

CallError CheckOrthonormality(const double* X, std::int64_t n, std::int64_t p) {
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i <= j; ++i) {
      double entry = i == j ? -1.0 : 0.0;  // of XᵀX − I
      for (std::int64_t k = 0; k < n; ++k) entry += X[k + i * n] * X[k + j * n];
      if (std::fabs(entry) > kOrthonormalityTolerance) {
        std::ostringstream text;
        text << "X must have orthonormal columns: entry (" << i + 1 << "," << j + 1
             << ") of X'*X - I is " << entry << "; pass orth(X), or the Q of qr(X, 0).";
        return Fail("kestrel:gateway:notOrthonormal", text.str());
      }
    }
  }
  return CallError{};
}

// "6-by-5": the shape of an argument, for messages.
std::string ShapeOf(const mxArray* a) {
  return std::to_string(mxGetM(a)) + "-by-" + std::to_string(mxGetN(a));
}

// The messages of the size checks start with the module's long-standing texts and go on to say
// what was expected.
CallError CheckArguments(int nrhs, const mxArray* prhs[], double* largestB) {
  if (nrhs < kInputCount) {
    return Fail("kestrel:gateway:argumentCount",
                "The number of arguments should be at least six.\nThe six are B, D, X0, HasHHR, "
                "ParamSet and params; the call gave " +
                    std::to_string(nrhs) + ".");
  }
  double largest[3] = {0.0, 0.0, 0.0};
  bool exactlySymmetric[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    const CallError error = CheckNumericArgument(prhs[i], i, &largest[i], &exactlySymmetric[i]);
    if (error.failed()) return error;
  }
  const std::size_t n = mxGetM(prhs[0]), p = mxGetM(prhs[1]);
  if (mxGetN(prhs[0]) != n) {
    return Fail("kestrel:gateway:sizeOfB",
                "The size of matrix B is not correct.\nB must be "
                "square (n-by-n); it is " +
                    ShapeOf(prhs[0]) + ".");
  }
  if (mxGetN(prhs[1]) != 1) {
    return Fail("kestrel:gateway:sizeOfD",
                "The size of the D is not correct!\nD must be one column of p entries, the "
                "diagonal of D, one per column of X0; it is " +
                    ShapeOf(prhs[1]) + ".");
  }
  if (mxGetM(prhs[2]) != n || mxGetN(prhs[2]) != p) {
    return Fail("kestrel:gateway:sizeOfX",
                "The size of the initial X is not correct!\nX0 must be " + std::to_string(n) +
                    "-by-" + std::to_string(p) +
                    " (n, the order of B, by p, the length of D); it is " + ShapeOf(prhs[2]) + ".");
  }
  if (p < 1 || p > n) {
    return Fail("kestrel:gateway:columnCount",
                "The number of columns p = " + std::to_string(p) + " (the length of D) must be " +
                    "at least 1 and at most n = " + std::to_string(n) + " (the order of B).");
  }
  const auto order = static_cast<std::int64_t>(n);
  *largestB = largest[0];
  CallError error;
  if (mxIsSparse(prhs[0])) {
    error = CheckSparseSymmetry(prhs[0], kSymmetryTolerance);
  } else if (!exactlySymmetric[0]) {
    error = CheckSymmetry(mxGetPr(prhs[0]), order);
  }
  if (error.failed()) return error;
  error = CheckMagnitude(largest[0], mxGetPr(prhs[1]), order, static_cast<std::int64_t>(p));
  if (error.failed()) return error;
  error = CheckOrthonormality(mxGetPr(prhs[2]), static_cast<std::int64_t>(n),
                              static_cast<std::int64_t>(p));
  if (error.failed()) return error;
  return CallError{};
}

ParameterMap ParametersOf(const mxArray* s) {
  ParameterMap params;
  // An empty struct array has no element 0, and some hosts do not check the index.
  if (mxGetNumberOfElements(s) == 0) return params;
  const int count = mxGetNumberOfFields(s);
  for (int i = 0; i < count; ++i) {
    // Fields without a scalar value (the function handles, an empty value) set no parameter.
    double value = 0.0;
    if (!ScalarValue(mxGetFieldByNumber(s, 0, i), &value)) continue;
    params.emplace(mxGetFieldNameByNumber(s, i), value);
  }
  return params;
}

// Whether the run prints at all: DEBUG = 0 (NOOUTPUT) promises silence, so even the size line
// waits for level 1.
bool PrintsAtAll(const ParameterMap& params) {
  const auto debug = params.find("DEBUG");
  return debug == params.end() || TruncateToInt32(debug->second) > NOOUTPUT;
}

bool FlagIsSet(const mxArray* s, const char* name) {
  double value = 0.0;
  return ScalarValue(FindField(s, 0, name), &value) && std::fabs(value) > kFlagThreshold;
}

mxArray* ColumnOf(const double* values, std::int64_t length) {
  mxArray* column = mxCreateDoubleMatrix(static_cast<mwSize>(length), 1, mxREAL);
  if (length > 0) std::memcpy(mxGetPr(column), values, sizeof(double) * length);
  return column;
}

// Output 16, the run's account of itself: why it stopped, whether the returned point meets
// the criterion the run used, which criterion with which tolerance, the line search's last
// status (line-search solvers; empty otherwise) and the method.
// One gradient check of the run (IsCheckGradHess): where, its steps and their judgement.
struct CheckedPoint {
  const char* where;
  std::vector<GradCheckRow> rows;
  GradCheckJudgement judged;
};

mxArray* ColumnFromRows(const std::vector<GradCheckRow>& rows,
                        const std::function<double(const GradCheckRow&)>& figure) {
  std::vector<double> values;
  for (const GradCheckRow& row : rows) values.push_back(figure(row));
  return ColumnOf(values.data(), static_cast<std::int64_t>(values.size()));
}

// The checks as a 1-by-K struct (0-by-0 without a check): per point its steps, the two errors
// whose slopes were judged, the slopes seen (NaN when none could be read), the verdicts and their
// explanation.
mxArray* GradientChecksOf(const std::vector<CheckedPoint>& checks) {
  const char* fields[] = {
      "point",          "step",          "first_order_error", "second_order_error",
      "gradient_slope", "hessian_slope", "gradient_ok",       "hessian_ok",
      "verdict"};
  const mwSize count = checks.size();
  mxArray* result = mxCreateStructMatrix(count > 0 ? 1 : 0, count, 9, fields);
  const double unseen = std::numeric_limits<double>::quiet_NaN();
  for (mwSize k = 0; k < count; ++k) {
    const CheckedPoint& check = checks[k];
    const GradCheckJudgement& judged = check.judged;
    mxSetFieldByNumber(result, k, 0, mxCreateString(check.where));
    mxSetFieldByNumber(result, k, 1,
                       ColumnFromRows(check.rows, [](const GradCheckRow& r) { return r.step; }));
    mxSetFieldByNumber(result, k, 2, ColumnFromRows(check.rows, [](const GradCheckRow& r) {
                         return r.FirstOrderError();
                       }));
    mxSetFieldByNumber(result, k, 3, ColumnFromRows(check.rows, [](const GradCheckRow& r) {
                         return r.SecondOrderError();
                       }));
    mxSetFieldByNumber(
        result, k, 4,
        mxCreateDoubleScalar(judged.gradient.judged ? judged.gradient.slope : unseen));
    mxSetFieldByNumber(result, k, 5,
                       mxCreateDoubleScalar(judged.hessian.judged ? judged.hessian.slope : unseen));
    mxSetFieldByNumber(result, k, 6, mxCreateLogicalScalar(judged.gradientOk));
    mxSetFieldByNumber(result, k, 7, mxCreateLogicalScalar(judged.hessianOk));
    mxSetFieldByNumber(result, k, 8, mxCreateString(judged.text.c_str()));
  }
  return result;
}

mxArray* InfoOf(const Solvers& solver, const std::vector<CheckedPoint>& checks) {
  const char* fields[] = {"stop_reason",        "converged", "criterion",     "tolerance",
                          "line_search_status", "method",    "gradient_check"};
  mxArray* info = mxCreateStructMatrix(1, 1, 7, fields);
  const auto* lineSearch = dynamic_cast<const SolversLS*>(&solver);
  mxSetFieldByNumber(info, 0, 0, mxCreateString(StopReasonName(solver.GetStopReason())));
  mxSetFieldByNumber(info, 0, 1, mxCreateLogicalScalar(solver.Converged()));
  mxSetFieldByNumber(info, 0, 2,
                     mxCreateString(solver.HasStopTestFunction()
                                        ? "IsStopped"
                                        : StoppingCriterionName(solver.GetStopCriterion())));
  mxSetFieldByNumber(info, 0, 3, mxCreateDoubleScalar(solver.GetTolerance()));
  mxSetFieldByNumber(
      info, 0, 4,
      mxCreateString(lineSearch != nullptr ? LineSearchStatusName(lineSearch->GetLSstatus()) : ""));
  mxSetFieldByNumber(info, 0, 5, mxCreateString(solver.GetMethodName().c_str()));
  mxSetFieldByNumber(info, 0, 6, GradientChecksOf(checks));
  return info;
}

// The fifteen results, and the sixteenth when asked for, as many as the host has room for
// (always the first), as the caller's problem has them.
CallError FillOutputs(int nlhs, mxArray* plhs[], const Solvers& solver,
                      const std::vector<CheckedPoint>& checks) {
  const int count = nlhs < 1 ? 1 : (nlhs < kOutputCount ? nlhs : kOutputCount);
  const double scale = solver.GetCostScale();
  mxArray* point = nullptr;
  const std::string error = ElementToHostStruct(&point, solver.GetCurrentPoint());
  if (!error.empty()) return Fail("kestrel:gateway:fieldName", error);
  plhs[0] = point;
  Unscale(point, scale, kScaledTemporaries, std::size(kScaledTemporaries));
  const double gradNormRatio = solver.GetGradNorm() / solver.GetInitialGradNorm();
  const double scalars[] = {solver.GetTrialCost() / scale,
                            solver.GetGradNorm() / scale,
                            gradNormRatio,
                            static_cast<double>(solver.GetIterCount()),
                            static_cast<double>(solver.Getnf()),
                            static_cast<double>(solver.Getng()),
                            static_cast<double>(solver.GetnR()),
                            static_cast<double>(solver.GetnV()),
                            static_cast<double>(solver.GetnVp()),
                            static_cast<double>(solver.GetnH()),
                            solver.GetElapsedTime()};
  for (int i = 1; i < count && i <= 11; ++i) plhs[i] = mxCreateDoubleScalar(scalars[i - 1]);
  // The histories were recorded as the caller's problem has them.
  const std::int64_t length = solver.GetHistoryLength();
  const double* histories[] = {solver.GetCostHistory(), solver.GetGradNormHistory(),
                               solver.GetTimeHistory()};
  for (int i = 12; i < count && i < 15; ++i) {
    plhs[i] = ColumnOf(histories[i - 12], histories[i - 12] != nullptr ? length : 0);
  }
  if (count > 15) plhs[15] = InfoOf(solver, checks);
  return CallError{};
}

// The parameters name no method: say what the sixth argument must be.
CallError NoMethodError(const mxArray* options) {
  std::string names;
  for (const SolverEntry& entry : SolverRegistry()) {
    names += std::string(names.empty() ? "" : ", ") + entry.name;
  }
  const std::string what =
      mxIsStruct(options) && mxGetNumberOfElements(options) > 0
          ? " Set params.method to the name of a solver: " + names + "."
          : " The sixth argument must be a struct whose field method names the solver (one of " +
                names + "); it is " + Describe(options) + ".";
  return Fail("kestrel:gateway:noMethod", "A method must be specified." + what);
}

// Installs the host callbacks the parameter structure asks for, bound to this call's state.
CallError InstallCallbacks(const mxArray* options, Solvers& solver, CallbackState& state) {
  if (const mxArray* stop = FindField(options, 0, "IsStopped")) {
    if (!mxIsClass(stop, "function_handle")) {
      return Fail("kestrel:gateway:notAHandle",
                  "IsStopped must be a function handle (it is " + Describe(stop) +
                      "); pass one such as @(x, gf, f, ngf, ngf0) ngf < 1e-6, or remove the "
                      "field.");
    }
    state.stopHandle = stop;
    solver.SetStopTestFunction(
        [&state](const Element* x, const Element* gf, double f, double ngf, double ngf0) {
          return HostStopTest(state, x, gf, f, ngf, ngf0);
        });
  }
  if (const mxArray* search = FindField(options, 0, "LinesearchInput")) {
    // A trust-region solver has no line search and does not read the field.
    if (auto* lineSearch = dynamic_cast<SolversLS*>(&solver)) {
      if (!mxIsClass(search, "function_handle")) {
        return Fail("kestrel:gateway:notAHandle",
                    "LinesearchInput must be a function handle (it is " + Describe(search) +
                        "); pass one such as @(x, d, t0, s0) t0, or remove the field.");
      }
      state.linesearchHandle = search;
      lineSearch->SetLinesearchInput(
          [&state](const Element* x, const Element* eta, double step, double slope) {
            return HostLineSearch(state, x, eta, step, slope);
          });
    }
  }
  return CallError{};
}

// The call itself. `facts` collects what an error raised deep inside needs to say.
CallError Solve(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[], CallFacts& facts) {
  // Known from the start, so that a failed allocation in the argument checks names them.
  if (nrhs >= 2 && prhs[0] != nullptr && prhs[1] != nullptr) {
    facts.n = static_cast<std::int64_t>(mxGetM(prhs[0]));
    facts.p = static_cast<std::int64_t>(mxGetM(prhs[1]));
  }
  double largestB = 0.0;
  const CallError argumentError = CheckArguments(nrhs, prhs, &largestB);
  if (argumentError.failed()) return argumentError;
  const bool sparseB = mxIsSparse(prhs[0]);
  // One product for every problem over this B: the run's and the caller's (gradient check).
  const std::shared_ptr<const SymmetricOperator> B =
      sparseB ? SparseOperatorOf(prhs[0])
              : std::make_shared<DenseSymmetricOperator>(
                    mxGetPr(prhs[0]), static_cast<std::int64_t>(mxGetM(prhs[0])));
  const double* D = mxGetPr(prhs[1]);
  const double* X = mxGetPr(prhs[2]);
  const std::int64_t n = facts.n = static_cast<std::int64_t>(mxGetM(prhs[0]));
  const std::int64_t p = facts.p = static_cast<std::int64_t>(mxGetM(prhs[1]));
  // The flag and the selector are read as leniently as the parameters: a value without a scalar
  // (empty, a struct, a cell) counts as 0.
  double flag = 0.0, selector = 0.0;
  ScalarValue(prhs[3], &flag);
  ScalarValue(prhs[4], &selector);
  const std::int64_t hasHHR = TruncateToInteger(flag);
  const std::int64_t paramSet = TruncateToInteger(selector);
  const mxArray* options = prhs[5];
  // The parameters are element 0 of the struct; of a struct array the other elements are not
  // read, which the caller is told.
  if (mxIsStruct(options) && mxGetNumberOfElements(options) > 1) {
    const std::string text =
        "The sixth argument is a " + std::to_string(mxGetM(options)) + "-by-" +
        std::to_string(mxGetN(options)) +
        " struct array; only its first element is read as the solver parameters. Pass one "
        "struct (1-by-1), such as struct('method', 'RSD').";
    mexWarnMsgIdAndTxt("kestrel:params:structArray", "%s", text.c_str());
  }
  const ParameterMap params = mxIsStruct(options) ? ParametersOf(options) : ParameterMap();
  if (PrintsAtAll(params)) StandardOutput() << "(n, p):" << n << "," << p << std::endl;

  // The generator was seeded with 0 when the call began (CallGuards).
  auto initial = std::make_unique<StieVariable>(n, p);
  double* x0 = initial->WriteEntireData();
  if (x0 == nullptr) return OutOfMemoryError(facts, BlockBytes(n * p, sizeof(double)).value_or(0));
  std::memcpy(x0, X, sizeof(double) * n * p);
  auto manifold = std::make_unique<Stiefel>(n, p);
  if (paramSet == 1) manifold->SelectParamSet1();
  if (paramSet == 2) manifold->SelectParamSet2();
  if (paramSet == 3) manifold->SelectParamSet3();
  // The problem solved is s·(the caller's), through D scaled by the power of two s.
  const int exponent = ProblemScaleExponent(largestB, D, p);
  const double scale = std::ldexp(1.0, exponent);
  std::vector<double> scaledD;
  if (exponent != 0) {
    for (std::int64_t i = 0; i < p; ++i) scaledD.push_back(std::ldexp(D[i], exponent));
  }
  auto problem = std::make_unique<StieBrockett>(B, scale != 1.0 ? scaledD.data() : D, p);
  problem->SetDomain(manifold.get());
  manifold->SetHasHHR(hasHHR != 0);
  facts.tangentLength = manifold->GetTangentPrototype()->GetLength();

  if (const auto lengthSY = params.find("LengthSY"); lengthSY != params.end()) {
    facts.lengthSY = lengthSY->second;
  }
  const mxArray* method = FindField(options, 0, "method");
  if (method == nullptr) return NoMethodError(options);
  const CallError methodError = ResolveMethod(method, &facts.method);
  if (methodError.failed()) return methodError;
  const CallError settingsError = CheckSettings(options, facts.method);
  if (settingsError.failed()) return settingsError;
  if (sparseB) {
    const CallError scaleError = CheckSparseProblemScale(facts, paramSet);
    if (scaleError.failed()) return scaleError;
  }
  const CallError memoryError = CheckDenseOperatorsFit(facts);
  if (memoryError.failed()) return memoryError;
  const CallError solveError = CheckSolveFits(facts);
  if (solveError.failed()) return solveError;
  // The kernels' threads follow the size rule for this problem, under the BLAS's count.
  const SolveThreads threads(facts.n, facts.p);
  // Declared before the solver, whose callbacks refer to it.
  CallbackState callbacks;
  std::unique_ptr<Solvers> solver = CreateSolver(facts.method, problem.get(), initial.get());
  solver->SetParams(params);
  solver->SetCostScale(scale);
  callbacks.scale = scale;
  const CallError callbackError = InstallCallbacks(options, *solver, callbacks);
  if (callbackError.failed()) return callbackError;
  solver->SetRecordHistory(FlagIsSet(options, "RecordHistory"));
  if (double interval = 0.0; ScalarValue(FindField(options, 0, "ProgressInterval"), &interval)) {
    solver->SetProgressInterval(interval);
  }
  if (FlagIsSet(options, "IsCheckParams")) solver->CheckParams();
  solver->Run();

  std::vector<CheckedPoint> checks;
  if (FlagIsSet(options, "IsCheckGradHess")) {
    // The check prints costs: it runs on the caller's problem, whatever scale the run used.
    StieBrockett callers(B, D, p);
    callers.SetDomain(manifold.get());
    Problem& checked = scale == 1.0 ? static_cast<Problem&>(*problem) : callers;
    checked.CheckGradHess(initial.get());
    checks.push_back({"the initial point", checked.GetCheckRows(), {}});
    // Nothing cached during the run may be reused by the check at the final point.
    std::unique_ptr<Element> final(solver->GetCurrentPoint()->NewEmptyLike());
    solver->GetCurrentPoint()->CopyInto(final.get());
    final->RemoveAllTempData();
    checked.CheckGradHess(final.get());
    checks.push_back({"the final point", checked.GetCheckRows(), {}});
    for (CheckedPoint& check : checks) check.judged = JudgeGradCheck(check.rows, check.where);
  }
  return FillOutputs(nlhs, plhs, *solver, checks);
}

// Solve, with the ends that come from deep inside turned into the call's error: every owner of
// Solve has died when a handler here runs. std::bad_alloc also comes from the standard
// containers of the library (workspaces), std::length_error from one asked for more than it can
// hold. Nothing else is caught: the host's own error exit must go on to the host.
CallError RunCall(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  CallFacts facts;
  try {
    if (IsCatalogueCall(nrhs, prhs)) return MethodCatalogue(nlhs, plhs);
    if (IsStartCall(nrhs, prhs)) return StartPoint(nlhs, plhs, nrhs, prhs);
    return Solve(nlhs, plhs, nrhs, prhs, facts);
  } catch (const CallAbort& abort) {
    return abort.error;
  } catch (const BlockAllocationFailure& failure) {
    return OutOfMemoryError(facts, failure.bytes());
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError(facts, 0);
  } catch (const std::length_error&) {
    return OutOfMemoryError(facts, 0);
  }
}

}  // namespace
}  // namespace KESTREL

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  KESTREL::CallError error;
  {
    // Declared first, so it dies last: after every block of the call has been given back, on
    // a return and on an unwinding error alike, the host gets their memory back.
    KESTREL::ScopedCachedBlockRelease cachedBlocks;
    KESTREL::ScopedHostConsole console(KESTREL::WriteToHostConsole);
    std::optional<KESTREL::StandardOutputToConsole> standardOutput;
    if (KESTREL::kHostConsoleTakesStandardOutput) standardOutput.emplace(KESTREL::PrintOnHost);
    KESTREL::CallGuards guards;
    error = KESTREL::RunCall(nlhs, plhs, nrhs, prhs);
  }
  if (!error.failed()) return;
  if (error.id.empty()) mexErrMsgTxt(error.message.c_str());
  mexErrMsgIdAndTxt(error.id.c_str(), "%s", error.message.c_str());
}
