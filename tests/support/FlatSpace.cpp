/*
 * Supplies a concrete element and a concrete manifold with as little behaviour of their own as
 * possible. FlatVector sets its shape on construction and relies on its base for storage; Assign
 * and Values move whole blocks in and out. FlatManifold sets its dimensions and prototypes and
 * turns both conversions into plain copies.
 */
#include "support/FlatSpace.h"

#include <algorithm>

namespace KESTREL::testing {

FlatVector::FlatVector(std::int64_t rows) { InitShapeOf(rows); }
FlatVector::FlatVector(std::int64_t rows, std::int64_t cols) { InitShapeOf(rows, cols); }
FlatVector::FlatVector(std::int64_t rows, std::int64_t cols, std::int64_t slices) {
  InitShapeOf(rows, cols, slices);
}

FlatVector* FlatVector::NewEmptyLike() const {
  // The constructor is chosen by the number of dimensions, so a (4, 2, 1) vector yields another
  // three-dimensional one.
  if (NumDims == 1) return new FlatVector(Size[0]);
  if (NumDims == 2) return new FlatVector(Size[0], Size[1]);
  return new FlatVector(Size[0], Size[1], Size[2]);
}

void FlatVector::Assign(std::initializer_list<double> values) {
  Assign(std::vector<double>(values));
}

void FlatVector::Assign(const std::vector<double>& values) {
  double* data = WriteEntireData();
  // The shorter of the list and the block decides how much is copied; entries beyond a short list
  // are not set here.
  std::copy(values.begin(), values.begin() + std::min<std::int64_t>(values.size(), Length), data);
}

std::vector<double> FlatVector::Values() const {
  const double* data = ReadData();
  return data == nullptr ? std::vector<double>() : std::vector<double>(data, data + Length);
}

FlatManifold::FlatManifold(std::int64_t dim) {
  name = "Flat";
  IntrinsicDim = dim;
  ExtrinsicDim = dim;
  ExtrPrototype = new FlatVector(dim);
  // A second object rather than the same pointer, because the destructor deletes both prototypes.
  IntrPrototype = new FlatVector(dim);
}

FlatManifold::~FlatManifold() {
  delete ExtrPrototype;
  delete IntrPrototype;
}

void FlatManifold::EucGradToRieGrad(const Element*, const Element* egf, Element* gf,
                                    const Problem*) {
  egf->CopyInto(gf);
}

void FlatManifold::EucHessToRieHess(const Element*, const Element*, const Element* exix,
                                    Element* xix, const Problem*) {
  exix->CopyInto(xix);
}

}  // namespace KESTREL::testing
