// Stiefel retractions, their differentials and cotangent vectors, and the locking scale β.
//
//   QF          – Y = qf(X + η): the Q factor of the thin QR factorisation of X + η, signs
//                 chosen so that R has a non-negative diagonal. The factorisation stays on Y as
//                 "HHR"/"HHRTau" (and "HHRT" at large n, see BlockReflectors.h): the
//                 differential, the cotangent vector and the intrinsic coordinates at Y all
//                 reuse it instead of factorising again.
//   CONSTRUCTED – Y = [X, X⊥]·exp(A)·[I_p; 0] for the skew n×n matrix A = [[Ω, −Kᵀ], [K, 0]]
//                 whose coordinates η holds; the rotated complement becomes Y's "Perp", so the
//                 basis at Y is the one carried along by the step.
// Tangent vectors come in the manifold's representation (coordinates when IsIntrApproach is
// set); the QF operations work on n×p matrices and convert at their ends.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/BlockCopy.h"
#include "linalg/Reduction.h"
#include "linalg/SkinnyProducts.h"
#include "manifolds/stiefel/BlockReflectors.h"
#include "manifolds/stiefel/Stiefel.h"
#include "storage/SharedSpace.h"
#include "utilities/Console.h"

namespace KESTREL {
namespace {

constexpr BlasInt kUnitStride = 1;
constexpr double kSqrt2 = 1.41421356237309504880;
// An off-diagonal Schur entry at most this large is a zero eigenvalue, not a rotation block.
constexpr double kRotationThreshold = 2.220446049250313e-16;

BlasInt AsBlasInt(std::int64_t value) { return static_cast<BlasInt>(value); }

std::size_t AsCount(std::int64_t value) { return static_cast<std::size_t>(value); }

// σᵢ for the R stored on and above the diagonal of an n×p factorisation: a zero diagonal entry
// counts as positive.
std::vector<double> DiagonalSigns(const double* factor, std::int64_t n, std::int64_t p) {
  std::vector<double> signs(AsCount(p));
  for (std::int64_t i = 0; i < p; ++i) signs[AsCount(i)] = factor[i + i * n] >= 0.0 ? 1.0 : -1.0;
  return signs;
}

// Scales column i of the n×p matrix B by σᵢ (applies diag(σ) from the right).
void ScaleColumns(const std::vector<double>& signs, std::int64_t n, double* B) {
  const BlasInt rows = AsBlasInt(n);
  for (std::size_t i = 0; i < signs.size(); ++i) {
    dscal_(&rows, &signs[i], B + static_cast<std::int64_t>(i) * n, &kUnitStride);
  }
}

// The values of x's temporary name, or null (a missing one has been reported by the lookup).
const double* TempValues(const Element* x, const char* name) {
  const SharedSpace* temp = x->GetTempData(name);
  return temp == nullptr ? nullptr : temp->ReadData();
}

// Whether every value of e is a finite number (an element without values counts as finite).
// v·0 is ±0 for a finite v and NaN for NaN and ±Inf, so the sums below are 0 exactly when every
// value is finite. Four running sums without an early exit keep the test to a few instructions
// per value: it runs at every retraction, where a branch per value costs as much as a sizeable
// part of a small QR.
bool AllFinite(const Element* e) {
  const double* v = e->ReadData();
  if (v == nullptr) return true;
  const std::int64_t length = e->GetLength();
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    for (int k = 0; k < 4; ++k) sums[k] += v[i + k] * 0.0;
  }
  for (; i < length; ++i) sums[0] += v[i] * 0.0;
  return sums[0] + sums[1] + sums[2] + sums[3] == 0.0;
}

// A temporary of the given shape whose entries are all NaN.
SharedSpace* NaNTemp(std::int64_t rows, std::int64_t cols) {
  auto temp = std::make_unique<SharedSpace>(2, rows, cols);
  double* v = temp->WriteEntireData();
  if (v == nullptr) return nullptr;
  std::fill(v, v + rows * cols, std::numeric_limits<double>::quiet_NaN());
  return temp.release();
}

}  // namespace

