// Manifold: the abstract Riemannian manifold on which problems are posed and solvers move.
//
// Every geometric operation a solver or problem needs is a virtual operation here. The defaults
// treat points and tangent vectors as flat arrays of doubles in a Euclidean space:
//   Metric(x, η, ξ) = ηᵀξ;  R(x, η) = x + η;  transports are copies;
// so that R(x, 0) = x and d/dt R(x, tη) at t = 0 is η hold for them, as an override must keep.
// A concrete manifold overrides what its geometry needs and falls back to these for the rest.
//
// Arguments: x a point, etax, xix, zetax tangent vectors at x, y the retracted point, xiy a
// tangent vector at y, Hx an operator on tangent vectors, result the output. All belong to the
// caller; an operation writes only into result, though it may leave cached temporaries on its
// inputs. Unless an operation says otherwise, result may be one of the inputs.
// When the manifold's IsIntrApproach is set, solvers allocate tangent vectors from
// IntrPrototype and hand intrinsic vectors to every operation; the defaults work on whatever
// Length the vectors have.
#ifndef KESTREL_MANIFOLDS_MANIFOLD_H
#define KESTREL_MANIFOLDS_MANIFOLD_H

#include <cstdint>
#include <string>

#include "storage/Element.h"
#include "storage/LinearOPE.h"
#include "utilities/ParameterMap.h"

namespace KESTREL {

class Problem;

class Manifold {
 public:
  // 1.
  virtual ~Manifold() = 0;
  // 2. ⟨etax, xix⟩ at x; the default is the dot product over etax's Length.
  virtual double Metric(const Element* x, const Element* etax, const Element* xix);
  // 3. result = Hx·etax. etax and result must be distinct objects; the same object is warned
  //    about (and still computed correctly).
  virtual void ApplyLinearOPE(const Element* x, const LinearOPE* Hx, const Element* etax,
                              Element* result);
  // 4. result = s·etax; with result = etax it scales in place (dropping etax's temporaries).
  virtual void ScalarTimesVector(const Element* x, double s, const Element* etax, Element* result);
  // 5 – 8. etax + xix, etax − xix, s·etax + xix, s·etax − xix.
  virtual void VectorAddVector(const Element* x, const Element* etax, const Element* xix,
                               Element* result);
  virtual void VectorMinusVector(const Element* x, const Element* etax, const Element* xix,
                                 Element* result);
  virtual void ScalarVectorAddVector(const Element* x, double s, const Element* etax,
                                     const Element* xix, Element* result);
  virtual void ScalarVectorMinusVector(const Element* x, double s, const Element* etax,
                                       const Element* xix, Element* result);
  // 9. result = s1·etax + s2·xix, without a copy when result already is one of the inputs.
  virtual void VectorLinearCombination(const Element* x, double s1, const Element* etax, double s2,
                                       const Element* xix, Element* result);
  // 10. Projection of v onto the tangent space at x; the default copies.
  virtual void Projection(const Element* x, const Element* v, Element* result);
  // 11. Does nothing; keeps its place in the slot order.
  virtual void ReservedNoOp();
  // 12. result = R(x, etax); the default is x + etax.
  virtual void Retraction(const Element* x, const Element* etax, Element* result);
  // 13. The cotangent vector of xiy at y pulled back along the retraction; the default copies.
  virtual void coTangentVector(const Element* x, const Element* etax, const Element* y,
                               const Element* xiy, Element* result);
  // 14. The differentiated retraction along etax applied to xix; the default copies.
  //     SameDirection says xix has the direction of etax, so that an override may store the
  //     locking quantities "beta" and "betaTReta" on etax.
  virtual void DiffRetraction(const Element* x, const Element* etax, const Element* y,
                              const Element* xix, Element* result, bool SameDirection);
  // 15. The locking scale β = |etax| / |T_R(etax)|; the default is 1.
  virtual double Beta(const Element* x, const Element* etax);
  // 16, 17. Vector transport along etax and its inverse; the defaults copy.
  virtual void VectorTransport(const Element* x, const Element* etax, const Element* y,
                               const Element* xix, Element* result);
  virtual void InverseVectorTransport(const Element* x, const Element* etax, const Element* y,
                                      const Element* xiy, Element* result);
  // 18 – 20. Operator transports: Hx ∘ T⁻¹ (columns from start), T ∘ Hx (rows from start),
  //     T ∘ Hx ∘ T⁻¹. end is handed on to the inner operation only. The defaults copy Hx.
  virtual void HInvTran(const Element* x, const Element* etax, const Element* y,
                        const LinearOPE* Hx, std::int64_t start, std::int64_t end,
                        LinearOPE* result);
  virtual void TranH(const Element* x, const Element* etax, const Element* y, const LinearOPE* Hx,
                     std::int64_t start, std::int64_t end, LinearOPE* result);
  virtual void TranHInvTran(const Element* x, const Element* etax, const Element* y,
                            const LinearOPE* Hx, LinearOPE* result);
  // 21. result = Hx + s·etax·xixᵀ.
  virtual void ScaledRankOneUpdate(const Element* x, const LinearOPE* Hx, double s,
                                   const Element* etax, const Element* xix, LinearOPE* result);
  // 22. Copies; keeps its place in the slot order.
  virtual void ReservedCopy(const Element* x, const Element* etax, Element* result);
  // 23, 24. Conversions between the extrinsic and intrinsic representation; the defaults copy.
  virtual void IntrFromExtr(const Element* x, const Element* etax, Element* result);
  virtual void ExtrFromIntr(const Element* x, const Element* intretax, Element* result);
  // 25, 26. Projections in either representation; the defaults copy.
  virtual void IntrProjection(const Element* x, const Element* v, Element* result);
  virtual void ExtrProjection(const Element* x, const Element* v, Element* result);
  // 27. The general parameter block on the standard output stream.
  virtual void CheckParams() const;
  // 28, 29. Euclidean gradient and Hessian action to their Riemannian counterparts.
  virtual void EucGradToRieGrad(const Element* x, const Element* egf, Element* gf,
                                const Problem* prob) = 0;
  virtual void EucHessToRieHess(const Element* x, const Element* etax, const Element* exix,
                                Element* xix, const Problem* prob) = 0;
  // 30. Reads "HasHHR" (truncated value ≠ 0); other keys are left to the concrete manifold.
  virtual void SetParams(ParameterMap params);
  // 31 – 40. Self-checks for the author of a concrete manifold. Each prints a banner, labelled
  //     vectors or numbers and a closing sentence naming what should agree, all on the standard
  //     output stream; none returns a verdict. They work with random tangent vectors at x (so
  //     they advance the shared random generator), reach the geometry only through the virtual
  //     operations, and free everything they create. An operation under test that produces no
  //     values (its own message says why) ends the check there.
  virtual void CheckIntrExtr(const Element* x);
  virtual void CheckRetraction(const Element* x);
  virtual void CheckDiffRetraction(const Element* x, bool SameDirection);
  virtual void CheckLockingCondition(const Element* x);
  virtual void CheckcoTangentVector(const Element* x);
  virtual void CheckIsometryOfVectorTransport(const Element* x);
  virtual void CheckIsometryOfInvVectorTransport(const Element* x);
  virtual void CheckVecTranComposeInvVecTran(const Element* x);
  virtual void CheckTranHInvTran(const Element* x);
  virtual void CheckScaledRankOneUpdate(const Element* x);
  // 41 – 46. Transports that satisfy the locking condition T(etax) = β·T_R(etax): the plain
  //     transport T followed by two Householder reflections H1, H2 built from the step and kept
  //     on etax as "tau1tau2", "nu1", "nu2" (made by ComputeHHRData when any is missing). Each
  //     lowers HasHHR only around its call of the plain operation and leaves HasHHR set on
  //     return, whatever path it takes. When the reflections cannot be had (the lookup reports
  //     the missing temporary) or the plain operation produced no values, the output is left
  //     untouched. result may be any of the inputs, etax included.
  //   result = H2·H1·T(xix)
  virtual void VectorTransportWithHHR(const Element* x, const Element* etax, const Element* y,
                                      const Element* xix, Element* result);
  //   result = T⁻¹(H1·H2·xiy)
  virtual void InverseVectorTransportWithHHR(const Element* x, const Element* etax,
                                             const Element* y, const Element* xiy, Element* result);
  //   result = R·H1·H2 on the columns start … start+d−1 of R = HInvTran(Hx), d = etax's Length.
  virtual void HInvTranWithHHR(const Element* x, const Element* etax, const Element* y,
                               const LinearOPE* Hx, std::int64_t start, std::int64_t end,
                               LinearOPE* result);
  //   result = H2·H1·R on the rows start … start+d−1 of R = TranH(Hx).
  virtual void TranHWithHHR(const Element* x, const Element* etax, const Element* y,
                            const LinearOPE* Hx, std::int64_t start, std::int64_t end,
                            LinearOPE* result);
  //   result = H2·H1·R·H1·H2, R = TranHInvTran(Hx).
  virtual void TranHInvTranWithHHR(const Element* x, const Element* etax, const Element* y,
                                   const LinearOPE* Hx, LinearOPE* result);
  //   Stores τ1, τ2, ν1 = 2·T(etax), ν2 = −T(etax) − β·T_R(etax) on etax, τi = 2/⟨νi, νi⟩, taking
  //   β·T_R(etax) from the "betaTReta" that DiffRetraction along etax leaves. Nothing is stored
  //   when etax has no values, that record is missing, or the plain transport gives none.
  virtual void ComputeHHRData(const Element* x, const Element* etax, const Element* y);

