// How closely a device's result must agree with the CPU evaluator's, by dtype:
//
//   float32   within max(4 ulp, 1e-6 relative): NVRTC contracts to fused multiply-adds by
//             default and device math differs from host libm by a few ulp
//   float64   within max(4 ulp, 1e-13 relative)
//   bool      exactly; and any output the caller marks `Agreement::Exact` (copies,
//             selections, comparisons, integer-valued results) bit for bit
//
// NaN agrees with NaN, infinities only with themselves; shapes and dtypes must be equal.
// Shared by the emulated device's suites and the tests that run on a real GPU.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex::cuda::testing {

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

}  // namespace morvex::cuda::testing
