// The convergence plot of `kestrel solve --plot`: gnuplot draws the gradient norm (and the cost
// gap when the optimum is known) per iteration on a log scale into a PNG file.
//
// No user text reaches a shell: the command builds the whole gnuplot script itself, writes it
// to a temporary file of its own and starts gnuplot on it directly. The output path is the only
// user text in the script; paths gnuplot could not take literally inside a quoted string are
// refused.
#ifndef KESTREL_TOOLS_PLOT_H
#define KESTREL_TOOLS_PLOT_H

#include <optional>
#include <string>

#include "tools/ModuleData.h"

namespace KESTREL::tools {

// The gnuplot program on PATH, as a full path; empty when there is none.
std::string FindGnuplot();

// A UsageError when path contains a quote or a control character.
void CheckPlotPath(const std::string& path);

// The gnuplot script that draws the plot into png_path (which must pass CheckPlotPath). With an
// optimum, |f - optimum| is drawn too. A UsageError when the history has nothing to draw.
std::string PlotScript(const ModuleResult& result, const std::string& method, std::size_t n,
                       std::size_t p, std::optional<double> optimum, const std::string& png_path);

// Runs gnuplot on script; a UsageError when gnuplot cannot be started or fails.
void RunGnuplot(const std::string& gnuplot, const std::string& script);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_PLOT_H
