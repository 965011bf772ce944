// SharedSpace: the holder of one temporary in an element's TempData.
//
// It carries a block of doubles of its own (Householder scalars, a record of the locking
// condition), a whole Element it owns (a cached vector such as the Euclidean gradient), or both.
#ifndef KESTREL_STORAGE_SHAREDSPACE_H
#define KESTREL_STORAGE_SHAREDSPACE_H

#include <cstdint>
#include <memory>

#include "storage/Element.h"
#include "storage/SmartSpace.h"

namespace KESTREL {

class SharedSpace : public SmartSpace {
 public:
  // Wraps element, which the new object owns; no shape and no block of its own.
  explicit SharedSpace(Element* element);
  // A block shape as InitShape takes it (SharedSpace(1, 2): two numbers; SharedSpace(2, n, p):
  // an n-by-p factor); no block and no element. The creator writes the values.
  template <typename... Extents>
  explicit SharedSpace(std::int64_t numDims, Extents... extents) {
    InitShape(numDims, static_cast<std::int64_t>(extents)...);
  }

  // A SharedSpace without a block of its own, shaped like this one when this has a block
  // (shape (1) otherwise), wrapping a storage-sharing copy of this one's element if any.
  SharedSpace* NewEmptyLike() const override;
  ~SharedSpace() override;
  // This one's block (if any), then its element's values only.
  void Print(const char* name) const override;

  using SmartSpace::CopyInto;
  // 15. The storage copy, then the wrapped element: deleted from target when this has none,
  //     created or copied into (temporaries included) when this has one.
  virtual void CopyInto(SharedSpace* target) const;

  // The wrapped element, null when there is none; the caller never takes ownership.
  const Element* GetSharedElement() const { return SharedElement.get(); }
  Element* GetSharedElement() { return SharedElement.get(); }

 private:
  std::unique_ptr<Element> SharedElement;
};

}  // namespace KESTREL

#endif  // KESTREL_STORAGE_SHAREDSPACE_H
