/*
 * Checks how printed gradient-check tables are parsed, how the range of ratios near one is picked,
 * and how the verdict is worded. TableText imitates the printed tables, and its text goes through
 * ParseGradCheckTables in the parsing and wording tests. The range test builds its rows directly,
 * because four printed digits would turn 1.0009 into 1.001 and blur the tolerance limit.
 */
#include "tools/Verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace KESTREL::tools {
namespace {

// A table as the module prints it: |eta| from 100 halving, with the given ratios.
std::string TableText(const std::vector<double>& gradient, const std::vector<double>& hessian) {
  std::string text;
  double eta = 100;
  char line[200];
  // Only the gradient's length is used, so hessian needs at least as many entries.
  for (std::size_t i = 0; i < gradient.size(); ++i) {
    std::snprintf(line, sizeof line, "fx:1,fy:1, fx-fy:0\n");
    text += line;
    std::snprintf(line, sizeof line,
                  "i:%zu,|eta|:%.3e,(fy-fx)/<gfx,eta>:%.3e,(fy-fx-<gfx,eta>)/<0.5 eta, Hessian "
                  "eta>:%.3e\n",
                  i, eta, gradient[i], hessian[i]);
    text += line;
    // Row i therefore has |eta| = 100 / 2^i: 100, 50, 25, 12.5 and so on.
    eta *= 0.5;
  }
  return text + "CHECK GRADIENT:\n\tSuppose the point is not a critical point.\n";
}

// The leading solver line also starts with "i:0" but has no |eta|, so it must not become a row.
// The second table begins where i falls from 3 back to 0.
TEST(Verdict, ReadsTablesAmongOtherConsoleTextAndSplitsThemWhereICountsAgain) {
  const std::string console = "i:0,f:-5.846e+00,|gf|:2.902e+02,\n" +
                              TableText({0.5, 0.9, 0.9999, 1.0}, {1, 1, 1, 1}) + "Iter:3,f:1\n" +
                              TableText({2, 3}, {NAN, INFINITY});
  const std::vector<GradCheckTable> tables = ParseGradCheckTables(console);
  ASSERT_EQ(tables.size(), 2u);
  ASSERT_EQ(tables[0].size(), 4u);
  ASSERT_EQ(tables[1].size(), 2u);
  EXPECT_EQ(tables[0][3].i, 3);
  EXPECT_DOUBLE_EQ(tables[0][1].eta, 50);
  EXPECT_DOUBLE_EQ(tables[0][2].gradient_ratio, 0.9999);
  EXPECT_TRUE(std::isnan(tables[1][0].hessian_ratio));
  EXPECT_TRUE(std::isinf(tables[1][1].hessian_ratio));
}

TEST(Verdict, RangeIsTheLongestRunOfSuccessiveStepsWithinTheTolerance) {
  struct Case {
    const char* what;
    std::vector<double> ratios;
    bool found;
    std::size_t first;  // index of the run's largest |eta|
    std::size_t steps;
  };
  const Case cases[] = {
      {"converging, then rounding takes over",
       {1.5, 1.1, 1.0009, 1.0004, 1.0001, 0.9999, 1.2},
       true,
       2,
       4},
      {"the longer of two runs", {1.0, 1.0, 3.0, 1.0, 1.0, 1.0, 3.0}, true, 3, 3},
      {"the first of two equal runs", {1.0, 1.0, 3.0, 1.0, 1.0}, true, 0, 2},
      {"one step crossing one in passing", {0.5, 1.0, 1.5, 1.0, 0.5}, false, 0, 0},
      {"just outside the tolerance", {1.0011, 0.9989, 1.0011}, false, 0, 0},
      {"NaN breaks a run", {1.0, NAN, 1.0, 1.0}, true, 2, 2},
      {"all NaN, as at a critical point", {NAN, NAN, NAN}, false, 0, 0},
      {"empty table", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    GradCheckTable table;
    double eta = 100;
    // In the first case the run covers rows 2 to 5, so its |eta| goes from 25 down to 3.125.
    for (std::size_t i = 0; i < c.ratios.size(); ++i, eta /= 2) {
      table.push_back({static_cast<int>(i), eta, c.ratios[i], 0});
    }
    const RatioRange range = RangeNearOne(table, &GradCheckRow::gradient_ratio);
    EXPECT_EQ(range.found, c.found) << c.what;
    // Without a run there is no row to compare with: the empty table has none, and first + steps -
    // 1 would wrap around for zeros.
    if (!c.found) continue;
    EXPECT_EQ(range.steps, c.steps) << c.what;
    EXPECT_DOUBLE_EQ(range.largest_eta, table[c.first].eta) << c.what;
    EXPECT_DOUBLE_EQ(range.smallest_eta, table[c.first + c.steps - 1].eta) << c.what;
  }
}

TEST(Verdict, LineNamesThePointBothRangesAndWhenThereIsNone) {
  // Only rows 1 and 2 have a gradient ratio near one, which gives the 50 and 25 expected below;
  // the NaN column gives no Hessian range.
  const GradCheckTable table =
      ParseGradCheckTables(TableText({1.2, 1.0001, 1.0, 1.3}, {NAN, NAN, NAN, NAN}))[0];
  const std::string line = VerdictLine(table, TablePoint(1));
  EXPECT_NE(line.find("at the final point"), std::string::npos) << line;
  EXPECT_NE(line.find("(fy-fx)/<gfx,eta> within 1e-3 of 1 for |eta| from 5.000e+01 down to "
                      "2.500e+01 (2 of 4 steps), the gradient is probably correct"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("Hessian eta> within 1e-3 of 1: no such range"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
}

}  // namespace
}  // namespace KESTREL::tools
