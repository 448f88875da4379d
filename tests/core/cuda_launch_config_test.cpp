// Launch sizes of the CUDA back end over the pretend driver: the element-wise block follows
// the kernel's thread limit, fixed blocks are refused with the kernel's register count, the
// named shapes and their size limits, and the device's grid limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "cuda/backend/launch_config.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda_fake_libraries.hpp"
#include "support/format.hpp"

namespace morvex::cuda::backend {
namespace cuda_launch_config_test_local {

using cuda::testing::fake_cuda;
using cuda::testing::FakeFile;
using cuda::testing::FakeLibraryKind;
using cuda::testing::FakeLoader;
using driver::LaunchConfig;

// The fake driver's message for any query it is told to fail; the tests expect it verbatim at the
// end of the back end's own error text.
constexpr const char* kFakeError = "CUDA_ERROR_FROM_FAKE: the fake driver says no";

// Each test resets the shared fake state first, so limits and failure flags set by an earlier test
// do not leak in, then registers a driver library under the loaded name, opens device 0 and loads
// a module.
class CudaLaunchConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    cuda::testing::reset_fake_cuda();
    loader_->files["libcuda.so.1"] = FakeFile{FakeLibraryKind::Driver, {}};
    context_ = *driver::Context::create(binding_, 0);
    module_ = *driver::Module::load(context_, driver::CompiledProgram{"text", "ptx", ""});
  }

  // Looked up again on every call, so each launch query sees the fake limits set just before it.
  driver::Function function() { return *module_->function("morvex_node_0"); }

  std::shared_ptr<FakeLoader> loader_ = std::make_shared<FakeLoader>();
  std::shared_ptr<driver::Binding> binding_ = driver::make_dlopen_binding(loader_);
  std::shared_ptr<const driver::Context> context_;
  std::shared_ptr<const driver::Module> module_;
};

// A one-dimensional launch: grid blocks by block threads in x, one in y and z, last field zero.
LaunchConfig linear(std::uint32_t grid, std::uint32_t block) {
  return LaunchConfig{grid, 1, 1, block, 1, 1, 0};
}

// The block is the thread limit capped at 1024 and is not shrunk to fit n, and the grid is ceil(n
// / block): 1000 at limit 256 gives 4 blocks, 1025 at limit 2048 gives 2 blocks of 1024, and 2^32
// - 1 at 1024 gives 4194304.
TEST_F(CudaLaunchConfig, TheElementwiseBlockFollowsTheThreadLimit) {
  struct Case {
    std::uint32_t n;
    int limit;
    LaunchConfig expected;
  };
  const Case cases[] = {
      {1000, 1024, linear(1, 1024)},
      {1000, 256, linear(4, 256)},
      {1025, 2048, linear(2, 1024)},
      {1, 1024, linear(1, 1024)},
      // ceil without n + b - 1, which would wrap around in 32 bits.
      {4294967295u, 1024, linear(4194304, 1024)},
      {4294967295u, 1, linear(4294967295u, 1)},
  };
  for (const Case& c : cases) {
    fake_cuda().max_threads_per_block = c.limit;
    const Result<LaunchConfig> config = elementwise_launch(function(), c.n);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(*config, c.expected) << c.n << " with limit " << c.limit;
  }
}

// Zero and negative limits are refused by both launch kinds; with thread_limit_result set, the
// query itself fails and its error is wrapped.
TEST_F(CudaLaunchConfig, ThreadLimitFailures) {
  for (const int limit : {0, -3}) {
    fake_cuda().max_threads_per_block = limit;
    EXPECT_EQ(elementwise_launch(function(), 10).error(),
              format("CUDA kernel reports an invalid thread limit of {}", limit));
    EXPECT_EQ(fixed_block_launch(function(), second_stage_shape(), "sum").error(),
              format("CUDA kernel reports an invalid thread limit of {}", limit));
  }
  fake_cuda().max_threads_per_block = 1024;
  fake_cuda().thread_limit_result = 1;
  EXPECT_EQ(elementwise_launch(function(), 10).error(),
            std::string("failed to query the CUDA kernel thread limit: ") + kFakeError);
}

