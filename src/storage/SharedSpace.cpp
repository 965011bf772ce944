#include "storage/SharedSpace.h"

namespace KESTREL {

SharedSpace::SharedSpace(Element* element) : SharedElement(element) {}

SharedSpace::~SharedSpace() = default;

SharedSpace* SharedSpace::NewEmptyLike() const {
  auto* result = new SharedSpace(1, 1);
  CopyInto(result);
  // Keep the shape and the element copy, but give the new holder no block of its own.
  if (result->SharedTimes != nullptr) {
    --*result->SharedTimes;
    result->SharedTimes = nullptr;
    result->Data = nullptr;
  }
  return result;
}

void SharedSpace::CopyInto(SharedSpace* target) const {
  CopyInto(static_cast<SmartSpace*>(target));
  if (!SharedElement) {
    target->SharedElement.reset();
    return;
  }
  if (!target->SharedElement) target->SharedElement.reset(SharedElement->NewEmptyLike());
  SharedElement->CopyInto(target->SharedElement.get());
}

void SharedSpace::Print(const char* name) const {
  if (HasBlock()) SmartSpace::Print(name);
  if (SharedElement) SharedElement->Print(name, true);
}

}  // namespace KESTREL
