// The guard of the tests that need a real GPU: they skip where the driver cannot be
// loaded or reports no device.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"

// Declares `context`, the primary context of device 0 through the process's binding, or
// skips the test.
#define MORVEX_REQUIRE_DEVICE(context)                                                         \
  std::shared_ptr<const ::morvex::cuda::driver::Context> context;                              \
  do {                                                                                         \
    std::shared_ptr<::morvex::cuda::driver::Binding> morvex_binding_ =                         \
        ::morvex::cuda::driver::system_binding();                                              \
    if (::morvex::Result<void> driver = morvex_binding_->ensure_driver_available(); !driver) { \
      GTEST_SKIP() << driver.error();                                                          \
    }                                                                                          \
    ::morvex::Result<int> morvex_count_ = morvex_binding_->device_count();                     \
    if (!morvex_count_ || *morvex_count_ < 1) GTEST_SKIP() << "no CUDA device is present";     \
    ::morvex::Result<std::shared_ptr<const ::morvex::cuda::driver::Context>> morvex_made_ =    \
        ::morvex::cuda::driver::Context::create(morvex_binding_, 0);                           \
    ASSERT_TRUE(morvex_made_.has_value()) << morvex_made_.error();                             \
    context = *morvex_made_;                                                                   \
  } while (false)

namespace morvex::cuda::testing {

// The program of `outputs` compiled for device 0 through the process's driver, at the
// default precision for float32 and at precision "float64" for float64.
inline compiler::MorvexMultiOutputExecutable compile_on_device(const TensorIr& graph,
                                                               std::vector<NodeId> outputs,
                                                               TensorDType dtype) {
  auto program = compiler::multi_output_program(graph, std::move(outputs));
  auto executable = compiler::compile_many_checked_with_precision(*program, compiler::CompileTarget::Cuda, 0,
                                                                  dtype == TensorDType::F64);
  EXPECT_TRUE(executable.has_value());
  return std::move(*executable);
}

}  // namespace morvex::cuda::testing
