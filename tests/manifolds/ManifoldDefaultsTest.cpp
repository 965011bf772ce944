// The Euclidean defaults of Manifold, on a flat space.
#include "manifolds/Manifold.h"

#include <gtest/gtest.h>

#include <vector>

#include "linalg/VectorOps.h"
#include "storage/SharedSpace.h"
#include "support/Capture.h"
#include "support/FlatSpace.h"
#include "utilities/Random.h"

namespace KESTREL {
namespace {

using testing::FlatManifold;
using testing::FlatVector;

// Runs the operations that Manifold supplies by default on a FlatManifold and compares each result
// with plain loops over std::vector. The fixture draws a point and two vectors for each test and
// keeps snapshots of the vectors, because many tests pass an input as the result and so overwrite
// it. Expected values therefore come from the snapshots, not from the live elements. Sharing and
// aliasing get the closest attention, first on short vectors and then on ones longer than
// kLongVectorLength. The last two tests cover parameter parsing and the printed parameter block.
constexpr std::int64_t kDim = 5;
// An absolute bound: entries drawn from a standard normal are of order 1, so this leaves room for
// a few dozen roundings of about 2e-16.
constexpr double kTol = 1e-14;

// The length comes from a, so b must be at least as long. Passing s2 = 0 turns this into a plain
// scaling of a, which the scaling tests use.
std::vector<double> Combine(double s1, const std::vector<double>& a, double s2,
                            const std::vector<double>& b) {
  std::vector<double> r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = s1 * a[i] + s2 * b[i];
  return r;
}

// A size mismatch returns from this helper before the loop can index past the shorter vector, but
// the calling test carries on.
void ExpectNear(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], kTol) << i;
}

// Attaches a one-entry temporary under the given name, so that a test can see whether an operation
// keeps, copies or drops it. The pointer is handed over to the element and is not deleted here.
void AddMarker(const Element& e, const std::string& name) {
  SharedSpace* temp = new SharedSpace(1, 1);
  temp->WriteEntireData()[0] = 1.0;
  e.AddToTempData(name, temp);
}

class ManifoldDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reseeding before each test gives the same draws whatever the order or selection of tests.
    SeedRandom(11);
    x.FillGaussian(0, 1);
    etax.FillGaussian(0, 1);
    xix.FillGaussian(0, 1);
    e0 = etax.Values();
    v0 = xix.Values();
  }
  FlatManifold M{kDim};
  FlatVector x{kDim}, etax{kDim}, xix{kDim};
  std::vector<double> e0, v0;
};

TEST_F(ManifoldDefaults, MetricIsTheDotProduct) {
  double dot = 0.0;
  for (int i = 0; i < kDim; ++i) dot += e0[i] * v0[i];
  EXPECT_NEAR(M.Metric(&x, &etax, &xix), dot, kTol);
}

TEST_F(ManifoldDefaults, LinearCombinationWhateverTheResultAliases) {
  const double s1 = 2.0, s2 = -0.5;
  const std::vector<double> expected = Combine(s1, e0, s2, v0);
  {  // a distinct result
    FlatVector r(kDim);
    M.VectorLinearCombination(&x, s1, &etax, s2, &xix, &r);
    ExpectNear(r.Values(), expected);
  }
  {  // result = etax
    // From here on etax holds the combination, so the later blocks rebuild their input from e0.
    M.VectorLinearCombination(&x, s1, &etax, s2, &xix, &etax);
    ExpectNear(etax.Values(), expected);
    ExpectNear(xix.Values(), v0);
  }
  {  // result = xix
    FlatVector e(kDim);
    e.Assign(e0);
    M.VectorLinearCombination(&x, s1, &e, s2, &xix, &xix);
    ExpectNear(xix.Values(), expected);
  }
  {  // result shares etax's block through an earlier copy; the copy keeps its values
    FlatVector e(kDim), v(kDim), earlier(kDim);
    e.Assign(e0);
    v.Assign(v0);
    // After this copy both vectors refer to one block. Writing e in place would also change
    // earlier, which is an input of the call below, so the result needs a block of its own.
    e.CopyInto(&earlier);
    M.VectorLinearCombination(&x, s1, &earlier, s2, &v, &e);
    ExpectNear(e.Values(), expected);
    ExpectNear(earlier.Values(), e0);
  }
  {  // one vector in all three places
    FlatVector e(kDim);
    e.Assign(e0);
    // With s1 = 2 and s2 = -0.5 each entry must become 1.5 times its old value, so an entry must
    // not be read again after it has been written.
    M.VectorLinearCombination(&x, s1, &e, s2, &e, &e);
    ExpectNear(e.Values(), Combine(s1, e0, s2, e0));
  }
}

