/*
 * Turns a solver run's recorded history into a PNG by generating a gnuplot script, running gnuplot
 * as a child process and checking the image it leaves. PreparePlot drives the sequence: PlotScript
 * builds the text with the temporary's name as its output, RunGnuplot executes it, and
 * IsCompletePng examines the bytes read back through the PendingOutput. Nothing here puts the
 * image in place; the caller still has to commit the PendingOutput. Paths are pasted into the
 * script between single quotes, so both the user's path and the temporary's path must pass
 * QuotesSafely first.
 */
#include "tools/files/Plot.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tools/system/Environment.h"
#include "tools/system/Signals.h"

namespace KESTREL::tools {

// Returns the first match in PATH order, or an empty string when PATH is unset or holds no match.
std::string FindGnuplot() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  std::string directories = path;
  std::size_t start = 0;
  // With <= a PATH ending in a colon still yields its last, empty entry; the final entry sets
  // start to size + 1, which ends the loop.
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    // An empty entry is the current folder, which we do not search for a program to run.
    const std::string directory = directories.substr(start, end - start);
    if (!directory.empty()) {
      const std::string candidate = directory + "/gnuplot";
      // X_OK also succeeds on a folder that may be entered, so the regular-file test keeps a
      // folder named gnuplot from being returned.
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::string();
}

namespace {

bool QuotesSafely(const std::string& path) {
  for (const char c : path) {
    if (c == '\'' || c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The caller must ensure that four bytes exist from at on. The cast stops bytes of 0x80 and above
// from being sign-extended over the higher bits. Bytes 00 00 01 2C give 1 * 256 + 44 = 300.
std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < 4; ++k)
    value = value << 8 | static_cast<unsigned char>(bytes[at + k]);
  return value;
}

}  // namespace

void CheckPlotPath(const std::string& path) {
  if (!QuotesSafely(path)) {
    throw UsageError("--plot '" + path +
                     "' contains a quote or a control character, which kestrel does not pass "
                     "to gnuplot; choose a file name without them");
  }
  // An empty path has no character to reject, so it passes the check above and needs this one.
  if (path.empty()) throw UsageError("--plot needs a file name, e.g. --plot convergence.png");
}

std::string PlotScript(const ModuleResult& result, const std::string& method, std::size_t n,
                       std::size_t p, std::optional<double> optimum, const std::string& png_path) {
  // Only iterations present in both histories are drawn: 11 costs and 10 gradient norms give 10
  // rows.
  const std::size_t rows = std::min(result.cost_history.size(), result.gradnorm_history.size());
  bool any_gradnorm = false;
  bool any_gap = false;
  std::string data = "$history << EOD\n";
  char line[160];
  for (std::size_t k = 0; k < rows; ++k) {
    const double gradnorm = result.gradnorm_history[k];
    // Without an optimum the gap is NaN, which fails the > 0 test below, so the gap curve is
    // dropped without a separate case.
    const double gap = optimum ? std::fabs(result.cost_history[k] - *optimum) : NAN;
    // Log scales cannot show zeros; NaN leaves a point out.
    const bool show_gradnorm = gradnorm > 0 && std::isfinite(gradnorm);
    const bool show_gap = gap > 0 && std::isfinite(gap);
    any_gradnorm = any_gradnorm || show_gradnorm;
    any_gap = any_gap || show_gap;
    std::snprintf(line, sizeof line, "%zu %.17g %.17g\n", k, show_gradnorm ? gradnorm : NAN,
                  show_gap ? gap : NAN);
    data += line;
  }
  data += "EOD\n";
  // A plot command with no curves would be invalid, and a log axis needs at least one positive
  // value.
  if (!any_gradnorm && !any_gap) {
    throw UsageError(
        "--plot: the run recorded no positive gradient norm or cost gap to draw on "
        "a log scale (history of " +
        std::to_string(rows) + " entries)");
  }

  std::string script;
  // With noenhanced, characters such as _ or ^ in the method's name are drawn literally instead of
  // being taken as markup.
  script += "set terminal pngcairo size 960,600 noenhanced font 'Sans,11'\n";
  script += "set output '" + png_path + "'\n";
  script += "set title 'Kestrel " + method + " on St(" + std::to_string(p) + ", " +
            std::to_string(n) + "): convergence'\n";
  script += "set xlabel 'iteration'\n";
  script += "set ylabel 'log scale'\n";
  script += "set logscale y\n";
  script += "set format y '%.0e'\n";
  script += "set grid\n";
  script += "set key top right\n";
  // The inline data block must be defined before the plot command that reads $history.
  script += data;
  // Points only while they can be told apart.
  const auto style = [rows](int point_type) {
    return rows <= 60 ? "linespoints pointtype " + std::to_string(point_type) + " pointsize 0.6"
                      : std::string("lines");
  };
  std::string plots;
  if (any_gradnorm) {
    plots += "$history using 1:2 with " + style(7) + " linewidth 2 title 'gradient norm |grad f|'";
  }
  if (any_gap) {
    plots += std::string(plots.empty() ? "" : ", ") + "$history using 1:3 with " + style(5) +
             " linewidth 2 title 'cost gap |f - f*|'";
  }
  script += "plot " + plots + "\n";
  // Closes the image file, so that gnuplot finishes writing it.
  script += "unset output\n";
  return script;
}

void RunGnuplot(const std::string& gnuplot, const std::string& script) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-plot-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int descriptor = ::mkstemp(name.data());
  if (descriptor < 0) {
    throw UsageError(std::string("--plot: cannot create a temporary gnuplot script: ") +
                     std::strerror(errno) + "; check TMPDIR");
  }
  ::close(descriptor);
  const std::string script_path(name.data());
  // Declared as soon as the file exists, so the script is removed on every later exit, including
  // the throws; on the normal path that is after gnuplot has been waited for.
  struct Remover {
    std::string path;
    ~Remover() { std::remove(path.c_str()); }
  } remover{script_path};

