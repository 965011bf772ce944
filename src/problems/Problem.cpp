/*
 * Layers the derivatives of a cost: Gradient and HessianAction work in the domain's own
 * representation, RieGradient and RieHessianAction in extrinsic form, and the Euc functions at the
 * bottom are for a concrete problem to override. Each upper layer calls the one below and lets
 * Domain convert the result. CheckGradHess drives the whole stack at one point in the order cost,
 * gradient, Hessian action, and leaves its figures in CheckRows.
 */
#include "problems/Problem.h"

#include <cmath>
#include <iostream>
#include <memory>

#include "utilities/Console.h"
#include "utilities/Interrupt.h"

namespace KESTREL {
namespace {

// The last step is 100 / 2^34, about 5.8e-9; its square is below double rounding, so the rows run
// from large steps down into rounding.
constexpr int kCheckSteps = 35;
constexpr double kCheckInitialStep = 100.0;

}  // namespace

// Pure virtual in the header, yet still needs this body because every derived destructor calls it.
Problem::~Problem() = default;

void Problem::Gradient(const Element* x, Element* gf) const {
  if (!Domain->GetIsIntrApproach()) {
    RieGradient(x, gf);
    return;
  }
  // gf holds intrinsic coordinates here, so the extrinsic gradient needs its own scratch element.
  std::unique_ptr<Element> extrinsic(Domain->GetExtrPrototype()->NewEmptyLike());
  RieGradient(x, extrinsic.get());
  Domain->IntrFromExtr(x, extrinsic.get(), gf);
}

void Problem::HessianAction(const Element* x, const Element* etax, Element* xix) const {
  if (!Domain->GetIsIntrApproach()) {
    RieHessianAction(x, etax, xix);
    return;
  }
  std::unique_ptr<Element> output(Domain->GetExtrPrototype()->NewEmptyLike());
  std::unique_ptr<Element> direction(Domain->GetExtrPrototype()->NewEmptyLike());
  // The direction arrives in intrinsic coordinates and must be expanded before the extrinsic
  // Hessian action can take it.
  Domain->ExtrFromIntr(x, etax, direction.get());
  RieHessianAction(x, direction.get(), output.get());
  Domain->IntrFromExtr(x, output.get(), xix);
}

void Problem::RieGradient(const Element* x, Element* gf) const {
  EucGradient(x, gf);
  // Input and output are the same element, so a domain's conversion must tolerate that aliasing;
  // the Hessian conversion below relies on it too.
  Domain->EucGradToRieGrad(x, gf, gf, this);
}

void Problem::RieHessianAction(const Element* x, const Element* etax, Element* xix) const {
  EucHessianAction(x, etax, xix);
  Domain->EucHessToRieHess(x, etax, xix, xix, this);
}

// Leaves the difference unwritten, so callers must test the result before reading it.
bool Problem::CostDifference(const Element*, const Element*, double*) const { return false; }

void Problem::PreConditioner(const Element*, const Element* r, Element* z) const { r->CopyInto(z); }

bool Problem::HasPreconditioner() const { return false; }

void Problem::EucGradient(const Element*, Element*) const {
  StandardOutput() << "Euclidean Gradient has not been done!" << std::endl;
}

void Problem::EucHessianAction(const Element*, const Element*, Element*) const {
  StandardOutput() << "The action of Euclidean Hessian has not been done!" << std::endl;
}

void Problem::CheckGradHess(const Element* x) {
  // Raised before the first Cost call, since the cost and gradient keep data for later calls only
  // when these are set.
  UseGradient = true;
  UseHessian = true;
  // Work on a copy that shares x's values and temporaries, so what the check caches stays off x.
  std::unique_ptr<Element> xc(x->NewEmptyLike());
  x->CopyInto(xc.get());
  std::unique_ptr<Element> eta(Domain->GetTangentPrototype()->NewEmptyLike());
  eta->FillUniform(0, 1);
  std::unique_ptr<Element> s(eta->NewEmptyLike());
  std::unique_ptr<Element> g(eta->NewEmptyLike());
  std::unique_ptr<Element> h(eta->NewEmptyLike());
  std::unique_ptr<Element> y(xc->NewEmptyLike());

  CheckRows.clear();
  const double fx = Cost(xc.get());
  Gradient(xc.get(), g.get());
  g->CopyInto(eta.get());  // the test direction is the gradient itself
  Domain->Projection(xc.get(), eta.get(), s.get());
  // Scales s to length 100: a gradient of norm 4 gives the factor 25. A zero gradient makes the
  // factor infinite, and JudgeGradCheck reports no direction when no step is finite.
  Domain->ScalarTimesVector(
      xc.get(), kCheckInitialStep / std::sqrt(Domain->Metric(xc.get(), s.get(), s.get())), s.get(),
      s.get());
  for (int i = 0; i < kCheckSteps; ++i) {
    PollInterrupt();
    Domain->Retraction(xc.get(), s.get(), y.get());
    const double fy = Cost(y.get());
    StandardOutput() << "fx:" << fx << ",fy:" << fy << ", fx-fy:" << fx - fy << std::endl;
    HessianAction(xc.get(), s.get(), h.get());
    const double gs = Domain->Metric(xc.get(), g.get(), s.get());
    const double sHs = Domain->Metric(xc.get(), s.get(), h.get());
    // With fy - fx = 0.11, gs = 0.1 and sHs = 0.02, the ratios are 1.1 and 0.01 / 0.01 = 1.
    const double ratioGradient = (fy - fx) / gs;
    const double ratioHessian = (fy - fx - gs) / (0.5 * sHs);
    // Filled by position, all doubles: the order must match GradCheckRow's fields.
    CheckRows.push_back(
        {std::sqrt(Domain->Metric(xc.get(), s.get(), s.get())), fx, fy - fx, gs, sHs});
    HostPrintf(
        "i:%d,|eta|:%.3e,(fy-fx)/<gfx,eta>:%.3e,(fy-fx-<gfx,eta>)/<0.5 eta, Hessian eta>:%.3e\n", i,
        std::sqrt(Domain->Metric(xc.get(), s.get(), s.get())), ratioGradient, ratioHessian);
    // Halved only after the row is stored; FindSlope needs steps that shrink from row to row.
    Domain->ScalarTimesVector(xc.get(), 0.5, s.get(), s.get());
  }
  StandardOutput()
      << "CHECK GRADIENT:" << std::endl
      << "\tSuppose the point is not a critical point." << std::endl
      << "\tIf there exists an interval of |eta| such that (fy - fx) / <gfx, eta>" << std::endl
      << "\tapproximates ONE, then the gradient is probably correct!" << std::endl
      << "CHECK THE ACTION OF THE HESSIAN (PRESUME GRADIENT IS CORRECT):" << std::endl
      << "\tSuppose the retraction is second order or the point is a critical point." << std::endl
      << "\tIf there exists an interval of |eta| such that (fy-fx-<gfx,eta>)/<0.5 eta, "
         "Hessian eta>"
      << std::endl
      << "\tapproximates ONE, then the action of Hessian is probably correct." << std::endl;
}

// Must precede any gradient or Hessian call, which dereference Domain, initially null; the
// manifold has to outlive its use here.
void Problem::SetDomain(Manifold* domain) { Domain = domain; }

void Problem::SetUseGradient(bool use) { UseGradient = use; }

void Problem::SetUseHessian(bool use) { UseHessian = use; }

}  // namespace KESTREL
