// kestrel_fingerprint: one line per whole solve that changes when any result or printed figure
// changes by a single bit, and only then. A change made for speed must leave every line as it
// was:
//   build/bench/kestrel_fingerprint > before.txt   (old tree)
//   build/bench/kestrel_fingerprint > after.txt    (new tree)
//   diff before.txt after.txt
//
// Each line holds the scalar results as hexadecimal floating point, and 64-bit FNV-1a hashes of
// the final point's struct (every field name and value bit), of the cost and gradient-norm
// histories and of everything printed on both channels. Times are the only figures left out:
// the time result, the time history and the digits after every "time:" in the text.
//
// Usage: kestrel_fingerprint [--large]   (--large adds the (4000, 10) solves, which take
// minutes).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchData.h"
#include "host/SubstituteHost.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

namespace KESTREL::bench {
namespace {

const char* const kMethods[] = {"RSD",       "RNewton", "RCG",    "RBroydenFamily",
                                "RWRBFGS",   "RBFGS",   "LRBFGS", "RTRSD",
                                "RTRNewton", "RTRSR1",  "LRTRSR1"};
const char* const kDense[] = {"RBroydenFamily", "RWRBFGS", "RBFGS", "RTRSR1"};

class Hash {
 public:
  void Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      value_ ^= bytes[i];
      value_ *= 0x100000001b3ULL;
    }
  }
  void Add(const std::string& text) { Add(text.data(), text.size()); }
  std::string Hex() const {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value_));
    return buffer;
  }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

std::string HexFloat(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", value);
  return buffer;
}

std::string HashOfArray(const mxArray* array) {
  Hash hash;
  if (array != nullptr && mxGetNumberOfElements(array) > 0) {
    hash.Add(mxGetPr(array), sizeof(double) * mxGetNumberOfElements(array));
  }
  return hash.Hex();
}

std::string HashOfPoint(const mxArray* point) {
  Hash hash;
  if (point == nullptr || !mxIsStruct(point)) return "none";
  for (int field = 0; field < mxGetNumberOfFields(point); ++field) {
    hash.Add(std::string(mxGetFieldNameByNumber(point, field)));
    const mxArray* value = mxGetFieldByNumber(point, 0, field);
    if (value != nullptr && mxGetNumberOfElements(value) > 0) {
      hash.Add(mxGetPr(value), sizeof(double) * mxGetNumberOfElements(value));
    }
  }
  return hash.Hex();
}

// The printed text without its times: every "time:<figure>" keeps its label only.
std::string WithoutTimes(const std::string& text) {
  static const std::regex time("time:[-+0-9.eE]+");
  return std::regex_replace(text, time, "time:*");
}

void Fingerprint(const char* method, const Shape& shape, double paramSet, double hhr,
                 double debug) {
  const ModuleArguments arguments(Problem(shape.n, shape.p), method, paramSet, {{"DEBUG", debug}},
                                  hhr);
  std::ostringstream stream;
  std::string console;
  std::vector<mxArray*> outputs;
  host::CallResult status;
  {
    host::ConsoleCapture capture;
    std::streambuf* previous = std::cout.rdbuf(stream.rdbuf());
    status = host::Call(mexFunction, 15, outputs, arguments.Inputs());
    std::cout.rdbuf(previous);
    console = capture.Text();
  }
  std::vector<host::ArrayPtr> owned(outputs.begin(), outputs.end());
  std::cout << method << " n=" << shape.n << " p=" << shape.p << " set=" << paramSet
            << " hhr=" << hhr << " debug=" << debug;
  if (!status.ok) {
    std::cout << " error=" << status.error_id << std::endl;
    return;
  }
  for (int i = 1; i <= 10; ++i) std::cout << " " << HexFloat(mxGetScalar(outputs[i]));
  Hash text;
  text.Add(WithoutTimes(stream.str()));
  text.Add(std::string("\x01"));
  text.Add(WithoutTimes(console));
  std::cout << " point=" << HashOfPoint(outputs[0]) << " cost_history=" << HashOfArray(outputs[12])
            << " gradnorm_history=" << HashOfArray(outputs[13]) << " text=" << text.Hex()
            << std::endl;
}

bool IsDense(const char* method) {
  for (const char* dense : kDense) {
    if (std::strcmp(dense, method) == 0) return true;
  }
  return false;
}

}  // namespace
}  // namespace KESTREL::bench

int main(int argc, char** argv) {
  using namespace KESTREL::bench;
  const bool large = argc > 1 && std::strcmp(argv[1], "--large") == 0;
  for (const char* method : kMethods) {
    if (!MethodIsRegistered(method)) {
      std::cout << method << " not registered" << std::endl;
      continue;
    }
    const Shape small = kShapes[0];
    // Every parameter set, with and without the Householder transports, both output levels.
    for (double set : {1.0, 2.0, 3.0}) {
      for (double hhr : {0.0, 1.0}) {
        for (double debug : {0.0, 2.0}) Fingerprint(method, small, set, hhr, debug);
      }
    }
    if (IsDense(method)) continue;
    Fingerprint(method, kShapes[1], 1, 0, 0);
    Fingerprint(method, kShapes[1], 1, 0, 2);
    Fingerprint(method, kShapes[1], 3, 0, 2);
    if (large) Fingerprint(method, kShapes[2], 1, 0, 2);
  }
  return 0;
}
