// Kestrel's two output channels. The host console is the channel of the host's formatted print
// (the MEX console print in a module): storage, manifolds, problems and solvers print their
// banners, progress lines and the missing-temporary message there. The standard output channel
// (StandardOutput below) is a separate one, for parameter printouts and warnings. The library
// itself knows no host: the gateway installs a writer that forwards to the host's print, and tests
// install one that captures the text. Until a writer is installed the text goes to the process's
// standard output.
#ifndef KESTREL_UTILITIES_CONSOLE_H
#define KESTREL_UTILITIES_CONSOLE_H

#include <ostream>

#include "utilities/ScopedHook.h"

namespace KESTREL {

// Receives one formatted piece of console text (zero-terminated, possibly without a line end).
using HostConsoleWriter = void (*)(const char* text);

// Installs writer for the calling thread (each thread has its own: the call running on it) and
// returns the previous one; a null writer restores the default.
HostConsoleWriter SetHostConsole(HostConsoleWriter writer);

// The standard output channel: parameter printouts, warnings, the data lines of element prints.
// It is std::cout unless a stream is installed: a real host's gateway sends it to the host
// console (its std::cout reaches only the terminal that started the host, and Octave itself
// writes its own output through std::cout, so the process-wide stream is left alone).
std::ostream& StandardOutput();

// Installs stream as the calling thread's standard output channel and returns the previous one
// (null: std::cout).
std::ostream* SetStandardOutput(std::ostream* stream);

using ScopedStandardOutput = ScopedHook<std::ostream*, SetStandardOutput>;

// printf-style print on the host console.
void HostPrintf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Installs a writer for the lifetime of the guard and restores the previous one on exit, also
// when the host's error exit unwinds the call.
using ScopedHostConsole = ScopedHook<HostConsoleWriter, SetHostConsole>;

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_CONSOLE_H
