// Checks that a plan run on the emulated device computes what the CPU evaluator computes.
//
// `device_matches_cpu` evaluates the plan on the CPU and runs it twice through the
// caller's device run over an `EmulatedBinding`: once as it comes, once with reused
// device memory filled with NaN, so a kernel that counts on zeroed buffers fails the
// second run. Every output of both runs is compared with the CPU's by dtype, within the
// device tolerances of device_tolerance.hpp.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "device_tolerance.hpp"
#include "emulated_binding.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::emulation::testing {

using cuda::testing::Agreement;
using cuda::testing::values_agree;

// A run of a plan on the device: one value per entry of the plan's `output_node_ids`.
using DeviceRun =
    std::function<Result<std::vector<DynamicTensor>>(const TensorExecutionPlan&, const TensorInputs&)>;

// `agreements` gives each output's agreement; missing entries are `DeviceMath`.
inline ::testing::AssertionResult device_matches_cpu(EmulatedBinding& binding,
                                                     const TensorExecutionPlan& plan,
                                                     const TensorInputs& inputs, const DeviceRun& run,
                                                     const std::vector<Agreement>& agreements = {}) {
  Result<std::vector<DynamicTensor>> cpu = evaluate_many(plan, inputs);
  if (!cpu) return ::testing::AssertionFailure() << "the CPU evaluator failed: " << cpu.error();
  for (const bool poisoned : {false, true}) {
    const char* which = poisoned ? "second device run (reused memory NaN)" : "first device run";
    binding.set_poison_reused_memory(poisoned);
    Result<std::vector<DynamicTensor>> device = run(plan, inputs);
    binding.set_poison_reused_memory(false);
    if (!device) return ::testing::AssertionFailure() << which << " failed: " << device.error();
    if (device->size() != cpu->size())
      return ::testing::AssertionFailure()
             << which << " gave " << device->size() << " outputs, the CPU " << cpu->size();
    for (std::size_t i = 0; i < cpu->size(); ++i) {
      const Agreement agreement = i < agreements.size() ? agreements[i] : Agreement::DeviceMath;
      if (::testing::AssertionResult same = values_agree((*cpu)[i], (*device)[i], agreement); !same)
        return ::testing::AssertionFailure() << which << ", output " << i << ": " << same.message();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace morvex::cuda::emulation::testing
