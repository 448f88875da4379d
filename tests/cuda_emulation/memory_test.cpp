// Emulated device memory: fresh and reused allocations, the NaN switch, copies outside
// the allocations, the counters, function attributes and several devices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "emulation_fixture.hpp"

namespace morvex::cuda::emulation {
namespace memory_test_local {

using testing::EmulationTest;

// Adds nothing to EmulationTest, so each test here uses the fixture's binding_, context_ and
// stream_ on a single emulated device.
class EmulatedMemory : public EmulationTest {};

// Applies std::isnan to each element, so it also holds for an empty vector; the poisoned read
// below has five elements, so that case never comes up.
bool all_nan(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

TEST_F(EmulatedMemory, FreshMemoryIsZeroAndReusedMemoryIsStaleOrNaNWithTheSwitch) {
  Result<driver::DeviceBuffer<double>> fresh = driver::DeviceBuffer<double>::allocate(stream_, 5);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(read(*fresh), std::vector<double>(5, 0.0));
  const std::vector<double> values{1, 2, 3, 4, 5};
  ASSERT_TRUE(fresh->upload(values));
  // The next line's move-assignment releases this five-double block to the pool, and the kept
  // address lets the later allocations of five doubles show that they got the same block back.
  const driver::DevicePtr address = fresh->address();
  *fresh = std::move(*driver::DeviceBuffer<double>::allocate(stream_, 1));  // frees the five

  // The pool hands the block out again with what it held.
  Result<driver::DeviceBuffer<double>> stale = driver::DeviceBuffer<double>::allocate(stream_, 5);
  EXPECT_EQ(stale->address(), address);
  EXPECT_EQ(read(*stale), values);
  *stale = std::move(*driver::DeviceBuffer<double>::allocate(stream_, 1));

  // From here on, a reused block is filled with NaN instead of keeping its old contents. Only
  // reuse is affected: the 64-double allocation below has never been used and still reads zero.
  binding_->set_poison_reused_memory(true);
  Result<driver::DeviceBuffer<double>> poisoned = driver::DeviceBuffer<double>::allocate(stream_, 5);
  EXPECT_EQ(poisoned->address(), address);
  EXPECT_TRUE(all_nan(read(*poisoned)));
  // A block never used before is still zero.
  Result<driver::DeviceBuffer<double>> other = driver::DeviceBuffer<double>::allocate(stream_, 64);
  EXPECT_EQ(read(*other), std::vector<double>(64, 0.0));
}

TEST_F(EmulatedMemory, CopiesOutsideEveryLiveAllocationFailLoudly) {
  driver::DeviceBuffer<float> buffer = zeros<float>(4);
  const std::vector<float> five(5, 1.0f);
  driver::Binding& b = *binding_;
  const driver::RawContext c = context_->raw();
  const driver::RawStream s = stream_->raw();
  float host[8] = {};
  struct Case {
    const char* name;
    Result<void> result;
    std::string detail;
  };
  // The buffer holds 4 floats, which is 16 bytes, so `end` is one past its last byte and even a
  // one-byte memset there falls outside.
  const driver::DevicePtr end = buffer.address() + 16;
  // Each case overruns in a different way: a 20-byte upload into 16 bytes, a 16-byte read starting
  // at byte 4 that would end at byte 20, a copy from address 0x1234 that no allocation covers, and
  // a memset at `end`.
  const Case cases[] = {
      {"upload past the end", b.copy_host_to_device(c, s, buffer.address(), five.data(), 20),
       "a copy destination of 20 bytes at "},
      {"read past the end", b.read_device_to_host(c, s, host, buffer.address() + 4, 16),
       "a copy source of 16 bytes at "},
      {"copy from nowhere", b.copy_device_to_device(c, s, buffer.address(), 0x1234, 4),
       "a copy source of 4 bytes at 0x1234"},
      {"memset past the end", b.memset_bytes(c, s, end, 0, 1), "a memset of 1 bytes at "},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.result.has_value()) << k.name;
    // The error starts with the driver-style code and message, followed by a parenthesised detail.
    // Only the detail's prefix is compared, because buffer addresses differ from run to run; the
    // fixed 0x1234 source is the exception.
    EXPECT_TRUE(k.result.error().starts_with("CUDA_ERROR_INVALID_VALUE: invalid argument (" + k.detail))
        << k.result.error();
    EXPECT_NE(k.result.error().find("is outside every live allocation of device 0"), std::string::npos)
        << k.name;
  }
  // Exactly up to the end is fine.
  EXPECT_TRUE(b.read_device_to_host(c, s, host, buffer.address() + 4, 12));
}

TEST_F(EmulatedMemory, CountersRecordAllocationsCopiesLaunchesAndSynchronisations) {
  auto module = load(R"(extern "C" __global__ void twice(float* x) { x[threadIdx.x] = 2.0f * x[threadIdx.x]; }
extern "C" __global__ void unused() {}
)");
  ASSERT_NE(module, nullptr);
  // Counting starts at zero here, so the expectations below cover only the block that follows and
  // the buffer's release when it closes.
  binding_->reset_counters();
  {
    driver::DeviceBuffer<float> x = upload(std::vector<float>{1, 2, 3});
    const driver::Function twice = *module->function("twice");
    // Three in-place doublings turn 1, 2, 3 into 8, 16, 24. That is why launches_of("twice") is 3
    // and the kernel that is never launched stays at 0.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(twice.launch(driver::LaunchConfig{1, 1, 1, 3, 1, 1, 0}, *stream_,
                               driver::KernelArgs().pointer(x.address())));
    // This is the only synchronize in the block. The test then expects read(x) to add a download
    // but no synchronization, with upload on the line above as the single upload.
    ASSERT_TRUE(stream_->synchronize());
    EXPECT_EQ(read(x), (std::vector<float>{8, 16, 24}));
    // x is still alive inside the block; leaving the block frees it, which gives frees == 1 and
    // zero live allocations afterwards.
    EXPECT_EQ(binding_->live_allocations(), 1u);
  }
  const EmulationCounters counters = binding_->counters();
  EXPECT_EQ(counters.allocations, 1u);
  EXPECT_EQ(counters.frees, 1u);
  EXPECT_EQ(counters.uploads, 1u);
  EXPECT_EQ(counters.downloads, 1u);
  EXPECT_EQ(counters.synchronizations, 1u);
  EXPECT_EQ(counters.launches_of("twice"), 3u);
  EXPECT_EQ(counters.launches_of("unused"), 0u);
  EXPECT_EQ(binding_->live_allocations(), 0u);
}

