// The scalar references of eager_lanes_bench: the pair and slice-scalar loops written
// like the lane loops (the same scalar functions, a fresh result grown block by block and
// each block written in place), in a file compiled without the loop and straight-line
// vectorisers, so that they run one lane per instruction.
#include <algorithm>
#include <type_traits>
#include <cstddef>
#include <vector>

#include "tensor_ir/elementwise/scalar.hpp"

namespace morvex::bench {

namespace {

template <class E, class Op, class L, class R>
std::vector<E> scalar_loop(Op op, L lhs, R rhs, std::size_t n) {
  constexpr std::size_t kBlock = 1024;
  std::vector<E> out;
  out.reserve(n);
  for (std::size_t offset = 0; offset < n; offset += kBlock) {
    const std::size_t len = std::min(kBlock, n - offset);
    out.resize(offset + len);
    E* block = out.data() + offset;
    for (std::size_t j = 0; j < len; ++j) {
      const double value = scalar::apply(scalar::kLaneF64, op, lhs(offset + j), rhs(offset + j));
      if constexpr (std::is_same_v<E, float>) {
        block[j] = scalar::lane_round_to_f32(value);
      } else {
        block[j] = value;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<double> scalar_pair_add(const double* a, const double* b, std::size_t n) {
  return scalar_loop<double>(scalar::binary::Add{}, [a](std::size_t i) { return a[i]; }, [b](std::size_t i) { return b[i]; },
                     n);
}

std::vector<float> scalar_pair_add_f32(const float* a, const float* b, std::size_t n) {
  return scalar_loop<float>(scalar::binary::Add{}, [a](std::size_t i) { return double(a[i]); },
                     [b](std::size_t i) { return double(b[i]); }, n);
}

std::vector<double> scalar_times_number(const double* a, double s, std::size_t n) {
  return scalar_loop<double>(scalar::binary::Mul{}, [a](std::size_t i) { return a[i]; }, [s](std::size_t) { return s; }, n);
}

}  // namespace morvex::bench
