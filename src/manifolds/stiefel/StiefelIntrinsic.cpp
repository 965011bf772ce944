// Intrinsic coordinates of Stiefel tangent vectors.
//
// A tangent vector V at X is E·[Ω; K] for an orthogonal n×n basis E = [X, X⊥]: Ω = XᵀV is skew
// p×p and K = X⊥ᵀV is (n−p)×p. Its IntrinsicDim coordinates are √2·Ω(l, k) for l > k (column
// by column), then K column by column. The √2 turns the Frobenius inner product of tangent
// vectors into the plain dot product of their coordinates.
//
// The basis belongs to the point and is cached on it, so every conversion at one point uses the
// same one:
//   QF          – E = Q·diag(σ₁, …, σ_p, 1, …, 1), Q the Householder factor of "HHR"/"HHRTau"
//                 and σᵢ the sign of R(i, i); its first p columns are X itself. At large n Q
//                 is applied through the triangle "HHRT" (BlockReflectors.h);
//   CONSTRUCTED – E = [X, "Perp"], the complement the constructed retraction carries along.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/BlockCopy.h"
#include "linalg/VectorOps.h"
#include "manifolds/stiefel/BlockReflectors.h"
#include "manifolds/stiefel/Stiefel.h"
#include "storage/SharedSpace.h"
#include "utilities/Console.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

constexpr double kSqrt2 = 1.41421356237309504880;

BlasInt AsBlasInt(std::int64_t value) { return static_cast<BlasInt>(value); }

std::size_t AsCount(std::int64_t value) { return static_cast<std::size_t>(value); }

// Scales row i of the top p×p block of the n×p matrix B by σᵢ, the sign of R(i, i) of the
// factorisation H (a zero diagonal entry counts as positive).
void ScaleLeadingRows(const double* H, std::int64_t n, std::int64_t p, double* B) {
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < p; ++i) {
      if (H[i + i * n] < 0.0) B[i + j * n] = -B[i + j * n];
    }
  }
}

// The (n − p)·p coordinates of K, rows p … n − 1 of the n×p block B column after column, copied
// from B into k (toCoordinates) or from k into B; in slices over the worker threads for long
// blocks (a copy: the same values either way).
void CopyK(bool toCoordinates, std::int64_t n, std::int64_t p, const double* from, double* to) {
  const std::int64_t m = n - p;
  if (m <= 0) return;
  if (!IsLongVector(m * p)) {
    for (std::int64_t column = 0; column < p; ++column) {
      const double* source = toCoordinates ? from + p + column * n : from + column * m;
      double* target = toCoordinates ? to + column * m : to + p + column * n;
      std::memcpy(target, source, AsCount(m) * sizeof(double));
    }
    return;
  }
  ForEachSlice(m * p, [&](std::int64_t begin, std::int64_t end) {
    while (begin < end) {
      const std::int64_t column = begin / m, row = begin % m;
      const std::int64_t length = std::min(end - begin, m - row);
      const std::int64_t inMatrix = p + row + column * n;
      const double* source = toCoordinates ? from + inMatrix : from + begin;
      double* target = toCoordinates ? to + begin : to + inMatrix;
      std::memcpy(target, source, AsCount(length) * sizeof(double));
      begin += length;
    }
  });
}

// B (n×p, leading dimension n) = [Ω; K] from the coordinates v.
void MatrixFromCoordinates(const double* v, std::int64_t n, std::int64_t p, double* B) {
  std::int64_t i = 0;
  for (std::int64_t k = 0; k < p; ++k) {
    B[k + k * n] = 0.0;
    for (std::int64_t l = k + 1; l < p; ++l, ++i) {
      B[l + k * n] = v[i] / kSqrt2;
      B[k + l * n] = -B[l + k * n];
    }
  }
  CopyK(false, n, p, v + i, B);
}