void Stiefel::Retraction(const Element* x, const Element* etax, Element* result) {
  // A point or step with NaN or infinite entries has no retraction, and LAPACK's factorisations
  // can spend seconds iterating on them (dgees on a NaN matrix): the result is a point of NaN,
  // whose cost is NaN, which every line search and trust-region test refuses. It carries the
  // temporaries the retraction leaves, also NaN, so that what reads them afterwards (the
  // differentiated retraction, the intrinsic coordinates) finds them.
  if (!AllFinite(x) || !AllFinite(etax)) {
    double* Y = result->WriteEntireData();
    if (Y == nullptr) return;
    std::fill(Y, Y + result->GetLength(), std::numeric_limits<double>::quiet_NaN());
    const bool qf = retraction == QF;
    const struct {
      const char* name;
      std::int64_t rows, cols;
    } temps[] = {{qf ? "HHR" : "Perp", n, qf ? p : n - p}, {"HHRTau", p, 1}, {"HHRT", p, p}};
    const int count = !qf ? 1 : UseBlockReflectors(n, p) ? 3 : 2;
    for (int i = 0; i < count; ++i) {
      if (SharedSpace* temp = NaNTemp(temps[i].rows, temps[i].cols)) {
        result->AddToTempData(temps[i].name, temp);
      }
    }
    return;
  }
  if (retraction == QF) {
    RetractionQF(x, etax, result);
  } else if (retraction == CONSTRUCTED) {
    RetractionConstructed(x, etax, result);
  } else {
    StandardOutput() << "Error: Retraction has not been done!" << std::endl;
  }
}

void Stiefel::coTangentVector(const Element* x, const Element* etax, const Element* y,
                              const Element* xiy, Element* result) {
  if (retraction == QF) {
    coTangentVectorQF(x, etax, y, xiy, result);
  } else if (retraction == CONSTRUCTED) {
    coTangentVectorConstructed(x, etax, y, xiy, result);
  } else {
    StandardOutput() << "Error: coTangentVector has not been done!" << std::endl;
  }
}

void Stiefel::DiffRetraction(const Element* x, const Element* etax, const Element* y,
                             const Element* xix, Element* result, bool SameDirection) {
  if (retraction == QF) {
    DiffRetractionQF(x, etax, y, xix, result, SameDirection);
  } else if (retraction == CONSTRUCTED) {
    DiffRetractionConstructed(x, etax, y, xix, result, SameDirection);
  } else {
    StandardOutput() << "Error: DiffRetraction has not been done!" << std::endl;
  }
}

double Stiefel::Beta(const Element* x, const Element* etax) {
  if (!HasHHR && !UpdBetaAlone) return 1.0;
  if (!etax->TempDataExist("beta")) {
    // The differentiated retraction along etax itself leaves the record on etax.
    std::unique_ptr<Element> y(x->NewEmptyLike());
    std::unique_ptr<Element> transported(etax->NewEmptyLike());
    Retraction(x, etax, y.get());
    DiffRetraction(x, etax, y.get(), etax, transported.get(), true);
  }
  const double* record = TempValues(etax, "beta");
  // Without a record (a setting that has no differentiated retraction) the scale stays neutral.
  return record == nullptr ? 1.0 : record[0];
}

