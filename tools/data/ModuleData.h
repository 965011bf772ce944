// The data the kestrel command hands to the module and reads back from it, in plain C++ form:
// the six arguments of one call and its fifteen results.
#ifndef KESTREL_TOOLS_DATA_MODULEDATA_H
#define KESTREL_TOOLS_DATA_MODULEDATA_H

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace KESTREL::tools {

// A usage or input-file error: the command stops with exit status 2 and prints the message,
// which says what was wrong and what to do.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A field name the module can use: a letter, then letters, digits and underscores; MATLAB
// allows at most 63 characters. Parameter names from --param and from a MAT-file's params.
inline bool IsFieldName(const std::string& name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || name.size() > 63 || !letter(name[0])) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// A number in decimal notation: an optional sign, decimal digits with at most one point (at
// least one digit), and an optional exponent; with `integer`, neither point nor exponent.
// Hexadecimal numbers, inf and nan, which strtod also takes, are not.
inline bool IsDecimalNumber(const std::string& text, bool integer = false) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t digits = 0;
  bool point = false;
  for (; at < text.size(); ++at) {
    if (digit(text[at])) {
      ++digits;
    } else if (text[at] == '.' && !point && !integer) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (at < text.size() && !integer && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t start = at;
    while (at < text.size() && digit(text[at])) ++at;
    if (at == start) return false;
  }
  return at == text.size();
}

// A real double matrix, column-major. Its values are either its own (`values`) or, for a matrix
// read from a MAT-file, the file variable's, read in place and kept alive by `shared`: a large B
// then exists once in memory.
struct DenseMatrix {
  DenseMatrix() = default;
  DenseMatrix(std::size_t rows_, std::size_t cols_, std::vector<double> values_)
      : rows(rows_), cols(cols_), values(std::move(values_)) {}

  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
  std::shared_ptr<const double> shared;

  const double* data() const { return shared ? shared.get() : values.data(); }
  std::size_t size() const { return shared ? rows * cols : values.size(); }
  std::vector<double> ToVector() const { return std::vector<double>(data(), data() + size()); }

  // Writable entries exist only for a matrix that owns its values.
  double& operator()(std::size_t i, std::size_t j) { return values[i + j * rows]; }
  double operator()(std::size_t i, std::size_t j) const { return data()[i + j * rows]; }
};

struct SparseMatrix;  // tools/data/SparseMatrix.h

// One field of the solver-parameter struct: a number, or text (the solver name).
struct Parameter {
  std::string name;
  std::variant<double, std::string> value;
};

// The six arguments of one call: B, D, X, the Householder flag, the parameter-set selector and
// the parameter struct, whose fields keep their order. A sparse B (from a Matrix Market file or
// a sparse MAT-file variable) is sparse_B, and B is then empty.
struct ModuleInput {
  DenseMatrix B;
  std::shared_ptr<const SparseMatrix> sparse_B;
  DenseMatrix D;
  DenseMatrix X;
  double hhr = 0;
  double paramset = 1;
  // Whether the input file gave ParamSet (else the command may choose one for a sparse B).
  bool paramset_given = false;
  std::vector<Parameter> params;
  // When set, the params get a Preconditioner handle that runs it: Y = K⁻¹R for an n-by-m R.
  std::function<void(const double* R, std::int64_t m, double* Y)> preconditioner;
  // When set, the params get an IsStopped handle that runs it after every iteration with the
  // point and its gradient (n-by-p, column-major), the cost, the gradient norm and the initial
  // one; true ends the run. It may end the call with the host's error exit.
  std::function<bool(const double* X, const double* G, double f, double gn, double gn0)> stop;

  // n: the rows of B, dense or sparse.
  std::size_t Rows() const;
  // The field of that name, or null.
  const Parameter* Find(const std::string& name) const;
  // Replaces the value of the field of that name, or appends the field.
  void Set(const std::string& name, std::variant<double, std::string> value);
};

// The results of one call: the fifteen and the run's info.
struct ModuleResult {
  // Output 0: the fields of the final point's struct in their order (temporaries, then "main").
  std::vector<std::pair<std::string, std::vector<double>>> point;
  double cost = 0;
  double gradnorm = 0;
  double gradnorm_ratio = 0;
  double iterations = 0;
  double nf = 0;
  double ng = 0;
  double nR = 0;
  double nV = 0;
  double nVp = 0;
  double nH = 0;
  double time = 0;
  // The info's solve_seconds: the solve on a high-resolution clock (NaN when absent).
  double solve_seconds = std::nan("");
  std::vector<double> cost_history;
  std::vector<double> gradnorm_history;
  std::vector<double> time_history;
  // Result 16, the run's account of its end: why it stopped, whether the returned point meets
  // the criterion (named with its tolerance) the run used, and the line search's last status
  // (empty for the trust-region solvers).
  std::string stop_reason;
  bool converged = false;
  std::string criterion;
  double tolerance = 0;
  std::string line_search_status;
  std::string method;  // the solver that ran
  // The problem's n and p, by which the final point's "main" is the n-by-p X.
  std::size_t n = 0;
  std::size_t p = 0;
  // The module's gradient checks (--check-gradhess): at the initial point, then the final one.
  struct GradientCheck {
    std::string point;
    bool gradient_ok = false;
    bool hessian_ok = false;
    double gradient_slope = 0;  // NaN when no slope could be read
    double hessian_slope = 0;
    std::string verdict;  // the module's explanation, lines ending in a line end
  };
  std::vector<GradientCheck> gradient_checks;

  // The "main" field of the point, or null when the struct has none.
  const std::vector<double>* MainField() const;
};

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_DATA_MODULEDATA_H
