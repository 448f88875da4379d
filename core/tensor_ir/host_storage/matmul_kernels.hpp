// Instruction-set variants of the block product (internal to the host matrix product).
//
// Each variant is compiled for its own instruction set and chosen at run time from what
// the processor supports, so one build runs everywhere and uses wide vectors where they
// exist. All variants compute the same bits: vector lanes run across output columns, so
// each output element keeps its sequential sum over the inner index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/isa.hpp"
#include "tensor_ir/host_storage/matmul.hpp"

namespace morvex::matmul_detail {

using simd::Isa;
using simd::best_isa;
using simd::supported;

// Tile and cache-block sizes and the entry points of one variant.
struct Kernels {
  std::size_t mr;  // rows of a register tile
  std::size_t nr;  // columns of a register tile
  std::size_t mc;  // rows of a packed A block (a multiple of mr)
  std::size_t kc;  // inner extent of the packed blocks
  std::size_t nc;  // columns of a packed B block (a multiple of nr)
  // c (mc x nc, row stride ldc) += packed A * packed B, or with `from_zero` c = packed A
  // * packed B (sums from +0.0; c is only written). Packed A holds ceil(mc / mr)
  // panels of mr rows, each stored column after column (kc columns of mr values);
  // packed B holds ceil(nc / nr) panels of nr columns, each stored row after row. Rows
  // and columns beyond mc and nc are zero padding and never reach c.
  void (*macro)(std::size_t mc, std::size_t nc, std::size_t kc, const double* ap,
                const double* bp, double* c, std::size_t ldc, bool from_zero);
  // out (m x n) += a (m x k) * b (k x n) by the plain i-p-j loop, for small blocks; with
  // `from_zero` each output row is set to +0.0 first.
  void (*plain_f64)(const double* a, const double* b, double* out, std::size_t m,
                    std::size_t k, std::size_t n, bool from_zero);
  void (*plain_f32)(const float* a, const float* b, double* out, std::size_t m,
                    std::size_t k, std::size_t n, bool from_zero);
};

const Kernels& kernels(Isa isa);

enum class Path : std::uint8_t { Auto, Plain, Blocked };

// The block product with a chosen variant, path and output mode, so that tests can hold
// every combination against the plain loop.
void block_product(Isa isa, Path path, std::span<const double> a, std::span<const double> b,
                   std::span<double> out, MatmulDims dims, BlockOutput mode = BlockOutput::AddOnto);
void block_product(Isa isa, Path path, std::span<const float> a, std::span<const float> b,
                   std::span<double> out, MatmulDims dims, BlockOutput mode = BlockOutput::AddOnto);

}  // namespace morvex::matmul_detail