TEST_F(ManifoldDefaults, NamedCombinationsUseTheirCoefficients) {
  const double s = 3.0;
  // The four calls reuse r, so a call that added to the old contents instead of replacing them
  // would fail.
  FlatVector r(kDim);
  M.VectorAddVector(&x, &etax, &xix, &r);
  ExpectNear(r.Values(), Combine(1, e0, 1, v0));
  M.VectorMinusVector(&x, &etax, &xix, &r);
  ExpectNear(r.Values(), Combine(1, e0, -1, v0));
  M.ScalarVectorAddVector(&x, s, &etax, &xix, &r);
  ExpectNear(r.Values(), Combine(s, e0, 1, v0));
  M.ScalarVectorMinusVector(&x, s, &etax, &xix, &r);
  ExpectNear(r.Values(), Combine(s, e0, -1, v0));
}

TEST_F(ManifoldDefaults, ScalarTimesVectorInPlaceDropsTheTemporaries) {
  FlatVector r(kDim);
  // The marker stands for data derived from the old values. Scaling into r must not carry it over,
  // while the source, which is unchanged, keeps it.
  AddMarker(etax, "beta");
  M.ScalarTimesVector(&x, -2.0, &etax, &r);
  ExpectNear(r.Values(), Combine(-2.0, e0, 0, v0));
  EXPECT_TRUE(r.GetTempDataMap().empty());
  ExpectNear(etax.Values(), e0);
  EXPECT_TRUE(etax.TempDataExist("beta"));

  // In place the values change under the marker, so it has to go.
  M.ScalarTimesVector(&x, 0.5, &etax, &etax);
  ExpectNear(etax.Values(), Combine(0.5, e0, 0, v0));
  EXPECT_TRUE(etax.GetTempDataMap().empty());
}

// Long vectors take the one-pass loops: the same results under every aliasing, and a block
// shared with another holder is never written.
TEST(ManifoldDefaultsOnLongVectors, CombinationAndScalingWhateverTheResultAliases) {
  const std::int64_t dim = kLongVectorLength + 3;
  FlatManifold M{dim};
  FlatVector x(dim), e(dim), v(dim);
  SeedRandom(12);
  e.FillGaussian(0, 1);
  v.FillGaussian(0, 1);
  const std::vector<double> e0 = e.Values(), v0 = v.Values();
  const double s1 = 2.0, s2 = -0.5;
  {  // a distinct result
    FlatVector r(dim);
    M.VectorLinearCombination(&x, s1, &e, s2, &v, &r);
    ExpectNear(r.Values(), Combine(s1, e0, s2, v0));
  }
  {  // result = the second vector, its block shared with an earlier copy that keeps its values
    FlatVector w(dim), earlier(dim);
    w.Assign(v0);
    w.CopyInto(&earlier);
    M.VectorLinearCombination(&x, s1, &e, s2, &w, &w);
    ExpectNear(w.Values(), Combine(s1, e0, s2, v0));
    ExpectNear(earlier.Values(), v0);
  }
  {  // one vector in all three places
    FlatVector w(dim);
    w.Assign(e0);
    M.VectorLinearCombination(&x, s1, &w, s2, &w, &w);
    ExpectNear(w.Values(), Combine(s1, e0, s2, e0));
  }
  {  // scaling into another vector, then in place while a copy shares the block
    FlatVector r(dim), earlier(dim);
    AddMarker(e, "beta");
    M.ScalarTimesVector(&x, -2.0, &e, &r);
    ExpectNear(r.Values(), Combine(-2.0, e0, 0, v0));
    EXPECT_TRUE(r.GetTempDataMap().empty());
    ExpectNear(e.Values(), e0);
    // The copy shares r's block before r is scaled in place. Afterwards r holds 0.5 * -2 = -1
    // times e0, while earlier must still hold -2 times e0.
    r.CopyInto(&earlier);
    M.ScalarTimesVector(&x, 0.5, &r, &r);
    ExpectNear(r.Values(), Combine(-1.0, e0, 0, v0));
    ExpectNear(earlier.Values(), Combine(-2.0, e0, 0, v0));
  }
}

