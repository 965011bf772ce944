// Stiefel: the manifold St(p, n) = {X ∈ ℝ^{n×p} : XᵀX = I}, n ≥ p ≥ 1, with the Euclidean
// metric ⟨η, ξ⟩ = trace(ηᵀξ).
//
// Tangent space at X: {V : XᵀV + VᵀX = 0}; projection P_X(v) = v − X·sym(Xᵀv), sym(A) =
// (A + Aᵀ)/2. Dimension n·p − p(p+1)/2.
//
// The object carries a choice of metric, retraction and vector transport; every operation reads
// the choices at call time and runs a Stiefel variant, falls back to the Manifold default, or
// prints a fixed message (on the standard output stream) and leaves its output untouched for a
// combination that has no behaviour. Only EUCLIDEAN, QF, CONSTRUCTED, PARALLELIZATION and
// PROJECTION have behaviour; the other names exist to be set and printed.
//
// Intrinsic coordinates of a tangent vector V = E·[Ω; K], E = [X, X⊥] orthogonal, Ω skew p×p,
// K (n−p)×p: first √2·Ω(l, k) for k = 0…p−1, l = k+1…p−1, then K(j, k) for k = 0…p−1,
// j = 0…n−p−1. The √2 makes the coordinate map an isometry. With QF, E comes from the
// Householder factorisation "HHR"/"HHRTau" of the point; with CONSTRUCTED, E = [X, "Perp"].
//
// Temporaries on points: "HHR", "HHRTau" (QF factorisation), "HHRT" (its triangle T at large n,
// see BlockReflectors.h), "Perp" (orthonormal complement),
// "EGrad" (Euclidean gradient, for the Hessian), "symxtegf" (sym(Xᵀ·EGrad)). On step vectors:
// "beta", "betaTReta" (locking condition).
#ifndef KESTREL_MANIFOLDS_STIEFEL_STIEFEL_H
#define KESTREL_MANIFOLDS_STIEFEL_STIEFEL_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "manifolds/Manifold.h"
#include "manifolds/stiefel/StieVariable.h"
#include "manifolds/stiefel/StieVector.h"

namespace KESTREL {

class SharedSpace;

enum MetricKind : std::int32_t { EUCLIDEAN, CANONICAL, METRICLENGTH };
enum RetractionKind : std::int32_t { QF, POLAR, EXP, CONSTRUCTED, RETRACTIONLENGTH };
enum TransportKind : std::int32_t {
  PARALLELIZATION,
  RIGGING,
  PARALLELTRANSLATION,
  PROJECTION,
  VECTORTRANSPORTLENGTH
};

// The printed names; an out-of-range value prints as "UNKNOWN".
const char* MetricName(MetricKind kind);
const char* RetractionName(RetractionKind kind);
const char* TransportName(TransportKind kind);

// The LAPACK workspaces of one manifold. A routine's optimal workspace depends only on the
// shape, which is fixed for a manifold, so each use asks its query once and one block of the
// largest size serves every later call. The conversions and the retraction run several times per
// iteration, and a query, an allocation and a zero fill of the several thousand doubles dormqr
// asks for cost more than the products at small n. Each call still passes the size its own
// query returned, so LAPACK takes the same path, and gives the same bits, as with a fresh
// workspace.
class LapackWorkspace {
 public:
  enum Use : int { ORMQR_TRANS, ORMQR_NOTRANS, GEQP3, USE_COUNT };
  // The workspace size of use: query() (the routine called with lwork = −1, returning the
  // optimum it reports) on first use, at least 1.
  template <typename Query>
  std::int64_t Size(Use use, Query query) {
    if (sizes_[use] == 0) sizes_[use] = std::max<std::int64_t>(1, query());
    return sizes_[use];
  }
  // A block of at least size doubles with undefined values, valid until the next call.
  double* Block(std::int64_t size) { return Grown(&block_, size); }
  // The same for the n×p matrix a conversion hands to LAPACK, so that it is neither allocated
  // nor zero-filled per call either.
  double* MatrixBlock(std::int64_t size) { return Grown(&matrix_, size); }

