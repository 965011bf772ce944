// A verdict on the module's gradient and Hessian check, read from the table it prints on the host
// console, because such tables are easy to misread.
//
// Each row of a table is one step length |eta| with the two ratios
//   r1 = (fy - fx) / <gfx, eta>                        (tends to 1 when the gradient is right)
//   r2 = (fy - fx - <gfx, eta>) / <0.5 eta, Hessian eta> (tends to 1 when the Hessian is right)
// and the verdict names, for each ratio, the longest run of successive step lengths over which
// it stays within a tolerance of one.
#ifndef KESTREL_TOOLS_VERDICT_H
#define KESTREL_TOOLS_VERDICT_H

#include <cstddef>
#include <string>
#include <vector>

namespace KESTREL::tools {

struct GradCheckRow {
  int i = 0;
  double eta = 0;
  double gradient_ratio = 0;
  double hessian_ratio = 0;
};
using GradCheckTable = std::vector<GradCheckRow>;

// The tables in console text, in order: every line of the form
// "i:%d,|eta|:%e,(fy-fx)/<gfx,eta>:%e,(fy-fx-<gfx,eta>)/<0.5 eta, Hessian eta>:%e" is a row, and a
// row whose i does not exceed the previous row's starts a new table. Other lines are skipped.
std::vector<GradCheckTable> ParseGradCheckTables(const std::string& console);

constexpr double kRatioTolerance = 1e-3;
// A range needs at least this many successive steps, so that a ratio that only crosses one in
// passing does not count.
constexpr std::size_t kMinimumRangeSteps = 2;

struct RatioRange {
  bool found = false;
  double largest_eta = 0;
  double smallest_eta = 0;
  std::size_t steps = 0;
};

// The longest run of successive rows with |ratio - 1| <= tolerance (the first of equally long
// runs); not found when no run has kMinimumRangeSteps rows. NaN and infinities are never near one.
RatioRange RangeNearOne(const GradCheckTable& table, double GradCheckRow::*ratio,
                        double tolerance = kRatioTolerance);

// One line, e.g. "gradient check at the initial point: (fy-fx)/<gfx,eta> within 1e-3 of 1 for
// |eta| from 1.000e+00 down to 1.907e-06 (20 of 35 steps), the gradient is probably correct;
// ...". where names the point of the table ("the initial point", "the final point").
std::string VerdictLine(const GradCheckTable& table, const std::string& where);

// What the i-th table of a run was computed at: the module checks the initial point, then the
// final one.
std::string TablePoint(std::size_t index);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_VERDICT_H