  bool GetHasHHR() const { return HasHHR; }
  void SetHasHHR(bool value) { HasHHR = value; }
  bool GetUpdBetaAlone() const { return UpdBetaAlone; }
  const std::string& GetName() const { return name; }
  bool GetIsIntrApproach() const { return IsIntrApproach; }
  std::int64_t GetIntrinsicDim() const { return IntrinsicDim; }
  std::int64_t GetExtrinsicDim() const { return ExtrinsicDim; }
  const Element* GetIntrPrototype() const { return IntrPrototype; }
  const Element* GetExtrPrototype() const { return ExtrPrototype; }
  // The prototype of the representation in force: new tangent vectors are made from it.
  const Element* GetTangentPrototype() const {
    return IsIntrApproach ? IntrPrototype : ExtrPrototype;
  }
  bool GetHasLockCon() const { return HasLockCon; }

  Manifold(const Manifold&) = delete;
  Manifold& operator=(const Manifold&) = delete;

 protected:
  Manifold() = default;

  bool HasHHR = false;
  bool UpdBetaAlone = false;
  std::string name;
  bool IsIntrApproach = false;
  std::int64_t IntrinsicDim = 0;
  std::int64_t ExtrinsicDim = 0;
  Element* IntrPrototype = nullptr;  // created and deleted by the concrete manifold
  Element* ExtrPrototype = nullptr;  // created and deleted by the concrete manifold
  bool HasLockCon = false;

 private:
  // The step whose reflections ComputeHHRData is building, null otherwise. A differentiated
  // retraction may itself transport along the step (the constructed retraction does); until
  // the reflections exist, that transport is the plain one instead of asking for them again.
  const Element* ReflectionsInProgress = nullptr;
};

}  // namespace KESTREL

#endif  // KESTREL_MANIFOLDS_MANIFOLD_H
