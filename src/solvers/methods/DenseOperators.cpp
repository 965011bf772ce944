#include "solvers/methods/DenseOperators.h"
#include "utilities/Console.h"

#include <cstdint>
#include <iostream>
#include <utility>

namespace KESTREL {

void MakeInverseHessians(const Element* prototype, const LinearOPE* initialH,
                         std::unique_ptr<LinearOPE>& H, std::unique_ptr<LinearOPE>& work) {
  const std::int64_t d = prototype->GetLength();
  // An operator of another order would be read or written past its block by every product.
  const bool fits = initialH != nullptr && initialH->GetNumDims() == 2 &&
                    initialH->GetSize(0) == d && initialH->GetSize(1) == d && initialH->HasBlock();
  if (initialH != nullptr && !fits) {
    StandardOutput() << "Warning: the initial inverse Hessian approximation is not a " << d
                     << "-by-" << d << " operator with values; the identity is used instead!"
                     << std::endl;
  }
  std::unique_ptr<LinearOPE> identity;
  const LinearOPE* start = initialH;
  if (!fits) {
    identity = std::make_unique<LinearOPE>(d);
    identity->ScaledIdentity(1.0);
    start = identity.get();
  }
  H.reset(start->NewEmptyLike());
  work.reset(start->NewEmptyLike());
  start->CopyInto(H.get());
}

bool PrepareInverseHessians(LinearOPE* H, LinearOPE* work) {
  // Without values now, H's block could not be allocated when it was made (the identity of
  // order d needs d² doubles); a block allocated here would hold no approximation.
  const bool ready =
      H->HasBlock() && H->WritePartialData() != nullptr && work->WriteEntireData() != nullptr;
  if (!ready) {
    StandardOutput()
        << "Error: the " << H->GetSize(0) << "-by-" << H->GetSize(0)
        << " inverse Hessian approximation cannot be allocated; the run does not start!"
        << std::endl;
  }
  return ready;
}

void AdoptTransported(std::unique_ptr<LinearOPE>& H, std::unique_ptr<LinearOPE>& work) {
  std::swap(H, work);
  if (work->HasBlock() && work->ReadData() == H->ReadData()) work.reset(work->NewEmptyLike());
}

void InverseBFGSUpdate(Manifold* domain, const Element* x, const LinearOPE* Ht, const Element* s,
                       const Element* y, double inpsy, Element* Hy, LinearOPE* H) {
  const double rho = 1.0 / inpsy;
  domain->ApplyLinearOPE(x, Ht, y, Hy);
  domain->ScaledRankOneUpdate(x, Ht, -rho, s, Hy, H);
  domain->ApplyLinearOPE(x, H, y, Hy);
  domain->ScaledRankOneUpdate(x, H, -rho, Hy, s, H);
  domain->ScaledRankOneUpdate(x, H, rho, s, s, H);
}

}  // namespace KESTREL
