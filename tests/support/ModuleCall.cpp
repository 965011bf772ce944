/*
 * Turns the tests' matrices and parameters into host arrays, runs mexFunction through the
 * substitute host and gathers what comes back. Solve arranges a problem as six inputs and hands
 * them to CallGateway, which captures both output channels during the call and then takes over the
 * outputs.
 */
#include "support/ModuleCall.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/Capture.h"

namespace KESTREL::testing {

host::ArrayPtr Matrix(const Dense& a) {
  host::ArrayPtr m(mxCreateDoubleMatrix(a.rows, a.cols, mxREAL));
  std::copy(a.v.begin(), a.v.end(), mxGetPr(m.get()));
  return m;
}

host::ArrayPtr SparseMatrix(const SparseColumns& s, mwSize spare) {
  // The spare room only enlarges the allocation. The last column start still gives the number of
  // stored entries, so the extra places stay outside every column.
  host::ArrayPtr m(mxCreateSparse(s.rows, s.cols, s.ir.size() + spare, mxREAL));
  std::copy(s.jc.begin(), s.jc.end(), mxGetJc(m.get()));
  std::copy(s.ir.begin(), s.ir.end(), mxGetIr(m.get()));
  std::copy(s.values.begin(), s.values.end(), mxGetPr(m.get()));
  return m;
}

host::ArrayPtr Scalar(double v) { return host::ArrayPtr(mxCreateDoubleScalar(v)); }

host::ArrayPtr Params(const std::string& method,
                      const std::vector<std::pair<std::string, double>>& fields,
                      std::vector<std::pair<std::string, mxArray*>> extra) {
  std::vector<std::string> names;
  if (!method.empty()) names.push_back("method");
  for (const auto& f : fields) names.push_back(f.first);
  for (const auto& e : extra) names.push_back(e.first);
  std::vector<const char*> cnames;
  // The pointers refer to strings inside names, so they are taken only once names has stopped
  // growing.
  for (const auto& n : names) cnames.push_back(n.c_str());
  host::ArrayPtr s(mxCreateStructMatrix(1, 1, static_cast<int>(cnames.size()), cnames.data()));
  // Fields are filled by number in the order their names were added: with a method and two numeric
  // fields, the first extra array is field 3.
  int i = 0;
  if (!method.empty()) mxSetFieldByNumber(s.get(), 0, i++, mxCreateString(method.c_str()));
  for (const auto& f : fields) mxSetFieldByNumber(s.get(), 0, i++, mxCreateDoubleScalar(f.second));
  // The struct now owns the array, so the caller must not free it as well.
  for (const auto& e : extra) mxSetFieldByNumber(s.get(), 0, i++, e.second);
  return s;
}

CallOutcome CallGateway(const std::vector<const mxArray*>& inputs, int nlhs) {
  CallOutcome outcome;
  std::vector<mxArray*> raw;
  {
    host::ConsoleCapture console;
    StdoutCapture out;
    outcome.result = host::Call(mexFunction, nlhs, raw, inputs);
    // The text has to be read before this scope ends, because the captures then restore their
    // channels.
    outcome.console = console.Text();
    outcome.out = out.Text();
  }
  for (mxArray* a : raw) outcome.outputs.emplace_back(a);
  EXPECT_EQ(outcome.result.leaked_arrays, 0u);
  return outcome;
}

CallOutcome Solve(const Problem6x2& prob, const host::ArrayPtr& params, double hhr, double paramSet,
                  int nlhs) {
  // These owners stay alive until CallGateway returns, which the bare pointers in its input list
  // depend on.
  host::ArrayPtr B = Matrix(prob.B), D = Matrix(prob.D), X = Matrix(prob.X);
  host::ArrayPtr flag = Scalar(hhr), set = Scalar(paramSet);
  return CallGateway({B.get(), D.get(), X.get(), flag.get(), set.get(), params.get()}, nlhs);
}

double ScalarOut(const CallOutcome& c, int i) { return mxGetScalar(c.outputs[i].get()); }

}  // namespace KESTREL::testing
