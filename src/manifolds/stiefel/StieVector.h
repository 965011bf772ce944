// StieVector: a tangent vector of the Stiefel manifold, extrinsic with shape (n, p, 1) (an n-by-p
// matrix V with XᵀV + VᵀX = 0) or intrinsic with shape (IntrinsicDim, 1, 1) (coordinates in an
// orthonormal basis of the tangent space).
#ifndef KESTREL_MANIFOLDS_STIEFEL_STIEVECTOR_H
#define KESTREL_MANIFOLDS_STIEFEL_STIEVECTOR_H

#include <cstdint>

#include "storage/Element.h"

namespace KESTREL {

class StieVector : public Element {
 public:
  StieVector(std::int64_t r, std::int64_t c, std::int64_t num = 1);
  StieVector* NewEmptyLike() const override;
  ~StieVector() override;
};

}  // namespace KESTREL

#endif  // KESTREL_MANIFOLDS_STIEFEL_STIEVECTOR_H
