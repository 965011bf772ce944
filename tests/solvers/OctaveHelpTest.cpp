// The parameter list of the Octave help text (octave/kestrel_brockett.m) against the registry:
// every key a solver reads has one item there, under a heading that names exactly the solvers
// that read it, with each solver's default; and every item is such a key. Items are lines
// "%     KEY (DEFAULT)" or "%     KEY (S1, S2: D1; others: D2)"; headings "%   Read by ...:".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "solvers/SolverRegistry.h"

namespace KESTREL {
namespace {

const char kHelpFile[] = KESTREL_SOURCE_DIR "/octave/kestrel_brockett.m";

// The help text: the leading comment block, without its '%'.
std::vector<std::string> HelpLines() {
  std::ifstream file(kHelpFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line) && !line.empty() && line[0] == '%';) {
    lines.push_back(line.substr(1));
  }
  return lines;
}

struct Item {
  std::string key;
  std::set<std::string> readers;  // from the heading above the item
  // Default text by solver name; "others" for the solvers not named, "" for all.
  std::map<std::string, std::string> defaults;
};

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::map<std::string, std::string> DefaultsOf(const std::string& text) {
  std::map<std::string, std::string> defaults;
  std::istringstream groups(text);
  for (std::string group; std::getline(groups, group, ';');) {
    const std::size_t colon = group.find(':');
    if (colon == std::string::npos) {
      defaults[""] = Trim(group);
      continue;
    }
    std::istringstream names(group.substr(0, colon));
    for (std::string name; std::getline(names, name, ',');) {
      defaults[Trim(name)] = Trim(group.substr(colon + 1));
    }
  }
  return defaults;
}

std::set<std::string> ReadersIn(const std::string& heading) {
  std::set<std::string> readers;
  for (const SolverEntry& entry : SolverRegistry()) {
    if (heading.find("every solver") != std::string::npos ||
        std::regex_search(heading, std::regex(std::string("\\b") + entry.name + "\\b"))) {
      readers.insert(entry.name);
    }
  }
  return readers;
}

// The items of the solver parameters, each with the readers its heading names.
std::vector<Item> Items() {
  static const std::regex heading("^   Read by (.*)$");
  static const std::regex item(R"(^     (\w+) \(([^)]*)\))");
  std::vector<Item> items;
  std::string pending;  // a heading that continues on the next line
  std::set<std::string> readers;
  for (const std::string& line : HelpLines()) {
    std::smatch match;
    if (!pending.empty() || std::regex_match(line, match, heading)) {
      pending += " " + (pending.empty() ? match[1].str() : Trim(line));
      if (pending.back() == ':') {
        readers = ReadersIn(pending);
        pending.clear();
      }
    } else if (std::regex_search(line, match, item)) {
      items.push_back({match[1], readers, DefaultsOf(match[2])});
    }
  }
  return items;
}

// A default as the help writes it: a decimal number, 2^E, or 2^E-1.
std::optional<Parameter::Value> ValueOf(const std::string& text, ParameterKind kind) {
  std::smatch power;
  if (std::regex_match(text, power, std::regex(R"(2\^(-?\d+)(-1)?)"))) {
    const int exponent = std::stoi(power[1]);
    if (kind == ParameterKind::kReal) return std::ldexp(1.0, exponent);
    if (exponent < 0 || exponent > 63) return std::nullopt;
    const std::uint64_t value = (std::uint64_t{1} << exponent) - (power[2].matched ? 1 : 0);
    return static_cast<std::int64_t>(value);
  }
  char* end = nullptr;
  if (kind == ParameterKind::kReal) {
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
  }
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(value);
}

TEST(OctaveHelp, ListsEveryKeyWithTheSolversThatReadItAndTheirDefaults) {
  const std::vector<Item> items = Items();
  ASSERT_FALSE(items.empty()) << "no parameter items in " << kHelpFile;
  std::set<std::string> documented;
  for (const Item& item : items) {
    SCOPED_TRACE(item.key);
    EXPECT_TRUE(documented.insert(item.key).second) << "listed twice";
    const std::vector<std::string> readers = SolversReadingKey(item.key);
    EXPECT_EQ(item.readers, std::set<std::string>(readers.begin(), readers.end()));
    for (const std::string& name : readers) {
      SCOPED_TRACE(name);
      const Parameter* parameter = FindSolver(name)->Find(item.key);
      std::optional<Parameter::Value> byDefault;
      for (const MethodKey& key : FindSolver(name)->Keys()) {
        if (key.parameter == parameter) byDefault = key.byDefault;
      }
      ASSERT_TRUE(byDefault.has_value());
      auto stated = item.defaults.find(name);
      if (stated == item.defaults.end()) stated = item.defaults.find("others");
      if (stated == item.defaults.end()) stated = item.defaults.find("");
      ASSERT_NE(stated, item.defaults.end()) << "no default for this solver";
      EXPECT_EQ(ValueOf(stated->second, parameter->Kind()), byDefault) << stated->second;
    }
    // Every solver named in the defaults reads the key.
    for (const auto& [name, text] : item.defaults) {
      if (name.empty() || name == "others") continue;
      EXPECT_TRUE(SolverReadsKey(name, item.key)) << name;
    }
  }
  std::set<std::string> read;
  for (const SolverEntry& entry : SolverRegistry()) {
    for (const MethodKey& key : entry.Keys()) read.insert(key.parameter->Key());
  }
  EXPECT_EQ(documented, read);
}

}  // namespace
}  // namespace KESTREL
