// Interrupts: long computations ask, at points where stopping is safe, whether the work must
// end now because the user asked the host to stop it (Ctrl-C).
//
// The library knows no host. The gateway installs a poll for the length of a call; when the
// host has an interrupt pending, the poll does not return: it ends the call by unwinding (the
// host's own interrupt, or the gateway's error exit), and the owners on the way free what the
// call made. Without an installed poll, PollInterrupt does nothing.
//
// The solver loops poll once per outer iteration, per inner iteration of the truncated
// conjugate gradients and of Newton's inner solver, and per line-search trial; the gradient
// check polls per step. Each of these does at least one product with B, so a poll is nothing
// beside the work it follows.
#ifndef KESTREL_UTILITIES_INTERRUPT_H
#define KESTREL_UTILITIES_INTERRUPT_H

#include "utilities/ScopedHook.h"

namespace KESTREL {

using InterruptPoll = void (*)();

// Installs poll for the calling thread (each thread has its own: the call running on it) and
// returns the previous one; null removes it.
InterruptPoll SetInterruptPoll(InterruptPoll poll);

// Calls the installed poll, if any.
void PollInterrupt();

// Installs a poll for the lifetime of the guard.
using ScopedInterruptPoll = ScopedHook<InterruptPoll, SetInterruptPoll>;

}  // namespace KESTREL

#endif  // KESTREL_UTILITIES_INTERRUPT_H
