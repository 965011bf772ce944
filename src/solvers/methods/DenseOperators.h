// The dense operators of the quasi-Newton and SR1 methods that keep a d×d approximation (RBFGS,
// RWRBFGS, RBroydenFamily, RTRSR1): how they are made, made ready for a run, carried along a
// step and updated.
#ifndef KESTREL_SOLVERS_METHODS_DENSEOPERATORS_H
#define KESTREL_SOLVERS_METHODS_DENSEOPERATORS_H

#include <memory>

#include "manifolds/Manifold.h"
#include "storage/Element.h"
#include "storage/LinearOPE.h"

namespace KESTREL {

// H and its work operator for tangent vectors shaped like prototype (order d = its Length):
// H shares initialH's block when initialH is a d×d operator with values, else it is the
// identity (after a warning when initialH was given but does not fit). When the identity's
// block cannot be allocated, H is left without one (PrepareInverseHessians reports it).
void MakeInverseHessians(const Element* prototype, const LinearOPE* initialH,
                         std::unique_ptr<LinearOPE>& H, std::unique_ptr<LinearOPE>& work);

// Gives H (keeping its values) and work blocks of their own, so that the updates of a run write
// in place and allocate nothing. False, after a message on the standard output stream, when H
// has no values or a block cannot be allocated.
bool PrepareInverseHessians(LinearOPE* H, LinearOPE* work);

// Makes the transported operator work the current one: H and work swap holders, and work lets
// go of a block it still shares with H (a transport that shares rather than computes). The
// updates that follow then write H in place instead of copying its d² values first, and a
// transport that computes into work reuses the block H held before.
void AdoptTransported(std::unique_ptr<LinearOPE>& H, std::unique_ptr<LinearOPE>& work);

// H = (I − ρ s yᵀ) Ht (I − ρ y sᵀ) + ρ s sᵀ, ρ = 1/inpsy, at x: three rank-one updates and
// two operator-vector products, the second product taken after the first update. Hy is a work
// vector; H may be Ht.
void InverseBFGSUpdate(Manifold* domain, const Element* x, const LinearOPE* Ht, const Element* s,
                       const Element* y, double inpsy, Element* Hy, LinearOPE* H);

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_METHODS_DENSEOPERATORS_H