void Stiefel::RetractionQF(const Element* x, const Element* etax, Element* result) {
  const double* X = x->ReadData();
  std::unique_ptr<Element> extrinsic;
  const double* eta = etax->ReadData();
  if (IsIntrApproach) {
    extrinsic.reset(ExtrPrototype->NewEmptyLike());
    ExtrFromIntr(x, etax, extrinsic.get());
    eta = extrinsic->ReadData();
  }
  if (X == nullptr || eta == nullptr) return;

  auto factor = std::make_unique<SharedSpace>(2, n, p);
  auto scalars = std::make_unique<SharedSpace>(1, p);
  double* H = factor->WriteEntireData();
  double* tau = scalars->WriteEntireData();
  if (H == nullptr || tau == nullptr) return;
  // One pass for H = X + η (the sum of each pair is the same as dcopy's and daxpy's).
  std::transform(X, X + n * p, eta, H, [](double a, double b) { return a + b; });

  const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p), length = AsBlasInt(n * p);

  // Every column marked as a leading column, so no pivoting takes place: a plain QR of X + η.
  std::vector<BlasInt> pivots(AsCount(p));
  for (std::int64_t i = 0; i < p; ++i) pivots[AsCount(i)] = AsBlasInt(i + 1);
  BlasInt info = 0;
  const BlasInt lwork = AsBlasInt(Workspace.Size(LapackWorkspace::GEQP3, [&] {
    double optimal = 0.0;
    const BlasInt query = -1;
    dgeqp3_(&rows, &cols, H, &rows, pivots.data(), tau, &optimal, &query, &info);
    return static_cast<std::int64_t>(optimal);
  }));
  // dorgqr below gets the same block and size: the workspace dgeqp3 asked for is ample for it.
  double* work = Workspace.Block(lwork);
  dgeqp3_(&rows, &cols, H, &rows, pivots.data(), tau, work, &lwork, &info);
  if (info < 0) StandardOutput() << "Error in qr decomposition!" << std::endl;
  for (std::int64_t i = 0; i < p; ++i) {
    if (pivots[AsCount(i)] != i + 1) StandardOutput() << "Error in qf retraction!" << std::endl;
  }
  const std::vector<double> signs = DiagonalSigns(H, n, p);

  if (UseBlockReflectors(n, p)) {
    RetractionQFBlocked(std::move(factor), std::move(scalars), signs, result);
    return;
  }

  // The result is written only now: it may be x or etax, whose values are no longer needed.
  double* Y = result->WriteEntireData();
  if (Y == nullptr) return;
  CopyBlock(H, Y, length);
  dorgqr_(&rows, &cols, &cols, Y, &rows, tau, work, &lwork, &info);
  if (info < 0) StandardOutput() << "Error in forming Q matrix!" << std::endl;
  // Q·diag(σ) is the Q factor that goes with a non-negative R diagonal.
  ScaleColumns(signs, n, Y);

  SharedSpace* raw = factor.release();
  result->AddToTempData("HHR", raw);
  raw = scalars.release();
  result->AddToTempData("HHRTau", raw);
}

void Stiefel::RetractionQFBlocked(std::unique_ptr<SharedSpace> factor,
                                  std::unique_ptr<SharedSpace> scalars,
                                  const std::vector<double>& signs, Element* result) {
  // Q·diag(σ) through the triangle T of the reflectors, which the conversions at the new point
  // reuse ("HHRT").
  auto triangle = std::make_unique<SharedSpace>(2, p, p);
  const double* H = factor->ReadData();
  const double* tau = scalars->ReadData();
  double* T = triangle->WriteEntireData();
  if (H == nullptr || tau == nullptr || T == nullptr) return;
  BlockTriangle(H, tau, n, p, T);

  double* Y = result->WriteEntireData();
  if (Y == nullptr) return;
  BlockLeadingColumns(H, T, signs.data(), n, p, Y);

  SharedSpace* raw = factor.release();
  result->AddToTempData("HHR", raw);
  raw = scalars.release();
  result->AddToTempData("HHRTau", raw);
  raw = triangle.release();
  result->AddToTempData("HHRT", raw);
}