TEST_F(ManifoldDefaults, RetractionAddsTheStepWhateverTheResultAliases) {
  const std::vector<double> x0 = x.Values();
  const std::vector<double> expected = Combine(1, x0, 1, e0);
  FlatVector r(kDim);
  M.Retraction(&x, &etax, &r);
  ExpectNear(r.Values(), expected);
  M.Retraction(&x, &etax, &etax);
  ExpectNear(etax.Values(), expected);
  // The previous call replaced etax by x0 + e0, so the step is restored first. Overwriting x comes
  // last because it destroys the base point.
  etax.Assign(e0);
  M.Retraction(&x, &etax, &x);
  ExpectNear(x.Values(), expected);
}

TEST_F(ManifoldDefaults, ApplyLinearOPE) {
  LinearOPE H(kDim);
  H.FillGaussian(0, 1);
  const double* h = H.ReadData();
  std::vector<double> expected(kDim, 0.0);
  for (int i = 0; i < kDim; ++i) {
    // Operator storage is column-major: entry (i, j) sits at i + j * kDim.
    for (int j = 0; j < kDim; ++j) expected[i] += h[i + j * kDim] * e0[j];
  }
  FlatVector r(kDim);
  {
    // The inner scope ends this capture before the second one starts.
    testing::StdoutCapture out;
    M.ApplyLinearOPE(&x, &H, &etax, &r);
    EXPECT_EQ(out.Text(), "");
  }
  ExpectNear(r.Values(), expected);
  testing::StdoutCapture out;
  // Aliasing prints a warning, yet the product must still be right.
  M.ApplyLinearOPE(&x, &H, &etax, &etax);
  EXPECT_EQ(out.Text(), "The arguments of etax and result should not be the same!\n");
  ExpectNear(etax.Values(), expected);
}

TEST_F(ManifoldDefaults, ScaledRankOneUpdate) {
  const double s = 1.5;
  LinearOPE H(kDim), R(kDim);
  H.FillGaussian(0, 1);
  // A copy taken before the updates, since the second call writes its result into H itself.
  const std::vector<double> h0(H.ReadData(), H.ReadData() + kDim * kDim);
  std::vector<double> expected(h0);
  for (int j = 0; j < kDim; ++j) {
    for (int i = 0; i < kDim; ++i) expected[i + j * kDim] += s * e0[i] * v0[j];
  }
  M.ScaledRankOneUpdate(&x, &H, s, &etax, &xix, &R);
  ExpectNear(std::vector<double>(R.ReadData(), R.ReadData() + kDim * kDim), expected);
  ExpectNear(std::vector<double>(H.ReadData(), H.ReadData() + kDim * kDim), h0);
  M.ScaledRankOneUpdate(&x, &H, s, &etax, &xix, &H);
  ExpectNear(std::vector<double>(H.ReadData(), H.ReadData() + kDim * kDim), expected);
}