// Makes sure x carries the Householder factorisation of its own values; false when it could not
// be made (no values, or no memory: the storage has already said so).
bool EnsureHouseholderData(const Element* x, std::int64_t n, std::int64_t p,
                           LapackWorkspace* workspace) {
  if (x->TempDataExist("HHR")) return true;
  const double* X = x->ReadData();
  if (X == nullptr) return false;
  auto factor = std::make_unique<SharedSpace>(2, n, p);
  auto scalars = std::make_unique<SharedSpace>(1, p);
  double* H = factor->WriteEntireData();
  double* tau = scalars->WriteEntireData();
  if (H == nullptr || tau == nullptr) return false;

  const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p), length = AsBlasInt(n * p);
  CopyBlock(X, H, length);
  // Every column marked as a leading column: a plain QR, so X = Q·R with R's diagonal ±1.
  std::vector<BlasInt> pivots(AsCount(p));
  for (std::int64_t i = 0; i < p; ++i) pivots[AsCount(i)] = AsBlasInt(i + 1);
  BlasInt info = 0;
  const BlasInt lwork = AsBlasInt(workspace->Size(LapackWorkspace::GEQP3, [&] {
    double optimal = 0.0;
    const BlasInt query = -1;
    dgeqp3_(&rows, &cols, H, &rows, pivots.data(), tau, &optimal, &query, &info);
    return static_cast<std::int64_t>(optimal);
  }));
  dgeqp3_(&rows, &cols, H, &rows, pivots.data(), tau, workspace->Block(lwork), &lwork, &info);

  SharedSpace* raw = factor.release();
  x->AddToTempData("HHR", raw);
  raw = scalars.release();
  x->AddToTempData("HHRTau", raw);
  if (info < 0) StandardOutput() << "Error in qr decomposition!" << std::endl;
  for (std::int64_t i = 0; i < p; ++i) {
    if (pivots[AsCount(i)] != i + 1) StandardOutput() << "Error in qf retraction!" << std::endl;
  }
  return true;
}

// B ← Qᵀ·B (transpose) or Q·B for the n×p block B and the Householder factor Q of H and tau,
// through LAPACK, one reflector at a time.
void ApplyHouseholderFactor(bool transpose, const double* H, const double* tau, std::int64_t n,
                            std::int64_t p, double* B, LapackWorkspace* workspace) {
  const char* trans = transpose ? "t" : "n";
  const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p);
  BlasInt info = 0;
  const auto use = transpose ? LapackWorkspace::ORMQR_TRANS : LapackWorkspace::ORMQR_NOTRANS;
  const BlasInt lwork = AsBlasInt(workspace->Size(use, [&] {
    double optimal = 0.0;
    const BlasInt query = -1;
    dormqr_("l", trans, &rows, &cols, &cols, H, &rows, tau, B, &rows, &optimal, &query, &info,
            kBlasCharLen, kBlasCharLen);
    return static_cast<std::int64_t>(optimal);
  }));
  dormqr_("l", trans, &rows, &cols, &cols, H, &rows, tau, B, &rows, workspace->Block(lwork), &lwork,
          &info, kBlasCharLen, kBlasCharLen);
}

// The values of x's temporary name, or null (a missing one has been reported by the lookup).
const double* TempValues(const Element* x, const char* name) {
  const SharedSpace* temp = x->GetTempData(name);
  return temp == nullptr ? nullptr : temp->ReadData();
}

}  // namespace

void Stiefel::IntrFromExtr(const Element* x, const Element* etax, Element* result) {
  if (retraction == QF) {
    IntrFromExtrHHR(x, etax, result);
  } else if (retraction == CONSTRUCTED) {
    IntrFromExtrPerp(x, etax, result);
  } else {
    StandardOutput()
        << "Warning: computing intrinsinc representation from extrinsic has not been implemented!"
        << std::endl;
  }
}

void Stiefel::ExtrFromIntr(const Element* x, const Element* intretax, Element* result) {
  if (retraction == QF) {
    ExtrFromIntrHHR(x, intretax, result);
  } else if (retraction == CONSTRUCTED) {
    ExtrFromIntrPerp(x, intretax, result);
  } else {
    StandardOutput()
        << "Warning: computing extrinsic representation from intrinsinc has not been implemented!"
        << std::endl;
  }
}

