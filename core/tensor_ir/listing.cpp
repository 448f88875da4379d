/*
 * Builds a tensor type's text from its shape and element type: shape {2, 3} gives "tensor<2x3x"
 * plus the type's name and ">".
 */
#include "tensor_ir/listing.hpp"

namespace morvex {

std::string format_tensor_type(std::span<const std::size_t> shape, TensorDType dtype) {
  std::string out = "tensor<";
  for (const std::size_t extent : shape) {
    out += std::to_string(extent);
    out += 'x';
  }
  // Bool prints as i1; an empty shape leaves only the type name.
  out += dtype == TensorDType::Bool ? "i1" : dtype_name(dtype);
  out += '>';
  return out;
}

}  // namespace morvex
