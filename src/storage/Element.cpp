/*
 * Keeps an element's named temporaries in step with its values: the write accessors and random
 * fills empty the map before the storage layer acts. Copying goes straight to storage, below those
 * accessors, so it reconciles the two maps itself, name by name. Lookups and insertions touch only
 * the map, not the element's values.
 */
#include "storage/Element.h"

#include <iostream>

#include "storage/SharedSpace.h"
#include "utilities/Console.h"

namespace KESTREL {

Element::Element() = default;

Element::~Element() { RemoveAllTempData(); }

void Element::FillUniform(double low, double high) {
  RemoveAllTempData();
  SmartSpace::FillUniform(low, high);
}

void Element::FillGaussian(double a, double b) {
  RemoveAllTempData();
  SmartSpace::FillGaussian(a, b);
}

// Temporaries are dropped at the call, not at the later writes: one added while the returned
// pointer is still being written through would outlive the values it was computed from.
double* Element::WriteEntireData() {
  RemoveAllTempData();
  return SmartSpace::WriteEntireData();
}

double* Element::WritePartialData() {
  RemoveAllTempData();
  return SmartSpace::WritePartialData();
}

void Element::CopyInto(Element* target) const {
  if (target == this) return;
  // Replaces the target's values without its write accessors, so its old temporaries are still
  // there and stale until both loops below have run.
  CopyInto(static_cast<SmartSpace*>(target));
  for (const auto& [name, temp] : TempData) {
    auto existing = target->TempData.find(name);
    if (existing != target->TempData.end()) {
      // Copying into the existing holder, rather than replacing it, keeps pointers to that holder
      // valid.
      temp->CopyInto(existing->second.get());
    } else {
      SharedSpace* copy = temp->NewEmptyLike();
      temp->CopyInto(copy);
      target->AddToTempData(name, copy);
    }
  }
  // The target now has every name of this element; drop the ones this element lacks.
  for (auto it = target->TempData.begin(); it != target->TempData.end();) {
    if (TempData.count(it->first) == 0) {
      // erase returns the next iterator; incrementing the erased one would be undefined.
      it = target->TempData.erase(it);
    } else {
      ++it;
    }
  }
}

void Element::Print(const char* name, bool onlyMain) const {
  const bool withTemps = !TempData.empty() && !onlyMain;
  if (withTemps) HostPrintf("=================Main data: %s=========================\n", name);
  Print(name);
  if (!withTemps) return;
  for (const auto& [tempName, temp] : TempData) {
    HostPrintf("=================Temp data in %s ================\n", name);
    temp->Print(tempName.c_str());
  }
  HostPrintf("=================end of output: %s=========================\n", name);
}

void Element::RandInManifold() {
  StandardOutput() << "Warning: RandInManifold has not been overloaded!" << std::endl;
}

void Element::AddToTempData(const std::string& name, SharedSpace*& temp) const {
  // Ownership is taken before the lookup, so temp is deleted on return when its content is only
  // copied into an existing entry.
  std::unique_ptr<SharedSpace> owned(temp);
  temp = nullptr;
  auto existing = TempData.find(name);
  if (existing == TempData.end()) {
    TempData.emplace(name, std::move(owned));
  } else {
    owned->CopyInto(existing->second.get());
  }
}

const SharedSpace* Element::GetTempData(const std::string& name) const {
  return GetTempDataMutable(name);
}

SharedSpace* Element::GetTempDataMutable(const std::string& name) const {
  auto found = TempData.find(name);
  if (found == TempData.end()) {
    HostPrintf("Error: TempData %s does not exist!\n", name.c_str());
    return nullptr;
  }
  return found->second.get();
}

void Element::RemoveFromTempData(const std::string& name) const { TempData.erase(name); }

void Element::RemoveAllTempData() const { TempData.clear(); }

bool Element::TempDataExist(const std::string& name) const {
  return TempData.find(name) != TempData.end();
}

}  // namespace KESTREL
