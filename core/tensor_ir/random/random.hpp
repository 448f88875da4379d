// Splittable random keys and the host samplers drawn from them.
//
// A key is a 64-bit word; the only generator is SplitMix64, so every result is a pure
// function of the key and the arguments, the same on every machine and every call.
// The stream seeded by key k yields, as its output n (counted from 1),
// mix(k + n * kIncrement) with all arithmetic modulo 2^64. Samples fill a tensor in
// row-major order: uniform element i reads output i + 1, normal element i reads outputs
// 2i + 1 and 2i + 2. Used by the eager `Tensor`'s key and sampling functions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::random {

inline constexpr std::uint64_t kIncrement = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 output function.
constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The stream seeded by a key: each `next()` adds the increment to the state, then mixes.
class KeyStream {
 public:
  constexpr explicit KeyStream(std::uint64_t key) : state_(key) {}
  constexpr std::uint64_t next() {
    state_ += kIncrement;
    return mix(state_);
  }

 private:
  std::uint64_t state_;
};

// Outputs 1..count of the stream seeded by `key`; a smaller count gives a prefix.
// Fails with "split_key count must be positive" for count 0.
Result<std::vector<std::uint64_t>> split_key(std::uint64_t key, std::size_t count);

// Output 1 of the stream seeded by key XOR (output 1 of the stream seeded by data).
std::uint64_t fold_in_key(std::uint64_t key, std::uint64_t data);

// The top 53 bits of an output as k * 2^-53, in [0, 1 - 2^-53].
double half_open_unit(std::uint64_t output);
// The top 53 bits as (k + 0.5) * 2^-53, in (0, 1]: never 0, so its logarithm is finite.
double open_unit(std::uint64_t output);

// Uniform samples of `dtype` (float64 when none) in [minval, maxval): x = u * width +
// minval, narrowed to float32 for a float32 result, then clamped to the least and
// greatest values of the dtype inside the interval. Checks, in order: finite bounds
// with minval < maxval and a finite width, a floating dtype, a float32 value inside the
// interval, then the shape's element count.
Result<DynamicTensor> uniform(Shape shape, std::uint64_t key, std::optional<TensorDType> dtype, double minval,
                              double maxval);

// Normal samples by the cosine form of Box-Muller: ((cos(2 pi u2) * sqrt(-2 log u1)) *
// stddev) + mean with u1, u2 the open forms of an element's two outputs. Checks a finite
// mean and a finite, non-negative stddev (-0.0 accepted) before the shape.
Result<DynamicTensor> normal(Shape shape, std::uint64_t key, double mean, double stddev);

// Normal samples of a rank-2 shape with mean 0 and stddev sqrt(2 / (rows + cols)).
Result<DynamicTensor> glorot_normal(Shape shape, std::uint64_t key);

}  // namespace morvex::random