 private:
  static double* Grown(std::vector<double>* block, std::int64_t size) {
    if (block->size() < static_cast<std::size_t>(size)) {
      block->resize(static_cast<std::size_t>(size));
    }
    return block->data();
  }

  std::int64_t sizes_[USE_COUNT] = {};
  std::vector<double> block_;
  std::vector<double> matrix_;
};

class Stiefel : public Manifold {
 public:
  // St(p, n) with parameter set 1 (EUCLIDEAN, QF, PARALLELIZATION, intrinsic).
  Stiefel(std::int64_t n, std::int64_t p);
  ~Stiefel() override;

  double Metric(const Element* x, const Element* etax, const Element* xix) override;
  void Projection(const Element* x, const Element* v, Element* result) override;
  void Retraction(const Element* x, const Element* etax, Element* result) override;
  void coTangentVector(const Element* x, const Element* etax, const Element* y, const Element* xiy,
                       Element* result) override;
  void DiffRetraction(const Element* x, const Element* etax, const Element* y, const Element* xix,
                      Element* result, bool SameDirection) override;
  double Beta(const Element* x, const Element* etax) override;
  // Transports by VecTran: PARALLELIZATION copies (coordinates in bases attached to the points),
  // PROJECTION projects onto the tangent space at y (its inverse and operator transports fall
  // back to copies after a message); with HasHHR, the Householder versions; otherwise a fixed
  // error message and the output untouched.
  void VectorTransport(const Element* x, const Element* etax, const Element* y, const Element* xix,
                       Element* result) override;
  void InverseVectorTransport(const Element* x, const Element* etax, const Element* y,
                              const Element* xiy, Element* result) override;
  void HInvTran(const Element* x, const Element* etax, const Element* y, const LinearOPE* Hx,
                std::int64_t start, std::int64_t end, LinearOPE* result) override;
  void TranH(const Element* x, const Element* etax, const Element* y, const LinearOPE* Hx,
             std::int64_t start, std::int64_t end, LinearOPE* result) override;
  void TranHInvTran(const Element* x, const Element* etax, const Element* y, const LinearOPE* Hx,
                    LinearOPE* result) override;
  void IntrFromExtr(const Element* x, const Element* etax, Element* result) override;
  void ExtrFromIntr(const Element* x, const Element* intretax, Element* result) override;
  // result = v − X·sym(Xᵀv), for every setting; result may be v.
  void ExtrProjection(const Element* x, const Element* v, Element* result) override;
  void CheckParams() const override;
  // gf = P_X(egf) (gf may be egf); keeps a private copy of egf on x as "EGrad" when the
  // problem uses the Hessian.
  void EucGradToRieGrad(const Element* x, const Element* egf, Element* gf,
                        const Problem* prob) override;
  // xix = P_X(exix − etax·sym(Xᵀ·EGrad)) (xix may be exix); caches sym(Xᵀ·EGrad) on x as
  // "symxtegf". Needs "EGrad" on x; without it, reports the missing temporary and leaves xix.
  void EucHessToRieHess(const Element* x, const Element* etax, const Element* exix, Element* xix,
                        const Problem* prob) override;
  // "HasHHR" (through Manifold), then "ParamSet" 1 or 2 selects that parameter set.
  void SetParams(ParameterMap params) override;

  // The three prepared parameter sets; each writes all eight settings and clears HasHHR.
  virtual void SelectParamSet1();
  virtual void SelectParamSet2();
  virtual void SelectParamSet3();

  // Coordinates in the Householder basis of x (computing "HHR"/"HHRTau" on x if missing).
  virtual void IntrFromExtrHHR(const Element* x, const Element* etax, Element* result);
  virtual void ExtrFromIntrHHR(const Element* x, const Element* intretax, Element* result);

