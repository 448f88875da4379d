/*
 * Computes CUDA launch geometry: one-dimensional grids for elementwise and linear-algebra kernels
 * sized by the kernel's thread limit, fixed-width grids of `kReductionThreads` for reductions and
 * per-matrix work, and a two-dimensional tiled grid for matmul. Functions that take a
 * `driver::Function` query its thread limit first; their overloads taking `limit` let a caller
 * query once and reuse it. Counts held in 64 bits are checked against the u32 grid range before
 * narrowing, and `grid_within_limits` checks a finished config against the device's per-axis
 * maxima, failing with a message that names the node.
 */
#include "cuda/backend/launch_config.hpp"

#include <algorithm>
#include <limits>

#include "support/format.hpp"

namespace morvex::cuda::backend {

namespace {

// Each grid axis is u32, so 64-bit block counts are compared against this before the cast.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// ceil(n / d) without the n + d - 1 that overflows near the top of the range.
template <class U>
U blocks_for(U n, U d) {
  // `d` must be nonzero. For n = 10, d = 4: 2 + 1 = 3; n = 0 gives 0.
  return n / d + (n % d != 0 ? 1 : 0);
}

// Blocks and threads go on x only; y and z are 1 and the last field is 0.
driver::LaunchConfig linear(std::uint32_t blocks, std::uint32_t threads) {
  return driver::LaunchConfig{blocks, 1, 1, threads, 1, 1, 0};
}

}  // namespace

Result<std::int32_t> thread_limit(const driver::Function& function) {
  const Result<int> limit = function.attribute(driver::FunctionAttribute::MaxThreadsPerBlock);
  if (!limit) return fail(format("failed to query the CUDA kernel thread limit: {}", limit.error()));
  // A non-positive limit is rejected, so the later unsigned casts of `limit` cannot wrap.
  if (*limit <= 0) return fail(format("CUDA kernel reports an invalid thread limit of {}", *limit));
  return *limit;
}

Result<driver::LaunchConfig> elementwise_launch(const driver::Function& function, std::uint32_t n) {
  return elementwise_launch(MORVEX_TRY(thread_limit(function)), n);
}

driver::LaunchConfig elementwise_launch(std::int32_t limit, std::uint32_t n) {
  // The block is the smaller of the kernel's limit and 1024. With limit 768 and n = 2000: block
  // 768, grid 3. For n = 0 the grid has 0 blocks.
  const std::uint32_t block = std::min<std::uint32_t>(static_cast<std::uint32_t>(limit), 1024);
  return linear(blocks_for(n, block), block);
}

Result<driver::LaunchConfig> fixed_block_launch(const driver::Function& function,
                                                const driver::LaunchConfig& config, std::string_view name) {
  return fixed_block_launch(function, MORVEX_TRY(thread_limit(function)), config, name);
}

Result<driver::LaunchConfig> fixed_block_launch(const driver::Function& function, std::int32_t limit,
                                                const driver::LaunchConfig& config, std::string_view name) {
  // The product of the three block extents, computed in u32.
  const std::uint32_t threads = config.block_x * config.block_y * config.block_z;
  // The config passes unchanged when the limit covers it. Otherwise the register count, when its
  // query succeeds, goes into the message.
  if (static_cast<std::uint32_t>(limit) >= threads) return config;
  const Result<int> registers = function.attribute(driver::FunctionAttribute::Registers);
  const std::string register_text = registers ? std::to_string(*registers) : "an unknown number of";
  return fail(
      format("CUDA {} kernel needs {} threads per block, but this device can launch it with at most {} "
             "(CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses {} registers per thread)",
             name, threads, limit, register_text));
}

std::uint64_t full_reduction_blocks(std::uint64_t n) {
  // At least one block, even for n = 0.
  return std::max<std::uint64_t>(1, blocks_for<std::uint64_t>(n, kReductionThreads));
}

Result<driver::LaunchConfig> full_reduction_shape(std::uint64_t n) {
  const std::uint64_t blocks = full_reduction_blocks(n);
  if (blocks > kU32Max) return fail("CUDA reduction grid size exceeds u32");
  return linear(static_cast<std::uint32_t>(blocks), kReductionThreads);
}

driver::LaunchConfig second_stage_shape() { return linear(1, kReductionThreads); }

driver::LaunchConfig block_per_output_shape(std::uint32_t count) { return linear(count, kReductionThreads); }

Result<driver::LaunchConfig> tiled_matmul_shape(std::uint64_t rows, std::uint64_t cols) {
  // The grid counts 32-wide tiles per axis, while each block is 16 by 16 threads. For rows = 100
  // and cols = 70: width 3, height 4.
  const std::uint64_t width = blocks_for<std::uint64_t>(cols, 32);
  if (width > kU32Max) return fail("CUDA matmul grid width exceeds u32");
  const std::uint64_t height = blocks_for<std::uint64_t>(rows, 32);
  if (height > kU32Max) return fail("CUDA matmul grid height exceeds u32");
  return driver::LaunchConfig{
      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1, 16, 16, 1, 0};
}

Result<driver::LaunchConfig> block_per_matrix_shape(std::uint64_t batch) {
  // One block per matrix in the batch.
  if (batch > kU32Max) return fail("CUDA Cholesky batch count exceeds u32");
  return linear(static_cast<std::uint32_t>(batch), kReductionThreads);
}

Result<driver::LaunchConfig> linalg_launch_config(const driver::Function& function, std::uint64_t n) {
  if (n > kU32Max) return fail("CUDA linalg thread count exceeds u32");
  // n = 0 is launched as n = 1, so the grid still has one block.
  return elementwise_launch(function, static_cast<std::uint32_t>(std::max<std::uint64_t>(n, 1)));
}

Result<driver::Function> linalg_kernel(const driver::Module& module, const std::string& name) {
  Result<driver::Function> function = module.function(name);
  if (!function) return fail(format("failed to load CUDA kernel {}: {}", name, function.error()));
  return function;
}

Result<void> grid_within_limits(const driver::LaunchConfig& config, NodeId node) {
  const auto beyond = [&](std::uint32_t extent, const char* axis, std::uint32_t limit) {
    return fail(format("CUDA node {} launch needs {} blocks in {}, beyond the device limit of {}", node,
                       extent, axis, limit));
  };
  // Checks are made in x, y, z order, and only the first axis over its limit is reported; x has
  // its own limit, while y and z share one.
  if (config.grid_x > kMaxGridX) return beyond(config.grid_x, "x", kMaxGridX);
  if (config.grid_y > kMaxGridYZ) return beyond(config.grid_y, "y", kMaxGridYZ);
  if (config.grid_z > kMaxGridYZ) return beyond(config.grid_z, "z", kMaxGridYZ);
  return {};
}

}  // namespace morvex::cuda::backend
