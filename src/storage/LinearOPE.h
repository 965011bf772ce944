// LinearOPE: an n-by-n column-major matrix acting on tangent vectors of length n (Hessian
// approximations of the quasi-Newton solvers, operators of the manifold self-checks). Applied,
// updated and transported through the manifold's operations.
#ifndef KESTREL_STORAGE_LINEAROPE_H
#define KESTREL_STORAGE_LINEAROPE_H

#include <cstdint>

#include "storage/SmartSpace.h"

namespace KESTREL {

class LinearOPE : public SmartSpace {
 public:
  // Shape (n, n), no block.
  explicit LinearOPE(std::int64_t n);

  LinearOPE* NewEmptyLike() const override;
  ~LinearOPE() override;
  // 15. s times the identity, in a block of this holder's own.
  virtual void ScaledIdentity(double s);
};

}  // namespace KESTREL

#endif  // KESTREL_STORAGE_LINEAROPE_H
