// A Debian library that links the LP64 (32-bit integer) BLAS and LAPACK, loaded into a link-map
// namespace of its own.
//
// The kestrel command links the ILP64 OpenBLAS, which exports the plain names dgemm_, dgemv_, ...
// with 64-bit integers. A library such as ARPACK or CHOLMOD, linked in or loaded the usual way,
// would have its own calls of those names bound to the ILP64 routines, which read its 32-bit
// integers as 64-bit ones: garbage or a crash. dlmopen(LM_ID_NEWLM) gives the library a
// namespace in which only it and its own dependencies (libblas.so.3, liblapack.so.3, their C and
// Fortran runtimes) are seen, so none of its symbols can bind to ours, nor ours to its.
// (RTLD_DEEPBIND would do the same for the library's own look-ups, but the address sanitizer
// refuses it.)
//
// A library that loads plug-ins of its own with RTLD_GLOBAL (Open MPI, under hypre) cannot live in
// such a namespace: glibc's dlopen from there crashes. It is loaded with RTLD_DEEPBIND instead,
// which puts the library's own dependencies ahead of the process's in its look-ups (the same
// protection for the library's calls; the address sanitizer's builds refuse it, and say so).
//
// A library is loaded once per process and stays loaded: glibc has only a few namespaces, and
// what was handed out from one may still be in use.
#ifndef KESTREL_TOOLS_SYSTEM_ISOLATEDLIBRARY_H
#define KESTREL_TOOLS_SYSTEM_ISOLATEDLIBRARY_H

#include <string>

#include "tools/system/Threads.h"

namespace KESTREL::tools {

struct IsolatedLibrary {
  // The Debian file name (libarpack.so.2) and package (libarpack2), for the message when it is
  // missing, and what the command needs it for ("--verify for a sparse B").
  const char* file;
  const char* package;
  const char* purpose;
  // RTLD_DEEPBIND in the process's own namespace instead of a namespace of its own.
  bool deep_bind = false;
};

// Whether this build can load a deep_bind library (not under the address sanitizer).
bool DeepBindAvailable();

// The address of symbol in library, loaded in its namespace on the first call. A library or a
// symbol that cannot be had is a UsageError naming the package to install.
void* IsolatedSymbol(const IsolatedLibrary& library, const char* symbol);

// The thread control of the library's BLAS, where it is OpenBLAS (either function may be
// missing). A copy of OpenBLAS loaded with a library starts with one thread.
BlasThreadControl IsolatedBlasThreadControl(const IsolatedLibrary& library);

// The symbol as a function pointer of type F.
template <typename F>
F IsolatedFunction(const IsolatedLibrary& library, const char* symbol) {
  return reinterpret_cast<F>(IsolatedSymbol(library, symbol));
}

}  // namespace KESTREL::tools

#endif  // KESTREL_TOOLS_SYSTEM_ISOLATEDLIBRARY_H
