// The one header through which the gateway reaches its host's MEX/mx interface.
//
// Built by Octave's mkoctfile --mex or MATLAB's mex (which define KESTREL_REAL_HOST through the
// build scripts, or MATLAB_MEX_FILE themselves), it is the host's own mex.h. Otherwise it is
// Kestrel's substitute host, which offers the same documented operations for the unit tests,
// the fuzzers and the kestrel command.
//
// Besides the MEX/mx operations, a host keeps a pending user interrupt (Ctrl-C), which no
// documented MEX operation reads; each host has its own customary way, and
// KESTREL::HostInterruptPending below is the one place that knows them:
//   - Octave (KESTREL_OCTAVE_HOST): octave_quit() from Octave's own quit.h, as Octave's compiled
//     functions do in long loops. It lets Octave act on the signals it has caught: on Ctrl-C it
//     unwinds the call from there with Octave's interrupt exception, and Octave returns to its
//     prompt; SIGTERM ends Octave as Octave ends on it. It returns when nothing is pending.
//   - MATLAB: utIsInterruptPending() from libut, the customary test of MEX modules.
//   - the substitute host: its interrupt flag (KESTREL::host::RequestInterrupt and the test hooks).
#ifndef KESTREL_GATEWAY_HOSTAPI_H
#define KESTREL_GATEWAY_HOSTAPI_H

#if defined(KESTREL_REAL_HOST) || defined(MATLAB_MEX_FILE)
#include "mex.h"
#if defined(KESTREL_OCTAVE_HOST)
#include <octave/quit.h>
#else
extern "C" bool utIsInterruptPending(void);
#endif
#else
#include "host/SubstituteHost.h"
#endif

namespace KESTREL {

// Whether the module's standard output channel should reach the host console too. A real host
// shows a module's std::cout only on the terminal that started it (if anywhere), so there the
// gateway sends the channel to the console; the substitute host keeps the two channels apart,
// as the kestrel command documents them.
#if defined(KESTREL_REAL_HOST) || defined(MATLAB_MEX_FILE)
constexpr bool kHostConsoleTakesStandardOutput = true;
#else
constexpr bool kHostConsoleTakesStandardOutput = false;
#endif

// Whether the user has asked the host to interrupt the call. Under Octave an interrupt unwinds
// from inside this function instead (see above), so the answer there is always false.
inline bool HostInterruptPending() {
#if defined(KESTREL_OCTAVE_HOST)
  octave_quit();
  return false;
#elif defined(KESTREL_REAL_HOST) || defined(MATLAB_MEX_FILE)
  return utIsInterruptPending();
#else
  return host::InterruptPending();
#endif
}

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_HOSTAPI_H
