// The manifold self-checks: finite differences and identities that a concrete manifold's
// operations must satisfy, printed side by side for the author to compare.
//
// They see the manifold only through its virtual operations, so every concrete manifold
// inherits them. Random tangent vectors are drawn extrinsically (normal entries, projected onto
// the tangent space); when the manifold works with intrinsic coordinates, the operations under
// test receive the coordinates and vectors are converted back for printing. Vectors are printed
// with their values only; numbers as label and value; everything on the standard output stream.
#include <cmath>
#include <iostream>
#include <memory>

#include "linalg/BlasLapack.h"
#include "manifolds/Manifold.h"
#include "storage/SharedSpace.h"
#include "utilities/Console.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using Owned = std::unique_ptr<Element>;

// The finite-difference step; its reciprocal is formed by division, as the difference quotients
// are, rather than written as 1e5.
constexpr double kEps = 1e-5;
const double kInvEps = 1.0 / kEps;
// The multiple of the step that the locking check transports: u + kMultipleOffset, u in [0, 1).
constexpr double kMultipleOffset = 0.5;

// The checks take a null read pointer as the sign that an operation produced no values. That works
// only on an output element that nothing has filled yet, so the checks hand a fresh one to the
// operation under test.
bool HasValues(const Element* e) { return e->ReadData() != nullptr; }

// The caller owns the new element, and the unique_ptr frees it on the early returns too.
Owned NewLike(const Element* prototype) { return Owned(prototype->NewEmptyLike()); }

// The plain dot product of v with itself (the inner product of the stored numbers).
double SelfDot(const Element* v) {
  // BLAS takes its arguments by address, hence the named locals. The length has to fit BlasInt,
  // and v must already have values because its read pointer goes straight to ddot_.
  const BlasInt n = static_cast<BlasInt>(v->GetLength());
  const BlasInt one = 1;
  return ddot_(&n, v->ReadData(), &one, v->ReadData(), &one);
}

// A random tangent vector at p: standard normal entries projected onto the tangent space.
Owned RandomTangent(Manifold& M, const Element* p) {
  // The draw is extrinsic even when the manifold works intrinsically; Operand makes the conversion
  // afterwards.
  Owned v = NewLike(M.GetExtrPrototype());
  v->FillGaussian(0.0, 1.0);
  // Input and output are the same vector here, so an override of ExtrProjection has to work in
  // place.
  M.ExtrProjection(p, v.get(), v.get());
  return v;
}

// A tangent vector at p in the representation the operations under test take: the extrinsic
// vector itself, or its coordinates at p when the manifold works intrinsically.
class Operand {
 public:
  // In the extrinsic case only the pointer is kept, so the vector passed in must outlive the
  // Operand, and later changes to it show through. In the intrinsic case the coordinates are
  // computed once, here, and do not follow later changes. Code that alters the vector therefore
  // builds a new Operand afterwards.
  Operand(Manifold& M, const Element* p, const Element* extrinsic) : form_(extrinsic) {
    if (!M.GetIsIntrApproach()) return;
    own_ = NewLike(M.GetIntrPrototype());
    M.IntrFromExtr(p, extrinsic, own_.get());
    form_ = own_.get();
  }
  const Element* get() const { return form_; }
  // False when the vector in use has no values, for instance because IntrFromExtr left its output
  // unwritten. The checks ask this before handing the operand to an operation.
  bool ok() const { return HasValues(form_); }

 private:
  // Stays null when the manifold works extrinsically; form_ then points at the caller's vector.
  Owned own_;
  const Element* form_;
};

// Prints v, a tangent vector at p in the working representation, in extrinsic form.
void PrintExtrinsic(Manifold& M, const Element* p, const Element* v, const char* label) {
  if (!M.GetIsIntrApproach()) {
    v->Print(label, true);
    return;
  }
  // Intrinsic coordinates have meaning only relative to a base point, so p must be the point at
  // which v is tangent: x for a vector before transport, y for one after it.
  Owned e = NewLike(M.GetExtrPrototype());
  M.ExtrFromIntr(p, v, e.get());
  e->Print(label, true);
}

void Banner(const char* text) { StandardOutput() << text << std::endl; }

}  // namespace

