// Checks that a plan run on the emulated device computes what the CPU evaluator computes.
//
// `device_matches_cpu` evaluates the plan on the CPU and runs it twice through the
// caller's device run over an `EmulatedBinding`: once as it comes, once with reused
// device memory filled with NaN, so a kernel that counts on zeroed buffers fails the
// second run. Every output of both runs is compared with the CPU's by dtype:
//
//   float32   within max(4 ulp, 1e-6 relative): NVRTC contracts to fused multiply-adds by
//             default and device math differs from host libm by a few ulp
//   float64   within max(4 ulp, 1e-13 relative)
//   bool      exactly; and any output the caller marks `Agreement::Exact` (copies,
//             selections, comparisons, integer-valued results) bit for bit
//
// NaN agrees with NaN, infinities only with themselves; shapes and dtypes must be equal.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "emulated_binding.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::cuda::emulation::testing {

enum class Agreement { DeviceMath, Exact };

namespace detail {

inline double ulp_of(double x, TensorDType dtype) {
  const double magnitude = std::abs(x);
  if (dtype == TensorDType::F32) {
    const float f = static_cast<float>(magnitude);
    return static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()) - f);
  }
  return std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

inline bool element_agrees(double cpu, double device, TensorDType dtype, Agreement agreement) {
  if (std::isnan(cpu) || std::isnan(device)) return std::isnan(cpu) && std::isnan(device);
  if (agreement == Agreement::Exact || dtype == TensorDType::Bool) return same_bits(cpu, device);
  if (std::isinf(cpu) || std::isinf(device)) return cpu == device;
  const double relative = dtype == TensorDType::F32 ? 1e-6 : 1e-13;
  return std::abs(device - cpu) <= std::max(4 * ulp_of(cpu, dtype), relative * std::abs(cpu));
}

}  // namespace detail

inline ::testing::AssertionResult values_agree(const DynamicTensor& cpu, const DynamicTensor& device,
                                               Agreement agreement = Agreement::DeviceMath) {
  if (cpu.shape != device.shape || cpu.dtype != device.dtype)
    return ::testing::AssertionFailure() << "shape or dtype differs from the CPU's";
  const std::vector<double> expected = cpu.storage.to_vec();
  const std::vector<double> actual = device.storage.to_vec();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!detail::element_agrees(expected[i], actual[i], cpu.dtype, agreement)) {
      std::ostringstream out;
      out.precision(17);
      out << "element " << i << ": device " << actual[i] << ", CPU " << expected[i];
      return ::testing::AssertionFailure() << out.str();
    }
  }
  return ::testing::AssertionSuccess();
}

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
