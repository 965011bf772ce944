#include "gateway/Arguments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/SparseArgument.h"
#include "problems/brockett/Symmetry.h"

namespace KESTREL {
namespace {

// XᵀX must equal I to this accuracy (entrywise). The cost at an X off the manifold is not one
// the retracted trial points can be compared with: from 1.5·X, say, every orthonormal trial
// costs more than the start, the first line search fails and the run ends far from the
// optimum. The Q of a QR factorisation meets it by many digits.
constexpr double kOrthonormalityTolerance = 1e-8;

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

}  // namespace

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

}  // namespace KESTREL
