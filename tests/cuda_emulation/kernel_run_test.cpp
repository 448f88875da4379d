// The emulated device runs hand-written kernel texts: blocks, barriers and block-shared
// memory, argument order and kinds, atomics, and a kernel the compatibility header cannot
// build.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <numeric>

#include "emulation_fixture.hpp"
#include "host_compiler.hpp"

namespace morvex::cuda::emulation {
namespace kernel_run_test_local {

using testing::EmulationTest;

class EmulatedKernels : public EmulationTest {};

// A tree reduction of each block's 128 elements through shared memory, halving the active
// threads after every barrier: a thread that ran ahead of the barrier would read partial
// sums not yet written.
constexpr const char* kBlockSum = R"(extern "C" __global__ void block_sum(const float* input, float* output) {
  __shared__ float partial[128];
  unsigned int t = threadIdx.x;
  partial[t] = input[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned int half = blockDim.x / 2; half > 0; half /= 2) {
    if (t < half) partial[t] = partial[t] + partial[t + half];
    __syncthreads();
  }
  if (t == 0) output[blockIdx.x] = partial[0];
}
)";

TEST_F(EmulatedKernels, ABlockReductionMeetsAtEachBarrierAndSumsEachBlock) {
  auto module = load(kBlockSum);
  ASSERT_NE(module, nullptr);
  std::vector<float> input(3 * 128);
  std::iota(input.begin(), input.end(), 1.0f);  // exact sums in float
  driver::DeviceBuffer<float> in = upload(input);
  driver::DeviceBuffer<float> out = zeros<float>(3);
  Result<driver::Function> function = module->function("block_sum");
  ASSERT_TRUE(function.has_value()) << function.error();
  Result<void> launched = function->launch(driver::LaunchConfig{3, 1, 1, 128, 1, 1, 0}, *stream_,
                                           driver::KernelArgs().pointer(in.address()).pointer(out.address()));
  ASSERT_TRUE(launched.has_value()) << launched.error();
  // Block b sums 128 b + 1 .. 128 b + 128.
  EXPECT_EQ(read(out), (std::vector<float>{8256.0f, 24640.0f, 41024.0f}));
  EXPECT_EQ(binding_->counters().launches_of("block_sum"), 1u);
}

TEST_F(EmulatedKernels, BlocksDoNotShareTheirSharedMemory) {
  // Only block 0 writes the shared value; block 1 reads what its own shared memory holds,
  // which a driver leaves undefined and the emulation fills with NaN.
  auto module = load(R"(extern "C" __global__ void seen(float* output) {
  __shared__ float value[1];
  if (blockIdx.x == 0 && threadIdx.x == 0) value[0] = 42.0f;
  __syncthreads();
  output[blockIdx.x * blockDim.x + threadIdx.x] = value[0];
}
)");
  ASSERT_NE(module, nullptr);
  driver::DeviceBuffer<float> out = zeros<float>(4);
  ASSERT_TRUE(module->function("seen")->launch(driver::LaunchConfig{2, 1, 1, 2, 1, 1, 0}, *stream_,
                                               driver::KernelArgs().pointer(out.address())));
  const std::vector<float> values = read(out);
  EXPECT_EQ(values[0], 42.0f);
  EXPECT_EQ(values[1], 42.0f);
  EXPECT_TRUE(std::isnan(values[2])) << values[2];
  EXPECT_TRUE(std::isnan(values[3])) << values[3];
}

