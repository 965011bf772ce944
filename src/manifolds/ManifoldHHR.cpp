// Transports that satisfy the locking condition by two Householder reflections.
//
// For the step etax at x and y = R(x, etax), let T be the plain transport and b = β·T_R(etax)
// the scaled differentiated retraction of the step. With
//   ν1 = 2·T(etax),  ν2 = −T(etax) − b,  Hi(v) = v − τi·⟨v, νi⟩·νi,  τi = 2/⟨νi, νi⟩,
// H1 sends T(etax) to −T(etax), and H2 sends −T(etax) to b whenever |T(etax)| = |b| (an
// isometric T). So H2∘H1∘T carries the step to β·T_R(etax) and is an isometry when T is one.
// The reflections depend on x, etax and y but are cached on etax alone ("tau1tau2", "nu1",
// "nu2"): a step vector belongs to one pair x, y, and writing to it discards them.
//
// On operators the reflections act on rows and columns through LAPACK dlarfx (I − τ·ν·νᵀ with
// the plain dot product), which agrees with the vector form for the Euclidean metric.
#include <cstdint>
#include <memory>
#include <vector>

#include "linalg/BlasLapack.h"
#include "manifolds/Manifold.h"
#include "storage/SharedSpace.h"

namespace KESTREL {
namespace {

const char* const kTauName = "tau1tau2";
const char* const kNuNames[2] = {"nu1", "nu2"};

// The constants of the construction: ν1 = kNu1Scale·T(etax), ν2 = kNu2Scale·(T(etax) + b),
// τi = kReflectionNumerator/⟨νi, νi⟩.
constexpr double kNu1Scale = 2.0;
constexpr double kNu2Scale = -1.0;
constexpr double kReflectionNumerator = 2.0;

// The caller's transports may write into etax itself (result = etax), which drops its
// temporaries; the reflections used during the call are therefore held as shares of their own.
struct Reflections {
  double tau[2] = {0.0, 0.0};
  std::unique_ptr<Element> nu[2];
};

// Sets HasHHR when the transport returns, on every path.
class RaiseHasHHROnExit {
 public:
  explicit RaiseHasHHROnExit(Manifold& manifold) : manifold_(manifold) {}
  ~RaiseHasHHROnExit() { manifold_.SetHasHHR(true); }
  RaiseHasHHROnExit(const RaiseHasHHROnExit&) = delete;
  RaiseHasHHROnExit& operator=(const RaiseHasHHROnExit&) = delete;

