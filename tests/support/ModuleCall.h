// Calls of the module through the substitute host, for the gateway tests: host arrays of small
// dense matrices, parameter structures, and one call with its outputs and both output channels.
#ifndef KESTREL_TESTS_SUPPORT_MODULECALL_H
#define KESTREL_TESTS_SUPPORT_MODULECALL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gateway/HostApi.h"
#include "support/Dense.h"
#include "support/Sparse.h"

namespace KESTREL::testing {

constexpr int kModuleOutputs = 15;

host::ArrayPtr Matrix(const Dense& a);
host::ArrayPtr Scalar(double v);
// A host sparse array of s, with room for `spare` entries beyond those it stores.
host::ArrayPtr SparseMatrix(const SparseColumns& s, mwSize spare = 0);

// A parameter structure with the given numeric fields, an optional method name, and arrays
// (handed over to the struct) after them.
host::ArrayPtr Params(const std::string& method,
                      const std::vector<std::pair<std::string, double>>& fields,
                      std::vector<std::pair<std::string, mxArray*>> extra = {});

// A small Brockett problem: B symmetric, D distinct, X orthonormal.
struct Problem6x2 {
  std::int64_t n = 6, p = 2;
  Dense B = RandomSymmetric(6, 1);
  Dense D = Dense(2, 1);
  Dense X = RandomOrthonormal(6, 2, 2);
  Problem6x2() {
    D(0, 0) = 2.0;
    D(1, 0) = 1.0;
  }
  double Cost(const Dense& Y) const {
    return Trace(Transpose(Y) * B * Y * Diag({D(0, 0), D(1, 0)}));
  }
  double Optimum() const { return BrockettOptimum(B, {D(0, 0), D(1, 0)}); }
};

struct CallOutcome {
  host::CallResult result;
  std::vector<host::ArrayPtr> outputs;
  std::string console, out;
};

// One call of mexFunction with these inputs, both channels captured; a call leaves no array
// behind (checked).
CallOutcome CallGateway(const std::vector<const mxArray*>& inputs, int nlhs = kModuleOutputs);

// The problem with these parameters and the Householder flag and the parameter set given.
CallOutcome Solve(const Problem6x2& prob, const host::ArrayPtr& params, double hhr = 0,
                  double paramSet = 1, int nlhs = kModuleOutputs);

// The scalar value of output i.
double ScalarOut(const CallOutcome& c, int i);

}  // namespace KESTREL::testing

#endif  // KESTREL_TESTS_SUPPORT_MODULECALL_H
