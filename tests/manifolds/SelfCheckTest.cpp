// The manifold self-checks, judged by what they print: the quantities each closing sentence
// names must agree where the geometry says they do, on the Stiefel manifold under every
// parameter set with and without the Householder transports, and on the flat defaults.
#include "manifolds/Manifold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "manifolds/stiefel/Stiefel.h"
#include "support/Capture.h"
#include "support/Dense.h"
#include "support/FlatSpace.h"
#include "utilities/Random.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_TEST_ASAN 1
#endif
#endif
#if defined(KESTREL_TEST_ASAN)
// From the sanitizer runtime (not every compiler ships its interface header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace KESTREL {
namespace {

using testing::RandomNormal;
using testing::RandomOrthonormal;
using testing::ToElement;

constexpr std::int64_t kN = 5, kP = 2;
// Printed doubles carry 6 significant digits: two printings of one value differ by less than
// this relative amount (absolute below 1).
constexpr double kPrintTol = 2e-5;
// A product of two printed values against a printed value.
constexpr double kProductTol = 5e-5;
// The checks' forward differences with step 1e-5 on unit-size random vectors.
constexpr double kFiniteDiffTol = 1e-3;

std::string Capture(const std::function<void()>& run) {
  testing::StdoutCapture out;
  run();
  return out.Text();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The values under label as an element or operator print shows them: a header line, then
// lines of numbers (one value, or one matrix row of tab-separated values).
std::vector<double> PrintedValues(const std::string& text, const std::string& label) {
  const std::vector<std::string> lines = Lines(text);
  std::vector<double> values;
  std::size_t i = 0;
  while (i < lines.size() && lines[i].rfind(label + ", shared times:", 0) != 0) ++i;
  if (i == lines.size()) {
    ADD_FAILURE() << "no print labelled \"" << label << "\" in:\n" << text;
    return values;
  }
  for (++i; i < lines.size(); ++i) {
    std::istringstream row(lines[i]);
    std::vector<double> parsed;
    for (std::string token; row >> token;) {
      char* end = nullptr;
      const double v = std::strtod(token.c_str(), &end);
      if (*end != '\0') return values;
      parsed.push_back(v);
    }
    if (parsed.empty()) return values;
    values.insert(values.end(), parsed.begin(), parsed.end());
  }
  return values;
}

// Values printed row by row (rows lines) back in column-major storage order.
std::vector<double> StorageOrder(const std::vector<double>& rowWise, std::int64_t rows) {
  const std::size_t n = static_cast<std::size_t>(rows), cols = rowWise.size() / n;
  std::vector<double> stored(rowWise.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < cols; ++j) stored[i + j * n] = rowWise[i * cols + j];
  }
  return stored;
}

// The number printed right after label.
double PrintedNumber(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no \"" << label << "\" in:\n" << text;
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::strtod(text.c_str() + at + label.size(), nullptr);
}

bool Agree(double a, double b, double tol) {
  return std::fabs(a - b) <= tol * std::max({1.0, std::fabs(a), std::fabs(b)});
}

void ExpectAgree(const std::vector<double>& a, const std::vector<double>& b, double tol,
                 const std::string& what) {
  ASSERT_FALSE(a.empty()) << what;
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(std::isfinite(a[i]) && std::isfinite(b[i])) << what << " entry " << i;
    EXPECT_TRUE(Agree(a[i], b[i], tol)) << what << " entry " << i << ": " << a[i] << " vs " << b[i];
  }
}

void ExpectAgree(double a, double b, double tol, const std::string& what) {
  ExpectAgree(std::vector<double>{a}, std::vector<double>{b}, tol, what);
}

// Which agreements the geometry promises under a setting. The transports are isometries unless
// the projection is involved; the locking condition holds with the Householder transports over
// an isometric plain transport, and for the constructed retraction by itself; the differential
// of the constructed retraction exists along the step only.
struct CheckCase {
  const char* name;
  int paramSet;
  bool hasHHR;
  bool isometric;
  bool locking;
  bool anyDirectionDifferential;
};
const CheckCase kCases[] = {
    {"Set1", 1, false, true, false, true},  {"Set1HHR", 1, true, true, true, true},
    {"Set2", 2, false, true, true, false},  {"Set2HHR", 2, true, true, true, false},
    {"Set3", 3, false, false, false, true}, {"Set3HHR", 3, true, false, false, true},
};

class StiefelSelfCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    const CheckCase& c = GetParam();
    if (c.paramSet == 1) M.SelectParamSet1();
    if (c.paramSet == 2) M.SelectParamSet2();
    if (c.paramSet == 3) M.SelectParamSet3();
    M.SetHasHHR(c.hasHHR);
    ToElement(RandomOrthonormal(kN, kP, 21), &x);
    SeedRandom(5);
  }
  Stiefel M{kN, kP};
  StieVariable x{kN, kP};
};

TEST_P(StiefelSelfCheck, ConversionsRoundTripAndRetractionMatchesItsDifference) {
  const std::string conv = Capture([&] { M.CheckIntrExtr(&x); });
  ExpectAgree(PrintedValues(conv, "exetax1"), PrintedValues(conv, "exetax2"), kPrintTol, "extr");
  ExpectAgree(PrintedValues(conv, "inetax1"), PrintedValues(conv, "inetax2"), kPrintTol, "intr");
  ExpectAgree(PrintedNumber(conv, "extr inp:"), PrintedNumber(conv, ", intr inp:"), kPrintTol,
              "isometric coordinates");

  const std::string retr = Capture([&] { M.CheckRetraction(&x); });
  ExpectAgree(PrintedValues(retr, "etax:"), PrintedValues(retr, "FDetax:"), kFiniteDiffTol,
              "retraction");
}

TEST_P(StiefelSelfCheck, DifferentialMatchesItsFiniteDifference) {
  for (bool same : {true, false}) {
    if (!same && !GetParam().anyDirectionDifferential) continue;
    const std::string text = Capture([&] { M.CheckDiffRetraction(&x, same); });
    ExpectAgree(PrintedValues(text, "zetax:"), PrintedValues(text, "FDzetax:"), kFiniteDiffTol,
                same ? "along the step" : "any direction");
  }
}

TEST_P(StiefelSelfCheck, LockingCondition) {
  const std::string text = Capture([&] { M.CheckLockingCondition(&x); });
  const double ratio = PrintedNumber(text, "|xix| / |T_{etax} xix|:");
  if (GetParam().hasHHR) {
    ExpectAgree(PrintedNumber(text, "beta = |etax| / |T_{etax} etax|:"), ratio, kPrintTol, "beta");
  } else {
    EXPECT_NE(text.find("\nbeta:1\n"), std::string::npos) << text;
  }
  if (GetParam().locking) {
    ExpectAgree(PrintedValues(text, "Beta DiffRetraction zetax:"),
                PrintedValues(text, "Vector Transport zetax:"), kPrintTol, "locking");
  }
}

TEST_P(StiefelSelfCheck, TransportsAreIsometriesAndInverses) {
  const std::string cot = Capture([&] { M.CheckcoTangentVector(&x); });
  ExpectAgree(PrintedNumber(cot, "<xiy, T_{R_{eta}} xix>:"),
              PrintedNumber(cot, "C(x, etax, xiy) [xix]:"), kPrintTol, "cotangent");

  const std::string inv = Capture([&] { M.CheckIsometryOfInvVectorTransport(&x); });
  ExpectAgree(PrintedNumber(inv, "Before inverse vector transport:"),
              PrintedNumber(inv, ", After inverse vector transport:"), kPrintTol, "inverse");
  if (!GetParam().isometric) return;
  const std::string iso = Capture([&] { M.CheckIsometryOfVectorTransport(&x); });
  ExpectAgree(PrintedNumber(iso, "Before vector transport:"),
              PrintedNumber(iso, ", After vector transport:"), kPrintTol, "isometry");
  const std::string comp = Capture([&] { M.CheckVecTranComposeInvVecTran(&x); });
  ExpectAgree(PrintedValues(comp, "xix:"), PrintedValues(comp, "T^{-1} ciric T xix:"), kPrintTol,
              "composition");
}

