// A sparse B, read in place from the host's compressed-column arrays (mxGetJc, mxGetIr, mxGetPr)
// without a dense copy: its checks and the product take time and memory of order nnz + n.
//
// The host builds these arrays itself, but a module must not trust them blindly: a damaged
// array (made by another module, say) is refused before any entry is read through its indices,
// so that no read goes outside the arrays.
#ifndef KESTREL_GATEWAY_SPARSEARGUMENT_H
#define KESTREL_GATEWAY_SPARSEARGUMENT_H

#include <memory>

#include "gateway/CallSafety.h"
#include "gateway/HostApi.h"
#include "problems/brockett/SymmetricOperator.h"

namespace KESTREL {

// Checks the storage of a sparse double array named `name`: the column starts begin at 0, never
// decrease and stay within the room the array has (mxGetNzmax), the row indices of each column
// are in range and strictly increasing, and every stored value is finite. Sets *largest to the
// largest stored magnitude.
CallError CheckSparseStorage(const mxArray* a, const char* name, double* largest);

// Whether a square sparse B whose storage passed is symmetric: each pair B(i, j), B(j, i) (an
// entry not stored being 0) agrees to `tolerance` times the largest of |B(i, j)|, |B(j, i)|,
// |B(i, i)| and |B(j, j)|, the rule dense B meets. The mismatch named is the first in column
// order of the lower triangle, as for dense B.
CallError CheckSparseSymmetry(const mxArray* B, double tolerance);

// The product with a checked sparse B, reading the host's arrays in place.
std::shared_ptr<const SymmetricOperator> SparseOperatorOf(const mxArray* B);

}  // namespace KESTREL

#endif  // KESTREL_GATEWAY_SPARSEARGUMENT_H
