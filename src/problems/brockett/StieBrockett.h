// StieBrockett: the Brockett cost f(X) = trace(XᵀBXD) on St(p, n), B symmetric n×n,
// D = diag(d₁, …, d_p). Euclidean gradient 2·B·X·D, Euclidean Hessian action 2·B·η·D.
//
// B and D are the caller's arrays, used in place and never copied; they must outlive the
// problem. B is taken as symmetric without a test (the gradient formula relies on it); a dense B
// has only its lower triangle read unless SetSymmetricProduct asks for dgemm. Every product with
// B goes through one SymmetricOperator, so a sparse B needs nothing else.
// The cost leaves B·X·D on x as "BxD" when UseGradient is set, and the gradient reuses it: one
// n×n·n×p product per cost evaluation, none for the gradient, one per Hessian action.
#ifndef KESTREL_PROBLEMS_BROCKETT_STIEBROCKETT_H
#define KESTREL_PROBLEMS_BROCKETT_STIEBROCKETT_H

#include <cstdint>
#include <memory>

#include <vector>

#include "problems/Problem.h"
#include "problems/brockett/BrockettPreconditioner.h"
#include "problems/brockett/SymmetricOperator.h"

namespace KESTREL {

class StieBrockett : public Problem {
 public:
  StieBrockett(const double* B, const double* D, std::int64_t n, std::int64_t p);
  // B as any symmetric operator (dense or sparse), of order n = op->Order(); shared, so that
  // several problems over one B (the scaled one a run solves and the caller's) use one.
  StieBrockett(std::shared_ptr<const SymmetricOperator> op, const double* D, std::int64_t p);
  ~StieBrockett() override;
  double Cost(const Element* x) const override;
  // egf = 2·"BxD"; needs the cost at x evaluated with UseGradient set. Without "BxD" it reports
  // the missing temporary and leaves egf untouched.
  void EucGradient(const Element* x, Element* egf) const override;
  void EucHessianAction(const Element* x, const Element* etax, Element* exix) const override;
  // f(Y) − f(X) = tr((Y − X)ᵀ·B·(Y + X)·D) for symmetric B, from the "BxD" both costs left (false
  // without them): O(n·p), and Y − X of two nearby points is exact, so the result is the
  // difference of the stored points to the rounding of B·X·D and B·Y·D, far below that of the
  // two costs.
  bool CostDifference(const Element* x, const Element* y, double* difference) const override;

  // Installs the preconditioner of BrockettPreconditioner.h with K⁻¹ = solve (null: none, the
  // default). Its point is set from x whenever x's values change: the Ritz values from one
  // product with B. A point where XᵀK⁻¹X is singular is not preconditioned.
  void SetPreconditioner(BrockettPreconditioner::BlockSolve solve);
  // z = M·r (extrinsic or intrinsic r, as the manifold hands it); z = r without a preconditioner.
  void PreConditioner(const Element* x, const Element* r, Element* z) const override;
  bool HasPreconditioner() const override { return preconditioner_ != nullptr; }

 protected:
  // The dense B the problem was made with, null when it was given as an operator; every
  // product goes through Operator either way.
  const double* B;
  std::shared_ptr<const SymmetricOperator> Operator;
  const double* D;
  std::int64_t n;
  std::int64_t p;

 private:
  // Points M at x when x's values are not those it was set for; false when M cannot serve x.
  bool PreconditionerAt(const Element* x) const;

  std::unique_ptr<BrockettPreconditioner> preconditioner_;
  mutable std::vector<double> preconditionedPoint_;  // the X that M was set for
  mutable bool preconditionerUsable_ = false;
};

}  // namespace KESTREL

#endif  // KESTREL_PROBLEMS_BROCKETT_STIEBROCKETT_H
