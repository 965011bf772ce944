#include "tools/command/Report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/command/Methods.h"

namespace KESTREL::tools {
namespace {

// Counters come back as doubles; JSON gets them as integers.
nlohmann::json Count(double value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<std::int64_t>(value);
}

// A setting the module truncates to a whole number (the Householder flag, the parameter set, a
// count or an enumeration) as the integer it is, when it is one: 1, not 1.0.
nlohmann::json Setting(double value, bool integer) {
  if (integer && std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 0x1p63) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// JSON has no NaN: a figure that is not a number is null.
nlohmann::json Number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

nlohmann::json MakeJson(const RunSummary& summary) {
  const ModuleResult& result = summary.result;
  nlohmann::json json;
  json["problem"] = summary.problem;
  if (summary.seed) json["seed"] = *summary.seed;
  json["method"] = summary.method;
  if (summary.start_seed) json["start_seed"] = *summary.start_seed;
  if (summary.input.sparse_B) json["sparse"] = true;
  json["n"] = summary.input.Rows();
  json["p"] = summary.input.D.rows;
  json["hhr"] = Setting(summary.input.hhr, true);
  json["paramset"] = Setting(summary.input.paramset, true);
  // Every parameter of the method as the run had it (given, or the method's default), and the
  // fields given that the method does not read, as given.
  nlohmann::json params = nlohmann::json::object();
  const MethodInfo* method = FindMethod(summary.method);
  const auto integer = [&](const std::string& name) {
    const ParameterKey* key = method != nullptr ? method->FindKey(name) : nullptr;
    return key != nullptr && key->integer;
  };
  if (method != nullptr) {
    for (const ParameterKey& key : method->keys) {
      params[key.name] = Setting(key.DefaultValue(), key.integer);
    }
  }
  for (const Parameter& parameter : summary.input.params) {
    if (IsCommandField(parameter.name)) continue;
    if (const auto* number = std::get_if<double>(&parameter.value)) {
      params[parameter.name] = Setting(*number, integer(parameter.name));
    } else {
      params[parameter.name] = std::get<std::string>(parameter.value);
    }
  }
  json["params"] = params;
  json["cost"] = result.cost;
  json["gradnorm"] = result.gradnorm;
  json["gradnorm_ratio"] = result.gradnorm_ratio;
  json["iterations"] = Count(result.iterations);
  json["nf"] = Count(result.nf);
  json["ng"] = Count(result.ng);
  json["nR"] = Count(result.nR);
  json["nV"] = Count(result.nV);
  json["nVp"] = Count(result.nVp);
  json["nH"] = Count(result.nH);
  json["time"] = result.time;
  if (!std::isnan(result.solve_seconds)) json["solve_seconds"] = result.solve_seconds;
  json["history_length"] = result.cost_history.size();
  json["stop_reason"] = result.stop_reason;
  json["converged"] = result.converged;
  json["criterion"] = result.criterion;
  json["tolerance"] = result.tolerance;
  json["feasibility"] = summary.feasibility ? nlohmann::json(*summary.feasibility) : nullptr;
  json["threads"] = summary.threads ? nlohmann::json(*summary.threads) : nullptr;
  json["threads_source"] = ThreadSourceName(summary.threads_source);
  if (summary.shift) {
    json["precond"] = summary.precond;
    json["precond_default"] = summary.precond_by_default;
    json["shift"] = *summary.shift;
    json["warm_start"] = summary.warm_start ? *summary.warm_start : 0;
    json["precond_time"] = summary.precond_seconds;
  }
  if (summary.optimum) {
    if (summary.optimum->value) {
      json["optimum"] = *summary.optimum->value;
      json["relative_error"] = RelativeError(result.cost, *summary.optimum->value);
    } else {
      json["optimum"] = nullptr;
      json["relative_error"] = nullptr;
      json["verify_note"] = summary.optimum->reason;
    }
  }
  if (!result.gradient_checks.empty()) {
    nlohmann::json checks = nlohmann::json::array();
    for (const ModuleResult::GradientCheck& check : result.gradient_checks) {
      checks.push_back({{"point", check.point},
                        {"gradient_ok", check.gradient_ok},
                        {"hessian_ok", check.hessian_ok},
                        {"gradient_slope", Number(check.gradient_slope)},
                        {"hessian_slope", Number(check.hessian_slope)},
                        {"verdict", check.verdict}});
    }
    json["gradcheck"] = checks;
  }
  return json;
}

std::string ShortestText(double value) {
  char text[64];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

std::string HistoryCsv(const ModuleResult& result) {
  std::string csv = "iteration,time,cost,gradnorm\n";
  const std::size_t rows = std::min(
      {result.time_history.size(), result.cost_history.size(), result.gradnorm_history.size()});
  char figures[96];
  for (std::size_t k = 0; k < rows; ++k) {
    // The time is whole milliseconds over 1000: its shortest text (0.011) reads back as the
    // same double, where 17 digits show 0.010999999999999999.
    std::snprintf(figures, sizeof figures, ",%.17g,%.17g\n", result.cost_history[k],
                  result.gradnorm_history[k]);
    csv += std::to_string(k) + "," + ShortestText(result.time_history[k]) + figures;
  }
  return csv;
}

}  // namespace KESTREL::tools
