// A test fixture over the emulated device: an `EmulatedBinding`, the primary context of
// device 0 made through the product's own device objects, and helpers that compile a
// kernel text (skipping the test where NVRTC is missing), fill and read buffers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cuda/driver/device_objects.hpp"
#include "emulated_binding.hpp"

namespace morvex::cuda::emulation::testing {

class EmulationTest : public ::testing::Test {
 protected:
  explicit EmulationTest(EmulationOptions options = {})
      : binding_(std::make_shared<EmulatedBinding>(options)) {}

  void SetUp() override {
    if (Result<void> nvrtc = binding_->ensure_nvrtc_available(); !nvrtc)
      GTEST_SKIP() << "NVRTC is not available here: " << nvrtc.error();
    Result<std::shared_ptr<const driver::Context>> context = driver::Context::create(binding_, 0);
    ASSERT_TRUE(context.has_value()) << context.error();
    context_ = *context;
    stream_ = context_->default_stream();
  }

  // The module of a kernel text, through NVRTC and the emulated load.
  std::shared_ptr<const driver::Module> load(const std::string& source) {
    Result<driver::CompiledProgram> program = binding_->compile_program(source);
    EXPECT_TRUE(program.has_value()) << program.error();
    if (!program) return nullptr;
    Result<std::shared_ptr<const driver::Module>> module = driver::Module::load(context_, *program);
    EXPECT_TRUE(module.has_value()) << module.error();
    return module.value_or(nullptr);
  }

  template <class T>
  driver::DeviceBuffer<T> upload(const std::vector<T>& values) {
    Result<driver::DeviceBuffer<T>> buffer = driver::DeviceBuffer<T>::allocate(stream_, values.size());
    EXPECT_TRUE(buffer.has_value()) << buffer.error();
    Result<void> uploaded = buffer->upload(std::span<const T>(values));
    EXPECT_TRUE(uploaded.has_value()) << uploaded.error();
    return std::move(*buffer);
  }

  template <class T>
  driver::DeviceBuffer<T> zeros(std::size_t len) {
    return upload(std::vector<T>(len, T(0)));
  }

  template <class T>
  std::vector<T> read(const driver::DeviceBuffer<T>& buffer) {
    Result<std::vector<T>> values = buffer.read();
    EXPECT_TRUE(values.has_value()) << values.error();
    return values.value_or(std::vector<T>{});
  }

  std::shared_ptr<EmulatedBinding> binding_;
  std::shared_ptr<const driver::Context> context_;
  std::shared_ptr<const driver::Stream> stream_;
};

}  // namespace morvex::cuda::emulation::testing
