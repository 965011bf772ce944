// Problem: the abstract cost function f on a manifold (its Domain) that every solver minimises.
//
// A concrete problem supplies the cost and the Euclidean gradient and Hessian action in matrix
// form; Problem turns them into the Riemannian gradient and Hessian action through the domain
// and converts to the domain's intrinsic coordinates when it uses them. Everything that depends
// on a point is cached on that point as temporary data; the problem itself keeps no state beyond
// its flags and the figures of its last gradient check. It never owns the manifold or the points it
// is given.
//
// Calling order: the cost at x before the gradient at x (when UseGradient is set, the cost keeps
// what the gradient reuses), and the gradient at x (with UseHessian set) before a Hessian action
// at x (the Hessian conversion reads the Euclidean gradient the gradient conversion left on x).
#ifndef KESTREL_PROBLEMS_PROBLEM_H
#define KESTREL_PROBLEMS_PROBLEM_H

#include <vector>

#include "manifolds/Manifold.h"
#include "problems/GradCheck.h"
#include "storage/Element.h"

namespace KESTREL {

class Problem {
 public:
  virtual ~Problem() = 0;
  // f(x); may attach temporary data to x.
  virtual double Cost(const Element* x) const = 0;
  // The Riemannian gradient in the domain's representation (intrinsic or extrinsic).
  virtual void Gradient(const Element* x, Element* gf) const;
  // xix = Hess f(x)[etax], both in the domain's representation.
  virtual void HessianAction(const Element* x, const Element* etax, Element* xix) const;
  // The same in extrinsic form.
  virtual void RieGradient(const Element* x, Element* gf) const;
  virtual void RieHessianAction(const Element* x, const Element* etax, Element* xix) const;
  // Supplied by the concrete problem; the defaults print a message and leave the output.
  virtual void EucGradient(const Element* x, Element* egf) const;
  virtual void EucHessianAction(const Element* x, const Element* etax, Element* exix) const;
  // Finite-difference check of the gradient and the Hessian action along the gradient at x,
  // with 35 step lengths 100·2^-i. Leaves x unchanged; sets both flags to true.
  virtual void CheckGradHess(const Element* x);
  // The steps of the last CheckGradHess, in order, for JudgeGradCheck.
  const std::vector<GradCheckRow>& GetCheckRows() const { return CheckRows; }
  virtual void SetDomain(Manifold* domain);
  virtual void SetUseGradient(bool use);
  virtual void SetUseHessian(bool use);
  // A slot after those above: f(y) − f(x) of two stored points, computed so that it keeps its
  // accuracy where the costs agree in most of their digits and their plain difference is
  // rounding (the solvers' tests of decrease near convergence). False when the problem offers no
  // such difference (the default) or cannot give it for these points; the solvers then use the
  // plain difference.
  virtual bool CostDifference(const Element* x, const Element* y, double* difference) const;
  // A slot after CostDifference: z = M·r for a tangent r at x, with M a symmetric positive-
  // definite approximation of the inverse Hessian at x (the solvers' preconditioner). The
  // default is no preconditioning: z = a copy of r.
  virtual void PreConditioner(const Element* x, const Element* r, Element* z) const;
  // A slot after PreConditioner: whether PreConditioner is more than the copy. The line-search
  // solvers whose preconditioned formulas differ from the plain ones (LRBFGS's initial inverse
  // Hessian, RCG's direction) take the plain ones when it is false, bit for bit.
  virtual bool HasPreconditioner() const;

  Manifold* GetDomain() const { return Domain; }
  bool GetUseGradient() const { return UseGradient; }
  bool GetUseHessian() const { return UseHessian; }

  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;

 protected:
  Problem() = default;

  Manifold* Domain = nullptr;
  bool UseGradient = false;
  bool UseHessian = false;
  std::vector<GradCheckRow> CheckRows;
};

}  // namespace KESTREL

#endif  // KESTREL_PROBLEMS_PROBLEM_H
