// Applies a function of one float64 to every element of a host value.
//
// Elements are read as float64 in storage order and the results collected into a new
// float64 tensor of the same shape, the pattern of every one-operand host operation.
#pragma once

#include <vector>

#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex::host_detail {

template <class Fn>
Result<DynamicTensor> map_elements(const DynamicTensor& input, Fn&& fn) {
  std::vector<double> values(input.storage.size());
  input.storage.visit([&](auto elements) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = fn(read_f64(elements[i]));
  });
  return DynamicTensor::make(input.shape, std::move(values));
}

}  // namespace morvex::host_detail
