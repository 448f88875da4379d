// The host matrix product of one block.
//
// `matmul_host_float_block` adds the product of an m x k block and a k x n block (both
// row-major) into an m x n float64 output block. Every output element accumulates its k
// products one at a time in ascending inner index onto what the output held, each
// product a separate float64 multiplication (never a fused multiply-add), so results
// are bit for bit those of the plain loop
//
//   for i, for p: s = a[i*k + p]; for j: out[i*n + j] = b[p*n + j] * s + out[i*n + j]
//
// however the work is blocked and vectorised. With `BlockOutput::Overwrite` the output's
// prior contents are never read: every element is written with the same sum started from
// +0.0 (the bits of adding onto a zeroed output), so a new result needs no zeroing pass. `DynamicTensor::matmul` runs it once per
// batch entry; the eager kernels call it directly on float64 or float32 data.
#pragma once

#include <cstddef>
#include <span>

namespace morvex {

// Block dimensions: rows m, inner extent k, columns n.
struct MatmulDims {
  std::size_t m;
  std::size_t k;
  std::size_t n;
};

// What a block product does with the output's prior contents.
enum class BlockOutput : unsigned char { AddOnto, Overwrite };

// The spans start at the blocks' first elements and hold at least m*k, k*n and m*n
// elements; the output must not overlap the inputs.
void matmul_host_float_block(std::span<const double> a, std::span<const double> b,
                             std::span<double> out, MatmulDims dims,
                             BlockOutput mode = BlockOutput::AddOnto);
// float32 inputs, widened element by element as they are read.
void matmul_host_float_block(std::span<const float> a, std::span<const float> b,
                             std::span<double> out, MatmulDims dims,
                             BlockOutput mode = BlockOutput::AddOnto);

}  // namespace morvex
