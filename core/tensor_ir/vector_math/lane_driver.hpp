// The loop that runs a kernel of kernels.hpp over an array, and the kernel set of one
// lane type. Included after the lanes and the kernels, under the target pragma of the
// including translation unit.
#pragma once

#include <cstddef>

#include "tensor_ir/elementwise/scalar.hpp"
#include "kernel_set.hpp"
#include "kernels.hpp"

namespace morvex::vector_math {

// The kernel of a vectorised kind.
template <class V, UnaryMathKind K>
[[gnu::always_inline]] inline typename V::D kernel(typename V::D x, typename V::M& rare) {
  using enum UnaryMathKind;
  if constexpr (K == Exp) return kernels::exp<V>(x, rare);
  if constexpr (K == Log) return kernels::log<V>(x, rare);
  if constexpr (K == Log1p) return kernels::log1p<V>(x, rare);
  if constexpr (K == Expm1) return kernels::expm1<V>(x, rare);
  if constexpr (K == Tanh) return kernels::tanh<V>(x, rare);
  if constexpr (K == Sinh) return kernels::sinh<V>(x, rare);
  if constexpr (K == Cosh) return kernels::cosh<V>(x, rare);
  if constexpr (K == Arctanh) return kernels::atanh<V>(x, rare);
}

// out[i] = f(in[i]) by whole vectors, the last partial vector padded with 1/2 (an
// ordinary argument of every kernel); lanes the kernel marks rare are recomputed by the
// library call. `in` may be `out`: each vector is read before its results are written.
template <class V, UnaryMathKind K>
void batch(const double* in, double* out, std::size_t n) {
  constexpr std::size_t kWidth = V::kWidth;
  constexpr auto library = scalar::kHostUnaryMath[static_cast<std::size_t>(K)];
  std::size_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    auto rare = V::none();
    const auto x = V::load(in + i);
    V::store(out + i, kernel<V, K>(x, rare));
    if (unsigned lanes = V::lanes_of(rare); lanes != 0) [[unlikely]] {
      alignas(64) double arguments[kWidth];
      V::store(arguments, x);
      for (; lanes != 0; lanes &= lanes - 1) {
        const int j = __builtin_ctz(lanes);
        out[i + j] = library(arguments[j]);
      }
    }
  }
  if (i == n) return;
  const std::size_t rest = n - i;
  alignas(64) double arguments[kWidth];
  alignas(64) double results[kWidth];
  for (std::size_t j = 0; j < kWidth; ++j) arguments[j] = j < rest ? in[i + j] : 0.5;
  auto rare = V::none();
  V::store(results, kernel<V, K>(V::load(arguments), rare));
  for (unsigned lanes = V::lanes_of(rare) & ((1u << rest) - 1); lanes != 0; lanes &= lanes - 1) {
    const int j = __builtin_ctz(lanes);
    results[j] = library(arguments[j]);
  }
  for (std::size_t j = 0; j < rest; ++j) out[i + j] = results[j];
}

template <class V>
constexpr KernelSet kernel_set() {
  using enum UnaryMathKind;
  KernelSet set{};
  set[static_cast<std::size_t>(Exp)] = &batch<V, Exp>;
  set[static_cast<std::size_t>(Log)] = &batch<V, Log>;
  set[static_cast<std::size_t>(Log1p)] = &batch<V, Log1p>;
  set[static_cast<std::size_t>(Expm1)] = &batch<V, Expm1>;
  set[static_cast<std::size_t>(Tanh)] = &batch<V, Tanh>;
  set[static_cast<std::size_t>(Sinh)] = &batch<V, Sinh>;
  set[static_cast<std::size_t>(Cosh)] = &batch<V, Cosh>;
  set[static_cast<std::size_t>(Arctanh)] = &batch<V, Arctanh>;
  return set;
}

}  // namespace morvex::vector_math