// Sends one random tangent vector through extrinsic, intrinsic, extrinsic and intrinsic form
// again, printing every stage. It uses both prototypes directly, whichever representation is in
// force, so both must be set.
void Manifold::CheckIntrExtr(const Element* x) {
  Banner("==============Check Intrinsic/Extrinsic transform=========");
  x->Print("x", true);
  Owned e = RandomTangent(*this, x);
  e->Print("exetax1", true);
  Owned i = NewLike(IntrPrototype);
  IntrFromExtr(x, e.get(), i.get());
  // SelfDot reads both vectors' storage on the next line, so both need values by now.
  if (!HasValues(e.get()) || !HasValues(i.get())) return;
  // These are dot products of the stored numbers, not calls to Metric, so they agree only when the
  // coordinates belong to a basis that is orthonormal in the plain dot product.
  StandardOutput() << "extr inp:" << SelfDot(e.get()) << ", intr inp:" << SelfDot(i.get())
                   << std::endl;
  i->Print("inetax1", true);
  // Overwrites the original vector, which has already been printed, with its reconstruction. The
  // next conversion therefore starts from the reconstruction and tests the full round trip.
  ExtrFromIntr(x, i.get(), e.get());
  e->Print("exetax2", true);
  IntrFromExtr(x, e.get(), i.get());
  i->Print("inetax2", true);
  StandardOutput()
      << "exeta1 and inetax1 should approximately equal exetax2 and inetax2 respectively!"
      << std::endl;
}

void Manifold::CheckRetraction(const Element* x) {
  Banner("==============Check Retraction=========");
  Owned etax = RandomTangent(*this, x);
  etax->Print("etax:", true);
  // Shrinks the vector in place after it was printed at full size, so the retraction takes a step
  // of 1e-5 times the printed one.
  ScalarTimesVector(x, kEps, etax.get(), etax.get());
  Owned y = NewLike(x);
  {
    // Built only after the scaling, because intrinsic coordinates are fixed at construction and
    // would otherwise describe the unscaled step.
    const Operand step(*this, x, etax.get());
    if (!step.ok()) return;
    Retraction(x, step.get(), y.get());
  }
  if (!HasValues(y.get())) return;
  Owned d = NewLike(ExtrPrototype);
  // Points are subtracted as flat arrays, then multiplied by the reciprocal step. With the default
  // retraction, an entry 0.7 of etax moves x by 0.000007, and the quotient gives back about 0.7.
  VectorMinusVector(x, y.get(), x, d.get());
  ScalarTimesVector(x, kInvEps, d.get(), d.get());
  d->Print("FDetax:", true);
  StandardOutput() << "etax should approximately equal FDetax = (R(eps etax)-R(etax))/eps!"
                   << std::endl;
}

// Works in two stages: first the derivative from DiffRetraction at etax, then a difference
// quotient from a second retraction at etax + eps xix. With the Euclidean defaults y2 − y is
// 1e-5·xix, so both stages print xix.
void Manifold::CheckDiffRetraction(const Element* x, bool SameDirection) {
  Banner("==============Check Differentiated Retraction=========");
  Owned etax = RandomTangent(*this, x);
  Owned xix;
  if (SameDirection) {
    // A separate copy rather than a second pointer, because etax is overwritten below while xix
    // must keep its direction.
    xix = NewLike(etax.get());
    etax->CopyInto(xix.get());
  } else {
    xix = RandomTangent(*this, x);
  }
  Owned y = NewLike(x);
  Owned zetax = NewLike(ExtrPrototype);
  {
    // The inner scope ends the life of both operands before etax changes, so no stale coordinates
    // or temporaries kept on an intrinsic step can reach the second retraction.
    const Operand step(*this, x, etax.get()), direction(*this, x, xix.get());
    if (!step.ok() || !direction.ok()) return;
    Retraction(x, step.get(), y.get());
    if (!HasValues(y.get())) return;
    if (IsIntrApproach) {
      Owned coordinates = NewLike(IntrPrototype);
      DiffRetraction(x, step.get(), y.get(), direction.get(), coordinates.get(), SameDirection);
      if (!HasValues(coordinates.get())) return;
      // The derivative is a tangent vector at y, so its coordinates are converted there and not at
      // x.
      ExtrFromIntr(y.get(), coordinates.get(), zetax.get());
    } else {
      DiffRetraction(x, step.get(), y.get(), direction.get(), zetax.get(), SameDirection);
    }
  }
  if (!HasValues(zetax.get())) return;
  y->Print("y:", true);
  zetax->Print("zetax:", true);

  // Moves etax to etax + eps xix in place, which the operation allows. When both have the same
  // direction this merely lengthens the step by the factor 1.00001.
  ScalarVectorAddVector(x, kEps, xix.get(), etax.get(), etax.get());
  Owned y2 = NewLike(x);
  {
    const Operand step(*this, x, etax.get());
    if (!step.ok()) return;
    Retraction(x, step.get(), y2.get());
  }
  if (!HasValues(y2.get())) return;
  // The derivative has been printed, so its storage is reused for the quotient.
  VectorMinusVector(x, y2.get(), y.get(), zetax.get());
  ScalarTimesVector(x, kInvEps, zetax.get(), zetax.get());
  // The difference of two points on a curved manifold is tangent at y only up to an error of the
  // order of the step. Projecting removes the normal part before the comparison with the tangent
  // vector zetax.
  ExtrProjection(y.get(), zetax.get(), zetax.get());
  zetax->Print("FDzetax:", true);
  StandardOutput()
      << "zetax = T_{R_etax} xix should approximately equal FDzetax = (R(etax+eps xix) - "
         "R(etax))/eps!"
      << std::endl;
}

