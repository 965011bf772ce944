// The parameter tables apart from the real methods: a probe solver with one field of each kind,
// whose table is walked the way every class walks its own.
#include "solvers/Parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers/Solvers.h"
#include "support/Capture.h"

namespace KESTREL {
namespace {

enum Shade : std::int32_t { LIGHT, DARK };
const char* const kShadeNames[] = {"LIGHT", "DARK"};

class Probe : public Solvers {
 public:
  static const ParameterTable& Parameters() {
    static const ParameterTable table(
        &Solvers::Parameters(), "PROBE PARAMETERS:",
        {
            Real("real", &Probe::real, 0.5, "a real")
                .Printed("real          :", LineEnd::kSameLine)
                .Valid([](double value) { return value > 0; }),
            Integer("integer", &Probe::integer, 7, "an integer not below the real")
                .Printed("integer       :", LineEnd::kEndsLine)
                .Valid([](const Probe& p) { return static_cast<double>(p.integer) >= p.real; }),
            Flag("flag", &Probe::flag, true, "shown while the integer is positive")
                .Printed("flag          :", LineEnd::kSameLine)
                .ShownWhen([](const Probe& p) { return p.integer > 0; }),
            Enumeration("shade", &Probe::shade, DARK, kShadeNames, "an enumeration")
                .Printed("shade         :", LineEnd::kEndsLine),
            Real("hidden", &Probe::hidden, 3.0, "never printed"),
            Default("Tolerance", 1e-3),
        });
    return table;
  }

  void UpdateAfterStep() override {}

