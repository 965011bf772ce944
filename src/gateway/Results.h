// What a call hands back: the fifteen results (the final point as a struct, the counters, the
// histories) and the sixteenth, the run's info, as the caller's problem has them (a scaled
// problem's figures scaled back).
#ifndef KESTREL_GATEWAY_RESULTS_H
#define KESTREL_GATEWAY_RESULTS_H

#include <cstddef>
#include <vector>

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"
#include "problems/GradCheck.h"
#include "solvers/Solvers.h"

namespace KESTREL {

// One gradient check of the run (IsCheckGradHess): where, its steps and their judgement.
struct CheckedPoint {
  const char* where;
  std::vector<GradCheckRow> rows;
  GradCheckJudgement judged;
};

// The temporaries of a point whose values scale with the problem (B·X·D, and the symmetric part
// of XᵀEGrad the Hessian action caches); "EGrad" is exported empty.
inline const char* const kScaledTemporaries[] = {"BxD", "symxtegf"};

// Divides the named fields of an exported struct by scale.
void Unscale(mxArray* s, double scale, const char* const* names, std::size_t count);

// The fifteen results, and the sixteenth when asked for, as many as the host has room for
// (always the first), as the caller's problem has them; solveSeconds is the info's
// solve_seconds.
CallError FillOutputs(int nlhs, mxArray* plhs[], const Solvers& solver,
                      const std::vector<CheckedPoint>& checks, double solveSeconds);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_RESULTS_H
