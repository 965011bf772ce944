/*
 * Finds a few eigenvalues at one end of a symmetric sparse matrix's spectrum with ARPACK, whose
 * routines are looked up at run time. ArpackExtremeEigenvalues sizes the workspace, answers
 * dsaupd's requests for products with B until it stops asking, and then has dseupd extract the
 * values from the same arrays. An ARPACK failure comes back as a reason in the result, while a
 * count out of range throws.
 */
#include "tools/checks/SparseEigen.h"

#include <algorithm>
#include <stdexcept>

#include "tools/system/IsolatedLibrary.h"
#include "tools/system/Signals.h"

namespace KESTREL::tools {
namespace {

constexpr IsolatedLibrary kArpack{"libarpack.so.2", "libarpack2", "--verify for a sparse B"};

// ARPACK's ISO C entry points (arpack-ng 3.8, LP64: every integer is an int).
using Dsaupd = void (*)(int* ido, const char* bmat, int n, const char* which, int nev, double tol,
                        double* resid, int ncv, double* v, int ldv, int* iparam, int* ipntr,
                        double* workd, double* workl, int lworkl, int* info);
using Dseupd = void (*)(int rvec, const char* howmny, const int* select, double* d, double* z,
                        int ldz, double sigma, const char* bmat, int n, const char* which, int nev,
                        double tol, double* resid, int ncv, double* v, int ldv, int* iparam,
                        int* ipntr, double* workd, double* workl, int lworkl, int* info);

// The reverse-communication requests dsaupd makes of its caller.
constexpr int kIdoMultiply = 1;
// In the standard problem solved here both requests want the same product, so the loop answers
// them alike.
constexpr int kIdoMultiplyFirst = -1;
constexpr int kIdoDone = 99;

std::string InfoText(const char* routine, int info) {
  return "ARPACK's " + std::string(routine) + " failed (info " + std::to_string(info) + ")";
}

struct ArpackRoutines {
  Dsaupd dsaupd = IsolatedFunction<Dsaupd>(kArpack, "dsaupd_c");
  Dseupd dseupd = IsolatedFunction<Dseupd>(kArpack, "dseupd_c");
};

// The static is built on the first call, so both lookups happen together and once; if one throws,
// the next call tries again.
const ArpackRoutines& Arpack() {
  static const ArpackRoutines routines;
  return routines;
}

}  // namespace

void RequireArpack() { Arpack(); }

ArpackResult ArpackExtremeEigenvalues(const SparseMatrix& B, std::size_t count, bool largest,
                                      double tolerance, int max_restarts) {
  if (count < 1 || count >= B.n || B.n > static_cast<std::size_t>(INT32_MAX / 8)) {
    throw std::invalid_argument("ArpackExtremeEigenvalues needs 1 <= count < n < 2^28");
  }
  const Dsaupd dsaupd = Arpack().dsaupd;
  const Dseupd dseupd = Arpack().dseupd;
  // ARPACK's own BLAS follows the command's thread count; one under an address-space limit,
  // whose room the command's BLAS threads share already.
  const BlasThreadControl command = FindBlasThreadControl();
  // Stays in force through dseupd too; its destructor puts the previous count back on each return
  // and when an interrupt throws.
  const ScopedBlasThreads threads(
      {ThreadSource::kRule, BlasThreadCap() || command.get == nullptr ? 1 : command.get()},
      IsolatedBlasThreadControl(kArpack));
  const int n = static_cast<int>(B.n);
  // ARPACK requires nev < n, hence the cap at n - 1. The extra values are dropped after the sort
  // at the end.
  const std::size_t sought = std::min(count + kArpackExtraEigenvalues, B.n - 1);
  const int nev = static_cast<int>(sought);
  // Keeps nev < ncv <= n, as ARPACK demands: sought is at most n - 1, so even the cap at n leaves
  // room. With n = 250 and sought = 140, 2 * 140 + 1 = 281 is cut to 250.
  const int ncv =
      static_cast<int>(std::min<std::size_t>(B.n, std::max(2 * sought + 1, kArpackMinimumBasis)));
  // The least dsaupd accepts, ncv² + 8 ncv: 64500 for ncv = 250.
  const int lworkl = ncv * (ncv + 8);
  const char* which = largest ? "LA" : "SA";
  std::vector<double> resid(B.n), v(B.n * static_cast<std::size_t>(ncv)), workd(3 * B.n),
      workl(static_cast<std::size_t>(lworkl));
  // iparam: exact shifts (1), the restart limit, block size 1, mode 1 (A x = lambda x).
  int iparam[11] = {1, 0, max_restarts, 1, 0, 0, 1, 0, 0, 0, 0};
  int ipntr[14] = {};
  int ido = 0;
  int info = 0;  // 0: ARPACK draws its own (reproducible) random start
  ArpackResult result;
  // ARPACK keeps its state between calls in ido and these arrays, so nothing but the requested
  // product may be written to them.
  while (true) {
    dsaupd(&ido, "I", n, which, nev, tolerance, resid.data(), ncv, v.data(), n, iparam, ipntr,
           workd.data(), workl.data(), lworkl, &info);
    if (ido != kIdoMultiply && ido != kIdoMultiplyFirst) break;
    ThrowIfInterrupted();
    // ipntr holds Fortran positions counted from 1, so 1 means workd[0]. The first names the
    // vector to multiply, the second where the product goes.
    B.Multiply(&workd[static_cast<std::size_t>(ipntr[0] - 1)],
               &workd[static_cast<std::size_t>(ipntr[1] - 1)]);
    ++result.products;
  }
  // dsaupd replaces the restart limit in iparam[2] with the number of restarts it took.
  result.restarts = iparam[2];
  if (ido != kIdoDone || info < 0) {
    result.reason = InfoText("dsaupd", info);
    return result;
  }
  if (info == 1) {
    result.reason = "ARPACK did not converge: " + std::to_string(iparam[4]) + " of the " +
                    std::to_string(count) + (largest ? " largest" : " smallest") +
                    " eigenvalues met its tolerance after " + std::to_string(iparam[2]) +
                    " restarts";
    return result;
  }
  // Other positive codes end here, such as 3, when no shifts could be applied.
  if (info != 0) {
    result.reason = "ARPACK did not converge: " + InfoText("dsaupd", info);
    return result;
  }
  std::vector<int> select(static_cast<std::size_t>(ncv));
  std::vector<double> values(sought);
  // With rvec 0 only eigenvalues are computed, so v merely fills the place of the eigenvector
  // output and sigma is not used. The arguments shared with dsaupd must arrive as its last call
  // left them.
  dseupd(0, "A", select.data(), values.data(), v.data(), n, 0.0, "I", n, which, nev, tolerance,
         resid.data(), ncv, v.data(), n, iparam, ipntr, workd.data(), workl.data(), lworkl, &info);
  if (info != 0) {
    result.reason = InfoText("dseupd", info);
    return result;
  }
  // Increasing order lets the caller pair values by position. With five values and count = 2, the
  // largest end keeps the last two and the smallest end the first two.
  std::sort(values.begin(), values.end());
  // The count at the wanted end.
  result.values.assign(
      largest ? values.end() - static_cast<std::ptrdiff_t>(count) : values.begin(),
      largest ? values.end() : values.begin() + static_cast<std::ptrdiff_t>(count));
  result.converged = true;
  return result;
}

}  // namespace KESTREL::tools
