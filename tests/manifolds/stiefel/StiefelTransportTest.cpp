// Stiefel vector transports: the dispatch by VecTran and HasHHR, the projection, the fixed
// messages, and the locking condition of the Householder versions on the real manifold.
#include "manifolds/stiefel/Stiefel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/Capture.h"
#include "support/Dense.h"

namespace KESTREL {
namespace {

using testing::Dense;
using testing::FromElement;
using testing::MaxAbs;
using testing::MaxAbsDiff;
using testing::RandomNormal;
using testing::RandomOrthonormal;
using testing::RandomTangent;
using testing::ToElement;

// St(5, 2) has dimension 5·2 − 2·3/2 = 7 while a full 5×2 matrix has 10 entries, so intrinsic and
// extrinsic vectors differ in length and the tests cannot mix them up unnoticed.
constexpr std::int64_t kN = 5, kP = 2;
constexpr double kTol = 1e-12;

// Flattens to a single column of GetLength() entries, which works for intrinsic coordinates and
// for matrices alike.
Dense Values(const Element& e) { return FromElement(e, e.GetLength(), 1); }

double Norm(const Dense& a) {
  double s = 0.0;
  for (double v : a.v) s += v * v;
  return std::sqrt(s);
}

// NaN compares false with everything, so a maximum built from comparisons can lose it. The tests
// assert this first, before they rely on MaxAbs or MaxAbsDiff.
bool AllFinite(const Dense& a) {
  for (double v : a.v) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The copy goes through a raw pointer and is bounded by the size of a alone, so H must have room
// for that many values: a d×d Dense needs a LinearOPE of size d.
void Fill(const Dense& a, LinearOPE* H) {
  double* data = H->WriteEntireData();
  std::copy(a.v.begin(), a.v.end(), data);
}

std::vector<double> OperatorValues(const LinearOPE& H) {
  return std::vector<double>(H.ReadData(), H.ReadData() + H.GetLength());
}

// A point, a step and a second tangent vector at it, in the representation of the parameter
// set, and the retracted point.
class StiefelTransport : public ::testing::Test {
 protected:
  // The order matters: Tangent() reads M's prototype and approach, so the parameter set has to be
  // chosen first, and it also uses x, so X is stored before etax and xix are built. y is last
  // because it is the retraction of etax. A number other than 1, 2 or 3 leaves M as it was. The
  // fixed seeds give the same operands in each test.
  void Select(int set) {
    if (set == 1) M.SelectParamSet1();
    if (set == 2) M.SelectParamSet2();
    if (set == 3) M.SelectParamSet3();
    const Dense X = RandomOrthonormal(kN, kP, 1);
    ToElement(X, &x);
    etax = Tangent(0.5 * RandomTangent(X, 2));
    xix = Tangent(RandomTangent(X, 3));
    M.Retraction(&x, etax.get(), &y);
  }
  // Takes an n×p tangent matrix at x and returns it in M's current representation; the caller owns
  // the result. x must already hold its point, because the intrinsic coordinates are taken
  // relative to it.
  std::unique_ptr<Element> Tangent(const Dense& extrinsic) {
    StieVector e(kN, kP);
    ToElement(extrinsic, &e);
    std::unique_ptr<Element> v(M.GetTangentPrototype()->NewEmptyLike());
    if (M.GetIsIntrApproach()) {
      M.IntrFromExtr(&x, &e, v.get());
    } else {
      e.CopyInto(v.get());
    }
    return v;
  }
  // Takes its shape from M's current prototype, so a vector made before Select() may not fit the
  // parameter set chosen afterwards.
  std::unique_ptr<Element> NewTangent() const {
    return std::unique_ptr<Element>(M.GetTangentPrototype()->NewEmptyLike());
  }

  Stiefel M{kN, kP};
  StieVariable x{kN, kP}, y{kN, kP};
  std::unique_ptr<Element> etax, xix;
};

TEST_F(StiefelTransport, ParallelizationCopiesCoordinatesAndOperators) {
  Select(1);
  auto r = NewTangent();
  M.VectorTransport(&x, etax.get(), &y, xix.get(), r.get());
  // Exact equality is intended: the coordinates are copied without arithmetic, so no rounding is
  // allowed for. The same holds for the operator below.
  EXPECT_EQ(Values(*r).v, Values(*xix).v);
  const std::int64_t d = M.GetIntrinsicDim();
  LinearOPE H(d), R(d);
  Fill(RandomNormal(d, d, 4), &H);
  M.TranHInvTran(&x, etax.get(), &y, &H, &R);
  EXPECT_EQ(OperatorValues(R), OperatorValues(H));
}

TEST_F(StiefelTransport, ProjectionKeepsTangentVectorsAtYAndRemovesY) {
  Select(3);
  const Dense Y = FromElement(y, kN, kP);
  const Dense tangentAtY = RandomTangent(Y, 5);
  StieVector v(kN, kP), r(kN, kP);
  ToElement(tangentAtY, &v);
  M.VectorTransport(&x, etax.get(), &y, &v, &r);
  ASSERT_TRUE(AllFinite(Values(r)));
  EXPECT_LT(MaxAbsDiff(FromElement(r, kN, kP), tangentAtY), kTol);

  ToElement(Y, &v);
  M.VectorTransport(&x, etax.get(), &y, &v, &r);
  ASSERT_TRUE(AllFinite(Values(r)));
  EXPECT_LT(MaxAbs(Values(r)), kTol);
}

// The operations of the table below, on one set of operands.
struct Operands {
  const Element *x, *etax, *y, *xi;
  const LinearOPE* H;
  Element* vectorOut;
  LinearOPE* operatorOut;
};
// One row per transport, so that the tests below can run the same checks on all five. The lambdas
// capture nothing, which lets them convert to the plain function pointer; whatever they need has
// to come through Operands.
struct TransportCase {
  const char* name;
  // Selects which output a test inspects: operatorOut when true, vectorOut when false.
  bool onOperator;
  const char* projectionMessage;  // null: the projection is computed
  const char* errorMessage;       // without behaviour (RIGGING, no HasHHR)
  void (*call)(Manifold&, const Operands&);
};
const TransportCase kTransports[] = {
    {"VectorTransport", false, nullptr, "Error: VectorTransport has not been done!",
     [](Manifold& M, const Operands& o) {
       M.VectorTransport(o.x, o.etax, o.y, o.xi, o.vectorOut);
     }},
    {"InverseVectorTransport", false,
     "Stiefel::InverseVectorTransport: inverse vector transport by projection has not been done!",
     "Error: InverseVectorTransport has not been done!",
     [](Manifold& M, const Operands& o) {
       M.InverseVectorTransport(o.x, o.etax, o.y, o.xi, o.vectorOut);
     }},
    {"HInvTran", true, "Stiefel::HInvTran for vector transport by projection has not been done!",
     "Error: HInvTran has not been done!",
     [](Manifold& M, const Operands& o) {
       // The index range 0 to GetSize(0) covers the whole operator.
       M.HInvTran(o.x, o.etax, o.y, o.H, 0, o.H->GetSize(0), o.operatorOut);
     }},
    {"TranH", true, "Stiefel::TranH for vector transport by projection has not been done!",
     "Error: TranH has not been done!",
     [](Manifold& M, const Operands& o) {
       M.TranH(o.x, o.etax, o.y, o.H, 0, o.H->GetSize(0), o.operatorOut);
     }},
    {"TranHInvTran", true,
     "Stiefel::TranHInvTran for vector transport by projection has not been done!",
     "Error: TranHInvTran has not been done!",
     [](Manifold& M, const Operands& o) { M.TranHInvTran(o.x, o.etax, o.y, o.H, o.operatorOut); }},
};

TEST_F(StiefelTransport, ProjectionSaysOnceThatTheOtherTransportsAreCopies) {
  Select(3);
  const std::int64_t d = M.GetExtrinsicDim();
  LinearOPE H(d);
  Fill(RandomNormal(d, d, 6), &H);
  for (const TransportCase& c : kTransports) {
    if (c.projectionMessage == nullptr) continue;
    StieVector out(kN, kP);
    LinearOPE R(d);
    // Created inside the loop so that the text belongs to this case alone. The exact comparison
    // below then fails on a repeated message as well as on a missing one.
    testing::StdoutCapture stdout_text;
    c.call(M, {&x, etax.get(), &y, xix.get(), &H, &out, &R});
    EXPECT_EQ(stdout_text.Text(), std::string(c.projectionMessage) + "\n") << c.name;
    if (c.onOperator) {
      EXPECT_EQ(OperatorValues(R), OperatorValues(H)) << c.name;
    } else {
      EXPECT_EQ(Values(out).v, Values(*xix).v) << c.name;
    }
  }
}

TEST_F(StiefelTransport, RiggingPrintsItsErrorAndLeavesTheOutputUntouched) {
  Select(3);
  M.SetVecTran(RIGGING);
  const std::int64_t d = M.GetExtrinsicDim();
  LinearOPE H(d), R(d);
  H.ScaledIdentity(1.0);
  // The sentinels differ from xix and from the identity in H, so a transport that copied its input
  // would be noticed just like one that cleared its output. They are written again for each case,
  // which keeps one failure from spreading to the next.
  const Dense vectorSentinel = RandomNormal(kN * kP, 1, 7),
              operatorSentinel = RandomNormal(d, d, 8);
  for (const TransportCase& c : kTransports) {
    StieVector out(kN, kP);
    ToElement(vectorSentinel, &out);
    Fill(operatorSentinel, &R);
    testing::StdoutCapture stdout_text;
    c.call(M, {&x, etax.get(), &y, xix.get(), &H, &out, &R});
    EXPECT_EQ(stdout_text.Text(), std::string(c.errorMessage) + "\n") << c.name;
    EXPECT_EQ(Values(out).v, vectorSentinel.v) << c.name;
    EXPECT_EQ(OperatorValues(R), operatorSentinel.v) << c.name;
  }
}

TEST_F(StiefelTransport, RiggingWithHouseholderReachesThePlainErrorAndRaisesHasHHR) {
  Select(3);
  M.SetVecTran(RIGGING);
  M.SetHasHHR(true);
  const std::int64_t d = M.GetExtrinsicDim();
  LinearOPE H(d);
  H.ScaledIdentity(1.0);
  for (const TransportCase& c : kTransports) {
    StieVector out(kN, kP);
    // Outputs are new in each pass and never filled here, so HasBlock() being false shows that the
    // call did not write to them.
    LinearOPE R(d);
    testing::StdoutCapture stdout_text;
    c.call(M, {&x, etax.get(), &y, xix.get(), &H, &out, &R});
    // A search instead of an equality, since with the flag on other output may surround the plain
    // error.
    EXPECT_NE(stdout_text.Text().find(c.errorMessage), std::string::npos) << c.name;
    // The inverse reflects first and ends with the plain step, so only it leaves values.
    if (std::string(c.name) != "InverseVectorTransport") {
      EXPECT_FALSE(out.HasBlock()) << c.name;
    }
    EXPECT_FALSE(R.HasBlock()) << c.name;
    EXPECT_TRUE(M.GetHasHHR()) << c.name;
  }
}

// With isometric plain transports (parameter sets 1 and 2), the Householder transport of the
// step is β·T_R(η), with T_R taken with the flag off and β = |η| / |T_R(η)| from it.
TEST_F(StiefelTransport, HouseholderTransportOfTheStepIsTheScaledDifferential) {
  for (int set : {1, 2}) {
    Select(set);
    auto TR = NewTangent();
    M.DiffRetraction(&x, etax.get(), &y, etax.get(), TR.get(), set == 2);
    const Dense differential = Values(*TR);
    ASSERT_TRUE(AllFinite(differential)) << set;
    // The scaling gives the expected vector the length of the step: if the differential had half
    // the norm of etax, β would be 2. A zero differential would make the quotient infinite or NaN.
    const Dense expected = (Norm(Values(*etax)) / Norm(differential)) * differential;

    M.SetHasHHR(true);
    auto r = NewTangent();
    // etax is both the step and the transported vector. For this input the locking condition fixes
    // the result, so the expected value needs no knowledge of the reflections.
    M.VectorTransport(&x, etax.get(), &y, etax.get(), r.get());
    ASSERT_TRUE(AllFinite(Values(*r))) << set;
    EXPECT_LT(MaxAbsDiff(Values(*r), expected), kTol) << set;
    EXPECT_TRUE(M.GetHasHHR()) << set;
  }
}

// The constructed retraction's differential along the step is itself a transport along it:
// with the flag on it must not keep asking for the reflections it is helping to build.
TEST_F(StiefelTransport, ConstructedDifferentialWithHouseholderIsTheCarriedCopy) {
  Select(2);
  M.SetHasHHR(true);
  auto direction = NewTangent();
  // A multiple of the step stays on its line but differs from the step itself, so returning etax
  // instead of the direction would miss by 0.7·etax and fail.
  M.ScalarTimesVector(&x, 1.7, etax.get(), direction.get());
  auto r = NewTangent();
  M.DiffRetraction(&x, etax.get(), &y, direction.get(), r.get(), true);
  ASSERT_TRUE(AllFinite(Values(*r)));
  EXPECT_LT(MaxAbsDiff(Values(*r), Values(*direction)), kTol);
  // The carried copy keeps the norm of the step, so β = |η| / |T_R(η)| is 1.
  EXPECT_NEAR(M.Beta(&x, etax.get()), 1.0, kTol);
  EXPECT_TRUE(etax->TempDataExist("nu2"));
  EXPECT_TRUE(M.GetHasHHR());
}

}  // namespace
}  // namespace KESTREL
