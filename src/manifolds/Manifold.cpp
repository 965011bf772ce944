#include "manifolds/Manifold.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/BlockCopy.h"
#include "linalg/Reduction.h"
#include "linalg/VectorOps.h"
#include "utilities/Console.h"

namespace KESTREL {
namespace {

constexpr BlasInt kUnitStride = 1;
constexpr int kParamWidth = 15;

BlasInt AsBlasInt(std::int64_t value) { return static_cast<BlasInt>(value); }

}  // namespace

Manifold::~Manifold() = default;

double Manifold::Metric(const Element*, const Element* etax, const Element* xix) {
  const std::int64_t length = etax->GetLength();
  // Long vectors take a sum whose order the thread count does not change; shorter ones keep
  // the BLAS's (on one thread within a solve) and its bits.
  double sum = 0.0;
  if (IsLongVector(length)) {
    sum = LongDot(length, etax->ReadData(), xix->ReadData());
  } else {
    const BlasInt n = AsBlasInt(length);
    sum = ddot_(&n, etax->ReadData(), &kUnitStride, xix->ReadData(), &kUnitStride);
  }
  SumOverProcesses(&sum, 1);
  return sum;
}

void Manifold::ApplyLinearOPE(const Element*, const LinearOPE* Hx, const Element* etax,
                              Element* result) {
  std::vector<double> etaxCopy;
  const double* etaxValues = etax->ReadData();
  if (etax == result) {
    StandardOutput() << "The arguments of etax and result should not be the same!" << std::endl;
    // dgemv must not read the vector it writes: keep the input values aside.
    etaxCopy.assign(etaxValues, etaxValues + etax->GetLength());
    etaxValues = etaxCopy.data();
  }
  const double* H = Hx->ReadData();
  double* r = result->WriteEntireData();
  if (r == nullptr) return;
  const BlasInt n = AsBlasInt(Hx->GetSize(0));
  // BLAS requires a leading dimension of at least 1, also for the 0×0 operator of a manifold
  // of dimension 0 (St(1, 1) in intrinsic coordinates).
  const BlasInt lda = std::max<BlasInt>(n, 1);
  const double one = 1.0, zero = 0.0;
  dgemv_("n", &n, &n, &one, H, &lda, etaxValues, &kUnitStride, &zero, r, &kUnitStride,
         kBlasCharLen);
}

void Manifold::ScalarTimesVector(const Element*, double s, const Element* etax, Element* result) {
  etax->CopyInto(result);
  if (IsLongVector(result->GetLength())) {
    // The copy shares etax's block: writing it entire gives the result a block of its own
    // without copying the values into it first, and the scaling reads them from etax's block,
    // which its other holder keeps (or which is the result's own, scaled in place).
    const double* e = etax->ReadData();
    double* r = result->WriteEntireData();
    if (e == nullptr || r == nullptr) return;
    LongScale(result->GetLength(), s, e, r);
    return;
  }
  double* r = result->WritePartialData();
  if (r == nullptr) return;
  const BlasInt n = AsBlasInt(etax->GetLength());
  dscal_(&n, &s, r, &kUnitStride);
}

void Manifold::VectorAddVector(const Element* x, const Element* etax, const Element* xix,
                               Element* result) {
  VectorLinearCombination(x, 1.0, etax, 1.0, xix, result);
}

void Manifold::VectorMinusVector(const Element* x, const Element* etax, const Element* xix,
                                 Element* result) {
  VectorLinearCombination(x, 1.0, etax, -1.0, xix, result);
}

void Manifold::ScalarVectorAddVector(const Element* x, double s, const Element* etax,
                                     const Element* xix, Element* result) {
  VectorLinearCombination(x, s, etax, 1.0, xix, result);
}

void Manifold::ScalarVectorMinusVector(const Element* x, double s, const Element* etax,
                                       const Element* xix, Element* result) {
  VectorLinearCombination(x, s, etax, -1.0, xix, result);
}

void Manifold::VectorLinearCombination(const Element*, double s1, const Element* etax, double s2,
                                       const Element* xix, Element* result) {
  const double* e = etax->ReadData();
  const double* v = xix->ReadData();
  const std::int64_t length = std::min({etax->GetLength(), xix->GetLength(), result->GetLength()});
  double* r = result->WriteEntireData();
  if (r == nullptr) return;
  if (IsLongVector(length)) {
    // Entry by entry: r may be e or v or both.
    LongCombination(length, s1, e, s2, v, r);
    return;
  }
  const BlasInt n = AsBlasInt(length);
  // The blocks are compared after the write access: a result that shared its block with an
  // input now has a fresh one, and the input's values are still where they were.
  if (r == e && r == v) {
    // result, etax and xix are one vector: scaling first would change xix too.
    const double s = s1 + s2;
    dscal_(&n, &s, r, &kUnitStride);
  } else if (r == e) {
    dscal_(&n, &s1, r, &kUnitStride);
    daxpy_(&n, &s2, v, &kUnitStride, r, &kUnitStride);
  } else if (r == v) {
    dscal_(&n, &s2, r, &kUnitStride);
    daxpy_(&n, &s1, e, &kUnitStride, r, &kUnitStride);
  } else {
    CopyBlock(e, r, n);
    dscal_(&n, &s1, r, &kUnitStride);
    daxpy_(&n, &s2, v, &kUnitStride, r, &kUnitStride);
  }
}

void Manifold::Projection(const Element*, const Element* v, Element* result) {
  v->CopyInto(result);
}

void Manifold::ReservedNoOp() {}

void Manifold::Retraction(const Element* x, const Element* etax, Element* result) {
  const double* e = etax->ReadData();
  const double* p = x->ReadData();
  double* r = result->WriteEntireData();
  if (r == nullptr) return;
  const BlasInt n = AsBlasInt(x->GetLength());
  const double one = 1.0;
  if (r == e && r != p) {
    // result is etax: add x to it rather than overwrite the step before reading it.
    daxpy_(&n, &one, p, &kUnitStride, r, &kUnitStride);
    return;
  }
  if (r != p) CopyBlock(p, r, n);
  daxpy_(&n, &one, e, &kUnitStride, r, &kUnitStride);
}

void Manifold::coTangentVector(const Element*, const Element*, const Element*, const Element* xiy,
                               Element* result) {
  xiy->CopyInto(result);
}

void Manifold::DiffRetraction(const Element*, const Element*, const Element*, const Element* xix,
                              Element* result, bool) {
  xix->CopyInto(result);
}

double Manifold::Beta(const Element*, const Element*) { return 1.0; }

// The plain transports are copies; with HasHHR they hand over to the Householder versions,
// which call back here with HasHHR lowered for the plain part.
void Manifold::VectorTransport(const Element* x, const Element* etax, const Element* y,
                               const Element* xix, Element* result) {
  if (HasHHR) {
    VectorTransportWithHHR(x, etax, y, xix, result);
    return;
  }
  xix->CopyInto(result);
}

void Manifold::InverseVectorTransport(const Element* x, const Element* etax, const Element* y,
                                      const Element* xiy, Element* result) {
  if (HasHHR) {
    InverseVectorTransportWithHHR(x, etax, y, xiy, result);
    return;
  }
  xiy->CopyInto(result);
}

void Manifold::HInvTran(const Element* x, const Element* etax, const Element* y,
                        const LinearOPE* Hx, std::int64_t start, std::int64_t end,
                        LinearOPE* result) {
  if (HasHHR) {
    HInvTranWithHHR(x, etax, y, Hx, start, end, result);
    return;
  }
  Hx->CopyInto(static_cast<SmartSpace*>(result));
}

void Manifold::TranH(const Element* x, const Element* etax, const Element* y, const LinearOPE* Hx,
                     std::int64_t start, std::int64_t end, LinearOPE* result) {
  if (HasHHR) {
    TranHWithHHR(x, etax, y, Hx, start, end, result);
    return;
  }
  Hx->CopyInto(static_cast<SmartSpace*>(result));
}

void Manifold::TranHInvTran(const Element* x, const Element* etax, const Element* y,
                            const LinearOPE* Hx, LinearOPE* result) {
  if (HasHHR) {
    TranHInvTranWithHHR(x, etax, y, Hx, result);
    return;
  }
  // The copy shares Hx's block rather than copying d² values into a block result owns (what
  // CopyInto does for such a target): the quasi-Newton methods carry their d×d operator through
  // here every iteration and copy it back or update it next, so an eager value copy is a whole
  // extra pass over the operator, where copy-on-write copies at most once, and only if written.
  // Copying a holder without a block into result first lets go of result's block.
  if (result->ReadData() != Hx->ReadData()) {
    const LinearOPE empty(Hx->GetSize(0));
    empty.CopyInto(static_cast<SmartSpace*>(result));
  }
  Hx->CopyInto(static_cast<SmartSpace*>(result));
}

void Manifold::ScaledRankOneUpdate(const Element*, const LinearOPE* Hx, double s,
                                   const Element* etax, const Element* xix, LinearOPE* result) {
  const double* e = etax->ReadData();
  const double* v = xix->ReadData();
  Hx->CopyInto(static_cast<SmartSpace*>(result));
  double* r = result->WritePartialData();
  if (r == nullptr) return;
  const BlasInt n = AsBlasInt(Hx->GetSize(0));
  const BlasInt lda = std::max<BlasInt>(n, 1);  // at least 1, as for dgemv above
  dger_(&n, &n, &s, e, &kUnitStride, v, &kUnitStride, r, &lda);
}

void Manifold::ReservedCopy(const Element*, const Element* etax, Element* result) {
  etax->CopyInto(result);
}

void Manifold::IntrFromExtr(const Element*, const Element* etax, Element* result) {
  etax->CopyInto(result);
}

void Manifold::ExtrFromIntr(const Element*, const Element* intretax, Element* result) {
  intretax->CopyInto(result);
}

void Manifold::IntrProjection(const Element*, const Element* v, Element* result) {
  v->CopyInto(result);
}

void Manifold::ExtrProjection(const Element*, const Element* v, Element* result) {
  v->CopyInto(result);
}

void Manifold::CheckParams() const {
  std::ostream& out = StandardOutput();
  const auto field = [&](auto value) -> std::ostream& {
    return out << std::setw(kParamWidth) << value;
  };
  out << "GENERAL PARAMETERS:" << std::endl;
  out << "name          :";
  field(name) << ",\t"
              << "IsIntrApproach:";
  field(IsIntrApproach) << std::endl;
  out << "IntrinsicDim  :";
  field(IntrinsicDim) << ",\t"
                      << "ExtrinsicDim  :";
  field(ExtrinsicDim) << std::endl;
  out << "HasHHR        :";
  field(HasHHR) << ",\t"
                << "UpdBetaAlone  :";
  field(UpdBetaAlone) << std::endl;
  out << "HasLockCon    :";
  field(HasLockCon) << std::endl;
}

void Manifold::SetParams(ParameterMap params) {
  for (const auto& [key, value] : params) {
    if (key == "HasHHR") HasHHR = TruncatedIsNonZero(value);
  }
}

}  // namespace KESTREL
