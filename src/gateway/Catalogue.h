// The module's catalogue of its solvers: kestrel_brockett('methods') returns, instead of a solve,
// one struct per method with its family, summary and every parameter it reads (key, kind,
// default, value names, meaning, and who declares it), taken from the solver registry, so that a
// front end lists what the module it calls actually knows.
#ifndef KESTREL_GATEWAY_CATALOGUE_H
#define KESTREL_GATEWAY_CATALOGUE_H

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"

namespace KESTREL {

// A call with the single argument 'methods'.
bool IsCatalogueCall(int nrhs, const mxArray* prhs[]);

// The catalogue as output 0: a 1-by-11 struct with the fields name, family ('line search' or
// 'trust region'), summary and parameters, a 1-by-K struct with the fields key, kind ('real',
// 'integer', 'flag' or 'enumeration'), default (a double), values (a cell of the enumeration's
// names, value 0 first; empty for the other kinds), meaning, and scope ('every solver', 'family'
// or 'method'). More than one output is refused.
CallError MethodCatalogue(int nlhs, mxArray* plhs[]);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_CATALOGUE_H
