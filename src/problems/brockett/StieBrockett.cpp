#include "problems/brockett/StieBrockett.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/Reduction.h"
#include "storage/SharedSpace.h"

namespace KESTREL {
namespace {

constexpr BlasInt kUnitStride = 1;

// M ← M·D for an n-by-p matrix M and the diagonal d of D: column j scaled by d[j].
void ScaleColumns(double* M, const double* d, std::int64_t n, std::int64_t p) {
  const BlasInt rows = static_cast<BlasInt>(n);
  for (std::int64_t j = 0; j < p; ++j) dscal_(&rows, &d[j], M + j * n, &kUnitStride);
}

// W ← W·D and the return value trace(Xᵀ·W·D), in one pass over W and X instead of p scalings
// and a dot product: at large n every pass is a read of an n×p block from the second-level
// cache or beyond. Four sums per column keep the additions independent.
double ScaleColumnsAndDot(double* W, const double* d, const double* X, std::int64_t n,
                          std::int64_t p) {
  double total = 0.0;
  for (std::int64_t j = 0; j < p; ++j) {
    double* w = W + j * n;
    const double* x = X + j * n;
    const double dj = d[j];
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
      for (int k = 0; k < 4; ++k) {
        w[i + k] *= dj;
        sums[k] += w[i + k] * x[i + k];
      }
    }
    for (; i < n; ++i) {
      w[i] *= dj;
      sums[0] += w[i] * x[i];
    }
    total += (sums[0] + sums[1]) + (sums[2] + sums[3]);
  }
  return total;
}

// From this many rows on the cost takes the fused pass; smaller cases keep dscal and ddot and
// their former results.
constexpr std::int64_t kFusedCostMinRows = 1000;

}  // namespace

StieBrockett::StieBrockett(const double* B, const double* D, std::int64_t n, std::int64_t p)
    : B(B), Operator(std::make_shared<DenseSymmetricOperator>(B, n)), D(D), n(n), p(p) {}

StieBrockett::StieBrockett(std::shared_ptr<const SymmetricOperator> op, const double* D,
                           std::int64_t p)
    : B(nullptr), Operator(std::move(op)), D(D), n(Operator->Order()), p(p) {}

StieBrockett::~StieBrockett() = default;

double StieBrockett::Cost(const Element* x) const {
  const double* X = x->ReadData();
  auto bxd = std::make_unique<SharedSpace>(x->NewEmptyLike());
  double* W = bxd->GetSharedElement()->WriteEntireData();
  if (X == nullptr || W == nullptr) return 0.0;
  Operator->Apply(X, p, W);
  double f = 0.0;
  if (n >= kFusedCostMinRows) {
    f = ScaleColumnsAndDot(W, D, X, n, p);
  } else {
    ScaleColumns(W, D, n, p);
    const BlasInt np = static_cast<BlasInt>(n * p);
    f = ddot_(&np, W, &kUnitStride, X, &kUnitStride);
  }
  SumOverProcesses(&f, 1);
  if (UseGradient) {
    SharedSpace* temp = bxd.release();
    x->AddToTempData("BxD", temp);
  }
  return f;
}

bool StieBrockett::CostDifference(const Element* x, const Element* y, double* difference) const {
  if (!x->TempDataExist("BxD") || !y->TempDataExist("BxD")) return false;
  const Element* wx = x->GetTempData("BxD")->GetSharedElement();
  const Element* wy = y->GetTempData("BxD")->GetSharedElement();
  if (wx == nullptr || wy == nullptr) return false;
  const std::int64_t length = n * p;
  if (x->GetLength() != length || y->GetLength() != length || wx->GetLength() != length ||
      wy->GetLength() != length) {
    return false;
  }
  const double* X = x->ReadData();
  const double* Y = y->ReadData();
  const double* WX = wx->ReadData();
  const double* WY = wy->ReadData();
  if (X == nullptr || Y == nullptr || WX == nullptr || WY == nullptr) return false;
  // tr((Y − X)ᵀ·B·Y·D) + tr((Y − X)ᵀ·B·X·D) = tr(YᵀBYD) − tr(XᵀBXD), since tr(YᵀBXD) = tr(XᵀBYD)
  // for symmetric B and diagonal D.
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  std::int64_t i = 0;
  for (; i + 4 <= length; i += 4) {
    for (int k = 0; k < 4; ++k) sums[k] += (Y[i + k] - X[i + k]) * (WY[i + k] + WX[i + k]);
  }
  for (; i < length; ++i) sums[0] += (Y[i] - X[i]) * (WY[i] + WX[i]);
  *difference = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  SumOverProcesses(difference, 1);
  return true;
}

