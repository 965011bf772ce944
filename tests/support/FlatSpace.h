// A flat Euclidean space for tests of the defaults: FlatVector is an element of any shape, and
// FlatManifold keeps every default operation of Manifold (its gradient conversions are the
// identity, as they are in a Euclidean space).
#ifndef KESTREL_TESTS_SUPPORT_FLATSPACE_H
#define KESTREL_TESTS_SUPPORT_FLATSPACE_H

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "manifolds/Manifold.h"
#include "storage/Element.h"

namespace KESTREL::testing {

class FlatVector : public Element {
 public:
  // Shape (rows), (rows, cols) or (rows, cols, slices).
  explicit FlatVector(std::int64_t rows);
  FlatVector(std::int64_t rows, std::int64_t cols);
  FlatVector(std::int64_t rows, std::int64_t cols, std::int64_t slices);
  FlatVector* NewEmptyLike() const override;

  // Test helpers: write the given values (the whole block) and read all values back.
  void Assign(std::initializer_list<double> values);
  void Assign(const std::vector<double>& values);
  std::vector<double> Values() const;
};

class FlatManifold : public Manifold {
 public:
  explicit FlatManifold(std::int64_t dim);
  ~FlatManifold() override;
  void EucGradToRieGrad(const Element* x, const Element* egf, Element* gf,
                        const Problem* prob) override;
  void EucHessToRieHess(const Element* x, const Element* etax, const Element* exix, Element* xix,
                        const Problem* prob) override;
};

}  // namespace KESTREL::testing

#endif  // KESTREL_TESTS_SUPPORT_FLATSPACE_H
