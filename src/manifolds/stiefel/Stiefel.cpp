// The Stiefel manifold itself: construction, parameter sets, settings and their printout, and
// the Euclidean-metric geometry (metric, tangent projection, gradient and Hessian conversion).
// Intrinsic coordinates are in StiefelIntrinsic.cpp, retractions in StiefelRetractions.cpp.
#include "manifolds/stiefel/Stiefel.h"

#include <iomanip>
#include <iostream>
#include <memory>
#include <vector>

#include "linalg/BlasLapack.h"
#include "linalg/BlockCopy.h"
#include "linalg/Reduction.h"
#include "linalg/SkinnyProducts.h"
#include "problems/Problem.h"
#include "storage/SharedSpace.h"
#include "utilities/Console.h"

namespace KESTREL {
namespace {

// Minimum field width of a printed value: PARALLELIZATION fills its 15 characters exactly, while
// the longer PARALLELTRANSLATION still prints whole and only pushes the line out.
constexpr int kParamWidth = 15;

// Each table is indexed by enumerator value, so its order must follow the enum in Stiefel.h. The
// closing enumerator equals the table's length (METRICLENGTH is 2) and so prints as "UNKNOWN".
const char* const kMetricNames[] = {"EUCLIDEAN", "CANONICAL"};
const char* const kRetractionNames[] = {"QF", "POLAR", "EXP", "CONSTRUCTED"};
const char* const kTransportNames[] = {"PARALLELIZATION", "RIGGING", "PARALLELTRANSLATION",
                                       "PROJECTION"};

template <std::size_t N>
const char* NameOf(const char* const (&names)[N], std::int32_t value) {
  return (value >= 0 && static_cast<std::size_t>(value) < N) ? names[value] : "UNKNOWN";
}

// S ← sym(S) for a p-by-p matrix, in place.
void Symmetrize(double* S, std::int64_t p) {
  // Visits the pairs above the diagonal and writes one mean to both places, so S ends exactly
  // symmetric: entries 1 and 3 both become 2. The diagonal is its own mean.
  for (std::int64_t i = 0; i < p; ++i) {
    for (std::int64_t j = i + 1; j < p; ++j) {
      S[i + j * p] = (S[i + j * p] + S[j + i * p]) * 0.5;
      S[j + i * p] = S[i + j * p];
    }
  }
}

}  // namespace

const char* MetricName(MetricKind kind) { return NameOf(kMetricNames, kind); }
const char* RetractionName(RetractionKind kind) { return NameOf(kRetractionNames, kind); }
const char* TransportName(TransportKind kind) { return NameOf(kTransportNames, kind); }

Stiefel::Stiefel(std::int64_t n, std::int64_t p) : n(n), p(p) {
  name = "Stiefel";
  // XᵀV + VᵀX = 0 is a symmetric p-by-p condition and takes away p(p+1)/2 freedoms. For n = 5, p =
  // 2 this leaves 10 − 3 = 7: one entry of Ω and six of K.
  IntrinsicDim = n * p - p * (p + 1) / 2;
  ExtrinsicDim = n * p;
  // Both prototypes belong to this object and are deleted in its destructor.
  ExtrPrototype = new StieVector(n, p);
  IntrPrototype = new StieVector(IntrinsicDim, 1);
  // Gives metric, retraction and VecTran their first values. A virtual call made in a constructor
  // runs Stiefel's own version, even when a derived class overrides it.
  SelectParamSet1();
}

Stiefel::~Stiefel() {
  delete ExtrPrototype;
  delete IntrPrototype;
}

void Stiefel::SelectParamSet(bool isIntr, RetractionKind retr, TransportKind transport,
                             bool hasLockCon) {
  IsIntrApproach = isIntr;
  metric = EUCLIDEAN;
  retraction = retr;
  VecTran = transport;
  // Cleared with every set, so the Householder transports have to be switched on after a set is
  // chosen.
  HasHHR = false;
  UpdBetaAlone = false;
  HasLockCon = hasLockCon;
}

void Stiefel::SelectParamSet1() { SelectParamSet(true, QF, PARALLELIZATION, false); }

void Stiefel::SelectParamSet2() { SelectParamSet(true, CONSTRUCTED, PARALLELIZATION, true); }

void Stiefel::SelectParamSet3() { SelectParamSet(false, QF, PROJECTION, false); }

void Stiefel::SetParams(ParameterMap params) {
  // The base class goes first, so a "ParamSet" of 1 or 2 in the same map has the last word on the
  // settings it writes, HasHHR among them. Other set numbers change nothing here.
  Manifold::SetParams(params);
  for (const auto& [key, value] : params) {
    if (key != "ParamSet") continue;
    const std::int64_t set = TruncateToInteger(value);
    if (set == 1) SelectParamSet1();
    if (set == 2) SelectParamSet2();
  }
}

void Stiefel::CheckParams() const {
  Manifold::CheckParams();
  std::ostream& out = StandardOutput();
  out << name << " PARAMETERS:" << std::endl;
  // setw holds for one output only, hence its repetition before each value.
  out << "n             :" << std::setw(kParamWidth) << n << ",\t"
      << "p             :" << std::setw(kParamWidth) << p << std::endl;
  out << "metric        :" << std::setw(kParamWidth) << MetricName(metric) << ",\t"
      << "retraction    :" << std::setw(kParamWidth) << RetractionName(retraction) << std::endl;
  out << "VecTran       :" << std::setw(kParamWidth) << TransportName(VecTran) << std::endl;
}

double Stiefel::Metric(const Element* x, const Element* etax, const Element* xix) {
  if (metric == EUCLIDEAN) return Manifold::Metric(x, etax, xix);
  StandardOutput() << "Error: Metric has not been done!" << std::endl;
  return 0.0;
}

void Stiefel::Projection(const Element* x, const Element* v, Element* result) {
  // The flag decides, not the shape of v, so it must agree with the vectors in use.
  if (IsIntrApproach) {
    IntrProjection(x, v, result);
  } else {
    ExtrProjection(x, v, result);
  }
}

void Stiefel::ExtrProjection(const Element* x, const Element* v, Element* result) {
  std::vector<double> S(static_cast<std::size_t>(p * p));
  if (v->GetLength() != n * p) {
    // Intrinsic coordinates set together with PROJECTION: there is no matrix to project.
    StandardOutput() << "Stiefel::ExtrProjection needs an n-by-p matrix; got " << v->GetLength()
                     << " numbers. Use PROJECTION with extrinsic vectors (parameter set 3)."
                     << std::endl;
    return;
  }
  const double* X = x->ReadData();
  const double* V = v->ReadData();
  double* R = result->WriteEntireData();
  if (X == nullptr || V == nullptr || R == nullptr) return;
  // With S = sym(XᵀV) and XᵀX = I, XᵀR = XᵀV − S is skew, which is the tangent condition. For p =
  // 1, X = (1, 0) and V = (3, 4), S is 3 and R is (0, 4).
  SkinnyGram(n, p, p, X, n, V, n, S.data(), p);
  SumOverProcesses(S.data(), S.size());
  Symmetrize(S.data(), p);
  // R = V − X·S in one pass over the rows (no copy of V into R first).
  SkinnyTimesFrom(n, p, p, -1.0, X, n, S.data(), p, 1.0, V, R, n);
}

void Stiefel::EucGradToRieGrad(const Element* x, const Element* egf, Element* gf,
                               const Problem* prob) {
  if (metric != EUCLIDEAN) {
    StandardOutput()
        << "Warning:The function converting Eucidean Gradient to Riemannian Gradient has "
           "not been done!"
        << std::endl;
    return;
  }
  if (prob->GetUseHessian()) {
    // A private copy: gf may be egf itself and is overwritten below.
    Element* copy = egf->NewEmptyLike();
    copy->NewStorageOnWrite();
    egf->CopyInto(copy);
    // The holder goes to x as its temporary, so nothing is deleted here. EucHessToRieHess looks it
    // up under this name.
    SharedSpace* egrad = new SharedSpace(copy);
    x->AddToTempData("EGrad", egrad);
  }
  ExtrProjection(x, egf, gf);
}

void Stiefel::EucHessToRieHess(const Element* x, const Element* etax, const Element* exix,
                               Element* xix, const Problem*) {
  if (metric != EUCLIDEAN) {
    StandardOutput() << "Warning:The function converting action of Eucidean Hessian to action of "
                        "Riemannian Hessian has not been done!"
                     << std::endl;
    return;
  }
  // Owns S only when it is computed in this call; it stays empty when x already has the matrix,
  // and it frees S on an early return.
  std::unique_ptr<SharedSpace> computed;
  const double* S = nullptr;
  // S depends on x and its Euclidean gradient but not on etax, so further Hessian actions at the
  // same point reuse it.
  if (x->TempDataExist("symxtegf")) {
    S = x->GetTempData("symxtegf")->ReadData();
  } else {
    // The gradient at x, computed with UseHessian set, left the Euclidean gradient here.
    const SharedSpace* egrad = x->GetTempData("EGrad");
    if (egrad == nullptr || egrad->GetSharedElement() == nullptr) return;
    computed = std::make_unique<SharedSpace>(2, p, p);
    double* fresh = computed->WriteEntireData();
    if (fresh == nullptr) return;
    SkinnyGram(n, p, p, x->ReadData(), n, egrad->GetSharedElement()->ReadData(), n, fresh, p);
    SumOverProcesses(fresh, static_cast<std::size_t>(p * p));
    Symmetrize(fresh, p);
    S = fresh;
  }
  // xix = exix − η·S in one pass: exix is read before xix's block is taken, which may be its own.
  const double* E = exix->ReadData();
  const double* eta = etax->ReadData();
  double* R = xix->WriteEntireData();
  if (E == nullptr || eta == nullptr || R == nullptr) return;
  SkinnyTimesFrom(n, p, p, -1.0, eta, n, S, p, 1.0, E, R, n);
  // Subtracting η·S generally leaves a part outside the tangent space, so the projection comes
  // last and works in place on xix.
  ExtrProjection(x, xix, xix);
  // Handed to x only now that S has been used for the last time; from here on x owns it.
  if (computed) {
    SharedSpace* symxtegf = computed.release();
    x->AddToTempData("symxtegf", symxtegf);
  }
}

}  // namespace KESTREL
