// StieVariable: a point of the Stiefel manifold St(p, n), an n-by-p matrix X with XᵀX = I,
// stored column-major with shape (n, p, 1).
#ifndef KESTREL_MANIFOLDS_STIEFEL_STIEVARIABLE_H
#define KESTREL_MANIFOLDS_STIEFEL_STIEVARIABLE_H

#include <cstdint>

#include "storage/Element.h"

namespace KESTREL {

class StieVariable : public Element {
 public:
  StieVariable(std::int64_t r, std::int64_t c, std::int64_t num = 1);
  StieVariable* NewEmptyLike() const override;
  ~StieVariable() override;
  // A random point: the orthonormal factor Q of a QR factorisation with column pivoting of a
  // standard normal n-by-p matrix (no sign correction).
  void RandInManifold() override;
};

}  // namespace KESTREL

#endif  // KESTREL_MANIFOLDS_STIEFEL_STIEVARIABLE_H
