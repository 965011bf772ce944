// The Householder transports of the locking condition, on a flat space whose plain transport is
// a fixed rotation Q and whose differentiated retraction is a fixed map A that is no isometry,
// so that only the reflections can make the transport agree with it along the step.
#include "manifolds/Manifold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/SharedSpace.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FlatManifold;
using testing::FlatVector;
using testing::FromElement;
using testing::Identity;
using testing::MaxAbs;
using testing::MaxAbsDiff;
using testing::RandomNormal;
using testing::RandomOrthonormal;
using testing::ToElement;
using testing::Transpose;

constexpr std::int64_t kDim = 6;
constexpr double kTol = 1e-12;
// How far A is from the identity: enough that |A·η| ≠ |η| by a wide margin.
constexpr double kTwist = 0.4;

Dense Column(const Element* e) { return FromElement(*e, e->GetLength(), 1); }

double Dot(const Dense& a, const Dense& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.v.size(); ++i) s += a.v[i] * b.v[i];
  return s;
}

double Norm(const Dense& a) { return std::sqrt(Dot(a, a)); }

bool AllFinite(const Dense& a) {
  for (double v : a.v) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// I − 2·ν·νᵀ / (νᵀν)
Dense Reflection(const Dense& nu) {
  return Identity(nu.rows) - (2.0 / Dot(nu, nu)) * (nu * Transpose(nu));
}

// T(ξ) = Q·ξ, T⁻¹(ξ) = Qᵀ·ξ, T_R(ξ) = A·ξ. Along the step, the differentiated retraction
// records β = |η| / |A·η| and β·A·η on η as a concrete manifold does, and it counts its calls.
class TwistedFlat : public FlatManifold {
 public:
  TwistedFlat()
      : FlatManifold(kDim),
        Q(RandomOrthonormal(kDim, kDim, 3)),
        A(Identity(kDim) + kTwist * RandomNormal(kDim, kDim, 4)) {}

  void VectorTransport(const Element* x, const Element* etax, const Element* y, const Element* xix,
                       Element* result) override {
    if (HasHHR) {
      VectorTransportWithHHR(x, etax, y, xix, result);
      return;
    }
    ToElement(Q * Column(xix), result);
  }
  void InverseVectorTransport(const Element* x, const Element* etax, const Element* y,
                              const Element* xiy, Element* result) override {
    if (HasHHR) {
      InverseVectorTransportWithHHR(x, etax, y, xiy, result);
      return;
    }
    ToElement(Transpose(Q) * Column(xiy), result);
  }
  void DiffRetraction(const Element*, const Element* etax, const Element*, const Element* xix,
                      Element* result, bool SameDirection) override {
    ++diffRetractionCalls;
    const Dense eta = Column(etax);
    ToElement(A * Column(xix), result);
    if (!SameDirection || !HasHHR) return;
    const Dense Teta = A * eta;
    const double beta = Norm(eta) / Norm(Teta);
    SharedSpace* record = new SharedSpace(1, 1);
    record->WriteEntireData()[0] = beta;
    etax->AddToTempData("beta", record);
    FlatVector* scaled = new FlatVector(kDim);
    ToElement(beta * Teta, scaled);
    SharedSpace* wrapped = new SharedSpace(scaled);
    etax->AddToTempData("betaTReta", wrapped);
  }

  Dense Q, A;
  int diffRetractionCalls = 0;
};

class HouseholderTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    M.SetHasHHR(true);
    ToElement(RandomNormal(kDim, 1, 10), &x);
    ToElement(RandomNormal(kDim, 1, 11), &etax);
    ToElement(RandomNormal(kDim, 1, 12), &xix);
    M.Retraction(&x, &etax, &y);
  }

  // β·T_R(η) and the two reflections, from their definitions.
  Dense ScaledDifferential(const Dense& eta) const {
    return (Norm(eta) / Norm(M.A * eta)) * (M.A * eta);
  }
  Dense H1(const Dense& eta) const { return Reflection(2.0 * (M.Q * eta)); }
  Dense H2(const Dense& eta) const {
    return Reflection(-1.0 * (M.Q * eta) - ScaledDifferential(eta));
  }

  TwistedFlat M;
  FlatVector x{kDim}, etax{kDim}, xix{kDim}, y{kDim};
};

TEST_F(HouseholderTransport, CarriesTheStepToTheScaledDifferentialWhateverTheResultAliases) {
  const Dense eta = Column(&etax);
  const Dense expected = ScaledDifferential(eta);
  ASSERT_GT(std::fabs(Norm(M.A * eta) - Norm(eta)), 0.1) << "A must not preserve |η|";

  FlatVector r(kDim);
  M.VectorTransport(&x, &etax, &y, &etax, &r);
  ASSERT_TRUE(AllFinite(Column(&r)));
  EXPECT_LT(MaxAbsDiff(Column(&r), expected), kTol);

  // Into the step itself: the reflections the write drops must still be the ones applied.
  M.VectorTransportWithHHR(&x, &etax, &y, &etax, &etax);
  ASSERT_TRUE(AllFinite(Column(&etax)));
  EXPECT_LT(MaxAbsDiff(Column(&etax), expected), kTol);
  EXPECT_FALSE(etax.TempDataExist("nu1"));
}