  {
    std::ofstream file(script_path, std::ios::binary | std::ios::trunc);
    file << script;
    // Closing before the test flushes the buffer, so a full disk shows up in the stream's state
    // here.
    file.close();
    if (!file) {
      throw UsageError("--plot: cannot write the temporary gnuplot script " + script_path +
                       "; check the free space of the temporary folder (TMPDIR)");
    }
  }

  std::vector<char> program(gnuplot.begin(), gnuplot.end());
  program.push_back('\0');
  std::vector<char> argument(script_path.begin(), script_path.end());
  argument.push_back('\0');
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, gnuplot.c_str(), nullptr, nullptr, argv, ProcessEnvironment());
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) {
    throw UsageError("--plot: cannot start " + gnuplot + ": " + std::strerror(spawned) +
                     "; install gnuplot (Debian: apt-get install gnuplot-nox) or drop --plot");
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      throw UsageError("--plot: lost track of gnuplot: " + std::string(std::strerror(errno)));
    }
    if (ReceivedSignal() != 0) {
      // A Ctrl-C at the terminal reaches gnuplot as well, a SIGTERM sent to kestrel does not:
      // gnuplot must not go on drawing into a temporary that is about to be removed.
      ::kill(child, SIGTERM);
      // Reaps the child before throwing, so gnuplot has ended by the time the script and the PNG's
      // temporary are removed.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      throw Interrupted();
    }
  }
  // The exit status is meaningful only after a normal exit, hence the WIFEXITED test first, here
  // and in the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw UsageError("--plot: gnuplot failed (" +
                     (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : std::string("killed by a signal")) +
                     "); its messages are above");
  }
}

// Walks the chunk lengths from the signature to IEND, which must end exactly at the last byte; a
// truncated file or trailing bytes give false. CRCs are not compared, so this detects missing
// data, not altered data.
bool IsCompletePng(const std::string& bytes) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 8 || bytes.compare(0, 8, kSignature, 8) != 0) return false;
  std::size_t at = 8;
  // Each chunk: its data length, its type, the data and a CRC.
  while (bytes.size() - at >= 12) {
    const std::uint32_t length = BigEndian32(bytes, at);
    // The loop condition guarantees the 12 bytes of framing, so this subtraction cannot wrap; a
    // length reaching past the end means the file was cut short.
    if (length > bytes.size() - at - 12) return false;
    const bool end = bytes.compare(at + 4, 4, "IEND") == 0;
    // A first chunk with 13 data bytes moves at from 8 to 8 + 12 + 13 = 33.
    at += 12 + length;
    if (end) return at == bytes.size();
  }
  return false;
}

void PreparePlot(PendingOutput& png, const std::string& gnuplot, const ModuleResult& result,
                 const std::string& method, std::size_t n, std::size_t p,
                 std::optional<double> optimum) {
  const OutputTarget& target = png.target();
  // Beside the --plot file the temporary's name is as safe as the checked path; in TMPDIR it
  // need not be.
  if (!QuotesSafely(png.path())) {
    throw UsageError("--plot '" + target.path + "': the temporary folder (TMPDIR) '" +
                     std::filesystem::path(png.path()).parent_path().string() +
                     "' contains a quote or a control character, which kestrel does not pass to "
                     "gnuplot; set TMPDIR to another folder");
  }
  // The script names the temporary, not the target, so a failed drawing leaves an existing plot
  // untouched.
  RunGnuplot(gnuplot, PlotScript(result, method, n, p, optimum, png.path()));
  if (!IsCompletePng(png.Contents())) {
    OutputFailure(target,
                  "cannot be written: the PNG gnuplot wrote is incomplete (gnuplot does not "
                  "report failed writes; the disk may be full)",
                  0);
  }
}

}  // namespace KESTREL::tools