void Stiefel::coTangentVectorQF(const Element* x, const Element*, const Element* y,
                                const Element* xiy, Element* result) {
  // result = P_X(((I − YYᵀ)·ζ + 2·Y·tril(Yᵀζ, −1))·R̃⁻ᵀ), the adjoint of DiffRetractionQF.
  const double* R = TempValues(y, "HHR");
  const double* Y = y->ReadData();
  if (R == nullptr || Y == nullptr) return;

  std::unique_ptr<Element> converted;
  const double* zeta = xiy->ReadData();
  if (IsIntrApproach) {
    converted.reset(ExtrPrototype->NewEmptyLike());
    ExtrFromIntr(y, xiy, converted.get());
    zeta = converted->ReadData();
  }
  if (zeta == nullptr) return;
  std::unique_ptr<Element> s(ExtrPrototype->NewEmptyLike());
  double* S = s->WriteEntireData();
  if (S == nullptr) return;

  const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p), length = AsBlasInt(n * p);
  const double one = 1.0;
  std::vector<double> c(AsCount(p * p));
  SkinnyGram(n, p, p, Y, n, zeta, n, c.data(), p);
  SumOverProcesses(c.data(), c.size());
  // c ← 2·tril(c, −1) − c: the strictly lower part stays, the rest changes sign.
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i <= j; ++i) c[AsCount(i + j * p)] = -c[AsCount(i + j * p)];
  }
  SkinnyTimes(n, p, p, 1.0, Y, n, c.data(), p, 0.0, S, n);
  daxpy_(&length, &one, zeta, &kUnitStride, S, &kUnitStride);
  // ·R̃⁻ᵀ = ·diag(σ)·R⁻ᵀ
  ScaleColumns(DiagonalSigns(R, n, p), n, S);
  dtrsm_("r", "u", "t", "n", &rows, &cols, &one, R, &rows, S, &rows, kBlasCharLen, kBlasCharLen,
         kBlasCharLen, kBlasCharLen);

  ExtrProjection(x, s.get(), s.get());
  if (IsIntrApproach) {
    IntrFromExtr(x, s.get(), result);
  } else {
    s->CopyInto(result);
  }
}

void Stiefel::DiffRetractionQF(const Element* x, const Element* etax, const Element* y,
                               const Element* xix, Element* result, bool SameDirection) {
  // result = (I − YYᵀ)·ξ·R̃⁻¹ + Y·ρ(Yᵀ·ξ·R̃⁻¹), ρ(B) = tril(B, −1) − tril(B, −1)ᵀ.
  const double* R = TempValues(y, "HHR");
  const double* Y = y->ReadData();
  if (R == nullptr || Y == nullptr || xix->ReadData() == nullptr) return;

  std::unique_ptr<Element> t(ExtrPrototype->NewEmptyLike());
  if (IsIntrApproach) {
    ExtrFromIntr(x, xix, t.get());
  } else {
    xix->CopyInto(t.get());
  }
  // A write access on a vector without values would hand back undefined ones.
  if (!t->HasBlock()) return;
  double* xi = t->WritePartialData();
  if (xi == nullptr || result->WriteEntireData() == nullptr) return;

  DiffRetractionQFByFactor(R, n, Y, xi);

  if (IsIntrApproach) {
    IntrFromExtr(y, t.get(), result);
  } else {
    t->CopyInto(result);
  }
  t.reset();
  if (SameDirection && (HasHHR || UpdBetaAlone)) UpdateBetaData(x, etax, xix, result);
}