void Manifold::CheckLockingCondition(const Element* x) {
  Banner("==============Check Locking Condition=========");
  Owned etax = RandomTangent(*this, x);
  Owned xix = NewLike(etax.get());
  // The factor lies between 0.5 and 1.5, so xix is a positive multiple of etax and never nearly
  // vanishes against it. A draw of 0.3 gives xix = 0.8·etax. This shared direction is what
  // justifies passing true for SameDirection below.
  ScalarTimesVector(x, NextUniformOpen() + kMultipleOffset, etax.get(), xix.get());
  const Operand step(*this, x, etax.get()), direction(*this, x, xix.get());
  if (!step.ok() || !direction.ok()) return;
  Owned y = NewLike(x);
  Retraction(x, step.get(), y.get());
  if (!HasValues(y.get())) return;
  Owned zetax = NewLike(GetTangentPrototype());
  DiffRetraction(x, step.get(), y.get(), direction.get(), zetax.get(), true);
  if (!HasValues(zetax.get())) return;

  // An override of DiffRetraction may leave this record on the step, but the default does not, so
  // its existence is tested before it is fetched. Without it the printed value is 1, the same as
  // the default Beta.
  const SharedSpace* beta =
      step.get()->TempDataExist("beta") ? step.get()->GetTempData("beta") : nullptr;
  if (beta != nullptr && beta->ReadData() != nullptr) {
    StandardOutput() << "beta = |etax| / |T_{etax} etax|:" << beta->ReadData()[0] << std::endl;
  } else {
    StandardOutput() << "beta:" << 1 << std::endl;
  }
  // Metric returns squared lengths, so the root of their quotient is the ratio of lengths: 9 over
  // 4 gives 1.5. DiffRetraction is linear in its direction, so the random factor in xix cancels
  // and the ratio can be compared with the beta printed above.
  const double ratio =
      std::sqrt(Metric(x, direction.get(), direction.get()) / Metric(x, zetax.get(), zetax.get()));
  StandardOutput() << "|xix| / |T_{etax} xix|:" << ratio << std::endl;
  // Stretches the differentiated retraction to the length of xix, the form the locking condition
  // asks the transport to match.
  ScalarTimesVector(x, ratio, zetax.get(), zetax.get());
  PrintExtrinsic(*this, y.get(), zetax.get(), "Beta DiffRetraction zetax:");

  // A fresh output: a transport that does nothing must not show the vector printed above.
  Owned transported = NewLike(GetTangentPrototype());
  VectorTransport(x, step.get(), y.get(), direction.get(), transported.get());
  PrintExtrinsic(*this, y.get(), transported.get(), "Vector Transport zetax:");
  StandardOutput() << "Beta DiffRetraction zetax should approximately equal Vector Transport zetax!"
                   << std::endl;
}