  double real = 0.0;
  std::int64_t integer = 0;
  bool flag = false;
  Shade shade = LIGHT;
  double hidden = 0.0;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// The probe's fields as one comparable row: the flag as 0/1, the enumeration as its value.
struct Fields {
  double real;
  std::int64_t integer;
  std::int64_t flag;
  std::int64_t shade;
  double hidden;
};

Fields Read(const Probe& p) { return {p.real, p.integer, p.flag, p.shade, p.hidden}; }

void ExpectSame(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(actual, expected);
  }
}

TEST(ParameterTable, SetParamsConvertsEachSettingByItsKind) {
  const Fields defaults = {0.5, 7, 1, DARK, 3.0};
  struct Row {
    const char* key;
    double setting;
    Fields expected;
  };
  const std::vector<Row> rows = {
      {"real", 0.1, {0.1, 7, 1, DARK, 3.0}},
      {"real", kNaN, {kNaN, 7, 1, DARK, 3.0}},
      {"hidden", -kInf, {0.5, 7, 1, DARK, -kInf}},
      // Integers: truncated toward zero, saturated, NaN → 0.
      {"integer", 3.99, {0.5, 3, 1, DARK, 3.0}},
      {"integer", -2.5, {0.5, -2, 1, DARK, 3.0}},
      {"integer", 1e300, {0.5, kInt64Max, 1, DARK, 3.0}},
      {"integer", -kInf, {0.5, kInt64Min, 1, DARK, 3.0}},
      {"integer", kNaN, {0.5, 0, 1, DARK, 3.0}},
      // Flags: the truncated value is not 0.
      {"flag", 0.7, {0.5, 7, 0, DARK, 3.0}},
      {"flag", -2, {0.5, 7, 1, DARK, 3.0}},
      {"flag", kNaN, {0.5, 7, 0, DARK, 3.0}},
      // Enumerations: truncated and saturated to 32 bits, so a huge value stays out of range
      // instead of wrapping onto a name.
      {"shade", 0.9, {0.5, 7, 1, LIGHT, 3.0}},
      {"shade", -1, {0.5, 7, 1, -1, 3.0}},
      {"shade", 4294967297.0, {0.5, 7, 1, kInt32Max, 3.0}},
      {"shade", -1e300, {0.5, 7, 1, kInt32Min, 3.0}},
      // Keys are compared whole and case-sensitively; the base's keys are the base's to read.
      {"Real", 9, defaults},
      {"real ", 9, defaults},
      {"Tolerance", 9, defaults},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " = " + std::to_string(row.setting));
    Probe probe;
    Probe::Parameters().SetDefaults(probe);
    Probe::Parameters().SetParams(probe, {{row.key, row.setting}});
    const Fields actual = Read(probe);
    ExpectSame(actual.real, row.expected.real);
    EXPECT_EQ(actual.integer, row.expected.integer);
    EXPECT_EQ(actual.flag, row.expected.flag);
    EXPECT_EQ(actual.shade, row.expected.shade);
    ExpectSame(actual.hidden, row.expected.hidden);
  }
}

TEST(ParameterTable, AnOverrideSetsTheBaseFieldAfterTheBaseDefault) {
  Probe probe;
  Solvers::Parameters().SetDefaults(probe);
  const Parameter* tolerance = Solvers::Parameters().Find("Tolerance");
  ASSERT_NE(tolerance, nullptr);
  EXPECT_EQ(std::get<double>(tolerance->Load(probe)), 1e-6);
  Probe::Parameters().SetDefaults(probe);
  EXPECT_EQ(std::get<double>(tolerance->Load(probe)), 1e-3);
  // The override is no declaration of its own: the key is found as the base declares it.
  EXPECT_EQ(Probe::Parameters().Find("Tolerance"), tolerance);
  EXPECT_EQ(Probe::Parameters().Find("real")->Kind(), ParameterKind::kReal);
  EXPECT_EQ(Probe::Parameters().Find("reall"), nullptr);
}

TEST(ParameterTable, CheckParamsPrintsTheShownEntriesWithTheirMarks) {
  struct Row {
    ParameterMap params;
    std::string printed;
  };
  const std::vector<Row> rows = {
      {{},
       "PROBE PARAMETERS:\n"
       "real          :            0.5[YES],\tinteger       :              7[YES]\n"
       "flag          :              1[YES],\tshade         :           DARK[YES]\n"},
      // A negative integer fails its rule against the real and hides the flag; a shade
      // without a name prints as UNKNOWN.
      {{{"real", -4}, {"integer", -1}, {"shade", 2}},
       "PROBE PARAMETERS:\n"
       "real          :             -4[NO],\tinteger       :             -1[YES]\n"
       "shade         :        UNKNOWN[NO]\n"},
      {{{"integer", 0}, {"flag", 0}, {"shade", 0}},
       "PROBE PARAMETERS:\n"
       "real          :            0.5[YES],\tinteger       :              0[NO]\n"
       "shade         :          LIGHT[YES]\n"},
  };
  for (const Row& row : rows) {
    Probe probe;
    Probe::Parameters().SetDefaults(probe);
    Probe::Parameters().SetParams(probe, row.params);
    testing::StdoutCapture out;
    Probe::Parameters().CheckParams(probe);
    EXPECT_EQ(out.Text(), row.printed);
  }
}

TEST(ParameterTable, AnOverrideMustNameABaseKeyWithADefaultOfItsKind) {
  const ParameterTable* base = &Solvers::Parameters();
  EXPECT_THROW(ParameterTable(base, nullptr, {Default("NoSuchKey", 1.0)}), std::logic_error);
  EXPECT_THROW(ParameterTable(nullptr, nullptr, {Default("Tolerance", 1.0)}), std::logic_error);
  // A real default of an integer key would have to be truncated: refused.
  EXPECT_THROW(ParameterTable(base, nullptr, {Default("Max_Iteration", 0.5)}), std::logic_error);
  // A whole default of a real key is that real.
  const ParameterTable table(base, nullptr,
                             {Default("Tolerance", Parameter::Value(std::int64_t{2}))});
  EXPECT_EQ(std::get<double>(table.Entries().front().Default()), 2.0);
  EXPECT_EQ(table.Entries().front().Kind(), ParameterKind::kReal);
}

}  // namespace
}  // namespace KESTREL