TEST_F(HouseholderTransport, IsAnIsometryAndTheInverseUndoesIt) {
  const Dense xi = Column(&xix);
  FlatVector forward(kDim), back(kDim);
  M.VectorTransport(&x, &etax, &y, &xix, &forward);
  M.InverseVectorTransport(&x, &etax, &y, &forward, &back);
  ASSERT_TRUE(AllFinite(Column(&forward)));
  ASSERT_TRUE(AllFinite(Column(&back)));
  EXPECT_NEAR(Norm(Column(&forward)), Norm(xi), kTol);
  EXPECT_LT(MaxAbsDiff(Column(&back), xi), kTol);
  // The transport is H2·H1·Q, built independently.
  EXPECT_LT(MaxAbsDiff(Column(&forward), H2(Column(&etax)) * H1(Column(&etax)) * M.Q * xi), kTol);

  // In place: result = xiy.
  M.InverseVectorTransport(&x, &etax, &y, &forward, &forward);
  EXPECT_LT(MaxAbsDiff(Column(&forward), xi), kTol);
}

TEST_F(HouseholderTransport, ReusesTheReflectionsUntilTheStepIsWritten) {
  FlatVector r(kDim);
  M.VectorTransport(&x, &etax, &y, &etax, &r);
  EXPECT_EQ(M.diffRetractionCalls, 1);
  for (const char* name : {"tau1tau2", "nu1", "nu2"}) EXPECT_TRUE(etax.TempDataExist(name)) << name;

  M.VectorTransport(&x, &etax, &y, &xix, &r);
  M.InverseVectorTransport(&x, &etax, &y, &xix, &r);
  EXPECT_EQ(M.diffRetractionCalls, 1);

  // Scaling the step writes to it: the next transport must rebuild for the new step.
  M.ScalarTimesVector(&x, -2.5, &etax, &etax);
  EXPECT_FALSE(etax.TempDataExist("tau1tau2"));
  M.Retraction(&x, &etax, &y);
  M.VectorTransport(&x, &etax, &y, &etax, &r);
  EXPECT_EQ(M.diffRetractionCalls, 2);
  EXPECT_LT(MaxAbsDiff(Column(&r), ScaledDifferential(Column(&etax))), kTol);
}

// The five operations through their plain entry points, which hand over when HasHHR is set.
struct Operands {
  const Element *x, *etax, *y, *xi;
  const LinearOPE* H;
  Element* vectorOut;
  LinearOPE* operatorOut;
};
struct FiveCase {
  const char* name;
  void (*call)(Manifold&, const Operands&);
};
const FiveCase kFive[] = {
    {"VectorTransport",
     [](Manifold& M, const Operands& o) {
       M.VectorTransport(o.x, o.etax, o.y, o.xi, o.vectorOut);
     }},
    {"InverseVectorTransport",
     [](Manifold& M, const Operands& o) {
       M.InverseVectorTransport(o.x, o.etax, o.y, o.xi, o.vectorOut);
     }},
    {"HInvTran",
     [](Manifold& M, const Operands& o) {
       M.HInvTran(o.x, o.etax, o.y, o.H, 0, kDim, o.operatorOut);
     }},
    {"TranH", [](Manifold& M,
                 const Operands& o) { M.TranH(o.x, o.etax, o.y, o.H, 0, kDim, o.operatorOut); }},
    {"TranHInvTran",
     [](Manifold& M, const Operands& o) { M.TranHInvTran(o.x, o.etax, o.y, o.H, o.operatorOut); }},
};

TEST_F(HouseholderTransport, EachOfTheFiveLeavesHasHHRSet) {
  LinearOPE H(kDim), R(kDim);
  H.ScaledIdentity(2.0);
  FlatVector out(kDim);
  for (const FiveCase& c : kFive) {
    c.call(M, {&x, &etax, &y, &xix, &H, &out, &R});
    EXPECT_TRUE(M.GetHasHHR()) << c.name;
  }
}

