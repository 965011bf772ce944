// Calls of the module on two threads at once, as a program that embeds the substitute host makes
// them (the Python module, with the interpreter's lock released): each call has its own arrays,
// console, warnings, random start and interrupt check, and gives the bits it gives alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/HostApi.h"
#include "support/Dense.h"
#include "support/ModuleCall.h"

namespace KESTREL::testing {
namespace {

using host::ArrayPtr;

struct Outcome {
  bool ok = false;
  std::string error_id;
  double cost = 0, iterations = 0;
  std::size_t leaked = 0;
  std::size_t warnings = 0;
  std::string console;
};

// One solve made entirely on the calling thread: its arguments, the call and its outputs.
Outcome SolveOnThisThread(std::uint32_t seed, const char* method) {
  const std::int64_t n = 150, p = 4;
  Dense d(p, 1);
  for (std::int64_t j = 0; j < p; ++j) d.v[static_cast<std::size_t>(j)] = double(p - j);
  ArrayPtr B = Matrix(RandomSymmetric(n, seed)), D = Matrix(d),
           X = Matrix(RandomOrthonormal(n, p, seed + 1)), hhr = Scalar(0), set = Scalar(1);
  // An unread key makes the module warn, so that each call's warnings can be counted.
  ArrayPtr params = Params(method, {{"Tolerance", 1e-10}, {"DEBUG", 0}, {"NotAKey", 1}});
  const std::vector<const mxArray*> inputs = {B.get(),   D.get(),   X.get(),
                                              hhr.get(), set.get(), params.get()};
  Outcome run;
  host::ConsoleCapture console;
  std::vector<mxArray*> outputs;
  const host::CallResult result = host::Call(mexFunction, kModuleOutputs, outputs, inputs);
  std::vector<ArrayPtr> owned(outputs.begin(), outputs.end());
  run.ok = result.ok;
  run.error_id = result.error_id;
  run.leaked = result.leaked_arrays;
  run.warnings = result.warnings.size();
  run.console = console.Text();
  if (result.ok) {
    run.cost = mxGetScalar(owned[1].get());
    run.iterations = mxGetScalar(owned[4].get());
  }
  return run;
}

TEST(ConcurrentCalls, TwoThreadsGetTheBitsTheyGetAloneAndKeepTheirOwnHostState) {
  const Outcome alone_a = SolveOnThisThread(11, "RTRNewton");
  const Outcome alone_b = SolveOnThisThread(12, "LRBFGS");
  ASSERT_TRUE(alone_a.ok && alone_b.ok);

  constexpr int kRounds = 3;
  std::vector<Outcome> a(kRounds), b(kRounds);
  std::thread first([&] {
    for (Outcome& run : a) run = SolveOnThisThread(11, "RTRNewton");
  });
  std::thread second([&] {
    for (Outcome& run : b) run = SolveOnThisThread(12, "LRBFGS");
  });
  first.join();
  second.join();
  for (int k = 0; k < kRounds; ++k) {
    ASSERT_TRUE(a[k].ok && b[k].ok) << a[k].error_id << " " << b[k].error_id;
    EXPECT_EQ(a[k].cost, alone_a.cost);
    EXPECT_EQ(a[k].iterations, alone_a.iterations);
    EXPECT_EQ(b[k].cost, alone_b.cost);
    EXPECT_EQ(b[k].iterations, alone_b.iterations);
    // Each call's sweep saw only its own arrays, and its console and warnings were its own.
    EXPECT_EQ(a[k].leaked, 0u);
    EXPECT_EQ(b[k].leaked, 0u);
    EXPECT_EQ(a[k].warnings, alone_a.warnings);
    EXPECT_EQ(b[k].warnings, alone_b.warnings);
    EXPECT_EQ(a[k].console, alone_a.console);
    EXPECT_EQ(b[k].console, alone_b.console);
  }
}

// The check of one thread (an embedding program's Ctrl-C) ends that thread's call only.
std::atomic<bool> g_end_first{false};
bool FirstThreadCheck() { return g_end_first.load(); }

TEST(ConcurrentCalls, AThreadsInterruptCheckEndsItsOwnCallOnly) {
  g_end_first = true;
  Outcome interrupted, untouched;
  std::thread first([&] {
    const host::InterruptCheck previous = host::SetInterruptCheck(FirstThreadCheck);
    interrupted = SolveOnThisThread(13, "RTRNewton");
    host::SetInterruptCheck(previous);
  });
  std::thread second([&] { untouched = SolveOnThisThread(14, "RTRNewton"); });
  first.join();
  second.join();
  g_end_first = false;
  EXPECT_FALSE(interrupted.ok);
  EXPECT_EQ(interrupted.error_id, "kestrel:gateway:interrupted");
  EXPECT_TRUE(untouched.ok) << untouched.error_id;
}

}  // namespace
}  // namespace KESTREL::testing
