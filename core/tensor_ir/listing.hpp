// Text forms of graph types shared by the IR listing, the StableHLO text, region lines
// and debug output.
#pragma once

#include <span>
#include <string>

#include "tensor_ir/dtype.hpp"

namespace morvex {

// "tensor<2x3xf32>", "tensor<f64>", "tensor<4xi1>".
std::string format_tensor_type(std::span<const std::size_t> shape, TensorDType dtype);

}  // namespace morvex