void Stiefel::IntrFromExtrHHR(const Element* x, const Element* etax, Element* result) {
  if (!EnsureHouseholderData(x, n, p, &Workspace)) return;
  const double* H = TempValues(x, "HHR");
  const double* tau = TempValues(x, "HHRTau");
  const double* eta = etax->ReadData();
  if (H == nullptr || tau == nullptr || eta == nullptr) return;

  // Every entry of B is written by the copy before anything reads it.
  double* B = Workspace.MatrixBlock(n * p);
  if (UseBlockReflectors(n, p)) {
    const double* T = BlockTriangleOf(x);
    if (T == nullptr) return;
    CopyBlock(eta, B, n * p);
    BlockApply(true, H, T, n, p, B);
  } else {
    CopyBlock(eta, B, n * p);
    ApplyHouseholderFactor(true, H, tau, n, p, B, &Workspace);
  }
  // Qᵀη has the sign-flipped rows of Xᵀη on top; undo the flips to get Eᵀη = [Ω; K].
  ScaleLeadingRows(H, n, p, B);

  double* r = result->WriteEntireData();
  if (r == nullptr) return;
  std::int64_t i = 0;
  // Taking the skew part of Ω projects a vector that is only nearly tangent.
  for (std::int64_t k = 0; k < p; ++k) {
    for (std::int64_t l = k + 1; l < p; ++l) {
      r[i++] = (B[AsCount(l + k * n)] - B[AsCount(k + l * n)]) * kSqrt2 * 0.5;
    }
  }
  CopyK(true, n, p, B, r + i);
}

void Stiefel::ExtrFromIntrHHR(const Element* x, const Element* intretax, Element* result) {
  if (!EnsureHouseholderData(x, n, p, &Workspace)) return;
  const double* H = TempValues(x, "HHR");
  const double* tau = TempValues(x, "HHRTau");
  const double* T = UseBlockReflectors(n, p) ? BlockTriangleOf(x) : nullptr;
  const double* v = intretax->ReadData();
  if (H == nullptr || tau == nullptr || v == nullptr) return;
  if (T == nullptr && UseBlockReflectors(n, p)) return;
  double* B = result->WriteEntireData();
  if (B == nullptr) return;

  MatrixFromCoordinates(v, n, p, B);
  ScaleLeadingRows(H, n, p, B);
  if (T != nullptr) {
    BlockApply(false, H, T, n, p, B);
  } else {
    ApplyHouseholderFactor(false, H, tau, n, p, B, &Workspace);
  }
}

const double* Stiefel::BlockTriangleOf(const Element* x) {
  if (!x->TempDataExist("HHRT")) {
    // Made once per point, at the first conversion there (the retraction leaves it on its
    // result).
    const double* H = TempValues(x, "HHR");
    const double* tau = TempValues(x, "HHRTau");
    if (H == nullptr || tau == nullptr) return nullptr;
    auto triangle = std::make_unique<SharedSpace>(2, p, p);
    double* T = triangle->WriteEntireData();
    if (T == nullptr) return nullptr;
    BlockTriangle(H, tau, n, p, T);
    SharedSpace* raw = triangle.release();
    x->AddToTempData("HHRT", raw);
  }
  return TempValues(x, "HHRT");
}