TEST_P(StiefelSelfCheck, OperatorChecks) {
  const std::int64_t d = M.GetTangentPrototype()->GetLength();
  // Both reflections are involutions, so the identity is carried to the identity.
  const std::string tran = Capture([&] { M.CheckTranHInvTran(&x); });
  ExpectAgree(PrintedValues(tran, "Hx before:"), PrintedValues(tran, "Hx after:"), kPrintTol,
              "identity transported");
  if (!M.GetIsIntrApproach()) {
    ExpectAgree(PrintedValues(tran, "zetay:"), PrintedValues(tran, "Hx zetay:"), kPrintTol,
                "identity applied");
  }

  const std::string rank = Capture([&] { M.CheckScaledRankOneUpdate(&x); });
  // n×p matrices print row by row; the operator acts on their storage order.
  const std::int64_t rows = M.GetIsIntrApproach() ? d : kN;
  const std::vector<double> e = StorageOrder(PrintedValues(rank, "etax:"), rows);
  const std::vector<double> v = StorageOrder(PrintedValues(rank, "xix:"), rows);
  const std::vector<double> after = PrintedValues(rank, "Hx after:");
  ASSERT_EQ(e.size(), static_cast<std::size_t>(d));
  ASSERT_EQ(v.size(), static_cast<std::size_t>(d));
  std::vector<double> expected;  // I + e·vᵀ, row by row as the print lists it
  for (std::int64_t i = 0; i < d; ++i) {
    for (std::int64_t j = 0; j < d; ++j) expected.push_back((i == j ? 1.0 : 0.0) + e[i] * v[j]);
  }
  ExpectAgree(after, expected, kProductTol, "rank-one update");
}

INSTANTIATE_TEST_SUITE_P(ParameterSets, StiefelSelfCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.name);
                         });

// Swallows the checks' output so that only the checks themselves allocate.
class DiscardBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

std::size_t LiveHeapBytes() {
#if defined(KESTREL_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

void RunAllChecks(Manifold& M, const Element* x) {
  M.CheckIntrExtr(x);
  M.CheckRetraction(x);
  M.CheckDiffRetraction(x, true);
  M.CheckDiffRetraction(x, false);
  M.CheckLockingCondition(x);
  M.CheckcoTangentVector(x);
  M.CheckIsometryOfVectorTransport(x);
  M.CheckIsometryOfInvVectorTransport(x);
  M.CheckVecTranComposeInvVecTran(x);
  M.CheckTranHInvTran(x);
  M.CheckScaledRankOneUpdate(x);
}

TEST(SelfCheckMemory, RepeatedChecksDoNotGrowTheHeap) {
  // glibc's per-thread cache keeps freed chunks counted as in use until it fills (a bounded,
  // one-time amount); the sanitizer's count is exact. Past the warm-up both must stay flat.
  constexpr int kWarmUp = 6, kRepeats = 25;
  for (int set : {1, 3}) {
    Stiefel M(kN, kP);
    if (set == 3) M.SelectParamSet3();
    M.SetHasHHR(true);
    StieVariable x(kN, kP);
    ToElement(RandomOrthonormal(kN, kP, 22), &x);
    DiscardBuffer discard;
    std::streambuf* previous = std::cout.rdbuf(&discard);
    // The warm-up also leaves the point's own cached factorisation, which later calls reuse.
    for (int i = 0; i < kWarmUp; ++i) RunAllChecks(M, &x);
    const std::size_t before = LiveHeapBytes();
    for (int i = 0; i < kRepeats; ++i) RunAllChecks(M, &x);
    const std::size_t after = LiveHeapBytes();
    std::cout.rdbuf(previous);
#if defined(KESTREL_TEST_ASAN)
    EXPECT_EQ(after, before) << "parameter set " << set;
#else
    // glibc's arenas and the BLAS's lazily made thread buffers can move its counter by a bounded
    // amount; a leak grows with the repeats and passes this bound within a few of them.
    constexpr std::size_t kAllocatorSlack = 16 * 1024;
    EXPECT_LE(after, before + kAllocatorSlack) << "parameter set " << set;
#endif
  }
}

// The flat defaults: R(x, η) = x + η, so the difference quotient is η to rounding, and the
// default differentiated retraction records no β.
TEST(FlatSelfCheck, RetractionAndLockingCondition) {
  constexpr std::int64_t kDim = 7;
  testing::FlatManifold M(kDim);
  testing::FlatVector x(kDim);
  ToElement(RandomNormal(kDim, 1, 23), &x);
  const std::string retr = Capture([&] { M.CheckRetraction(&x); });
  ExpectAgree(PrintedValues(retr, "etax:"), PrintedValues(retr, "FDetax:"), kPrintTol, "flat");

  const std::string lock = Capture([&] { M.CheckLockingCondition(&x); });
  EXPECT_NE(lock.find("\nbeta:1\n"), std::string::npos) << lock;
  EXPECT_EQ(lock.find("beta = "), std::string::npos) << lock;
}

}  // namespace
}  // namespace KESTREL