  // QF: Y = qf(X + η), R with a non-negative diagonal; leaves "HHR", "HHRTau" on Y.
  virtual void RetractionQF(const Element* x, const Element* etax, Element* result);
  virtual void coTangentVectorQF(const Element* x, const Element* etax, const Element* y,
                                 const Element* xiy, Element* result);
  virtual void DiffRetractionQF(const Element* x, const Element* etax, const Element* y,
                                const Element* xix, Element* result, bool SameDirection);
  // CONSTRUCTED: Y = [X, X⊥]·exp(A)·[I; 0] for the skew n×n A whose coordinates etax holds;
  // leaves the carried complement "Perp" on Y.
  virtual void RetractionConstructed(const Element* x, const Element* etax, Element* result);
  virtual void coTangentVectorConstructed(const Element* x, const Element* etax, const Element* y,
                                          const Element* xiy, Element* result);
  virtual void DiffRetractionConstructed(const Element* x, const Element* etax, const Element* y,
                                         const Element* xix, Element* result, bool SameDirection);

  // Coordinates in the basis [X, "Perp"] (computing "Perp" on x if missing).
  virtual void IntrFromExtrPerp(const Element* x, const Element* etax, Element* result);
  virtual void ExtrFromIntrPerp(const Element* x, const Element* intretax, Element* result);

  // A random orthonormal basis of the complement of x's columns, stored on x as "Perp"; draws
  // n·(n−p) normal numbers from the shared generator.
  void ComputePerp(const Element* x);

  std::int64_t GetN() const { return n; }
  std::int64_t GetP() const { return p; }
  MetricKind GetMetric() const { return metric; }
  RetractionKind GetRetraction() const { return retraction; }
  TransportKind GetVecTran() const { return VecTran; }
  void SetMetric(MetricKind kind) { metric = kind; }
  void SetRetraction(RetractionKind kind) { retraction = kind; }
  void SetVecTran(TransportKind kind) { VecTran = kind; }
  void SetIsIntrApproach(bool value) { IsIntrApproach = value; }
  void SetUpdBetaAlone(bool value) { UpdBetaAlone = value; }

 protected:
  // The differentiated QF retraction's formula for X + η = Y·R (R upper triangular, leading
  // dimension ldr, diagonal of any signs): ξ ← (I − YYᵀ)·ξ·R̃⁻¹ + Y·ρ(Yᵀ·ξ·R̃⁻¹), R̃ = diag(σ)·R,
  // σ the signs of R's diagonal, ρ(B) = tril(B, −1) − tril(B, −1)ᵀ; ξ is n×p.
  void DiffRetractionQFByFactor(const double* R, std::int64_t ldr, const double* Y, double* xi);

  std::int64_t n;
  std::int64_t p;
  MetricKind metric;
  RetractionKind retraction;
  TransportKind VecTran;
  LapackWorkspace Workspace;

 private:
  void SelectParamSet(bool isIntr, RetractionKind retr, TransportKind transport, bool hasLockCon);
  // The last step of both differentiated retractions along etax: "beta" (and "betaTReta"
  // when HasHHR) on etax, from the transported vector T and the xix passed in.
  void UpdateBetaData(const Element* x, const Element* etax, const Element* xix, const Element* T);
  // The QF retraction's end for large n (UseBlockReflectors): factor and scalars hold the
  // factorisation of X + η, signs the signs of R's diagonal; Y is formed through the triangle T
  // and all three end up on result ("HHR", "HHRTau", "HHRT").
  void RetractionQFBlocked(std::unique_ptr<SharedSpace> factor,
                           std::unique_ptr<SharedSpace> scalars, const std::vector<double>& signs,
                           Element* result);
  // The triangle T of x's "HHR"/"HHRTau" (BlockReflectors.h), made and kept on x as "HHRT"
  // when missing; null when it could not be had.
  const double* BlockTriangleOf(const Element* x);
};

}  // namespace KESTREL

#endif  // KESTREL_MANIFOLDS_STIEFEL_STIEFEL_H
