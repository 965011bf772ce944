/*
 * Shapes an element from three sizes and, on request, allocates another with the same sizes.
 */
#include "manifolds/stiefel/StieVector.h"

namespace KESTREL {

StieVector::StieVector(std::int64_t r, std::int64_t c, std::int64_t num) { InitShapeOf(r, c, num); }

StieVector* StieVector::NewEmptyLike() const { return new StieVector(Size[0], Size[1], Size[2]); }

StieVector::~StieVector() = default;

}  // namespace KESTREL
