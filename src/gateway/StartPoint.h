// The module's random start: kestrel_brockett('start', n, p, seed) returns, instead of a solve,
// the n-by-p point with orthonormal columns that Kestrel's generator gives for the seed
// (manifolds/stiefel/RandomPoint.h), so that a front end's default start is the same point in
// every host rather than whatever the host's own generator makes of a seed.
#ifndef KESTREL_GATEWAY_STARTPOINT_H
#define KESTREL_GATEWAY_STARTPOINT_H

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"

namespace KESTREL {

// A call whose first argument is the text 'start', whatever follows it.
bool IsStartCall(int nrhs, const mxArray* prhs[]);

// The start as output 0: SeedRandom(seed), then n*p draws of NextNormal() column by column, then
// the Q of their thin QR. n, p and seed must be whole numbers with 1 <= p <= n and seed in
// 0..2^32-1 (kestrel:gateway:badStart); three arguments after 'start' and at most one result
// (kestrel:gateway:argumentCount). The caller's generator state is kept by the call's guards.
CallError StartPoint(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_STARTPOINT_H