TEST_F(EmulatedMemory, FunctionAttributesAndTheBlockSizeLimitFollowTheConfiguration) {
  auto module = load(R"(extern "C" __global__ void narrow(float* x) { x[threadIdx.x] = 1.0f; }
extern "C" __global__ void plain(float* x) { x[threadIdx.x] = 1.0f; }
)");
  ASSERT_NE(module, nullptr);
  // Caps `narrow` at 128 threads per block and leaves its register count unset. Asking for
  // Registers therefore fails with not-supported, while `plain` reports the defaults of 1024 and
  // 32.
  binding_->set_function_limits("narrow", FunctionLimits{128, std::nullopt});
  const driver::Function narrow = *module->function("narrow");
  const driver::Function plain = *module->function("plain");
  EXPECT_EQ(plain.attribute(driver::FunctionAttribute::MaxThreadsPerBlock), 1024);
  EXPECT_EQ(plain.attribute(driver::FunctionAttribute::Registers), 32);
  EXPECT_EQ(narrow.attribute(driver::FunctionAttribute::MaxThreadsPerBlock), 128);
  Result<int> registers = narrow.attribute(driver::FunctionAttribute::Registers);
  ASSERT_FALSE(registers.has_value());
  EXPECT_TRUE(registers.error().starts_with("CUDA_ERROR_NOT_SUPPORTED: operation not supported"))
      << registers.error();

  // 256 floats, so that every thread of the 256-thread launches writes inside the buffer.
  driver::DeviceBuffer<float> x = zeros<float>(256);
  EXPECT_TRUE(narrow.launch(driver::LaunchConfig{1, 1, 1, 128, 1, 1, 0}, *stream_,
                            driver::KernelArgs().pointer(x.address())));
  // 256 threads exceed narrow's cap of 128, and the error message names both numbers.
  Result<void> wide = narrow.launch(driver::LaunchConfig{1, 1, 1, 256, 1, 1, 0}, *stream_,
                                    driver::KernelArgs().pointer(x.address()));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(
      wide.error(),
      "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES: too many resources requested for launch (kernel narrow allows 128 "
      "threads per block, the launch asks for 256)");
  EXPECT_TRUE(plain.launch(driver::LaunchConfig{1, 1, 1, 256, 1, 1, 0}, *stream_,
                           driver::KernelArgs().pointer(x.address())));
  // 2048 threads exceed plain's default limit of 1024 threads per block, so this launch fails as
  // well.
  EXPECT_FALSE(plain.launch(driver::LaunchConfig{1, 1, 1, 2048, 1, 1, 0}, *stream_,
                            driver::KernelArgs().pointer(x.address())));
}