// Tests that coTangentVector is the adjoint of DiffRetraction: pairing xiy with the pushed-forward
// xix at y should give the same number as pairing the pulled-back xiy with xix at x. With the
// Euclidean defaults both are the dot product of xiy and xix.
void Manifold::CheckcoTangentVector(const Element* x) {
  Banner("==============Check CoTangentVector=========");
  Owned etax = RandomTangent(*this, x);
  Owned xix = RandomTangent(*this, x);
  const Operand step(*this, x, etax.get()), direction(*this, x, xix.get());
  if (!step.ok() || !direction.ok()) return;
  Owned y = NewLike(x);
  Retraction(x, step.get(), y.get());
  if (!HasValues(y.get())) return;
  Owned zeta = NewLike(GetTangentPrototype());
  // The two vectors were drawn independently, so the direction flag is false and an override has
  // no reason to record locking quantities.
  DiffRetraction(x, step.get(), y.get(), direction.get(), zeta.get(), false);
  if (!HasValues(zeta.get())) return;

  Owned xiy = RandomTangent(*this, y.get());
  if (!IsIntrApproach) {
    ScalarTimesVector(y.get(), std::sqrt(Metric(y.get(), xiy.get(), xiy.get())), xiy.get(),
                      xiy.get());
  }
  const Operand cotangent(*this, y.get(), xiy.get());
  if (!cotangent.ok()) return;
  StandardOutput() << "<xiy, T_{R_{eta}} xix>:" << Metric(y.get(), cotangent.get(), zeta.get())
                   << std::endl;
  Owned pulled = NewLike(GetTangentPrototype());
  coTangentVector(x, step.get(), y.get(), cotangent.get(), pulled.get());
  if (!HasValues(pulled.get())) return;
  StandardOutput() << "C(x, etax, xiy) [xix]:" << Metric(x, pulled.get(), direction.get())
                   << std::endl;
  StandardOutput() << "<xiy, T_{R_{eta}} xix> should approximately equal C(x, etax, xiy) [xix]!"
                   << std::endl;
}

void Manifold::CheckIsometryOfVectorTransport(const Element* x) {
  Banner("==============Check Isometry of the Vector Transport=========");
  Owned etax = RandomTangent(*this, x);
  Owned xix = RandomTangent(*this, x);
  const Operand step(*this, x, etax.get()), direction(*this, x, xix.get());
  if (!step.ok() || !direction.ok()) return;
  Owned y = NewLike(x);
  Retraction(x, step.get(), y.get());
  if (!HasValues(y.get())) return;
  Owned transported = NewLike(GetTangentPrototype());
  VectorTransport(x, step.get(), y.get(), direction.get(), transported.get());
  if (!HasValues(transported.get())) return;
  // The metric is taken at x before the transport and at y after it, because the inner product may
  // depend on the base point.
  StandardOutput() << "Before vector transport:" << Metric(x, direction.get(), direction.get())
                   << ", After vector transport:"
                   << Metric(y.get(), transported.get(), transported.get()) << std::endl;
  StandardOutput() << "|xix| (Before vector transport) should approximately equal |T_{R_etax} xix| "
                      "(After vector transport)"
                   << std::endl;
}

void Manifold::CheckIsometryOfInvVectorTransport(const Element* x) {
  Banner("==============Check Isometry of the Inverse Vector Transport=========");
  Owned etax = RandomTangent(*this, x);
  const Operand step(*this, x, etax.get());
  if (!step.ok()) return;
  Owned y = NewLike(x);
  Retraction(x, step.get(), y.get());
  if (!HasValues(y.get())) return;
  // This vector has to be tangent at y, so it can be drawn only after the retraction has produced
  // that point.
  Owned zetay = RandomTangent(*this, y.get());
  if (IsIntrApproach) {
    ScalarTimesVector(y.get(), std::sqrt(Metric(y.get(), zetay.get(), zetay.get())), zetay.get(),
                      zetay.get());
  }
  const Operand atY(*this, y.get(), zetay.get());
  if (!atY.ok()) return;
  Owned pulled = NewLike(GetTangentPrototype());
  InverseVectorTransport(x, step.get(), y.get(), atY.get(), pulled.get());
  if (!HasValues(pulled.get())) return;
  StandardOutput() << "Before inverse vector transport:" << Metric(y.get(), atY.get(), atY.get())
                   << ", After inverse vector transport:" << Metric(x, pulled.get(), pulled.get())
                   << std::endl;
  StandardOutput() << "|zetay| (Before inverse vector transport) should approximately equal "
                      "|T_{R_etax}^{-1} zetay| (After inverse vector transport)"
                   << std::endl;
}

