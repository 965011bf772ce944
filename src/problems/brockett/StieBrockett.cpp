#include "problems/brockett/StieBrockett.h"

#include <memory>
#include <utility>

#include "storage/SharedSpace.h"
#include "utilities/BlasLapack.h"

namespace KESTREL {
namespace {

constexpr BlasInt kUnitStride = 1;

// M ← M·D for an n-by-p matrix M and the diagonal d of D: column j scaled by d[j].
void ScaleColumns(double* M, const double* d, std::int64_t n, std::int64_t p) {
  const BlasInt rows = static_cast<BlasInt>(n);
  for (std::int64_t j = 0; j < p; ++j) dscal_(&rows, &d[j], M + j * n, &kUnitStride);
}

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
  ScaleColumns(W, D, n, p);
  const BlasInt np = static_cast<BlasInt>(n * p);
  const double f = ddot_(&np, W, &kUnitStride, X, &kUnitStride);
  if (UseGradient) {
    SharedSpace* temp = bxd.release();
    x->AddToTempData("BxD", temp);
  }
  return f;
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

}  // namespace KESTREL
