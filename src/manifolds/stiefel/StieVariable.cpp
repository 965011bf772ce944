#include "manifolds/stiefel/StieVariable.h"

#include <iostream>
#include <vector>

#include "linalg/BlasLapack.h"
#include "utilities/Console.h"

namespace KESTREL {

StieVariable::StieVariable(std::int64_t r, std::int64_t c, std::int64_t num) {
  InitShapeOf(r, c, num);
}

StieVariable* StieVariable::NewEmptyLike() const {
  return new StieVariable(Size[0], Size[1], Size[2]);
}

StieVariable::~StieVariable() = default;

void StieVariable::RandInManifold() {
  FillGaussian(0, 1);
  double* X = WriteEntireData();  // already private after the fill: the values stay
  if (X == nullptr) return;
  const BlasInt n = static_cast<BlasInt>(Size[0]);
  const BlasInt p = static_cast<BlasInt>(Size[1]);
  // Zero pivots leave every column free, so the factorisation pivots columns. One array holds
  // the p Householder scalars and a fixed workspace of 66p + 64 doubles.
  std::vector<BlasInt> pivots(static_cast<std::size_t>(p), 0);
  const BlasInt lwork = 66 * p + 64;
  std::vector<double> tauAndWork(static_cast<std::size_t>(p + lwork));
  double* tau = tauAndWork.data();
  double* work = tau + p;
  BlasInt info = 0;
  dgeqp3_(&n, &p, X, &n, pivots.data(), tau, work, &lwork, &info);
  if (info < 0) StandardOutput() << "Error in qr decomposition!" << std::endl;
  dorgqr_(&n, &p, &p, X, &n, tau, work, &lwork, &info);
  if (info < 0) StandardOutput() << "Error in forming Q matrix!" << std::endl;
}

}  // namespace KESTREL
