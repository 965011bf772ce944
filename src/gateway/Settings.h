// The caller's parameter structure, checked at the door: before anything runs, every field is
// either a setting the chosen method reads, one of the gateway's own fields, or a warning that
// names it; every value read is one real number; and settings a run cannot start with are
// errors, never a run that ends with NaN figures. Warnings go through the host (so that
// warning('off', id) silences them) and do not stop the run: one structure may serve several
// methods. Identifiers are under kestrel:params:.
#ifndef KESTREL_GATEWAY_SETTINGS_H
#define KESTREL_GATEWAY_SETTINGS_H

#include <string>

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"

namespace KESTREL {

// "a 1x2 double array", "a 1x1 complex double array": what the caller gave, for messages; a host
// function that gave no result (Octave leaves its slot null) gave "nothing".
std::string Describe(const mxArray* a);

// The solver the structure's method field names: the name itself when it is one of the eleven
// (read as its first 29 characters, as always); otherwise LRBFGS, with a host warning that
// suggests the name meant. A field that is not text is an error.
CallError ResolveMethod(const mxArray* method, std::string* solver);

// The fields of the structure (element 0) against the solver that runs: warnings for fields it
// does not read, the first error for a value that is not one real number or a setting it cannot
// run with.
CallError CheckSettings(const mxArray* params, const std::string& solver);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_SETTINGS_H