void Stiefel::ComputePerp(const Element* x) {
  const double* X = x->ReadData();
  if (X == nullptr) return;
  const std::int64_t m = n - p;
  auto perp = std::make_unique<SharedSpace>(2, n, m);
  double* P = perp->WriteEntireData();
  if (P == nullptr) return;
  for (std::int64_t i = 0; i < n * m; ++i) P[i] = NextNormal();

  // With p = n there is no complement: an empty "Perp" and nothing to orthonormalise.
  if (m > 0) {
    const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p), perpCols = AsBlasInt(m);
    const double one = 1.0, minusOne = -1.0, zero = 0.0;
    // P ← P − X·(XᵀP): one projection on the complement of X's columns.
    std::vector<double> W(AsCount(p * m));
    dgemm_("t", "n", &cols, &perpCols, &rows, &one, X, &rows, P, &rows, &zero, W.data(), &cols,
           kBlasCharLen, kBlasCharLen);
    dgemm_("n", "n", &rows, &perpCols, &cols, &minusOne, X, &rows, W.data(), &cols, &one, P, &rows,
           kBlasCharLen, kBlasCharLen);

    // Orthonormal columns through a pivoted QR: zero pivots leave every column free.
    std::vector<BlasInt> pivots(AsCount(m), 0);
    const BlasInt lwork = 66 * perpCols + 64;
    std::vector<double> tauAndWork(AsCount(m + lwork));
    double* tau = tauAndWork.data();
    double* work = tau + m;
    BlasInt info = 0;
    dgeqp3_(&rows, &perpCols, P, &rows, pivots.data(), tau, work, &lwork, &info);
    if (info < 0) StandardOutput() << "Error in qr decomposition!" << std::endl;
    dorgqr_(&rows, &perpCols, &perpCols, P, &rows, tau, work, &lwork, &info);
    if (info < 0) StandardOutput() << "Error in forming Q matrix!" << std::endl;
  }

  SharedSpace* raw = perp.release();
  x->AddToTempData("Perp", raw);
}

void Stiefel::IntrFromExtrPerp(const Element* x, const Element* etax, Element* result) {
  if (!x->TempDataExist("Perp")) ComputePerp(x);
  const double* P = TempValues(x, "Perp");
  const double* X = x->ReadData();
  const double* eta = etax->ReadData();
  const std::int64_t m = n - p;
  if ((P == nullptr && m > 0) || X == nullptr || eta == nullptr) return;

  const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p), perpCols = AsBlasInt(m);
  const double one = 1.0, zero = 0.0;
  // B = [Xᵀη; Pᵀη], leading dimension n.
  std::vector<double> B(AsCount(n * p));
  dgemm_("t", "n", &cols, &cols, &rows, &one, X, &rows, eta, &rows, &zero, B.data(), &rows,
         kBlasCharLen, kBlasCharLen);
  if (m > 0) {
    dgemm_("t", "n", &perpCols, &cols, &rows, &one, P, &rows, eta, &rows, &zero, B.data() + p,
           &rows, kBlasCharLen, kBlasCharLen);
  }

  double* r = result->WriteEntireData();
  if (r == nullptr) return;
  std::int64_t i = 0;
  // Only the lower triangle of Ω is read: the input is trusted to be tangent.
  for (std::int64_t k = 0; k < p; ++k) {
    for (std::int64_t l = k + 1; l < p; ++l) r[i++] = kSqrt2 * B[AsCount(l + k * n)];
  }
  CopyK(true, n, p, B.data(), r + i);
}

void Stiefel::ExtrFromIntrPerp(const Element* x, const Element* intretax, Element* result) {
  if (!x->TempDataExist("Perp")) ComputePerp(x);
  const double* P = TempValues(x, "Perp");
  const double* X = x->ReadData();
  const double* v = intretax->ReadData();
  const std::int64_t m = n - p;
  if ((P == nullptr && m > 0) || X == nullptr || v == nullptr) return;

  std::vector<double> S(AsCount(n * p));
  MatrixFromCoordinates(v, n, p, S.data());
  double* r = result->WriteEntireData();
  if (r == nullptr) return;
  const BlasInt rows = AsBlasInt(n), cols = AsBlasInt(p), perpCols = AsBlasInt(m);
  const double one = 1.0, zero = 0.0;
  // result = X·Ω + P·K
  dgemm_("n", "n", &rows, &cols, &cols, &one, X, &rows, S.data(), &rows, &zero, r, &rows,
         kBlasCharLen, kBlasCharLen);
  if (m > 0) {
    dgemm_("n", "n", &rows, &cols, &perpCols, &one, P, &rows, S.data() + p, &rows, &one, r, &rows,
           kBlasCharLen, kBlasCharLen);
  }
}

}  // namespace KESTREL