TEST(HouseholderTransportWithoutRecord, ReportsTheMissingRecordAndLeavesTheOutputUntouched) {
  // The flat default differentiated retraction stores no "betaTReta": no reflections can be made.
  FlatManifold M(kDim);
  M.SetHasHHR(true);
  FlatVector x(kDim), etax(kDim), y(kDim), xi(kDim), out(kDim);
  ToElement(RandomNormal(kDim, 1, 30), &x);
  ToElement(RandomNormal(kDim, 1, 31), &etax);
  ToElement(RandomNormal(kDim, 1, 32), &xi);
  M.Retraction(&x, &etax, &y);
  LinearOPE H(kDim), R(kDim);
  H.ScaledIdentity(3.0);
  const Dense sentinelVector = RandomNormal(kDim, 1, 33),
              sentinelOperator = RandomNormal(kDim, kDim, 34);
  for (const FiveCase& c : kFive) {
    ToElement(sentinelVector, &out);
    double* r = R.WriteEntireData();
    std::copy(sentinelOperator.v.begin(), sentinelOperator.v.end(), r);
    testing::ConsoleCapture console;
    c.call(M, {&x, &etax, &y, &xi, &H, &out, &R});
    EXPECT_NE(console.Text().find("Error: TempData betaTReta does not exist!\n"), std::string::npos)
        << c.name;
    EXPECT_EQ(Column(&out).v, sentinelVector.v) << c.name;
    EXPECT_EQ(std::vector<double>(R.ReadData(), R.ReadData() + kDim * kDim), sentinelOperator.v)
        << c.name;
    EXPECT_TRUE(M.GetHasHHR()) << c.name;
  }
}

// The operator transports against the explicit products: R ↦ L·R·Rt, where L and Rt hold
// H2·H1 (from the left) or H1·H2 (from the right) in the block start … start+d−1 of an
// identity of the operator's size.
struct OperatorCase {
  const char* name;
  std::int64_t size, start;
  bool left, right;
  void (*call)(Manifold&, const Element* x, const Element* etax, const Element* y,
               const LinearOPE* H, std::int64_t start, LinearOPE* R);
};
const OperatorCase kOperatorCases[] = {
    {"HInvTran", kDim + 3, 2, false, true,
     [](Manifold& M, const Element* x, const Element* etax, const Element* y, const LinearOPE* H,
        std::int64_t start, LinearOPE* R) { M.HInvTran(x, etax, y, H, start, kDim, R); }},
    {"TranH", kDim + 3, 3, true, false,
     [](Manifold& M, const Element* x, const Element* etax, const Element* y, const LinearOPE* H,
        std::int64_t start, LinearOPE* R) { M.TranH(x, etax, y, H, start, kDim, R); }},
    {"TranHInvTran", kDim, 0, true, true,
     [](Manifold& M, const Element* x, const Element* etax, const Element* y, const LinearOPE* H,
        std::int64_t, LinearOPE* R) { M.TranHInvTran(x, etax, y, H, R); }},
};

Dense Embedded(const Dense& block, std::int64_t size, std::int64_t start) {
  Dense E = Identity(size);
  for (std::int64_t i = 0; i < block.rows; ++i) {
    for (std::int64_t j = 0; j < block.cols; ++j) E(start + i, start + j) = block(i, j);
  }
  return E;
}

TEST_F(HouseholderTransport, OperatorTransportsAreTheExplicitProducts) {
  const Dense eta = Column(&etax);
  const Dense fromLeft = H2(eta) * H1(eta), fromRight = H1(eta) * H2(eta);
  for (const OperatorCase& c : kOperatorCases) {
    LinearOPE H(c.size), R(c.size);
    const Dense h = RandomNormal(c.size, c.size, 40);
    std::copy(h.v.begin(), h.v.end(), H.WriteEntireData());
    c.call(M, &x, &etax, &y, &H, c.start, &R);
    ASSERT_TRUE(R.HasBlock()) << c.name;
    Dense result(c.size, c.size);
    std::copy(R.ReadData(), R.ReadData() + c.size * c.size, result.v.begin());
    const Dense L = c.left ? Embedded(fromLeft, c.size, c.start) : Identity(c.size);
    const Dense Rt = c.right ? Embedded(fromRight, c.size, c.start) : Identity(c.size);
    ASSERT_TRUE(AllFinite(result)) << c.name;
    EXPECT_LT(MaxAbsDiff(result, L * h * Rt), kTol) << c.name;
    // The input operator is not changed.
    EXPECT_EQ(std::vector<double>(H.ReadData(), H.ReadData() + c.size * c.size), h.v) << c.name;
  }
}

TEST_F(HouseholderTransport, TransportOfTheIdentityIsTheIdentity) {
  LinearOPE I(kDim), R(kDim);
  I.ScaledIdentity(1.0);
  M.TranHInvTran(&x, &etax, &y, &I, &R);
  Dense result(kDim, kDim);
  std::copy(R.ReadData(), R.ReadData() + kDim * kDim, result.v.begin());
  ASSERT_TRUE(AllFinite(result));
  EXPECT_LT(MaxAbsDiff(result, Identity(kDim)), kTol);
  EXPECT_GT(MaxAbs(H1(Column(&etax)) - Identity(kDim)), 0.1) << "the reflections must be proper";
}

}  // namespace
}  // namespace KESTREL