class TwoEmulatedDevices : public EmulationTest {
 protected:
  // Only device_count is set; every other option keeps its default.
  TwoEmulatedDevices() : EmulationTest(EmulationOptions{.device_count = 2}) {}
};

TEST_F(TwoEmulatedDevices, EachDeviceHasItsOwnMemoryAndModules) {
  EXPECT_EQ(binding_->device_count(), 2);
  // With two devices the valid indices are 0 and 1, so creating a context for index 2 on the next
  // line fails.
  Result<std::shared_ptr<const driver::Context>> second = driver::Context::create(binding_, 1);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(driver::Context::create(binding_, 2).has_value());
  const std::shared_ptr<const driver::Stream> stream1 = (*second)->default_stream();
  driver::DeviceBuffer<float> on0 = upload(std::vector<float>{1, 2});
  Result<driver::DeviceBuffer<float>> on1 = driver::DeviceBuffer<float>::allocate(stream1, 2);
  ASSERT_TRUE(on1.has_value());
  // Device 0's address means nothing on device 1.
  Result<void> cross =
      binding_->copy_device_to_device((*second)->raw(), stream1->raw(), on1->address(), on0.address(), 8);
  ASSERT_FALSE(cross.has_value());
  // The message names device 1 because the copy is issued through device 1's context and stream,
  // where device 0's address is not a live allocation.
  EXPECT_NE(cross.error().find("outside every live allocation of device 1"), std::string::npos)
      << cross.error();

  // The same program loaded on both devices: each load has its own globals.
  const std::string source = R"(__device__ float total = 0.0f;
extern "C" __global__ void add(const float* x, float* out) { total = total + x[0]; out[0] = total; }
)";
  // Compiled once and loaded into both contexts, so any difference in results comes from the
  // loads, not from the program text.
  Result<driver::CompiledProgram> program = binding_->compile_program(source);
  ASSERT_TRUE(program.has_value()) << program.error();
  auto module0 = *driver::Module::load(context_, *program);
  auto module1 = *driver::Module::load(*second, *program);
  driver::DeviceBuffer<float> out0 = zeros<float>(1);
  ASSERT_TRUE(on1->upload(std::vector<float>{10, 20}));
  Result<driver::DeviceBuffer<float>> out1 = driver::DeviceBuffer<float>::zeroed(stream1, 1);
  // Two launches on device 0 with on0[0] = 1 take total to 1 and then 2, so out0 reads 2. Device
  // 1's single launch with on1[0] = 10 gives 10, which shows the two loads do not share `total`.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(module0->function("add")->launch(
        driver::LaunchConfig{}, *stream_,
        driver::KernelArgs().pointer(on0.address()).pointer(out0.address())));
  }
  ASSERT_TRUE(module1->function("add")->launch(
      driver::LaunchConfig{}, *stream1,
      driver::KernelArgs().pointer(on1->address()).pointer(out1->address())));
  EXPECT_EQ(read(out0), std::vector<float>{2});
  EXPECT_EQ(*out1->read(), std::vector<float>{10});
  // A kernel of device 1's module cannot be launched on device 0's stream.
  EXPECT_FALSE(module1->function("add")->launch(
      driver::LaunchConfig{}, *stream_, driver::KernelArgs().pointer(on0.address()).pointer(out0.address())));
}

}  // namespace memory_test_local
}  // namespace morvex::cuda::emulation