TEST_F(EmulatedKernels, TwoDimensionalBlocksTransposeThroughASharedTile) {
  // Each 4 x 4 block stages its tile in shared memory and writes it back transposed, so
  // every thread reads an element another thread wrote before the barrier.
  auto module = load(R"(extern "C" __global__ void transpose(const float* in, float* out, unsigned int n) {
  __shared__ float tile[4][4];
  unsigned int x = blockIdx.x * 4 + threadIdx.x, y = blockIdx.y * 4 + threadIdx.y;
  tile[threadIdx.y][threadIdx.x] = in[y * n + x];
  __syncthreads();
  unsigned int tx = blockIdx.y * 4 + threadIdx.x, ty = blockIdx.x * 4 + threadIdx.y;
  out[ty * n + tx] = tile[threadIdx.x][threadIdx.y];
}
)");
  ASSERT_NE(module, nullptr);
  std::vector<float> input(64);
  std::iota(input.begin(), input.end(), 0.0f);
  driver::DeviceBuffer<float> in = upload(input);
  driver::DeviceBuffer<float> out = zeros<float>(64);
  ASSERT_TRUE(module->function("transpose")
                  ->launch(driver::LaunchConfig{2, 2, 1, 4, 4, 1, 0}, *stream_,
                           driver::KernelArgs().pointer(in.address()).pointer(out.address()).u32(8)));
  const std::vector<float> result = read(out);
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(result[r * 8 + c], input[c * 8 + r]) << r << " " << c;
}

// Each parameter written back by position: a swapped pair or a value read with the wrong
// width shows up as a wrong number in the wrong place.
constexpr const char* kArguments = R"(extern "C" __global__ void arguments(int a, double* out, float b,
    unsigned long long c, double d, unsigned int e, long long f) {
  out[0] = a;
  out[1] = b;
  out[2] = (double)c;
  out[3] = d;
  out[4] = e;
  out[5] = (double)f;
}
)";

TEST_F(EmulatedKernels, ArgumentsArriveInParameterOrderReadByTheKernelsOwnTypes) {
  auto module = load(kArguments);
  ASSERT_NE(module, nullptr);
  driver::DeviceBuffer<double> out = zeros<double>(6);
  Result<void> launched = module->function("arguments")
                              ->launch(driver::LaunchConfig{}, *stream_,
                                       driver::KernelArgs()
                                           .i32(-7)
                                           .pointer(out.address())
                                           .f32(0.5f)
                                           .u64(1ULL << 40)
                                           .f64(-2.25)
                                           .u32(4000000000u)
                                           .u64(static_cast<std::uint64_t>(-3LL)));
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(read(out), (std::vector<double>{-7.0, 0.5, 1099511627776.0, -2.25, 4000000000.0, -3.0}));
}

TEST_F(EmulatedKernels, ALaunchWhoseArgumentsDoNotFitTheKernelFails) {
  auto module = load(kArguments);
  ASSERT_NE(module, nullptr);
  driver::DeviceBuffer<double> out = zeros<double>(6);
  const driver::Function function = *module->function("arguments");
  struct Case {
    driver::KernelArgs args;
    std::string message;
  };
  const Case cases[] = {
      {driver::KernelArgs().i32(1).pointer(out.address()),
       "CUDA_ERROR_INVALID_VALUE: invalid argument (kernel arguments takes 7 parameters, the launch passes "
       "2)"},
      {driver::KernelArgs().i32(1).pointer(out.address()).f64(0.5).u64(1).f64(1).u32(1).u64(1),
       "CUDA_ERROR_INVALID_VALUE: invalid argument (parameter 2 of kernel arguments is float, the launch "
       "passes f64)"},
      {driver::KernelArgs().u64(1).pointer(out.address()).f32(0.5f).u64(1).f64(1).u32(1).u64(1),
       "CUDA_ERROR_INVALID_VALUE: invalid argument (parameter 0 of kernel arguments is a signed 4-byte "
       "integer, the launch passes u64)"},
      // Pointers and 64-bit integers, and the signedness of 32-bit integers, are told apart.
      {driver::KernelArgs().i32(1).u64(out.address()).f32(0.5f).u64(1).f64(1).u32(1).u64(1),
       "CUDA_ERROR_INVALID_VALUE: invalid argument (parameter 1 of kernel arguments is a pointer, the launch "
       "passes u64)"},
      {driver::KernelArgs().i32(1).pointer(out.address()).f32(0.5f).pointer(out.address()).f64(1).u32(1).u64(1),
       "CUDA_ERROR_INVALID_VALUE: invalid argument (parameter 3 of kernel arguments is an 8-byte integer, the "
       "launch passes pointer)"},
      {driver::KernelArgs().u32(1).pointer(out.address()).f32(0.5f).u64(1).f64(1).u32(1).u64(1),
       "CUDA_ERROR_INVALID_VALUE: invalid argument (parameter 0 of kernel arguments is a signed 4-byte "
       "integer, the launch passes u32)"},
      {driver::KernelArgs().i32(1).pointer(out.address()).f32(0.5f).u64(1).f64(1).i32(1).u64(1),
       "CUDA_ERROR_INVALID_VALUE: invalid argument (parameter 5 of kernel arguments is an unsigned 4-byte "
       "integer, the launch passes i32)"},
  };
  for (const Case& c : cases) {
    Result<void> launched = function.launch(driver::LaunchConfig{}, *stream_, c.args);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error(), c.message);
  }
  EXPECT_EQ(binding_->counters().launches_of("arguments"), 0u);
}

