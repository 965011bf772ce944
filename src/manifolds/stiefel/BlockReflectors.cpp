#include "manifolds/stiefel/BlockReflectors.h"

#include <vector>

namespace KESTREL {
namespace {

// A p×p matrix, column-major with leading dimension p.
class Square {
 public:
  explicit Square(std::int64_t p) : p_(p), values_(static_cast<std::size_t>(p * p), 0.0) {}
  double& operator()(std::int64_t i, std::int64_t j) {
    return values_[static_cast<std::size_t>(i + j * p_)];
  }
  double* data() { return values_.data(); }

 private:
  std::int64_t p_;
  std::vector<double> values_;
};

// Entry (i, j) of V's top block V₁ (unit lower triangular) from H.
double TopOfV(const double* H, std::int64_t n, std::int64_t i, std::int64_t j) {
  return i == j ? 1.0 : i > j ? H[i + j * n] : 0.0;
}

// W = Vᵀ·C = V₁ᵀ·C₁ + V₂ᵀ·C₂ for C n×p, V₂ and C₂ the rows from p on.
void ReflectorsTransposeTimes(const double* H, std::int64_t n, std::int64_t p, const double* C,
                              Square* W) {
  SkinnyGram(n - p, p, p, H + p, n, C + p, n, W->data(), p);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t k = 0; k < p; ++k) {
      double sum = 0.0;
      for (std::int64_t i = k; i < p; ++i) sum += TopOfV(H, n, i, k) * C[i + j * n];
      (*W)(k, j) += sum;
    }
  }
}

// C = beta·C − V·W, C n×p (with beta = 0 C is only written).
void MinusReflectorsTimes(const double* H, std::int64_t n, std::int64_t p, Square* W, double beta,
                          double* C) {
  SkinnyTimes(n - p, p, p, -1.0, H + p, n, W->data(), p, beta, C + p, n);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < p; ++i) {
      double sum = 0.0;
      for (std::int64_t k = 0; k <= i; ++k) sum += TopOfV(H, n, i, k) * (*W)(k, j);
      C[i + j * n] = (beta == 0.0 ? 0.0 : beta * C[i + j * n]) - sum;
    }
  }
}

// W ← T·W (upper triangular T) or Tᵀ·W.
void TriangleTimes(const double* T, std::int64_t p, bool transpose, Square* W) {
  Square product(p);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < p; ++i) {
      double sum = 0.0;
      if (transpose) {
        for (std::int64_t k = 0; k <= i; ++k) sum += T[k + i * p] * (*W)(k, j);
      } else {
        for (std::int64_t k = i; k < p; ++k) sum += T[i + k * p] * (*W)(k, j);
      }
      product(i, j) = sum;
    }
  }
  *W = product;
}

}  // namespace

void BlockTriangle(const double* H, const double* tau, std::int64_t n, std::int64_t p, double* T) {
  // dlarft's recurrence, T(0:i, i) = −τᵢ·T(0:i, 0:i)·V(:, 0:i)ᵀ·vᵢ, with all the inner
  // products Vᵀ·V from one pass.
  Square G(p);
  SkinnyGram(n - p, p, p, H + p, n, H + p, n, G.data(), p);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t k = 0; k < p; ++k) {
      for (std::int64_t i = 0; i < p; ++i) G(k, j) += TopOfV(H, n, i, k) * TopOfV(H, n, i, j);
    }
  }
  for (std::int64_t i = 0; i < p; ++i) {
    for (std::int64_t r = 0; r < p; ++r) T[r + i * p] = 0.0;
    T[i + i * p] = tau[i];
    for (std::int64_t r = 0; r < i; ++r) {
      double sum = 0.0;
      for (std::int64_t c = r; c < i; ++c) sum += T[r + c * p] * G(c, i);
      T[r + i * p] = -tau[i] * sum;
    }
  }
}

void BlockLeadingColumns(const double* H, const double* T, const double* signs, std::int64_t n,
                         std::int64_t p, double* Q) {
  // Q·diag(σ) = [diag(σ); 0] − V·(T·V₁ᵀ·diag(σ)).
  Square M(p);
  for (std::int64_t j = 0; j < p; ++j) {
    for (std::int64_t i = 0; i < p; ++i) {
      double sum = 0.0;
      for (std::int64_t k = i; k < p; ++k) sum += T[i + k * p] * TopOfV(H, n, j, k);
      M(i, j) = sum * signs[j];
    }
  }
  MinusReflectorsTimes(H, n, p, &M, 0.0, Q);
  for (std::int64_t j = 0; j < p; ++j) Q[j + j * n] += signs[j];
}

void BlockApply(bool transpose, const double* H, const double* T, std::int64_t n, std::int64_t p,
                double* C) {
  // Qᵀ·C = C − V·Tᵀ·(Vᵀ·C), Q·C = C − V·T·(Vᵀ·C).
  Square W(p);
  ReflectorsTransposeTimes(H, n, p, C, &W);
  TriangleTimes(T, p, transpose, &W);
  MinusReflectorsTimes(H, n, p, &W, 1.0, C);
}

}  // namespace KESTREL