TEST_F(ManifoldDefaults, TransportsAndConversionsCopyWithTemporaries) {
  FlatVector y(kDim);
  M.Retraction(&x, &etax, &y);
  AddMarker(xix, "EGrad");
  using Op =
      void (*)(Manifold&, const Element*, const Element*, const Element*, const Element*, Element*);
  const struct {
    const char* name;
    Op op;
  } ops[] = {
      {"VectorTransport", [](Manifold& m, const Element* x, const Element* e, const Element* y,
                             const Element* v, Element* r) { m.VectorTransport(x, e, y, v, r); }},
      {"InverseVectorTransport",
       [](Manifold& m, const Element* x, const Element* e, const Element* y, const Element* v,
          Element* r) { m.InverseVectorTransport(x, e, y, v, r); }},
      {"DiffRetraction",
       [](Manifold& m, const Element* x, const Element* e, const Element* y, const Element* v,
          Element* r) { m.DiffRetraction(x, e, y, v, r, true); }},
      {"coTangentVector", [](Manifold& m, const Element* x, const Element* e, const Element* y,
                             const Element* v, Element* r) { m.coTangentVector(x, e, y, v, r); }},
      {"Projection", [](Manifold& m, const Element* x, const Element*, const Element*,
                        const Element* v, Element* r) { m.Projection(x, v, r); }},
      {"IntrFromExtr", [](Manifold& m, const Element* x, const Element*, const Element*,
                          const Element* v, Element* r) { m.IntrFromExtr(x, v, r); }},
      {"ExtrFromIntr", [](Manifold& m, const Element* x, const Element*, const Element*,
                          const Element* v, Element* r) { m.ExtrFromIntr(x, v, r); }},
      {"ExtrProjection", [](Manifold& m, const Element* x, const Element*, const Element*,
                            const Element* v, Element* r) { m.ExtrProjection(x, v, r); }},
  };
  for (const auto& o : ops) {
    // A fresh result for each operation, so a marker found on it can only have come from this
    // call.
    FlatVector r(kDim);
    o.op(M, &x, &etax, &y, &xix, &r);
    ExpectNear(r.Values(), v0);
    EXPECT_TRUE(r.TempDataExist("EGrad")) << o.name;
  }
  EXPECT_EQ(M.Beta(&x, &etax), 1.0);
}

TEST_F(ManifoldDefaults, OperatorTransportsCopyTheOperator) {
  FlatVector y(kDim);
  LinearOPE H(kDim);
  H.ScaledIdentity(2.0);
  LinearOPE a(kDim), b(kDim), c(kDim);
  M.HInvTran(&x, &etax, &y, &H, 0, kDim, &a);
  M.TranH(&x, &etax, &y, &H, 0, kDim, &b);
  M.TranHInvTran(&x, &etax, &y, &H, &c);
  // This compares addresses, not entries: each result must share H's storage.
  for (const LinearOPE* r : {&a, &b, &c}) EXPECT_EQ(r->ReadData(), H.ReadData());
}

TEST(ManifoldParams, HasHHRIsTheTruncatedValueNotZero) {
  const struct {
    double value;
    bool hasHHR;
  } cases[] = {{0.7, false}, {0.0, false}, {-0.2, false}, {1.0, true}, {-2.0, true}};
  // The value is cut to an integer before the test against zero: 0.7 and -0.2 become 0 and give
  // false, -2.0 stays nonzero and gives true.
  for (const auto& c : cases) {
    FlatManifold M(2);
    // Starting from the opposite flag proves that SetParams really sets it. The misspelt key with
    // value 1.0 would turn the false cases true if case were ignored.
    M.SetHasHHR(!c.hasHHR);
    M.SetParams({{"HasHHR", c.value}, {"hashhr", 1.0}, {"Other", 3.0}});
    EXPECT_EQ(M.GetHasHHR(), c.hasHHR) << c.value;
  }
  FlatManifold M(2);
  M.SetParams({{"hasHHR", 1.0}});  // keys are case-sensitive
  EXPECT_FALSE(M.GetHasHHR());
}

TEST(ManifoldParams, CheckParamsPrintsTheGeneralBlock) {
  FlatManifold M(6);
  M.SetParams({{"HasHHR", 1.0}});
  testing::StdoutCapture out;
  M.CheckParams();
  // An exact match, so column padding, tabs and line ends count too.
  EXPECT_EQ(out.Text(),
            "GENERAL PARAMETERS:\n"
            "name          :           Flat,\tIsIntrApproach:              0\n"
            "IntrinsicDim  :              6,\tExtrinsicDim  :              6\n"
            "HasHHR        :              1,\tUpdBetaAlone  :              0\n"
            "HasLockCon    :              0\n");
}

}  // namespace
}  // namespace KESTREL
