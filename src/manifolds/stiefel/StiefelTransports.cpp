// Stiefel vector transports.
//
//   PARALLELIZATION – the identity on the stored representation: with intrinsic coordinates the
//                     basis at each point is attached to that point, so copying the coordinates
//                     carries the vector along.
//   PROJECTION      – the orthogonal projection onto the tangent space at y, for n×p matrices.
//                     Only the forward transport is computed; its inverse and the operator
//                     transports fall back to copies after saying so.
// With HasHHR set, every transport goes to the Householder version, which calls back here with
// HasHHR lowered for the plain part. RIGGING and PARALLELTRANSLATION have no behaviour.
#include <iostream>

#include "manifolds/stiefel/Stiefel.h"
#include "utilities/Console.h"

namespace KESTREL {

void Stiefel::VectorTransport(const Element* x, const Element* etax, const Element* y,
                              const Element* xix, Element* result) {
  if (VecTran == PARALLELIZATION && !HasHHR) {
    Manifold::VectorTransport(x, etax, y, xix, result);
  } else if (VecTran == PROJECTION && !HasHHR) {
    ExtrProjection(y, xix, result);
  } else if (HasHHR) {
    VectorTransportWithHHR(x, etax, y, xix, result);
  } else {
    StandardOutput() << "Error: VectorTransport has not been done!" << std::endl;
  }
}

void Stiefel::InverseVectorTransport(const Element* x, const Element* etax, const Element* y,
                                     const Element* xiy, Element* result) {
  if (VecTran == PARALLELIZATION && !HasHHR) {
    Manifold::InverseVectorTransport(x, etax, y, xiy, result);
  } else if (VecTran == PROJECTION && !HasHHR) {
    StandardOutput()
        << "Stiefel::InverseVectorTransport: inverse vector transport by projection has not "
           "been done!"
        << std::endl;
    Manifold::InverseVectorTransport(x, etax, y, xiy, result);
  } else if (HasHHR) {
    InverseVectorTransportWithHHR(x, etax, y, xiy, result);
  } else {
    StandardOutput() << "Error: InverseVectorTransport has not been done!" << std::endl;
  }
}

void Stiefel::HInvTran(const Element* x, const Element* etax, const Element* y, const LinearOPE* Hx,
                       std::int64_t start, std::int64_t end, LinearOPE* result) {
  if (VecTran == PARALLELIZATION && !HasHHR) {
    Manifold::HInvTran(x, etax, y, Hx, start, end, result);
  } else if (VecTran == PROJECTION && !HasHHR) {
    StandardOutput() << "Stiefel::HInvTran for vector transport by projection has not been done!"
                     << std::endl;
    Manifold::HInvTran(x, etax, y, Hx, start, end, result);
  } else if (HasHHR) {
    HInvTranWithHHR(x, etax, y, Hx, start, end, result);
  } else {
    StandardOutput() << "Error: HInvTran has not been done!" << std::endl;
  }
}

void Stiefel::TranH(const Element* x, const Element* etax, const Element* y, const LinearOPE* Hx,
                    std::int64_t start, std::int64_t end, LinearOPE* result) {
  if (VecTran == PARALLELIZATION && !HasHHR) {
    Manifold::TranH(x, etax, y, Hx, start, end, result);
  } else if (VecTran == PROJECTION && !HasHHR) {
    StandardOutput() << "Stiefel::TranH for vector transport by projection has not been done!"
                     << std::endl;
    Manifold::TranH(x, etax, y, Hx, start, end, result);
  } else if (HasHHR) {
    TranHWithHHR(x, etax, y, Hx, start, end, result);
  } else {
    StandardOutput() << "Error: TranH has not been done!" << std::endl;
  }
}

void Stiefel::TranHInvTran(const Element* x, const Element* etax, const Element* y,
                           const LinearOPE* Hx, LinearOPE* result) {
  if (VecTran == PARALLELIZATION && !HasHHR) {
    Manifold::TranHInvTran(x, etax, y, Hx, result);
  } else if (VecTran == PROJECTION && !HasHHR) {
    StandardOutput()
        << "Stiefel::TranHInvTran for vector transport by projection has not been done!"
        << std::endl;
    Manifold::TranHInvTran(x, etax, y, Hx, result);
  } else if (HasHHR) {
    TranHInvTranWithHHR(x, etax, y, Hx, result);
  } else {
    StandardOutput() << "Error: TranHInvTran has not been done!" << std::endl;
  }
}

}  // namespace KESTREL
