// SolversTR: the trust-region family, base of RTRSD, RTRNewton, RTRSR1 and LRTRSR1.
//
// At the iterate x with gradient g the family approximately minimises the quadratic model
//   m(η) = f(x) + ⟨g, η⟩ + ½⟨η, Hη⟩   subject to ‖η‖ ≤ Δ
// with the Steihaug–Toint truncated conjugate gradient (tCG), retracts the step to the trial
// point R(x, η), and measures the model against the cost by
//   ρ = (f(x) − f(R(x, η))) / −(⟨g, η⟩ + ½⟨η, Hη⟩).
// A good ratio (> 0.75) enlarges the radius Δ when the step reached the boundary, a poor one
// (< 0.25) shrinks it; the trial is accepted when ρ > Acceptence_Rho, or when the cost fell by a
// relative amount below √ε (a step too small for ρ to mean anything). Every iteration counts,
// accepted or not, and a rejected trial keeps its cost in the history.
//
// A method supplies the model Hessian H (HessianAction) and, when it keeps data, UpdateAfterStep;
// methods that compute the trial gradient themselves also take over ComputeTrialGradient, the
// hook the loop calls when it accepts a trial.
//
// The inner solver works in seven vectors made once by BindProblem, each with a block of its
// own, so that copies into them are copies of values and an inner iteration allocates nothing.
#ifndef KESTREL_SOLVERS_SOLVERSTR_H
#define KESTREL_SOLVERS_SOLVERSTR_H

#include <cstdint>
#include <limits>
#include <memory>

#include "solvers/Solvers.h"

namespace KESTREL {

enum InnerStatus : std::int32_t { NEGCURVTURE, EXCREGION, LCON, SCON, MAXITER };

// The printed name; a value outside the enumeration prints as "UNKNOWN".
const char* InnerStatusName(InnerStatus value);

class SolversTR : public Solvers {
 public:
  // The largest radius the loop works with: its square is still finite, so the boundary step of
  // tCG stays finite when initial_Delta or maximum_Delta is infinite.
  static constexpr double kLargestRadius = 0x1p500;

  void Run() override;
  // The general block, then the trust-region block.
  void CheckParams() override;
  // The general keys, then the keys of Parameters().
  void SetParams(ParameterMap params) override;
  ~SolversTR() override;

  // The parameters of every trust-region method: initial_Delta, Acceptence_Rho, Shrinked_tau,
  // Magnified_tau, minimum_Delta, maximum_Delta, Min_Inner_Iter, Max_Inner_Iter, theta, kappa,
  // useRand.
  static const ParameterTable& Parameters();

  double GetRho() const { return rho; }
  double GetRadius() const { return Radius; }
  std::int64_t GetInnerIter() const { return innerIter; }
  InnerStatus GetTCGStatus() const { return tCGstatus; }

 protected:
  SolversTR() = default;

  // Solvers' BindProblem, then the seven inner vectors in the manifold's representation.
  void BindProblem(Problem* prob, const Element* initialx) override;
  void SetDefaults() override;
  // No data of the family's own; methods that keep data override it.
  void UpdateAfterStep() override;
  // The general part, then the trust-region fields.
  void PrintIterInfo() override;

  // 1. result = H·v, the model Hessian at CurrentPoint; result is not v.
  virtual void HessianAction(const Element* v, Element* result) = 0;
  // 2. StartVector = the zero vector at CurrentPoint.
  virtual void InitialInnerVector();
  // 3. The truncated conjugate gradient: Step, innerIter and tCGstatus from StartVector, and
  // HessianStep = H·Step by the solver's own recurrence (equal to a fresh action up to rounding).
  virtual void tCG();
  // 4. z = M·r by the problem's preconditioner (Problem::PreConditioner); without one, z = r.
  virtual void PreConditioner(const Element* x, const Element* r, Element* z);
  // 5. The gradient at TrialPoint, when the iteration has not computed it yet.
  virtual void ComputeTrialGradient();
  // 6. Whether the model decrease takes H·Step from the inner solver's recurrence instead of a
  // fresh action (nH += 1). Worth it where an action costs a product with the problem's data;
  // the default keeps the fresh action, whose rounding the secant updates of the SR1 methods
  // (y − H·s, small near a solution) depend on.
  virtual bool HessianStepFromInnerSolver() const;

  // The secant pair of the trial step, for the methods that learn their model from it: the
  // gradient at TrialPoint (ng += 1), s = Step, y = T⁻¹(g(TrialPoint)) − g(CurrentPoint) pulled
  // back along the step (nV += 1, through StartVector), and HessianStep replaced by y − H·s.
  // Returns ⟨s, y − H·s⟩. Needs HessianStep = H·Step, as the loop leaves it.
  double SecantPairOfTrialStep(Element* s, Element* y);

  double Acceptence_Rho = 0.1;
  double Shrinked_tau = 0.25;
  double Magnified_tau = 2.0;
  double minimum_Delta = std::numeric_limits<double>::epsilon();
  double maximum_Delta = 1000.0;
  bool useRand = false;
  std::int64_t Max_Inner_Iter = 1000;
  std::int64_t Min_Inner_Iter = 0;
  double theta = 1.0;
  double kappa = 0.1;
  double initial_Delta = 1.0;
  std::unique_ptr<Element> StartVector;
  std::unique_ptr<Element> Step;
  std::unique_ptr<Element> HessianStep;
  std::unique_ptr<Element> Residual;
  std::unique_ptr<Element> PrecResidual;
  std::unique_ptr<Element> CGDirection;
  std::unique_ptr<Element> HessianCGDirection;
  double rho = 0.0;
  double Radius = 1.0;
  std::int64_t innerIter = 0;
  InnerStatus tCGstatus = MAXITER;
  // Whether TrialGradient already belongs to this iteration's TrialPoint, so that neither the
  // stopping test nor the acceptance computes it twice.
  bool TrialGradientIsCurrent = false;

 private:
  // The radius update after a trial with ratio rho; false when the radius fell below
  // minimum_Delta (or to a value that is not a positive number) and the run must end.
  bool UpdateRadius();
  // Whether the rounding of the two costs can put rho (computed from their plain difference) on
  // either side of one of the thresholds it is read at (Acceptence_Rho, 0.25, 0.75), for a trial
  // the model predicts a decrease from.
  bool RoundingDecidesRatio(double predicted) const;
  // Whether ratio, known to within error, lies clearly on one side of every threshold.
  bool ClearOfThresholds(double ratio, double error) const;
  // rho where rounding hides it in the costs: from the problem's accurate difference of the
  // stored points (the plain one where it offers none) when that decides; else, near a
  // stationary point, from the slopes at the two ends of the step (the trial gradient and a
  // differentiated retraction, counted in ng and nV), which are exact for a quadratic; else
  // regularised by what rounding hides: (δ − Δf)/(δ − predicted).
  double RatioUnderRounding(double predicted);
  // Makes the trial gradient current (ng += 1 when computed).
  void EnsureTrialGradient();
};

}  // namespace KESTREL

#endif  // KESTREL_SOLVERS_SOLVERSTR_H
