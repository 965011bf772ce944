// A solve through the module gives the same iterations and the same bits at 1, 3 and 8 threads:
// with a dense B (the symmetric kernel on the pool, the BLAS on one thread within the solve)
// and with a sparse B long enough for the long-vector operations and the threaded skinny
// products, whose sums keep an order the thread count does not change.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/HostApi.h"
#include "support/BlasThreads.h"
#include "support/Dense.h"
#include "support/ModuleCall.h"
#include "support/Sparse.h"

namespace KESTREL::testing {
namespace {

using host::ArrayPtr;

// The outputs compared: cost, gradient norm, iterations and Hessian actions.
constexpr int kCompared[] = {1, 2, 4, 10};

TEST(ThreadCount, EverySolveHasTheSameIterationsAndBitsAtOneThreeAndEightThreads) {
  struct Case {
    std::string what;
    ArrayPtr B;
    std::int64_t n, p;
    const char* method;
    double iterations, paramSet;
  };
  std::vector<Case> cases;
  // Short runs (the test also runs under valgrind): a difference in the last bit of any product
  // shows in the cost at once.
  cases.push_back(
      {"dense 1000x10, LRBFGS", Matrix(RandomSymmetric(1000, 3)), 1000, 10, "LRBFGS", 30, 1});
  cases.push_back(
      {"dense 700x5, RTRNewton", Matrix(RandomSymmetric(700, 4)), 700, 5, "RTRNewton", 6, 1});
  // 40,000 rows: past the skinny products' threading and the long vectors' length.
  cases.push_back({"sparse 40000x4, RTRNewton", SparseMatrix(RandomSparseSymmetric(40000, 4, 5)),
                   40000, 4, "RTRNewton", 3, 3});
  BlasThreads blas;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dense d(c.p, 1);
    for (std::int64_t j = 0; j < c.p; ++j) d.v[static_cast<std::size_t>(j)] = double(c.p - j);
    ArrayPtr D = Matrix(d), X = Matrix(RandomOrthonormal(c.n, c.p, 6));
    ArrayPtr hhr = Scalar(0), set = Scalar(c.paramSet);
    ArrayPtr params =
        Params(c.method, {{"Max_Iteration", c.iterations}, {"Tolerance", 0}, {"DEBUG", 0}});
    std::vector<double> first;
    for (const int threads : {1, 3, 8}) {
      if (!blas.Set(threads)) GTEST_SKIP() << "the BLAS's thread count cannot be set here";
      const CallOutcome run =
          CallGateway({c.B.get(), D.get(), X.get(), hhr.get(), set.get(), params.get()});
      ASSERT_TRUE(run.result.ok) << run.result.error_message;
      // The module puts the BLAS's count back when the solve ends.
      EXPECT_EQ(BlasThreadCount(), threads);
      std::vector<double> outputs;
      for (const int index : kCompared) outputs.push_back(ScalarOut(run, index));
      if (first.empty()) {
        first = outputs;
        EXPECT_EQ(outputs[2], c.iterations);  // no early stop: every iteration compared
        continue;
      }
      for (std::size_t k = 0; k < outputs.size(); ++k) {
        // Bit for bit: EXPECT_EQ on doubles compares exactly.
        EXPECT_EQ(outputs[k], first[k])
            << "output " << kCompared[k] << ", " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace KESTREL::testing