 private:
  Manifold& manifold_;
};

bool HasAllReflectionData(const Element* etax) {
  return etax->TempDataExist(kTauName) && etax->TempDataExist(kNuNames[0]) &&
         etax->TempDataExist(kNuNames[1]);
}

// Shares etax's reflections into out, building them first when any piece is missing. False
// when they cannot be had; a missing piece has then been reported by the lookup.
bool ObtainReflections(Manifold& manifold, const Element* x, const Element* etax, const Element* y,
                       Reflections* out) {
  if (!HasAllReflectionData(etax)) manifold.ComputeHHRData(x, etax, y);
  const SharedSpace* taus = etax->GetTempData(kTauName);
  if (taus == nullptr || taus->ReadData() == nullptr || taus->GetLength() < 2) return false;
  for (int i = 0; i < 2; ++i) {
    const SharedSpace* holder = etax->GetTempData(kNuNames[i]);
    if (holder == nullptr) return false;
    const Element* nu = holder->GetSharedElement();
    if (nu == nullptr || nu->ReadData() == nullptr) return false;
    out->tau[i] = taus->ReadData()[i];
    out->nu[i].reset(nu->NewEmptyLike());
    nu->CopyInto(out->nu[i].get());
  }
  return true;
}

// Whether the d-long reflections fit an n-by-n operator block starting at row or column start.
bool ReflectionsFit(const Reflections& h, const LinearOPE* Hx, std::int64_t d, std::int64_t start) {
  const std::int64_t n = Hx->GetSize(0);
  return Hx->HasBlock() && start >= 0 && start + d <= n && h.nu[0]->GetLength() == d &&
         h.nu[1]->GetLength() == d;
}

// The operator the plain transport left must be n-by-n with values to be reflected.
bool IsSquareWithValues(const LinearOPE* result, std::int64_t n) {
  return result->HasBlock() && result->GetSize(0) == n && result->GetLength() == n * n;
}

// Applies H1 and then H2 to the block at offset of the n-by-n matrix C: from the right on
// n rows and d columns (side "r"), or from the left on d rows and n columns (side "l").
void ApplyReflections(const char* side, const Reflections& h, std::int64_t n, std::int64_t d,
                      double* C, std::int64_t offset, std::vector<double>* work) {
  const bool right = side[0] == 'r';
  const BlasInt rows = static_cast<BlasInt>(right ? n : d);
  const BlasInt cols = static_cast<BlasInt>(right ? d : n);
  const BlasInt ld = static_cast<BlasInt>(n);
  for (int i = 0; i < 2; ++i) {
    dlarfx_(side, &rows, &cols, h.nu[i]->ReadData(), &h.tau[i], C + offset, &ld, work->data(),
            kBlasCharLen);
  }
}

}  // namespace

void Manifold::VectorTransportWithHHR(const Element* x, const Element* etax, const Element* y,
                                      const Element* xix, Element* result) {
  RaiseHasHHROnExit raise(*this);
  // Called from the differentiated retraction that is recording the step for its reflections
  // (here and in the four below): they do not exist yet, so the plain transport stands in.
  if (etax == ReflectionsInProgress) {
    HasHHR = false;
    VectorTransport(x, etax, y, xix, result);
    return;
  }
  Reflections h;
  if (!ObtainReflections(*this, x, etax, y, &h)) return;

  HasHHR = false;
  VectorTransport(x, etax, y, xix, result);
  HasHHR = true;
  if (result->ReadData() == nullptr) return;

  const double a = Metric(x, result, h.nu[0].get());
  ScalarVectorAddVector(x, -a * h.tau[0], h.nu[0].get(), result, result);
  const double b = Metric(x, result, h.nu[1].get());
  ScalarVectorAddVector(x, -b * h.tau[1], h.nu[1].get(), result, result);
}

void Manifold::InverseVectorTransportWithHHR(const Element* x, const Element* etax,
                                             const Element* y, const Element* xiy,
                                             Element* result) {
  RaiseHasHHROnExit raise(*this);
  if (etax == ReflectionsInProgress) {
    HasHHR = false;
    InverseVectorTransport(x, etax, y, xiy, result);
    return;
  }
  Reflections h;
  if (!ObtainReflections(*this, x, etax, y, &h)) return;
  if (xiy->ReadData() == nullptr) return;

  const double a = Metric(x, xiy, h.nu[1].get());
  ScalarVectorAddVector(x, -a * h.tau[1], h.nu[1].get(), xiy, result);
  const double c = Metric(x, result, h.nu[0].get());
  ScalarVectorAddVector(x, -c * h.tau[0], h.nu[0].get(), result, result);

  HasHHR = false;
  InverseVectorTransport(x, etax, y, result, result);
}

void Manifold::HInvTranWithHHR(const Element* x, const Element* etax, const Element* y,
                               const LinearOPE* Hx, std::int64_t start, std::int64_t end,
                               LinearOPE* result) {
  RaiseHasHHROnExit raise(*this);
  if (etax == ReflectionsInProgress) {
    HasHHR = false;
    HInvTran(x, etax, y, Hx, start, end, result);
    return;
  }
  Reflections h;
  if (!ObtainReflections(*this, x, etax, y, &h)) return;
  const std::int64_t n = Hx->GetSize(0), d = etax->GetLength();
  if (!ReflectionsFit(h, Hx, d, start)) return;

  HasHHR = false;
  HInvTran(x, etax, y, Hx, start, end, result);
  HasHHR = true;
  if (!IsSquareWithValues(result, n)) return;
  double* C = result->WritePartialData();
  if (C == nullptr) return;
  std::vector<double> work(static_cast<std::size_t>(n));
  ApplyReflections("r", h, n, d, C, start * n, &work);
}

void Manifold::TranHWithHHR(const Element* x, const Element* etax, const Element* y,
                            const LinearOPE* Hx, std::int64_t start, std::int64_t end,
                            LinearOPE* result) {
  RaiseHasHHROnExit raise(*this);
  if (etax == ReflectionsInProgress) {
    HasHHR = false;
    TranH(x, etax, y, Hx, start, end, result);
    return;
  }
  Reflections h;
  if (!ObtainReflections(*this, x, etax, y, &h)) return;
  const std::int64_t n = Hx->GetSize(0), d = etax->GetLength();
  if (!ReflectionsFit(h, Hx, d, start)) return;

  HasHHR = false;
  TranH(x, etax, y, Hx, start, end, result);
  HasHHR = true;
  if (!IsSquareWithValues(result, n)) return;
  double* C = result->WritePartialData();
  if (C == nullptr) return;
  std::vector<double> work(static_cast<std::size_t>(n));
  ApplyReflections("l", h, n, d, C, start, &work);
}

void Manifold::TranHInvTranWithHHR(const Element* x, const Element* etax, const Element* y,
                                   const LinearOPE* Hx, LinearOPE* result) {
  RaiseHasHHROnExit raise(*this);
  if (etax == ReflectionsInProgress) {
    HasHHR = false;
    TranHInvTran(x, etax, y, Hx, result);
    return;
  }
  Reflections h;
  if (!ObtainReflections(*this, x, etax, y, &h)) return;
  const std::int64_t n = Hx->GetSize(0), d = etax->GetLength();
  if (!ReflectionsFit(h, Hx, d, 0)) return;

  HasHHR = false;
  TranHInvTran(x, etax, y, Hx, result);
  HasHHR = true;
  if (!IsSquareWithValues(result, n)) return;
  double* C = result->WritePartialData();
  if (C == nullptr) return;
  std::vector<double> work(static_cast<std::size_t>(n));
  ApplyReflections("r", h, n, d, C, 0, &work);
  ApplyReflections("l", h, n, d, C, 0, &work);
}

void Manifold::ComputeHHRData(const Element* x, const Element* etax, const Element* y) {
  if (etax->ReadData() == nullptr) return;
  std::unique_ptr<Element> TReta(etax->NewEmptyLike());
  std::unique_ptr<Element> nu1(etax->NewEmptyLike());
  std::unique_ptr<Element> nu2(etax->NewEmptyLike());

  if (!etax->TempDataExist("beta") || !etax->TempDataExist("betaTReta")) {
    // Leaves "beta" and "betaTReta" on etax; TReta is overwritten below.
    const Element* outer = ReflectionsInProgress;
    ReflectionsInProgress = etax;
    DiffRetraction(x, etax, y, etax, TReta.get(), true);
    ReflectionsInProgress = outer;
  }

  // The plain transport of the step itself.
  HasHHR = false;
  VectorTransport(x, etax, y, etax, TReta.get());
  HasHHR = true;
  if (TReta->ReadData() == nullptr) return;

  const SharedSpace* record = etax->GetTempData("betaTReta");
  if (record == nullptr) return;
  const Element* b = record->GetSharedElement();
  if (b == nullptr || b->ReadData() == nullptr) return;

  auto taus = std::make_unique<SharedSpace>(1, 2);
  double* tau = taus->WriteEntireData();
  if (tau == nullptr) return;
  ScalarTimesVector(x, kNu1Scale, TReta.get(), nu1.get());
  VectorLinearCombination(x, kNu2Scale, TReta.get(), kNu2Scale, b, nu2.get());
  if (nu1->ReadData() == nullptr || nu2->ReadData() == nullptr) return;
  tau[0] = kReflectionNumerator / Metric(x, nu1.get(), nu1.get());
  tau[1] = kReflectionNumerator / Metric(x, nu2.get(), nu2.get());

  SharedSpace* raw = taus.release();
  etax->AddToTempData(kTauName, raw);
  raw = new SharedSpace(nu1.release());
  etax->AddToTempData(kNuNames[0], raw);
  raw = new SharedSpace(nu2.release());
  etax->AddToTempData(kNuNames[1], raw);
}

}  // namespace KESTREL
