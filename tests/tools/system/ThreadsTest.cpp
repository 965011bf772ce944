/*
 * Checks how the BLAS thread count of a run is chosen, applied, reported and undone. The decision
 * tests pass an option, an environment text and sometimes a cap to DecideBlasThreads and look at
 * the source and count that come back. The scope test hands such decisions to ScopedBlasThreads
 * together with function pointers to a recording fake, whose static state is reset before each
 * case. The last tests follow the count into the JSON report, first from a hand-filled summary and
 * then from a whole run of the command with the linked BLAS.
 */
#include "tools/system/Threads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/CommandRun.h"
#include "tools/command/Report.h"
#include "tools/data/ModuleData.h"

namespace KESTREL::tools {
namespace {

TEST(BlasThreadRule, HelpStatesTheRuleAndBothOverrides) {
  std::string help = BlasThreadsHelp();
  // The help text is broken into lines, so newlines become spaces; otherwise a phrase that runs
  // over a line end would not be found.
  for (char& c : help) {
    if (c == '\n') c = ' ';
  }
  for (const char* part :
       {"n < 700 for p = 1, n < 300 for p from 2 to 10 and n < 700 for larger p",
        "n < 700 for p = 1, n < 700 for p from 2 to 10 and n < 1000 for larger p", "8 threads",
        "OPENBLAS_NUM_THREADS", "--threads N"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << " in\n" << help;
  }
}

// The expected count of the rule rows comes from ChosenThreads itself, so this test pins the
// precedence of the sources and not the rule's numbers. The environment rows expect no count, only
// the source.
TEST(BlasThreadDecision, OptionThenEnvironmentThenRule) {
  const struct {
    std::optional<int> option;
    const char* environment;
    ThreadSource source;
    std::optional<int> threads;
  } cases[] = {
      {3, "2", ThreadSource::kOption, 3},
      {1, nullptr, ThreadSource::kOption, 1},
      {std::nullopt, "2", ThreadSource::kEnvironment, std::nullopt},
      // Any non-empty value is the user's: the BLAS reads it, not the command.
      {std::nullopt, "garbage", ThreadSource::kEnvironment, std::nullopt},
      // An empty variable is as good as none (an unset shell variable exported).
      {std::nullopt, "", ThreadSource::kRule, ChosenThreads(4000, 10, 15)},
      {std::nullopt, nullptr, ThreadSource::kRule, ChosenThreads(4000, 10, 15)},
  };
  for (const auto& c : cases) {
    const ThreadDecision decision = DecideBlasThreads(c.option, c.environment, 4000, 10, 15);
    // A std::string must not be built from a null pointer, so the unset case gets a label of its
    // own.
    const std::string label = c.environment == nullptr ? "(unset)" : c.environment;
    EXPECT_EQ(decision.source, c.source) << label;
    EXPECT_EQ(decision.threads, c.threads) << label;
  }
}

// Under an address-space limit OpenBLAS's threads take about kBlasThreadBytes each; the command
// keeps them to half of the limit, and at least one.
TEST(BlasThreadDecision, AnAddressSpaceLimitCapsTheThreads) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // The step from 1 to 2 threads lies where half of the limit first holds two of them: 768 MiB / 2
  // = 384 MiB, or 192 MiB each. With 4096 MiB, half is 2048 MiB, which holds 10 such threads but
  // not 11. The 2^62 row shows that the result stops at kMaxThreadOption.
  const struct {
    std::uint64_t limit;
    int threads;
  } limits[] = {{256 * kMiB, 1},  {767 * kMiB, 1},   {768 * kMiB, 2},
                {1024 * kMiB, 2}, {4096 * kMiB, 10}, {std::uint64_t{1} << 62, kMaxThreadOption}};
  for (const auto& c : limits) {
    EXPECT_EQ(BlasThreadsWithin(c.limit), c.threads) << c.limit / kMiB << " MiB";
    if (c.threads < kMaxThreadOption) {
      // The right side is at least one thread's bytes because one thread is granted even when half
      // of the limit is smaller, as in the 256 MiB row. Doubles keep the product from overflowing.
      EXPECT_LE(static_cast<double>(c.threads) * static_cast<double>(kBlasThreadBytes),
                std::max(static_cast<double>(c.limit) / 2, static_cast<double>(kBlasThreadBytes)));
    }
  }

  // The rule is lowered to the cap; the environment's count is the user's; an option beyond the
  // cap is refused with what fits.
  EXPECT_EQ(DecideBlasThreads(std::nullopt, nullptr, 4000, 10, 15, 2).threads, 2);
  // The cap only lowers the rule's count: this small problem gets 1 thread although 2 would fit.
  EXPECT_EQ(DecideBlasThreads(std::nullopt, nullptr, 100, 10, 15, 2).threads, 1);
  EXPECT_EQ(DecideBlasThreads(std::nullopt, "6", 4000, 10, 15, 2).source,
            ThreadSource::kEnvironment);
  EXPECT_EQ(DecideBlasThreads(2, nullptr, 4000, 10, 15, 2).threads, 2);
  try {
    // The next line is reached only if nothing was thrown. An exception other than UsageError is
    // not caught here and fails the test as well.
    DecideBlasThreads(8, nullptr, 4000, 10, 15, 2);
    ADD_FAILURE() << "--threads 8 was accepted under a cap of 2";
  } catch (const UsageError& error) {
    EXPECT_NE(std::string(error.what()).find("leaves room for 2 BLAS threads"), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("give --threads 2 or fewer"), std::string::npos)
        << error.what();
  }
}

TEST(BlasThreadDecision, ThreadCountTextMustBeAWholeNumberFromOne) {
  // Leading zeros do not make the text octal: "015" is 15, not 13. The upper end of the range,
  // 1024, is still accepted.
  for (const auto& [text, value] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"8", 8}, {"015", 15}, {"1024", kMaxThreadOption}}) {
    EXPECT_EQ(ParseThreadCount(text), value) << text;
  }
  // Signs, blanks and fractions are refused as text, while digits alone are judged by value. The
  // 23-digit entry fits no built-in integer type, yet it must get the message for too many threads
  // and not wrap to a small number.
  const std::vector<std::pair<std::string, const char*>> bad = {
      {"0", "at least one BLAS thread"},
      {"000", "at least one BLAS thread"},
      {"x", "'x' is not a whole number"},
      {"", "'' is not a whole number"},
      {"-2", "'-2' is not a whole number"},
      {"+2", "'+2' is not a whole number"},
      {"1.5", "'1.5' is not a whole number"},
      {" 2", "' 2' is not a whole number"},
      {"1025", "more than the 1024 threads"},
      {"99999999999999999999999", "more than the 1024 threads"},
  };
  for (const auto& [text, message] : bad) {
    try {
      ParseThreadCount(text);
      ADD_FAILURE() << "'" << text << "' was accepted";
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

// A BLAS stand-in that records what the command does to its thread count.
struct FakeBlas {
  // Static members let Set and Get be passed as plain function pointers. The state therefore
  // outlives a case and has to be reset by the test.
  static int threads;
  static std::vector<int> calls;
  // The log keeps the count asked for, while Get returns the count granted: Set(100) logs 100 and
  // leaves 64.
  static void Set(int count) {
    calls.push_back(count);
    // Like OpenBLAS, it caps what it is asked for at what it was built for.
    threads = std::min(count, 64);
  }
  static int Get() { return threads; }
};
int FakeBlas::threads = 0;
std::vector<int> FakeBlas::calls;

TEST(ScopedBlasThreads, SetsForTheRunAndPutsThePreviousCountBack) {
  // Putting a count back takes both pointers: without a getter the previous count is unknown, and
  // without a setter nothing can be changed. A missing setter turns the source into kUnavailable,
  // even where the getter still supplies a count to report.
  const struct {
    const char* label;
    ThreadDecision decision;
    BlasThreadControl control;
    std::vector<int> calls_during;  // the setter's calls while the scope lives
    std::optional<int> reported;
    ThreadSource source;
    std::vector<int> calls_after;  // ... and after it ended
  } cases[] = {
      {"rule",
       {ThreadSource::kRule, 8},
       {FakeBlas::Set, FakeBlas::Get},
       {8},
       8,
       ThreadSource::kRule,
       {8, 5}},
      {"option, capped by the BLAS",
       {ThreadSource::kOption, 100},
       {FakeBlas::Set, FakeBlas::Get},
       {100},
       64,
       ThreadSource::kOption,
       {100, 5}},
      {"environment: left alone, reported as the BLAS has it",
       {ThreadSource::kEnvironment, std::nullopt},
       {FakeBlas::Set, FakeBlas::Get},
       {},
       5,
       ThreadSource::kEnvironment,
       {}},
      {"no setter: left alone",
       {ThreadSource::kOption, 3},
       {nullptr, FakeBlas::Get},
       {},
       5,
       ThreadSource::kUnavailable,
       {}},
      {"no control at all",
       {ThreadSource::kRule, 3},
       {},
       {},
       std::nullopt,
       ThreadSource::kUnavailable,
       {}},
      {"a setter without a getter: set, reported as set, not put back",
       {ThreadSource::kRule, 2},
       {FakeBlas::Set, nullptr},
       {2},
       2,
       ThreadSource::kRule,
       {2}},
  };
  for (const auto& c : cases) {
    // Five is the previous count that the scope has to restore, so it appears as the last call in
    // the rows that expect a restore.
    FakeBlas::threads = 5;
    FakeBlas::calls.clear();
    {
      // The inner block ends the scope's life before the second look at the log. The log is not
      // cleared in between, so calls_after repeats the calls made during the scope: {8} becomes
      // {8, 5}.
      const ScopedBlasThreads scoped(c.decision, c.control);
      EXPECT_EQ(FakeBlas::calls, c.calls_during) << c.label;
      EXPECT_EQ(scoped.Threads(), c.reported) << c.label;
      EXPECT_EQ(scoped.Source(), c.source) << c.label;
    }
    EXPECT_EQ(FakeBlas::calls, c.calls_after) << c.label;
  }
}

TEST(BlasThreadReport, JsonHasTheCountAndWhereItCameFrom) {
  RunSummary summary;
  summary.threads = 8;
  summary.threads_source = ThreadSource::kRule;
  nlohmann::json json = MakeJson(summary);
  EXPECT_EQ(json["threads"], 8);
  EXPECT_EQ(json["threads_source"], "rule");

  // An empty count must not show up as a number such as 0; the source tells the reader why there
  // is none.
  summary.threads.reset();
  summary.threads_source = ThreadSource::kUnavailable;
  json = MakeJson(summary);
  EXPECT_TRUE(json["threads"].is_null());
  EXPECT_EQ(json["threads_source"], "unavailable");
}

class ThreadsCommandTest : public test_support::FolderTest {};

// Through the command with the linked BLAS: --threads wins over the OPENBLAS_NUM_THREADS the
// tests run with, is reported, and the BLAS has its previous count again after the run.
TEST_F(ThreadsCommandTest, ThreadsOptionIsAppliedReportedAndUndone) {
  // Either pointer may be null, depending on the linked BLAS, so each expectation below depends on
  // what was found. The 0 in the next line is a filler that is not compared when there is no
  // getter.
  const BlasThreadControl blas = FindBlasThreadControl();
  const int before = blas.get != nullptr ? blas.get() : 0;
  const test_support::Outcome run = test_support::RunCommand(
      {"solve", "--n", "10", "--p", "2", "--threads", "3", "--json", Path("run.json")});
  // A fatal check, since the report is worth parsing only after a successful run.
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream file(Path("run.json"));
  const nlohmann::json report = nlohmann::json::parse(file);
  if (blas.set == nullptr) {
    EXPECT_EQ(report["threads_source"], "unavailable");
  } else {
    EXPECT_EQ(report["threads_source"], "option");
    if (blas.get != nullptr) {
      EXPECT_EQ(report["threads"], 3);
    }
  }
  if (blas.get != nullptr) {
    EXPECT_EQ(blas.get(), before);
  }
}

}  // namespace
}  // namespace KESTREL::tools