void Manifold::CheckVecTranComposeInvVecTran(const Element* x) {
  Banner("==============Check Vector Transport Compose Inverse Vector Transport=========");
  Owned etax = RandomTangent(*this, x);
  Owned xix = RandomTangent(*this, x);
  const Operand step(*this, x, etax.get()), direction(*this, x, xix.get());
  if (!step.ok() || !direction.ok()) return;
  Owned y = NewLike(x);
  Retraction(x, step.get(), y.get());
  if (!HasValues(y.get())) return;
  xix->Print("xix:", true);
  Owned transported = NewLike(GetTangentPrototype());
  VectorTransport(x, step.get(), y.get(), direction.get(), transported.get());
  if (!HasValues(transported.get())) return;
  // A fresh output: an inverse transport that does nothing must not show xix again.
  Owned back = NewLike(GetTangentPrototype());
  // Takes the same step and y as the forward transport; the two operations are inverse to each
  // other only for one and the same step.
  InverseVectorTransport(x, step.get(), y.get(), transported.get(), back.get());
  PrintExtrinsic(*this, x, back.get(), "T^{-1} ciric T xix:");
  StandardOutput() << "xix and T^{-1} ciric T xix should be similar!" << std::endl;
}

void Manifold::CheckTranHInvTran(const Element* x) {
  Banner("==============Check Transport of a Hessian approximation=========");
  Owned etax = RandomTangent(*this, x);
  const Operand step(*this, x, etax.get());
  if (!step.ok()) return;
  Owned y = NewLike(x);
  Retraction(x, step.get(), y.get());
  if (!HasValues(y.get())) return;
  // The operator acts on vectors of the working representation, so its size follows that
  // prototype: coordinates when intrinsic, full extrinsic length otherwise.
  const std::int64_t d = GetTangentPrototype()->GetLength();
  LinearOPE H(d);
  // Starting from the identity makes the outcome predictable: T ∘ I ∘ T⁻¹ is the identity on the
  // tangent space at y wherever T undoes T⁻¹.
  H.ScaledIdentity(1.0);
  H.Print("Hx before:");
  LinearOPE transported(d);
  TranHInvTran(x, step.get(), y.get(), &H, &transported);
  transported.Print("Hx after:");
  // In extrinsic form the transported matrix need only act as the identity on tangent vectors, so
  // the whole matrix may differ from it. The check therefore goes on to apply it to a random
  // tangent vector at y, which should come back nearly unchanged.
  if (IsIntrApproach || !transported.HasBlock()) return;
  Owned zetay = RandomTangent(*this, y.get());
  zetay->Print("zetay:", true);
  Owned applied = NewLike(ExtrPrototype);
  // The output is a separate element because ApplyLinearOPE requires it to be distinct from its
  // input.
  ApplyLinearOPE(y.get(), &transported, zetay.get(), applied.get());
  applied->Print("Hx zetay:", true);
}

void Manifold::CheckScaledRankOneUpdate(const Element* x) {
  Banner("==============Check Rank one Update to a Hessian Approximation=========");
  Owned etax = RandomTangent(*this, x);
  Owned xix = RandomTangent(*this, x);
  const Operand e(*this, x, etax.get()), v(*this, x, xix.get());
  if (!e.ok() || !v.ok()) return;
  const std::int64_t d = GetTangentPrototype()->GetLength();
  LinearOPE H(d);
  H.ScaledIdentity(1.0);
  H.Print("Hx before:");
  LinearOPE updated(d);
  // With H the identity and s = 1 the result is I + etax·xixᵀ. For etax = (1, 2) and xix = (3, 4)
  // the rows are (4, 4) and (6, 9).
  ScaledRankOneUpdate(x, &H, 1.0, e.get(), v.get(), &updated);
  // Both vectors are printed in the working representation, without conversion, since those are
  // the numbers whose products appear in the matrix.
  e.get()->Print("etax:", true);
  v.get()->Print("xix:", true);
  updated.Print("Hx after:");
}

}  // namespace KESTREL
