// The kestrel command: Kestrel's module run from a shell, without MATLAB or Octave.
#include "host/SubstituteHost.h"
#include "tools/Command.h"

int main(int argc, char** argv) { return KESTREL::tools::RunKestrel(argc, argv, mexFunction); }
