// The guard of the tests that need a real GPU: they skip where the driver cannot be
// loaded or reports no device; and how they compile their programs for device 0 and hold
// its runs to the CPU evaluator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "compiler/compiler.hpp"
#include "cuda/driver/device_objects.hpp"
#include "cuda/driver/dlopen_binding.hpp"
#include "device_tolerance.hpp"
#include "tensor_ir/eval/evaluator.hpp"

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

// The program of `outputs` compiled through the facade for device 0 at the default
// precision, or at precision "float64" when `float64` is set.
inline compiler::MorvexMultiOutputExecutable compile_on_device(const TensorIr& graph,
                                                               std::vector<NodeId> outputs, bool float64) {
  auto program = compiler::multi_output_program(graph, std::move(outputs));
  EXPECT_TRUE(program.has_value());
  // value() throws, ending the test, where a step failed.
  auto executable =
      compiler::compile_many_checked_with_precision(program.value(), compiler::CompileTarget::Cuda, 0, float64);
  EXPECT_TRUE(executable.has_value());
  return std::move(executable).value();
}

// Two runs of `executable`, the second over the buffers the first handed back, each
// output against the CPU evaluator's by its entry of `agreements` (`DeviceMath` where
// there is none).
inline ::testing::AssertionResult runs_agree_with_cpu(const compiler::MorvexMultiOutputExecutable& executable,
                                                      const TensorInputs& values,
                                                      const std::vector<Agreement>& agreements = {}) {
  const auto cpu = evaluate_many(compiler::compiled_plan(executable.plan), values);
  if (!cpu) return ::testing::AssertionFailure() << "the CPU evaluator failed: " << cpu.error();
  for (int run = 0; run < 2; ++run) {
    const auto device = compiler::execute(executable, values);
    if (!device) return ::testing::AssertionFailure() << "run " << run << " failed: " << device.error();
    for (std::size_t i = 0; i < cpu->size(); ++i) {
      const Agreement agreement = i < agreements.size() ? agreements[i] : Agreement::DeviceMath;
      if (::testing::AssertionResult same = values_agree((*cpu)[i], (*device)[i], agreement); !same) {
        return same << " (run " << run << ", output " << i << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace morvex::cuda::testing