TEST_F(EmulatedKernels, PointerArgumentsOutsideLiveAllocationsFail) {
  auto module = load(kArguments);
  ASSERT_NE(module, nullptr);
  const driver::DevicePtr stale = [&] {
    driver::DeviceBuffer<double> gone = zeros<double>(6);
    return gone.address();
  }();
  Result<void> launched =
      module->function("arguments")
          ->launch(driver::LaunchConfig{}, *stream_,
                   driver::KernelArgs().i32(1).pointer(stale).f32(1).u64(1).f64(1).u32(1).u64(1));
  ASSERT_FALSE(launched.has_value());
  EXPECT_NE(launched.error().find("pointer parameter 1 of kernel arguments"), std::string::npos)
      << launched.error();
  EXPECT_NE(launched.error().find("outside every live allocation of device 0"), std::string::npos)
      << launched.error();
}

// Every thread swaps its own index into one of four slots and keeps what it took out: the
// values taken out of a slot and the one left in it are exactly its initial value and the
// indices of the threads that hit it, whatever the order of the threads.
TEST_F(EmulatedKernels, AtomicExchangeLosesNoValueForEachElementType) {
  // Which thread takes which value out depends on the order of the threads, on a device
  // as here, so the two orders of a launch may leave different values.
  binding_->set_check_thread_order(false);
  auto module = load(R"(
template <class T>
__device__ void swap_in(T* slots, T* taken, T value) {
  taken[threadIdx.x] = atomicExch(&slots[threadIdx.x % 4], value);
}
extern "C" __global__ void swap_int(int* slots, int* taken) { swap_in(slots, taken, (int)threadIdx.x); }
extern "C" __global__ void swap_unsigned(unsigned int* slots, unsigned int* taken) {
  swap_in(slots, taken, threadIdx.x);
}
extern "C" __global__ void swap_wide(unsigned long long* slots, unsigned long long* taken) {
  swap_in(slots, taken, (unsigned long long)threadIdx.x << 33);
}
extern "C" __global__ void swap_float(float* slots, float* taken) { swap_in(slots, taken, threadIdx.x + 0.5f); }
)");
  ASSERT_NE(module, nullptr);
  auto check = [&]<class T>(const char* entry, T initial, auto value_of) {
    driver::DeviceBuffer<T> slots = upload(std::vector<T>(4, initial));
    driver::DeviceBuffer<T> taken = zeros<T>(64);
    ASSERT_TRUE(module->function(entry)->launch(
        driver::LaunchConfig{1, 1, 1, 64, 1, 1, 0}, *stream_,
        driver::KernelArgs().pointer(slots.address()).pointer(taken.address())));
    const std::vector<T> left = read(slots);
    const std::vector<T> out = read(taken);
    for (unsigned int slot = 0; slot < 4; ++slot) {
      std::vector<T> seen{left[slot]};
      std::vector<T> expected{initial};
      for (unsigned int t = slot; t < 64; t += 4) {
        seen.push_back(out[t]);
        expected.push_back(value_of(t));
      }
      std::sort(seen.begin(), seen.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected) << entry << " slot " << slot;
    }
  };
  check.operator()<int>("swap_int", -1, [](unsigned t) { return static_cast<int>(t); });
  check.operator()<unsigned int>("swap_unsigned", 999u, [](unsigned t) { return t; });
  check.operator()<unsigned long long>("swap_wide", 7ULL,
                                       [](unsigned t) { return static_cast<unsigned long long>(t) << 33; });
  check.operator()<float>("swap_float", -1.0f, [](unsigned t) { return t + 0.5f; });
}

