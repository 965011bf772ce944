/*
 * Builds square operators and fills them with a multiple of the identity.
 */
#include "storage/LinearOPE.h"

namespace KESTREL {

LinearOPE::LinearOPE(std::int64_t n) { InitShapeOf(n, n); }

LinearOPE::~LinearOPE() = default;

LinearOPE* LinearOPE::NewEmptyLike() const { return new LinearOPE(Size[0]); }

void LinearOPE::ScaledIdentity(double s) {
  // Old values need not be kept: every entry is written, n = 2 and s = 3 giving 3, 0, 0, 3.
  double* values = WriteEntireData();
  if (values == nullptr) return;
  const std::int64_t n = Size[0];
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < n; ++i) values[i + j * n] = (i == j) ? s : 0.0;
  }
}

}  // namespace KESTREL
