// The host console: the channel of the host's formatted print (the MEX console print in a module).
//
// Storage, manifolds, problems and solvers print their banners, progress lines and the
// missing-temporary message here, never to the standard output stream, which is a separate
// channel. The library itself knows no host: the gateway installs a writer that forwards to the
// host's print, and tests install one that captures the text. Until a writer is installed the
// text goes to the process's standard output.
#ifndef KESTREL_UTILITIES_CONSOLE_H
#define KESTREL_UTILITIES_CONSOLE_H

#include "utilities/ScopedHook.h"

namespace KESTREL {

// Receives one formatted piece of console text (zero-terminated, possibly without a line end).
using HostConsoleWriter = void (*)(const char* text);

// Installs writer and returns the previous one; a null writer restores the default.
HostConsoleWriter SetHostConsole(HostConsoleWriter writer);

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