void Stiefel::DiffRetractionQFByFactor(const double* R, std::int64_t ldr, const double* Y,
                                       double* xi) {
  const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p), lead = AsBlasInt(ldr);
  const double one = 1.0;
  // ξ ← ξ·R⁻¹·diag(σ) = ξ·R̃⁻¹
  dtrsm_("r", "u", "n", "n", &rows, &cols, &one, R, &lead, xi, &rows, kBlasCharLen, kBlasCharLen,
         kBlasCharLen, kBlasCharLen);
  ScaleColumns(DiagonalSigns(R, ldr, p), n, xi);
  std::vector<double> c(AsCount(p * p));
  SkinnyGram(n, p, p, Y, n, xi, n, c.data(), p);
  SumOverProcesses(c.data(), c.size());
  // c ← ρ(c) − c, so that ξ + Y·c = (I − YYᵀ)·ξ + Y·ρ(Yᵀξ).
  for (std::int64_t i = 0; i < p; ++i) {
    c[AsCount(i + i * p)] = -c[AsCount(i + i * p)];
    for (std::int64_t j = i + 1; j < p; ++j) {
      c[AsCount(i + j * p)] = -(c[AsCount(j + i * p)] + c[AsCount(i + j * p)]);
      c[AsCount(j + i * p)] = 0.0;
    }
  }
  SkinnyTimes(n, p, p, 1.0, Y, n, c.data(), p, 1.0, xi, n);
}

void Stiefel::RetractionConstructed(const Element* x, const Element* etax, Element* result) {
  const double* v = etax->ReadData();
  if (v == nullptr) return;

  const std::size_t square = AsCount(n * n);
  std::vector<double> buffer(AsCount(n * (3 * n + 2)));
  double* M = buffer.data();
  double* wr = M + square;
  double* wi = wr + n;
  double* Z = wi + n;
  double* G = Z + square;

  // M = A = [[Ω, −Kᵀ], [K, 0]] from the coordinates, in their order.
  std::int64_t i = 0;
  for (std::int64_t k = 0; k < p; ++k) {
    M[k + k * n] = 0.0;
    for (std::int64_t l = k + 1; l < p; ++l, ++i) {
      M[l + k * n] = v[i] / kSqrt2;
      M[k + l * n] = -M[l + k * n];
    }
  }
  for (std::int64_t k = 0; k < p; ++k) {
    for (std::int64_t j = p; j < n; ++j, ++i) {
      M[j + k * n] = v[i];
      M[k + j * n] = -v[i];
    }
  }
  for (std::int64_t j = p; j < n; ++j) {
    for (std::int64_t l = p; l < n; ++l) M[l + j * n] = 0.0;
  }

  // A skew matrix is normal: its real Schur form is block diagonal with rotation generators
  // [[0, θ], [−θ, 0]] and zeros, so exp(A) = Z·exp(T)·Zᵀ needs only cosines and sines.
  const BlasInt order = AsBlasInt(n);
  BlasInt sdim = 0, info = 0, lwork = -1;
  double optimal = 0.0;
  dgees_("V", "N", nullptr, &order, M, &order, &sdim, wr, wi, Z, &order, &optimal, &lwork, nullptr,
         &info, kBlasCharLen, kBlasCharLen);
  lwork = std::max<BlasInt>(1, static_cast<BlasInt>(optimal));
  std::vector<double> work(AsCount(lwork));
  dgees_("V", "N", nullptr, &order, M, &order, &sdim, wr, wi, Z, &order, work.data(), &lwork,
         nullptr, &info, kBlasCharLen, kBlasCharLen);

  const BlasInt two = 2;
  const double one = 1.0, zero = 0.0;
  for (std::int64_t l = 0; l < n;) {
    const double theta = l + 1 < n ? M[l + (l + 1) * n] : 0.0;
    if (l + 1 < n && std::fabs(theta) > kRotationThreshold) {
      const double c = std::cos(theta), s = std::sin(theta);
      const double rotation[4] = {c, -s, s, c};
      dgemm_("n", "n", &order, &two, &two, &one, Z + l * n, &order, rotation, &two, &zero,
             G + l * n, &order, kBlasCharLen, kBlasCharLen);
      l += 2;
    } else {
      dcopy_(&order, Z + l * n, &kUnitStride, G + l * n, &kUnitStride);
      l += 1;
    }
  }
  // M = G·Zᵀ = exp(A), orthogonal.
  dgemm_("n", "t", &order, &order, &order, &one, G, &order, Z, &order, &zero, M, &order,
         kBlasCharLen, kBlasCharLen);

  if (!x->TempDataExist("Perp")) ComputePerp(x);
  const double* P = TempValues(x, "Perp");
  const double* X = x->ReadData();
  const std::int64_t m = n - p;
  if ((P == nullptr && m > 0) || X == nullptr) return;

  // [Y, Y⊥] = [X, P]·exp(A). Both are formed before result is written: result may be x, whose
  // values and "Perp" are read here and would be dropped by the write.
  const BlasInt cols = AsBlasInt(p), perpCols = AsBlasInt(m);
  std::vector<double> Ynew(AsCount(n * p));
  dgemm_("n", "n", &order, &cols, &cols, &one, X, &order, M, &order, &zero, Ynew.data(), &order,
         kBlasCharLen, kBlasCharLen);
  auto perp = std::make_unique<SharedSpace>(2, n, m);
  double* Yperp = perp->WriteEntireData();
  if (Yperp == nullptr) return;
  if (m > 0) {
    dgemm_("n", "n", &order, &cols, &perpCols, &one, P, &order, M + p, &order, &one, Ynew.data(),
           &order, kBlasCharLen, kBlasCharLen);
    dgemm_("n", "n", &order, &perpCols, &cols, &one, X, &order, M + p * n, &order, &zero, Yperp,
           &order, kBlasCharLen, kBlasCharLen);
    dgemm_("n", "n", &order, &perpCols, &perpCols, &one, P, &order, M + p + p * n, &order, &one,
           Yperp, &order, kBlasCharLen, kBlasCharLen);
  }

  double* Y = result->WriteEntireData();
  if (Y == nullptr) return;
  CopyBlock(Ynew.data(), Y, n * p);
  SharedSpace* raw = perp.release();
  result->AddToTempData("Perp", raw);
}

