// The sizes of every kernel launch of the CUDA back end.
//
// A launch configuration is grid x, y, z, block x, y, z and dynamic shared bytes, always 0:
// kernels that need shared memory declare it in their text. The named shapes:
//
//   element-wise        ceil(n / b) blocks of b threads, b = min(the kernel's limit, 1024)
//   full reduction      ceil(n / 256) blocks of 256 (at least one), first stage of a sum
//   second stage        one block of 256, the "{kernel}_blocks" fold of a full reduction
//   block per output    one block of 256 per output element (wide axis reductions)
//   tiled product       ceil(cols / 32) by ceil(rows / 32) blocks of 16 by 16 threads
//   block per matrix    one block of 256 per matrix of a batch (Cholesky)
//
// The element-wise block follows the kernel's own thread limit, so a register-heavy kernel
// still launches; the fixed shapes keep the block their kernel text is written for and are
// refused, naming the kernel, when the device cannot run that many threads of it. Grids
// are also held to the device's grid limits (2^31 - 1 blocks in x, 65535 in y and z)
// before a launch, so an oversized problem is a message naming its node rather than a
// driver error. The limits are the same on every device the driver still supports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cuda/driver/device_objects.hpp"
#include "support/result.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::cuda::backend {

inline constexpr std::uint32_t kMaxGridX = 2147483647;
inline constexpr std::uint32_t kMaxGridYZ = 65535;
// Threads per block of the reductions, the second stage and the Cholesky blocks.
inline constexpr std::uint32_t kReductionThreads = 256;

// The element-wise configuration of `function` over n elements. Failures: "failed to
// query the CUDA kernel thread limit: {}" (the driver's error) and "CUDA kernel reports an
// invalid thread limit of {}" for a limit of 0 or below.
Result<driver::LaunchConfig> elementwise_launch(const driver::Function& function, std::uint32_t n);

// `config` unchanged when the device can run its block of `function`; otherwise "CUDA {}
// kernel needs {} threads per block, but this device can launch it with at most {}
// (CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses {} registers per thread)"
// with `name`, the block's threads, the limit and the register count ("an unknown number
// of" when that query fails). The thread-limit failures are those of
// `elementwise_launch`.
Result<driver::LaunchConfig> fixed_block_launch(const driver::Function& function,
                                                const driver::LaunchConfig& config, std::string_view name);

// For a kernel launched many times in a row: its thread limit queried once, with the
// failures of `elementwise_launch`, and the two configurations from that limit.
Result<std::int32_t> thread_limit(const driver::Function& function);
driver::LaunchConfig elementwise_launch(std::int32_t limit, std::uint32_t n);
Result<driver::LaunchConfig> fixed_block_launch(const driver::Function& function, std::int32_t limit,
                                                const driver::LaunchConfig& config, std::string_view name);

// The shapes before their thread check. A full reduction over n elements: "CUDA reduction
// grid size exceeds u32" beyond 2^32 - 1 blocks. A tiled product: "CUDA matmul grid width
// exceeds u32", then "CUDA matmul grid height exceeds u32". A batch of Cholesky blocks:
// "CUDA Cholesky batch count exceeds u32".
Result<driver::LaunchConfig> full_reduction_shape(std::uint64_t n);
driver::LaunchConfig second_stage_shape();
driver::LaunchConfig block_per_output_shape(std::uint32_t count);
Result<driver::LaunchConfig> tiled_matmul_shape(std::uint64_t rows, std::uint64_t cols);
Result<driver::LaunchConfig> block_per_matrix_shape(std::uint64_t batch);

// max(1, ceil(n / 256)).
std::uint64_t full_reduction_blocks(std::uint64_t n);

// The element-wise configuration for a helper kernel of n threads (one thread for n = 0);
// "CUDA linalg thread count exceeds u32" from 2^32 on.
Result<driver::LaunchConfig> linalg_launch_config(const driver::Function& function, std::uint64_t n);

// A helper kernel of the program by name; "failed to load CUDA kernel {}: {}".
Result<driver::Function> linalg_kernel(const driver::Module& module, const std::string& name);

// Nothing when the grid fits the device; otherwise "CUDA node {} launch needs {} blocks
// in {}, beyond the device limit of {}" with the node, the extent, the axis ("x", "y" or
// "z") and the limit.
Result<void> grid_within_limits(const driver::LaunchConfig& config, NodeId node);

}  // namespace morvex::cuda::backend
