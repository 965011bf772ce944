// The process's environment (what environ points to), looked up at run time instead of named.
//
// A reference to environ from the executable makes the linker copy the variable into the
// executable. A library loaded with RTLD_DEEPBIND (hypre's Open MPI, for --precond amg) then
// binds to the C library's stale original, sets variables through it and corrupts the heap. So
// no code of Kestrel names environ: it calls this.
#ifndef KESTREL_TOOLS_SYSTEM_ENVIRONMENT_H
#define KESTREL_TOOLS_SYSTEM_ENVIRONMENT_H

namespace KESTREL::tools {

char** ProcessEnvironment();

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_SYSTEM_ENVIRONMENT_H
