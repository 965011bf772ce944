// The convergence plot of `kestrel solve --plot`: gnuplot draws the gradient norm (and the cost
// gap when the optimum is known) per iteration on a log scale into a PNG file.
//
// No user text reaches a shell: the command builds the whole gnuplot script itself, writes it
// to a temporary file of its own and starts gnuplot on it directly. The only path in the script
// is the temporary the PNG goes to, beside the --plot file (or in TMPDIR); paths gnuplot could
// not take literally inside a quoted string are refused.
#ifndef KESTREL_TOOLS_FILES_PLOT_H
#define KESTREL_TOOLS_FILES_PLOT_H

#include <optional>
#include <string>

#include "tools/data/ModuleData.h"
#include "tools/files/OutputFile.h"

namespace KESTREL::tools {

// The gnuplot program on PATH, as a full path; empty when there is none.
std::string FindGnuplot();

// A UsageError when path contains a quote or a control character.
void CheckPlotPath(const std::string& path);

// The gnuplot script that draws the plot into png_path (which must pass CheckPlotPath). With an
// optimum, |f - optimum| is drawn too. A UsageError when the history has nothing to draw.
std::string PlotScript(const ModuleResult& result, const std::string& method, std::size_t n,
                       std::size_t p, std::optional<double> optimum, const std::string& png_path);

// Runs gnuplot on script; a UsageError when gnuplot cannot be started or fails, Interrupted
// when a signal stops the command meanwhile (gnuplot is then stopped too).
void RunGnuplot(const std::string& gnuplot, const std::string& script);

// Whether bytes are a whole PNG: the signature, then chunks up to IEND, which ends the file.
bool IsCompletePng(const std::string& bytes);

// Draws the plot into png's temporary, for the caller to commit with the other outputs
// (OutputFile.h): gnuplot writes the PNG there, and it is checked to be complete (gnuplot reports
// no failed write: a PNG cut short by a full disk still "succeeds").
void PreparePlot(PendingOutput& png, const std::string& gnuplot, const ModuleResult& result,
                 const std::string& method, std::size_t n, std::size_t p,
                 std::optional<double> optimum);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_FILES_PLOT_H
