#include "tools/command/Report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace KESTREL::tools {
namespace {

// The time column is whole milliseconds over 1000: each row gives the shortest text that reads
// back as the very double recorded, never the 17 digits of its binary neighbourhood.
TEST(HistoryCsv, TimesAreTheirShortestRoundTripTextAndFiguresKeepSeventeenDigits) {
  ModuleResult result;
  result.time_history = {0, 0.011, 1.234, 0.1 + 0.2, 4294967.295};
  result.cost_history = {-1.0 / 3, 2, 3, 4, 5};
  result.gradnorm_history = {1e-7, 1, 1, 1, 1};
  const std::string csv = HistoryCsv(result);
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "iteration,time,cost,gradnorm");
  const char* const times[] = {"0", "0.011", "1.234", "0.30000000000000004", "4294967.295"};
  for (std::size_t k = 0; k < result.time_history.size(); ++k) {
    ASSERT_TRUE(std::getline(lines, line)) << csv;
    const std::size_t first = line.find(',');
    const std::size_t second = line.find(',', first + 1);
    const std::string time = line.substr(first + 1, second - first - 1);
    EXPECT_EQ(time, times[k]) << line;
    EXPECT_EQ(std::strtod(time.c_str(), nullptr), result.time_history[k]) << line;
  }
  EXPECT_NE(csv.find("\n0,0,-0.33333333333333331,9.9999999999999995e-08\n"), std::string::npos)
      << csv;
}

// Settings the module truncates to whole numbers are JSON integers (a reader's json.load gives
// int, not float); real keys, and a fractional value given for a whole key, stay as they are.
TEST(MakeJson, WholeSettingsAreIntegersAndRealsStayReals) {
  RunSummary summary;
  summary.method = "LRBFGS";
  summary.input.hhr = 1;
  summary.input.paramset = 3;
  summary.input.Set("method", std::string("LRBFGS"));
  summary.input.Set("Max_Iteration", 2.5);
  summary.input.Set("Tolerance", 1.0);
  const nlohmann::json json = MakeJson(summary);
  EXPECT_EQ(json["hhr"].dump(), "1");
  EXPECT_EQ(json["paramset"].dump(), "3");
  const nlohmann::json& params = json["params"];
  EXPECT_EQ(params["LengthSY"].dump(), "4");
  EXPECT_EQ(params["DEBUG"].dump(), "2");
  EXPECT_EQ(params["Stop_Criterion"].dump(), "2");
  EXPECT_EQ(params["Max_Iteration"].dump(), "2.5");
  EXPECT_EQ(params["Tolerance"].dump(), "1.0");
  EXPECT_EQ(params["method"], "LRBFGS");
}

}  // namespace
}  // namespace KESTREL::tools