// The tile shape for 64 rows and 33 columns is 2 by 2 blocks of 16 by 16, ceil(33 / 32) and
// ceil(64 / 32); both fixed shapes need 256 threads, so a limit of 128 refuses them, quoting the
// fake's register count, or "unknown" once registers_result makes that query fail.
TEST_F(CudaLaunchConfig, FixedBlocksAreRefusedBeyondTheLimitNamingTheRegisters) {
  const LaunchConfig second = second_stage_shape();
  EXPECT_EQ(second, linear(1, 256));
  fake_cuda().max_threads_per_block = 256;
  EXPECT_EQ(*fixed_block_launch(function(), second, "sum"), second);
  const LaunchConfig tiles = *tiled_matmul_shape(64, 33);
  EXPECT_EQ(tiles, (LaunchConfig{2, 2, 1, 16, 16, 1, 0}));
  EXPECT_EQ(*fixed_block_launch(function(), tiles, "matmul"), tiles);

  fake_cuda().max_threads_per_block = 128;
  EXPECT_EQ(fixed_block_launch(function(), second, "sum").error(),
            "CUDA sum kernel needs 256 threads per block, but this device can launch it with at most 128 "
            "(CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses 40 registers per thread)");
  fake_cuda().registers_result = 1;
  EXPECT_EQ(fixed_block_launch(function(), tiles, "matmul").error(),
            "CUDA matmul kernel needs 256 threads per block, but this device can launch it with at most 128 "
            "(CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK; the kernel uses an unknown number of registers per "
            "thread)");
}

// Full reductions take ceil(n / 256) blocks with at least one, so 0 still gives 1; 256 times (2^32
// - 1) elements is the last that fits a u32 grid, and a tiled product needs more than 2^32 tiles
// of 32 along a side to overflow.
TEST_F(CudaLaunchConfig, NamedShapesAndTheirSizeLimits) {
  struct Blocks {
    std::uint64_t n, blocks;
  };
  for (const Blocks c : {Blocks{0, 1}, {256, 1}, {257, 2}, {512, 2}, {513, 3}}) {
    EXPECT_EQ(full_reduction_blocks(c.n), c.blocks) << c.n;
  }
  EXPECT_EQ(*full_reduction_shape(257), linear(2, 256));
  EXPECT_EQ(*full_reduction_shape(4294967295ull * 256), linear(4294967295u, 256));
  EXPECT_EQ(full_reduction_shape(4294967295ull * 256 + 1).error(), "CUDA reduction grid size exceeds u32");
  EXPECT_EQ(block_per_output_shape(7), linear(7, 256));
  EXPECT_EQ(*block_per_matrix_shape(12), linear(12, 256));
  EXPECT_EQ(block_per_matrix_shape(4294967296ull).error(), "CUDA Cholesky batch count exceeds u32");
  EXPECT_EQ(*tiled_matmul_shape(32, 32), (LaunchConfig{1, 1, 1, 16, 16, 1, 0}));
  EXPECT_EQ(tiled_matmul_shape(1, 4294967296ull * 32 + 1).error(), "CUDA matmul grid width exceeds u32");
  EXPECT_EQ(tiled_matmul_shape(4294967296ull * 32 + 1, 1).error(), "CUDA matmul grid height exceeds u32");
  EXPECT_EQ(text::node_kernel_name(12), "morvex_node_12");
}

// Linear algebra helpers launch 1024-thread blocks, one block even for zero threads; 2^32 - 1
// threads round up to 4194304 blocks, while 2^32 threads are refused.
TEST_F(CudaLaunchConfig, HelperKernels) {
  EXPECT_EQ(*linalg_launch_config(function(), 0), linear(1, 1024));
  EXPECT_EQ(*linalg_launch_config(function(), 4294967295ull), linear(4194304, 1024));
  EXPECT_EQ(linalg_launch_config(function(), 4294967296ull).error(), "CUDA linalg thread count exceeds u32");
  EXPECT_TRUE(linalg_kernel(*module_, "morvex_qr_signs").has_value());
  EXPECT_EQ(linalg_kernel(*module_, "absent").error(),
            std::string("failed to load CUDA kernel absent: ") + kFakeError);
}

// The device allows 2^31 - 1 blocks in x and 65535 in y and z; the second argument is only the
// node number quoted in the message.
TEST_F(CudaLaunchConfig, GridsBeyondTheDeviceLimitsNameTheirNode) {
  EXPECT_TRUE(grid_within_limits(linear(2147483647u, 1024), 4).has_value());
  EXPECT_TRUE(grid_within_limits(LaunchConfig{1, 65535, 65535, 16, 16, 1, 0}, 4).has_value());
  EXPECT_EQ(grid_within_limits(linear(2147483648u, 1), 4).error(),
            "CUDA node 4 launch needs 2147483648 blocks in x, beyond the device limit of 2147483647");
  // A tiled product of 65535 * 32 + 1 rows: within u32, beyond the device's 65535 rows of tiles.
  const LaunchConfig tall = *tiled_matmul_shape(65535ull * 32 + 1, 32);
  EXPECT_EQ(grid_within_limits(tall, 9).error(),
            "CUDA node 9 launch needs 65536 blocks in y, beyond the device limit of 65535");
  EXPECT_EQ(grid_within_limits(LaunchConfig{1, 1, 70000, 1, 1, 1, 0}, 2).error(),
            "CUDA node 2 launch needs 70000 blocks in z, beyond the device limit of 65535");
}

}  // namespace cuda_launch_config_test_local
}  // namespace morvex::cuda::backend
