// The solver registry: the eleven methods and their families, the keys each reads with its
// defaults, the key lookups, and the solver made for a name. Solvers are made on a small
// Brockett problem; what a solver holds is read through the registry's own declarations.
#include "solvers/SolverRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "manifolds/stiefel/StieVariable.h"
#include "manifolds/stiefel/Stiefel.h"
#include "problems/brockett/StieBrockett.h"
#include "solvers/SolversLS.h"
#include "solvers/SolversTR.h"
#include "support/Capture.h"

namespace KESTREL {
namespace {

// St(2, 4) with a diagonal B, from the first two coordinate vectors.
struct SmallProblem {
  std::vector<double> B = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4};
  std::vector<double> D = {2, 1};
  Stiefel manifold{4, 2};
  StieBrockett problem{B.data(), D.data(), 4, 2};
  StieVariable start{4, 2};
  SmallProblem() {
    manifold.SelectParamSet1();
    problem.SetDomain(&manifold);
    double* x = start.WriteEntireData();
    for (int i = 0; i < 8; ++i) x[i] = 0.0;
    x[0] = x[5] = 1.0;
  }
  std::unique_ptr<Solvers> Make(const SolverEntry& entry) { return entry.make(&problem, &start); }
};

const std::vector<std::string> kLineSearch = {"RSD",     "RNewton", "RCG",   "RBroydenFamily",
                                              "RWRBFGS", "RBFGS",   "LRBFGS"};
const std::vector<std::string> kTrustRegion = {"RTRSD", "RTRNewton", "RTRSR1", "LRTRSR1"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SolverRegistry, ListsTheElevenMethodsByFamilyAndMakesEach) {
  SmallProblem p;
  std::vector<std::string> names;
  for (const SolverEntry& entry : SolverRegistry()) {
    SCOPED_TRACE(entry.name);
    names.emplace_back(entry.name);
    const std::unique_ptr<Solvers> solver = p.Make(entry);
    EXPECT_EQ(solver->GetMethodName(), entry.name);
    const bool lineSearch = dynamic_cast<SolversLS*>(solver.get()) != nullptr;
    const bool trustRegion = dynamic_cast<SolversTR*>(solver.get()) != nullptr;
    EXPECT_EQ(lineSearch, entry.family == SolverFamily::kLineSearch);
    EXPECT_EQ(trustRegion, entry.family == SolverFamily::kTrustRegion);
    EXPECT_EQ(FindSolver(entry.name), &entry);
    // The chain starts at the base's table, then the family's.
    const std::vector<const ParameterTable*> chain = entry.Chain();
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], &Solvers::Parameters());
    EXPECT_EQ(chain[1], lineSearch ? &SolversLS::Parameters() : &SolversTR::Parameters());
  }
  EXPECT_EQ(names, Concat(kLineSearch, kTrustRegion));
  EXPECT_STREQ(SolverFamilyName(SolverFamily::kLineSearch), "line search");
  EXPECT_STREQ(SolverFamilyName(SolverFamily::kTrustRegion), "trust region");
}

// Every key a method lists holds its listed default in a fresh solver, and the defaults a
// method gives family keys are those its documentation states.
TEST(SolverRegistry, EachMethodStartsFromTheDefaultsItLists) {
  const std::map<std::pair<std::string, std::string>, Parameter::Value> ownDefaults = {
      {{"RSD", "InitSteptype"}, std::int64_t{BBSTEP}},
      {{"RNewton", "InitSteptype"}, std::int64_t{QUADINTMOD}},
      {{"RCG", "InitSteptype"}, std::int64_t{BBSTEP}},
      {{"RBroydenFamily", "InitSteptype"}, std::int64_t{QUADINTMOD}},
      {{"RWRBFGS", "InitSteptype"}, std::int64_t{QUADINTMOD}},
      {{"RBFGS", "InitSteptype"}, std::int64_t{QUADINTMOD}},
      {{"LRBFGS", "InitSteptype"}, std::int64_t{QUADINTMOD}},
      {{"RNewton", "theta"}, 1.0},
      {{"RNewton", "kappa"}, 0.1},
      {{"RTRSD", "theta"}, 0.1},
      {{"RTRSD", "kappa"}, 0.9},
      {{"RTRNewton", "theta"}, 1.0},
      {{"RTRNewton", "kappa"}, 0.1},
      {{"RTRSR1", "theta"}, 0.1},
      {{"RTRSR1", "kappa"}, 0.1},
      {{"LRTRSR1", "theta"}, 0.1},
      {{"LRTRSR1", "kappa"}, 0.1},
  };
  SmallProblem p;
  std::size_t stated = 0;
  for (const SolverEntry& entry : SolverRegistry()) {
    const std::unique_ptr<Solvers> solver = p.Make(entry);
    for (const MethodKey& key : entry.Keys()) {
      SCOPED_TRACE(std::string(entry.name) + " " + key.parameter->Key());
      EXPECT_EQ(key.parameter->Load(*solver), key.byDefault);
      const auto documented = ownDefaults.find({entry.name, key.parameter->Key()});
      if (documented != ownDefaults.end()) {
        EXPECT_EQ(key.byDefault, documented->second);
        ++stated;
      }
    }
  }
  EXPECT_EQ(stated, ownDefaults.size());
}

