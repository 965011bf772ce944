// The kestrel command: Kestrel's module run from a shell, without MATLAB or Octave.
#include "host/SubstituteHost.h"
#include "tools/command/AlgebraicMultigrid.h"
#include "tools/command/Command.h"
#include "tools/system/Signals.h"
#include "tools/system/Threads.h"

// Before any library starts: under an address-space limit OpenBLAS's threads may not fit.
__attribute__((section(".preinit_array"), used)) static void (*const kBeforeLibraries)(
    int, char**, char**) = &KESTREL::tools::StartWithinAddressLimit;

int main(int argc, char** argv) {
  KESTREL::tools::SettleBlasThreadsWithinLimit();
  KESTREL::tools::InstallSignalHandlers();
  const int status = KESTREL::tools::RunKestrel(argc, argv, mexFunction);
  // Stopped by Ctrl-C or SIGTERM: its temporaries are gone by now; end as the signal would have.
  if (const int signal = KESTREL::tools::ReceivedSignal()) {
    KESTREL::tools::FinishMultigridSession();
    KESTREL::tools::EndBySignal(signal);
  }
  return status;
}