TEST_F(EmulatedKernels, AKernelUsingAnIntrinsicTheHeaderLacksFailsToLoadWithTheCompilersMessage) {
  // NVRTC knows the intrinsic, so the program compiles for the device; the host build fails.
  Result<driver::CompiledProgram> program = binding_->compile_program(
      "extern \"C\" __global__ void clamp01(float* x) { x[threadIdx.x] = __saturatef(x[threadIdx.x]); }\n");
  ASSERT_TRUE(program.has_value()) << program.error();
  Result<std::shared_ptr<const driver::Module>> module = driver::Module::load(context_, *program);
  ASSERT_FALSE(module.has_value());
  std::cout << module.error() << "\n";
  EXPECT_TRUE(module.error().starts_with(
      "failed to load CUDA device program: CUDA_ERROR_INVALID_IMAGE: device kernel "
      "image is invalid (host compilation of the device program failed: "))
      << module.error();
  EXPECT_NE(module.error().find("'__saturatef' was not declared in this scope"), std::string::npos)
      << module.error();
}

TEST_F(EmulatedKernels, ATextIsCompiledForTheHostAtMostOnceHoweverOftenItIsLoaded) {
  const std::string source = "extern \"C\" __global__ void cached(float* x) { x[0] = 1.0f; }\n";
  const HostCompileStats before = host_compile_stats();
  Result<std::string> first = host_shared_object(source);
  Result<std::string> second = host_shared_object(source);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first, second);
  ASSERT_NE(load(source), nullptr);
  const HostCompileStats after = host_compile_stats();
  // Compiled by this call or an earlier run sharing the cache; found in it from then on.
  EXPECT_LE(after.compiles - before.compiles, 1u);
  EXPECT_EQ((after.compiles - before.compiles) + (after.cache_hits - before.cache_hits), 3u);
}

TEST_F(EmulatedKernels, AProgramWhosePtxLacksAnEntryOfItsTextIsRefused) {
  // The text the emulation runs must be the one NVRTC compiled: the PTX names every entry.
  Result<driver::CompiledProgram> compiled =
      binding_->compile_program("extern \"C\" __global__ void one() {}\n");
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  driver::CompiledProgram program = *compiled;
  program.source += "extern \"C\" __global__ void two() {}\n";
  Result<std::shared_ptr<const driver::Module>> module = driver::Module::load(context_, program);
  ASSERT_FALSE(module.has_value());
  EXPECT_EQ(
      module.error(),
      "failed to load CUDA device program: CUDA_ERROR_INVALID_IMAGE: device kernel image is invalid (the PTX "
      "has no entry two)");
}

TEST_F(EmulatedKernels, TheEntryNamesAreTheGlobalFunctionsOfTheText) {
  EXPECT_EQ(kernel_entry_names(R"(// __global__ void commented(
__device__ float helper(float x) { return x; }
extern "C" __global__ void first(float* x) { const char* s = "__global__ void quoted("; }
extern "C" __global__ void __launch_bounds__(256) second(float* x, int n) {}
extern "C" __global__ __launch_bounds__(128, 2) void third() {}
)"),
            (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace kernel_run_test_local
}  // namespace morvex::cuda::emulation