// A setting other than the default for every key a method lists, through the method's SetParams.
Parameter::Value OtherSetting(const Parameter& parameter, const Parameter::Value& byDefault) {
  if (const double* real = std::get_if<double>(&byDefault)) return *real + 0.25;
  const std::int64_t value = std::get<std::int64_t>(byDefault);
  if (parameter.Kind() == ParameterKind::kEnumeration) return std::int64_t{value == 1 ? 0 : 1};
  if (parameter.Kind() == ParameterKind::kFlag) return std::int64_t{value == 0 ? 1 : 0};
  return std::int64_t{value == 3 ? 5 : 3};
}

double AsSetting(const Parameter::Value& value) {
  return std::visit([](auto v) { return static_cast<double>(v); }, value);
}

TEST(SolverRegistry, SetParamsReachesEveryKeyTheMethodLists) {
  SmallProblem p;
  for (const SolverEntry& entry : SolverRegistry()) {
    const std::unique_ptr<Solvers> solver = p.Make(entry);
    ParameterMap params;
    std::map<std::string, Parameter::Value> expected;
    for (const MethodKey& key : entry.Keys()) {
      const Parameter::Value other = OtherSetting(*key.parameter, key.byDefault);
      params[key.parameter->Key()] = AsSetting(other);
      expected[key.parameter->Key()] = other;
    }
    solver->SetParams(params);
    for (const MethodKey& key : entry.Keys()) {
      EXPECT_EQ(key.parameter->Load(*solver), expected[key.parameter->Key()])
          << entry.name << " " << key.parameter->Key();
    }
  }
}

// Which methods read a key: a key of the base, of each family, of the inner solvers, of some
// methods and of one, against the keys each class documents it reads (the help text's check
// covers every key); and the two lookups agree with the keys each method lists.
TEST(SolverRegistry, AnswersWhichMethodsReadAKey) {
  const std::vector<std::string> all = Concat(kLineSearch, kTrustRegion);
  const std::map<std::string, std::vector<std::string>> readers = {
      {"TimeBound", all},
      {"LS_beta", kLineSearch},
      {"InitSteptype", kLineSearch},
      {"initial_Delta", kTrustRegion},
      {"theta", Concat({"RNewton"}, kTrustRegion)},
      {"nu", {"RBroydenFamily", "RWRBFGS", "RBFGS", "LRBFGS"}},
      {"isconvex", {"RBroydenFamily", "RWRBFGS", "RBFGS", "LRBFGS", "RTRSR1", "LRTRSR1"}},
      {"LengthSY", {"LRBFGS", "LRTRSR1"}},
      {"RCGmethod", {"RCG"}},
      // Keys are whole and case-sensitive; the module's own fields are no solver's keys.
      {"lengthSY", {}},
      {"LengthSY ", {}},
      {"Magnified tau", {}},
      {"", {}},
      {"method", {}},
      {"IsCheckParams", {}},
      {"IsStopped", {}},
  };
  for (const auto& [key, methods] : readers) EXPECT_EQ(SolversReadingKey(key), methods) << key;

  for (const SolverEntry& entry : SolverRegistry()) {
    for (const MethodKey& key : entry.Keys()) {
      const std::vector<std::string> methods = SolversReadingKey(key.parameter->Key());
      EXPECT_NE(std::find(methods.begin(), methods.end(), entry.name), methods.end())
          << entry.name << " " << key.parameter->Key();
      for (const std::string& method : all) {
        const bool reads = std::find(methods.begin(), methods.end(), method) != methods.end();
        EXPECT_EQ(SolverReadsKey(method, key.parameter->Key()), reads)
            << method << " " << key.parameter->Key();
        EXPECT_EQ(FindSolver(method)->Find(key.parameter->Key()) != nullptr, reads);
      }
    }
  }
  EXPECT_FALSE(SolverReadsKey("rsd", "Tolerance"));
  EXPECT_FALSE(SolverReadsKey("", "Tolerance"));
}

TEST(SolverRegistry, AnyOtherNameMakesLrbfgsWithAWarning) {
  SmallProblem p;
  const struct {
    std::string name;
    std::string made;
  } cases[] = {
      {"RTRSR1", "RTRSR1"}, {"rsd", "LRBFGS"},
      {"RSD ", "LRBFGS"},   {std::string("RSD\0x", 5), "LRBFGS"},
      {"", "LRBFGS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SolverNameFor(c.name), c.made);
    testing::StdoutCapture out;
    const std::unique_ptr<Solvers> solver = CreateSolver(c.name, &p.problem, &p.start);
    EXPECT_EQ(solver->GetMethodName(), c.made);
    EXPECT_EQ(out.Text(), c.made == c.name ? std::string()
                                           : "Warning: Unrecognized solver: " + c.name +
                                                 ". Use LRBFGS instead!\n");
  }
}

}  // namespace
}  // namespace KESTREL
