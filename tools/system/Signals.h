// Ctrl-C (SIGINT) and SIGTERM in the kestrel command.
//
// Killed outright, the command would leave its temporary files behind and lose the progress
// lines still buffered for a pipe. So the command catches the two signals: the handler only
// notes the signal and makes the substitute host's interrupt pending, which the module polls in
// its solver loops and answers by ending the call with kestrel:gateway:interrupted. The command
// then unwinds (removing its temporaries), says so in one line and ends by the same signal, so
// the shell sees the status it expects (130 for SIGINT, 143 for SIGTERM). The handlers reset
// themselves as they run: a second Ctrl-C kills the command at once.
#ifndef KESTREL_TOOLS_SYSTEM_SIGNALS_H
#define KESTREL_TOOLS_SYSTEM_SIGNALS_H

#include <exception>

namespace KESTREL::tools {

// Thrown where the command notices a signal it must stop for; RunSolve catches it.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Installs the SIGINT and SIGTERM handlers (one-shot, without SA_RESTART, so that a blocking
// open or wait returns with EINTR). A signal the parent has the command ignore (nohup, a
// background job of a script) stays ignored.
void InstallSignalHandlers();

// The first signal a handler received, or 0.
int ReceivedSignal();

// Throws Interrupted when a signal was received.
void ThrowIfInterrupted();

// The exit status of a run stopped by signal (128 + its number; 130 for an interrupt of the
// module without a signal, as the tests make with host::InterruptAfterPolls).
int InterruptedStatus();

// Flushes the standard streams, restores the default action of signal and raises it, so that
// the process ends as if the signal had killed it.
[[noreturn]] void EndBySignal(int signal);

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_SYSTEM_SIGNALS_H
