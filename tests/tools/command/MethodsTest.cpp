#include "tools/command/Methods.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "solvers/SolverRegistry.h"
#include "tools/command/DefaultProblem.h"
#include "tools/command/Module.h"

namespace KESTREL::tools {
namespace {

using KESTREL::MethodKey;
using KESTREL::ParameterKind;
using KESTREL::SolverEntry;
using KESTREL::SolverFamilyName;
using KESTREL::SolverRegistry;

// The (label, value) pairs of the parameter printout: entries "LABEL:   value[YES]" (or
// "[NO]"), two to a line separated by ",\t"; labels and values trimmed.
std::vector<std::pair<std::string, std::string>> PrintedEntries(const std::string& text) {
  const auto trim = [](std::string piece) {
    piece.erase(0, piece.find_first_not_of(' '));
    piece.erase(piece.find_last_not_of(' ') + 1);
    return piece;
  };
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t start = 0;
    while (start < line.size()) {
      std::size_t end = line.find(",\t", start);
      if (end == std::string::npos) end = line.size();
      const std::string entry = line.substr(start, end - start);
      const std::size_t colon = entry.find(':');
      const std::size_t mark = entry.rfind('[');
      if (colon != std::string::npos && mark != std::string::npos && mark > colon &&
          (entry.compare(mark, 5, "[YES]") == 0 || entry.compare(mark, 4, "[NO]") == 0)) {
        entries.emplace_back(trim(entry.substr(0, colon)),
                             trim(entry.substr(colon + 1, mark - colon - 1)));
      }
      start = end + 2;
    }
  }
  return entries;
}

// The defaults `kestrel methods` lists are the ones the module's solvers print when asked to
// check their parameters (each entry "LABEL:   value[YES]"; the label is the key padded with
// blanks, "Magnified tau" with a blank for its underscore).
TEST(Methods, ListedDefaultsAreThoseTheSolversPrint) {
  for (const MethodInfo& listed : Methods()) {
    ModuleInput input = MakeDefaultProblem(6, 2, 1);
    input.Set("method", listed.name);
    input.Set("IsCheckParams", 1.0);
    input.Set("Max_Iteration", 1.0);
    std::ostringstream printed;
    std::streambuf* saved = std::cout.rdbuf(printed.rdbuf());
    ModuleCall call;
    {
      host::ConsoleCapture console;
      call = CallModule(mexFunction, input);
    }
    std::cout.rdbuf(saved);
    ASSERT_TRUE(call.ok) << call.error_message;
    // Judge the solver that ran, which is the listed one once the module has all eleven.
    const MethodInfo* method = FindMethod(call.result.method);
    ASSERT_NE(method, nullptr) << call.console.substr(0, 200);

    std::size_t compared = 0;
    for (const auto& [label, value] : PrintedEntries(printed.str())) {
      std::string key = label;
      for (char& c : key) c = c == ' ' ? '_' : c;
      const ParameterKey* expected = method->FindKey(key);
      if (expected == nullptr || key == "Max_Iteration") continue;
      ++compared;
      if (!expected->value_names.empty()) {
        EXPECT_EQ(value, expected->value_names[static_cast<std::size_t>(expected->DefaultValue())])
            << method->name << " " << key;
      } else {
        // The stream prints six significant digits.
        EXPECT_NEAR(std::stod(value), expected->DefaultValue(),
                    1e-5 * std::fabs(expected->DefaultValue()))
            << method->name << " " << key << ": " << value;
      }
    }
    // Every key but the one set above, TimeBound (never printed) and LS_beta (printed only
    // for the Wolfe searches, not for the default Armijo one).
    std::size_t printable = 0;
    for (const ParameterKey& key : method->keys) {
      printable += key.name != "Max_Iteration" && key.name != "TimeBound" && key.name != "LS_beta";
    }
    EXPECT_EQ(compared, printable) << method->name << "\n" << printed.str();
  }
}

// The catalogue is the registry's: every key a solver reads, in the same order, with a default
// that reads back as exactly the registry's value (the largest int64 and 2^-52 included), its
// enumeration names and its meaning.
TEST(Methods, ListedKeysReadBackAsTheRegistryDeclaresThem) {
  ASSERT_EQ(Methods().size(), SolverRegistry().size());
  for (const SolverEntry& entry : SolverRegistry()) {
    SCOPED_TRACE(entry.name);
    const MethodInfo* listed = FindMethod(entry.name);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->family, SolverFamilyName(entry.family));
    EXPECT_EQ(listed->summary, entry.summary);
    const std::vector<MethodKey> keys = entry.Keys();
    ASSERT_EQ(listed->keys.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const ParameterKey& key = listed->keys[i];
      const KESTREL::Parameter& declared = *keys[i].parameter;
      SCOPED_TRACE(key.name + " = " + key.default_text);
      EXPECT_EQ(key.name, declared.Key());
      EXPECT_EQ(key.meaning, declared.Meaning());
      EXPECT_EQ(key.value_names,
                std::vector<std::string>(declared.Names().begin(), declared.Names().end()));
      std::size_t used = 0;
      if (declared.Kind() == ParameterKind::kReal) {
        EXPECT_EQ(std::stod(key.default_text, &used), std::get<double>(keys[i].byDefault));
      } else {
        EXPECT_EQ(std::stoll(key.default_text, &used), std::get<std::int64_t>(keys[i].byDefault));
      }
      EXPECT_EQ(used, key.default_text.size());
    }
  }
}

TEST(Methods, DefaultsAreWrittenAsTheyAreTyped) {
  const struct {
    const char* method;
    const char* key;
    const char* text;
  } cases[] = {
      {"RSD", "Tolerance", "1e-6"},
      {"RSD", "TimeBound", "31536000"},
      {"RSD", "LS_alpha", "1e-4"},
      {"RSD", "LS_beta", "0.999"},
      {"RSD", "Minstepsize", "2.220446049250313e-16"},
      {"RSD", "InitSteptype", "1"},
      {"RCG", "ManDim", "9223372036854775807"},
      {"RTRSD", "kappa", "0.9"},
      {"RTRSD", "Shrinked_tau", "0.25"},
      {"LRTRSR1", "LengthSY", "4"},
  };
  for (const auto& c : cases) {
    const ParameterKey* key = FindMethod(c.method)->FindKey(c.key);
    ASSERT_NE(key, nullptr) << c.method << " " << c.key;
    EXPECT_EQ(key->default_text, c.text) << c.method << " " << c.key;
  }
}

TEST(Methods, TheModuleRunsTheNamedSolverOrLrbfgs) {
  const std::vector<std::pair<Parameter, std::string>> cases = {
      {{"method", std::string("RTRNewton")}, "RTRNewton"},
      {{"method", std::string("rsd")}, "LRBFGS"},
      {{"method", std::string("RSD\0ignored", 11)}, "RSD"},
      {{"method", std::string(29, 'R') + "SD"}, "LRBFGS"},
      {{"method", 3.0}, "LRBFGS"},
  };
  for (const auto& [method, used] : cases) EXPECT_EQ(SolverUsed(&method), used);
  EXPECT_EQ(SolverUsed(nullptr), "LRBFGS");
}

}  // namespace
}  // namespace KESTREL::tools
