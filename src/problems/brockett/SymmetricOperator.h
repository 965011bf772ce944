// The symmetric n×n matrix B of the Brockett cost, seen only through its action on a block of
// vectors, so that the cost and the Hessian need nothing else of B and another storage of B (a
// sparse one, say) fits behind the same interface.
#ifndef KESTREL_PROBLEMS_BROCKETT_SYMMETRICOPERATOR_H
#define KESTREL_PROBLEMS_BROCKETT_SYMMETRICOPERATOR_H

#include <cstdint>
#include <vector>

#include "linalg/SparseProduct.h"
#include "linalg/SymmetricProduct.h"
#include "linalg/Threads.h"

namespace KESTREL {

class SymmetricOperator {
 public:
  virtual ~SymmetricOperator() = default;
  // Y = B·X for X and Y n-by-p, column-major with leading dimension n.
  virtual void Apply(const double* X, std::int64_t p, double* Y) const = 0;
  virtual std::int64_t Order() const = 0;
};

// A dense B, column-major with leading dimension n, in the caller's array (not copied; it must
// outlive the operator). The product is the lower-triangle kernel or dgemm, as
// SetSymmetricProduct and KESTREL_PRODUCT choose.
class DenseSymmetricOperator : public SymmetricOperator {
 public:
  DenseSymmetricOperator(const double* B, std::int64_t n) : B_(B), n_(n) {}
  void Apply(const double* X, std::int64_t p, double* Y) const override {
    SymmetricTimes(B_, n_, X, p, Y);
  }
  std::int64_t Order() const override { return n_; }

 private:
  const double* B_;
  std::int64_t n_;
};

// A sparse symmetric B in the host's compressed-column arrays, read in place (they must outlive
// the operator), with both triangles stored. The operator keeps the product's packed copy of X
// between products, so it is meant for one solve at a time.
template <typename Index>
class SparseSymmetricOperator : public SymmetricOperator {
 public:
  explicit SparseSymmetricOperator(const CompressedColumns<Index>& B) : B_(B) {}
  void Apply(const double* X, std::int64_t p, double* Y) const override {
    SparseSymmetricTimes(B_, X, p, Y, KernelThreads(), packed_);
  }
  std::int64_t Order() const override { return B_.n; }

 private:
  CompressedColumns<Index> B_;
  mutable std::vector<double> packed_;
};

}  // namespace KESTREL

#endif  // KESTREL_PROBLEMS_BROCKETT_SYMMETRICOPERATOR_H
