#include "tools/system/Signals.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "host/SubstituteHost.h"

namespace KESTREL::tools {
namespace {

volatile std::sig_atomic_t g_received_signal = 0;

// Only async-signal-safe work here: note the signal and make the host's interrupt pending.
extern "C" void OnSignal(int signal) {
  if (g_received_signal == 0) g_received_signal = signal;
  host::RequestInterrupt();
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (const int signal : {SIGINT, SIGTERM}) {
    // Keep a signal the parent meant the command to ignore (nohup, a shell's background job).
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

int ReceivedSignal() { return g_received_signal; }

void ThrowIfInterrupted() {
  if (ReceivedSignal() != 0) throw Interrupted();
}

int InterruptedStatus() { return 128 + (ReceivedSignal() != 0 ? ReceivedSignal() : SIGINT); }

void EndBySignal(int signal) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
  // Not reached for SIGINT and SIGTERM with their default action; end with the shell's status.
  ::_exit(128 + signal);
}

}  // namespace KESTREL::tools