void StieBrockett::EucGradient(const Element* x, Element* egf) const {
  const SharedSpace* bxd = x->GetTempData("BxD");
  if (bxd == nullptr || bxd->GetSharedElement() == nullptr) return;
  Domain->ScalarTimesVector(x, 2.0, bxd->GetSharedElement(), egf);
}

void StieBrockett::EucHessianAction(const Element* x, const Element* etax, Element* exix) const {
  const double* eta = etax->ReadData();
  double* E = exix->WriteEntireData();
  if (eta == nullptr || E == nullptr) return;
  Operator->Apply(eta, p, E);
  ScaleColumns(E, D, n, p);
  Domain->ScalarTimesVector(x, 2.0, exix, exix);
}

void StieBrockett::SetPreconditioner(BrockettPreconditioner::BlockSolve solve) {
  preconditioner_.reset();
  preconditionedPoint_.clear();
  preconditionerUsable_ = false;
  if (solve) preconditioner_ = std::make_unique<BrockettPreconditioner>(n, p, D, std::move(solve));
}

bool StieBrockett::PreconditionerAt(const Element* x) const {
  const double* X = x->ReadData();
  const auto length = static_cast<std::size_t>(n * p);
  if (X == nullptr || static_cast<std::size_t>(x->GetLength()) != length) return false;
  // Whether x is the point M was set for: on every process together, when the rows are spread.
  double changed = preconditionedPoint_.size() == length &&
                           std::equal(X, X + length, preconditionedPoint_.begin())
                       ? 0.0
                       : 1.0;
  SumOverProcesses(&changed, 1);
  if (changed == 0.0) return preconditionerUsable_;
  preconditionedPoint_.assign(X, X + length);
  // The Ritz values diag(XᵀBX) from one product with B.
  std::vector<double> BX(length);
  Operator->Apply(preconditionedPoint_.data(), p, BX.data());
  std::vector<double> ritz(static_cast<std::size_t>(p), 0.0);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < n; ++i) {
      ritz[static_cast<std::size_t>(j)] += X[i + j * n] * BX[static_cast<std::size_t>(i + j * n)];
    }
  }
  SumOverProcesses(ritz.data(), ritz.size());
  preconditionerUsable_ = preconditioner_->SetPoint(preconditionedPoint_.data(), ritz.data());
  return preconditionerUsable_;
}

void StieBrockett::PreConditioner(const Element* x, const Element* r, Element* z) const {
  if (!preconditioner_ || !PreconditionerAt(x)) {
    r->CopyInto(z);
    return;
  }
  const std::int64_t length = n * p;
  if (r->GetLength() == length) {
    r->CopyInto(z);
    double* out = z->WriteEntireData();
    const double* in = r->ReadData();
    if (out == nullptr || in == nullptr) return;
    preconditioner_->Apply(in, out);
    return;
  }
  // An intrinsic r: through the extrinsic representation and back.
  const Element* extrinsic = Domain->GetExtrPrototype();
  const std::unique_ptr<Element> er(extrinsic->NewEmptyLike());
  const std::unique_ptr<Element> ez(extrinsic->NewEmptyLike());
  Domain->ExtrFromIntr(x, r, er.get());
  er->CopyInto(ez.get());
  double* out = ez->WriteEntireData();
  const double* in = er->ReadData();
  if (out == nullptr || in == nullptr) {
    r->CopyInto(z);
    return;
  }
  preconditioner_->Apply(in, out);
  Domain->IntrFromExtr(x, ez.get(), z);
}

}  // namespace KESTREL