void Stiefel::coTangentVectorConstructed(const Element*, const Element*, const Element*,
                                         const Element* xiy, Element* result) {
  xiy->CopyInto(result);
  StandardOutput()
      << "The cotangent vector for the constructed retraction has not been implemented!"
      << std::endl;
}

void Stiefel::DiffRetractionConstructed(const Element* x, const Element* etax, const Element* y,
                                        const Element* xix, Element* result, bool SameDirection) {
  if (!SameDirection) {
    StandardOutput()
        << "Warning: The differentiated retraction of the constructed retraction has not "
           "been implemented!"
        << std::endl;
    xix->CopyInto(result);
    return;
  }
  // Along the step itself the base transport stands in for the differential.
  Manifold::VectorTransport(x, etax, y, xix, result);
  if (HasHHR || UpdBetaAlone) UpdateBetaData(x, etax, xix, result);
}

void Stiefel::UpdateBetaData(const Element* x, const Element* etax, const Element* xix,
                             const Element* T) {
  // The record is the same whether xix is etax or a multiple of it: v rescales xix to |η|.
  const double etaSq = Metric(x, etax, etax);
  const double v = std::sqrt(etaSq / Metric(x, xix, xix));
  const double transportedSq = Metric(x, T, T);
  auto record = std::make_unique<SharedSpace>(1, 3);
  double* b = record->WriteEntireData();
  if (b == nullptr) return;
  b[0] = std::sqrt(etaSq / transportedSq) / v;
  b[1] = etaSq;
  b[2] = transportedSq * v * v;
  const double scale = v * b[0];
  SharedSpace* raw = record.release();
  etax->AddToTempData("beta", raw);

  if (HasHHR) {
    std::unique_ptr<Element> scaled(T->NewEmptyLike());
    T->CopyInto(scaled.get());
    ScalarTimesVector(x, scale, scaled.get(), scaled.get());
    raw = new SharedSpace(scaled.release());
    etax->AddToTempData("betaTReta", raw);
  }
}

}  // namespace KESTREL
