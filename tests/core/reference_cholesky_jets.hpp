// A plain model of the Cholesky jet evaluator on one matrix, the tests' oracle: four-part
// jets of float64 rounded to the working dtype after every operation, the factorisation
// row by row and the reverse sweep row by row, exactly in the order the evaluator's
// results are defined by. The evaluator's loops visit entries in other orders and in
// vector lanes; they must give these bits.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "scalar_reference.hpp"
#include "tensor_ir/kinds/cholesky_kind.hpp"

namespace morvex::reference_jets {

struct Jet {
  double v = 0.0, d = 0.0, e = 0.0, h = 0.0;
};

class Arithmetic {
 public:
  explicit Arithmetic(TensorDType dtype) : dtype_(dtype) {}

  double r(double x) const { return ref::as_dtype(x, dtype_); }

  Jet sum(const Jet& a, const Jet& b) const { return {r(a.v + b.v), r(a.d + b.d), r(a.e + b.e), r(a.h + b.h)}; }
  Jet difference(const Jet& a, const Jet& b) const {
    return {r(a.v - b.v), r(a.d - b.d), r(a.e - b.e), r(a.h - b.h)};
  }
  static Jet negated(const Jet& a) { return {-a.v, -a.d, -a.e, -a.h}; }
  Jet product(const Jet& a, const Jet& b) const {
    return {r(a.v * b.v), r(r(a.d * b.v) + r(a.v * b.d)), r(r(a.e * b.v) + r(a.v * b.e)),
            r(r(r(r(a.h * b.v) + r(a.d * b.e)) + r(a.e * b.d)) + r(a.v * b.h))};
  }
  Jet quotient(const Jet& a, const Jet& b) const {
    Jet q;
    q.v = r(a.v / b.v);
    q.d = r(r(a.d - r(q.v * b.d)) / b.v);
    q.e = r(r(a.e - r(q.v * b.e)) / b.v);
    q.h = r(r(r(r(a.h - r(q.d * b.e)) - r(q.e * b.d)) - r(q.v * b.h)) / b.v);
    return q;
  }
  // The order-k derivative of the square root at v.
  double coefficient(int k, double v) const {
    if (v == 0.0) return 0.0;
    if (v < 0.0) return std::numeric_limits<double>::quiet_NaN();
    const double constants[4] = {1.0, 0.5, -0.25, 0.375};
    return k == 0 ? r(std::sqrt(v)) : r(constants[k] * std::pow(v, 0.5 - k));
  }
  Jet series(int first, const Jet& x) const {
    const double c0 = coefficient(first, x.v), c1 = coefficient(first + 1, x.v), c2 = coefficient(first + 2, x.v);
    return {c0, r(c1 * x.d), r(c1 * x.e), r(r(c1 * x.h) + r(c2 * r(x.d * x.e)))};
  }

 private:
  TensorDType dtype_;
};

// The node's value for one n x n matrix (operands row-major float64, as many as the kind
// reads), or nothing when the factor has a value that is not finite.
inline std::optional<std::vector<double>> evaluate(CholeskyAdKind kind, const std::vector<std::vector<double>>& operands,
                                                   std::size_t n, TensorDType dtype) {
  const Arithmetic a(dtype);
  const auto entry = [&](std::size_t o, std::size_t i, std::size_t j) { return a.r(operands[o][i * n + j]); };
  std::vector<Jet> input(n * n), factor(n * n), residual(n * n), factor_bar(n * n), input_bar(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      Jet& x = input[i * n + j];
      x.v = entry(0, i, j);
      switch (kind) {
        case CholeskyAdKind::Jvp:
        case CholeskyAdKind::VjpJvp: x.d = entry(1, i, j); break;
        case CholeskyAdKind::Mixed:
          x.d = entry(1, i, j);
          x.e = entry(2, i, j);
          x.h = entry(3, i, j);
          break;
        case CholeskyAdKind::Vjp: break;
      }
      if (kind == CholeskyAdKind::Vjp) factor_bar[i * n + j] = {entry(1, i, j), 0.0, 0.0, 0.0};
      if (kind == CholeskyAdKind::VjpJvp) factor_bar[i * n + j] = {entry(2, i, j), entry(3, i, j), 0.0, 0.0};
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      Jet s = input[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s = a.difference(s, a.product(factor[i * n + k], factor[j * n + k]));
      residual[i * n + j] = s;
      factor[i * n + j] = j == i ? a.series(0, s) : a.quotient(s, factor[j * n + j]);
    }
  }
  for (const Jet& x : factor) {
    if (!std::isfinite(x.v)) return std::nullopt;
  }
  std::vector<double> out(n * n, 0.0);
  if (kind == CholeskyAdKind::Jvp || kind == CholeskyAdKind::Mixed) {
    for (std::size_t i = 0; i < n * n; ++i) out[i] = kind == CholeskyAdKind::Jvp ? factor[i].d : factor[i].h;
    return out;
  }
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = i + 1; j-- > 0;) {
      Jet s;
      if (j == i) {
        s = a.product(factor_bar[i * n + i], a.series(1, residual[i * n + i]));
      } else {
        s = a.quotient(factor_bar[i * n + j], factor[j * n + j]);
        factor_bar[j * n + j] =
            a.difference(factor_bar[j * n + j], a.product(s, a.quotient(residual[i * n + j], factor[j * n + j])));
      }
      input_bar[i * n + j] = s;
      const Jet m = Arithmetic::negated(s);
      for (std::size_t k = j; k-- > 0;) {
        factor_bar[i * n + k] = a.sum(factor_bar[i * n + k], a.product(m, factor[j * n + k]));
        factor_bar[j * n + k] = a.sum(factor_bar[j * n + k], a.product(m, factor[i * n + k]));
      }
    }
  }
  for (std::size_t i = 0; i < n * n; ++i) out[i] = kind == CholeskyAdKind::Vjp ? input_bar[i].v : input_bar[i].d;
  return out;
}

}  // namespace morvex::reference_jets
