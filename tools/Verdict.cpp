/*
 * Turns console text from a gradient check into a one-sentence verdict. Parsing groups the
 * matching lines into tables; each table is then scanned once per ratio for its longest run near
 * one, and both results are worded into a single line. No state is kept between calls.
 */
#include "tools/Verdict.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace KESTREL::tools {

std::vector<GradCheckTable> ParseGradCheckTables(const std::string& console) {
  std::vector<GradCheckTable> tables;
  std::istringstream lines(console);
  std::string line;
  while (std::getline(lines, line)) {
    GradCheckRow row;
    // The blanks in the format match any run of blanks, as the module prints exactly one.
    const int read = std::sscanf(
        line.c_str(),
        "i:%d,|eta|:%lf,(fy-fx)/<gfx,eta>:%lf,(fy-fx-<gfx,eta>)/<0.5 eta, Hessian eta>:%lf", &row.i,
        &row.eta, &row.gradient_ratio, &row.hessian_ratio);
    if (read != 4) continue;
    // A step number that fails to rise marks a new table: i values 0, 1, 2, 0, 1 give tables of
    // three and two rows. The inner back() is valid because every table receives a row as soon as
    // it is created.
    if (tables.empty() || row.i <= tables.back().back().i) tables.emplace_back();
    tables.back().push_back(row);
  }
  return tables;
}

RatioRange RangeNearOne(const GradCheckTable& table, double GradCheckRow::*ratio,
                        double tolerance) {
  RatioRange best;
  std::size_t run_start = 0;
  std::size_t run_length = 0;
  // The extra pass at k == table.size() closes a run that reaches the last row; the size test
  // comes first so that no row is read there.
  for (std::size_t k = 0; k <= table.size(); ++k) {
    // NaN fails the comparison, so it ends a run.
    const bool near_one = k < table.size() && std::fabs(table[k].*ratio - 1.0) <= tolerance;
    if (near_one) {
      if (run_length == 0) run_start = k;
      ++run_length;
      continue;
    }
    if (run_length >= kMinimumRangeSteps && run_length > best.steps) {
      best.found = true;
      best.steps = run_length;
      // The ends come from row order, not from comparing etas, so rows must run from large steps
      // to small. Ratios 1.5, 1.0005, 0.9995, 1.2 give run_start 1 and length 2, hence the etas of
      // rows 1 and 2.
      best.largest_eta = table[run_start].eta;
      best.smallest_eta = table[run_start + run_length - 1].eta;
    }
    run_length = 0;
  }
  return best;
}

namespace {

// kRatioTolerance as the verdict writes it.
constexpr const char kToleranceText[] = "1e-3";

// if_none brings its own leading comma, since it may be empty, while the format supplies the one
// before conclusion.
std::string Describe(const RatioRange& range, std::size_t rows, const char* ratio_text,
                     const char* conclusion, const char* if_none) {
  char text[320];
  if (range.found) {
    std::snprintf(text, sizeof text,
                  "%s within %s of 1 for |eta| from %.3e down to %.3e (%zu of %zu steps), %s",
                  ratio_text, kToleranceText, range.largest_eta, range.smallest_eta, range.steps,
                  rows, conclusion);
  } else {
    std::snprintf(text, sizeof text,
                  "%s within %s of 1: no such range (fewer than %zu successive steps)%s",
                  ratio_text, kToleranceText, kMinimumRangeSteps, if_none);
  }
  return text;
}

}  // namespace

// Near a critical point <gfx,eta> is close to zero, so the gradient ratio divides tiny numbers and
// may miss one even for a correct gradient. An empty table reports no range for either ratio.
std::string VerdictLine(const GradCheckTable& table, const std::string& where) {
  const RatioRange gradient = RangeNearOne(table, &GradCheckRow::gradient_ratio);
  const RatioRange hessian = RangeNearOne(table, &GradCheckRow::hessian_ratio);
  return "gradient check at " + where + ": " +
         Describe(gradient, table.size(), "(fy-fx)/<gfx,eta>", "the gradient is probably correct",
                  ", as expected near a critical point such as a converged final point") +
         "; " +
         Describe(hessian, table.size(), "(fy-fx-<gfx,eta>)/<0.5 eta, Hessian eta>",
                  "the Hessian action is probably correct", "") +
         ".";
}

std::string TablePoint(std::size_t index) {
  if (index == 0) return "the initial point";
  if (index == 1) return "the final point";
  // The index counts from zero but the text from one: index 2 gives "table 3".
  return "table " + std::to_string(index + 1);
}

}  // namespace KESTREL::tools
