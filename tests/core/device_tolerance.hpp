// How closely a device's result must agree with the CPU evaluator's, by dtype:
//
//   float32   within max(4 ulp, 1e-6 relative): NVRTC contracts to fused multiply-adds by
//             default and device math differs from host libm by a few ulp
//   float64   within max(4 ulp, 1e-13 relative)
//   bool      exactly; and any output the caller marks `Agreement::Exact` (copies,
//             selections, comparisons, integer-valued results) bit for bit
//
// `Agreement::Accumulated` is for values a device loop accumulates step after step in the
// element type (a carry after many steps, gradients summed over the steps and the lanes)
// where the CPU evaluator accumulates in float64 and rounds once: every element within
// 1e-5 (float32) or 1e-12 (float64) of the largest magnitude of the CPU's tensor, so
// elements that cancel to almost nothing are held to the tensor's scale.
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

enum class Agreement { DeviceMath, Exact, Accumulated };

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

// `scale`: the largest finite magnitude of the CPU's tensor (read by `Accumulated` only).
inline bool element_agrees(double cpu, double device, TensorDType dtype, Agreement agreement, double scale = 0) {
  if (std::isnan(cpu) || std::isnan(device)) return std::isnan(cpu) && std::isnan(device);
  if (agreement == Agreement::Exact || dtype == TensorDType::Bool) return same_bits(cpu, device);
  if (std::isinf(cpu) || std::isinf(device)) return cpu == device;
  if (agreement == Agreement::Accumulated) {
    const double relative = dtype == TensorDType::F32 ? 1e-5 : 1e-12;
    return std::abs(device - cpu) <= std::max(4 * ulp_of(cpu, dtype), relative * scale);
  }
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
  double scale = 0;
  for (const double v : expected) scale = std::isfinite(v) ? std::max(scale, std::abs(v)) : scale;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!detail::element_agrees(expected[i], actual[i], cpu.dtype, agreement, scale)) {
      std::ostringstream out;
      out.precision(17);
      out << "element " << i << ": device " << actual[i] << ", CPU " << expected[i];
      return ::testing::AssertionFailure() << out.str();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace morvex::cuda::testing
