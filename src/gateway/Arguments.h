// The checks of the module's first six arguments, B, D, X0, HasHHR, ParamSet and params, as far as
// their shapes and values go (a sparse B's storage is checked by SparseArgument.h), and the
// power-of-two scale a problem far from unit size is solved at.
#ifndef KESTREL_GATEWAY_ARGUMENTS_H
#define KESTREL_GATEWAY_ARGUMENTS_H

#include <cstdint>

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"

namespace KESTREL {

// The arguments a call must give: B, D, X0, HasHHR, ParamSet and params.
constexpr int kInputCount = 6;

// The count, the classes, the shapes and the values of B, D and X0: real double arrays (B dense
// or sparse), finite, B square and symmetric, D a column of p entries with 1 ≤ p ≤ n, X0 n-by-p
// with orthonormal columns, and max|B|·max|D| within what a scale can bring near 1. Sets
// *largestB to max|B|. The messages start with the module's long-standing texts and go on to say
// what was expected.
CallError CheckArguments(int nrhs, const mxArray* prhs[], double* largestB);

// The exponent e of the power of two 2^e that brings max|B|·max|D| to [1, 4) when max|B| or
// max|B|·max|D| is far from 1; 0 otherwise. Taken from the exponents of the two factors, whose
// product may under- or overflow.
int ProblemScaleExponent(double largestB, const double* D, std::int64_t p);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_ARGUMENTS_H
