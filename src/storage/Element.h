// Element: the abstract base of points and tangent vectors.
//
// An Element is a SmartSpace plus TempData, the named temporaries computed from its values
// (QR factors, Householder vectors, the Euclidean gradient, quantities of the locking
// condition) that later operations find again by name. Every write access to the values
// (WriteEntireData, WritePartialData, FillUniform, FillGaussian) discards all temporaries, so a
// temporary always belongs to the current values.
//
// Temporaries are a cache: adding or removing one never changes the element's values, so the
// cache operations work on const elements (operations take their inputs as const pointers and
// still leave temporaries on them).
#ifndef KESTREL_STORAGE_ELEMENT_H
#define KESTREL_STORAGE_ELEMENT_H

#include <map>
#include <memory>
#include <string>

#include "storage/SmartSpace.h"

namespace KESTREL {

class SharedSpace;

class Element : public SmartSpace {
 public:
  // Name → owned temporary, ordered by byte-wise comparison of the names.
  using TempDataMap = std::map<std::string, std::unique_ptr<SharedSpace>>;

  Element* NewEmptyLike() const override = 0;
  void FillUniform(double low, double high) override;
  void FillGaussian(double a, double b) override;
  double* WriteEntireData() override;
  double* WritePartialData() override;
  ~Element() override;

  using SmartSpace::CopyInto;
  using SmartSpace::Print;

  // 15. The storage copy, then target's temporaries become exactly this element's names, each a
  //     copy (sharing storage) of this element's temporary.
  virtual void CopyInto(Element* target) const;
  // 16. The values and, unless onlyMain, every temporary; banners on the host console, data on
  //     the standard output stream.
  virtual void Print(const char* name, bool onlyMain) const;
  // 17. A random point of the element's manifold; the default only warns.
  virtual void RandInManifold();
  // 18. Takes ownership of temp. A new name is inserted; under an existing name the content is
  //     copied into the existing SharedSpace (which stays in the map) and temp is deleted.
  //     temp is null on return.
  virtual void AddToTempData(const std::string& name, SharedSpace*& temp) const;
  // 19, 20. The temporary under name; prints "Error: TempData %s does not exist!\n" on the host
  //     console and returns null when there is none. Valid until the entry is replaced, removed,
  //     or the element is written to or destroyed.
  virtual const SharedSpace* GetTempData(const std::string& name) const;
  virtual SharedSpace* GetTempDataMutable(const std::string& name) const;
  // 21. Deletes the temporary under name; an absent name does nothing.
  virtual void RemoveFromTempData(const std::string& name) const;
  // 22. Deletes every temporary.
  virtual void RemoveAllTempData() const;
  // 23. Whether a temporary of that name exists; prints nothing.
  virtual bool TempDataExist(const std::string& name) const;

  const TempDataMap& GetTempDataMap() const { return TempData; }

 protected:
  Element();

  mutable TempDataMap TempData;
};

}  // namespace KESTREL

#endif  // KESTREL_STORAGE_ELEMENT_H
