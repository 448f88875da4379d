// The Adam element formula written out as CUDA C: an arithmetic for `adam_element` whose
// values are expression texts.
//
// Each operation returns the parenthesised expression of one operation; `bind` and
// `when_nonzero` emit a statement into `body` and return the name to use from then on.
// Run through `adam_element` with the inputs "value", "gradient_value",
// "first_moment[index]" and "second_moment[index]" and the coefficients below, it leaves
// the statements of the device Adam kernel in `body` and returns the new parameter's
// expression, so the device applies the host's operations in the host's order and
// grouping. Written for float, as every generated text; the float64 program rewrites it.
#pragma once

#include <string>

#include "tensor_ir/optimizer/adam_element.hpp"

namespace morvex::cuda::text {

struct SourceArith {
  using Value = std::string;
  // The statements emitted so far, each indented by four spaces and ended by a newline.
  std::string body;

  std::string add(const std::string& a, const std::string& b);
  std::string sub(const std::string& a, const std::string& b);
  std::string mul(const std::string& a, const std::string& b);
  std::string div(const std::string& a, const std::string& b);
  std::string sqrt(const std::string& a);
  // Emits "float {name} = {a};" and returns the name.
  std::string bind(const char* name, const std::string& a);
  // Emits "if ({c} != 0.0f) {target} = {a};" and returns the target.
  std::string when_nonzero(const std::string& c, const std::string& target, const std::string& a);

  // The names of the Adam kernel's nine coefficient parameters.
  static device_optimizer::AdamCoefficients<std::string> coefficients();
};

}  // namespace morvex::cuda::text
