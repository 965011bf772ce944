// The one header through which the gateway reaches its host's MEX/mx interface.
//
// Built by Octave's mkoctfile --mex or MATLAB's mex (which define KESTREL_REAL_HOST through the
// build scripts, or MATLAB_MEX_FILE themselves), it is the host's own mex.h. Otherwise it is
// Kestrel's substitute host, which offers the same documented operations for the unit tests,
// the fuzzers and the kestrel command.
#ifndef KESTREL_GATEWAY_HOSTAPI_H
#define KESTREL_GATEWAY_HOSTAPI_H

#if defined(KESTREL_REAL_HOST) || defined(MATLAB_MEX_FILE)
#include "mex.h"
#else
#include "host/SubstituteHost.h"
#endif

#endif  // KESTREL_GATEWAY_HOSTAPI_H
