// Message texts shared by the graph builders and rewrites, so that one rule reads the
// same wherever it is checked.
#pragma once

#include <string>
#include <string_view>

#include "support/format.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::graph_messages {

inline std::string missing_node(NodeId id) { return format("node {} does not exist", id); }

inline std::string missing_from_remap(NodeId id) {
  return format("node {} is missing from execution plan remap", id);
}

// An arithmetic operation given bool values.
inline std::string bool_operand(std::string_view word) {
  return format(
      "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
      "convert explicitly with astype",
      word);
}

// A logical operation (or a count of true elements) given a float value.
inline std::string bool_operands_required(std::string_view word, TensorDType found) {
  return format(
      "{} requires bool operands, got dtype {}; build a mask with a comparison or convert "
      "explicitly with astype",
      word, found);
}

inline std::string mismatched_dtypes(std::string_view word, TensorDType expected, TensorDType found) {
  return format(
      "{} operands have mismatched dtypes {} and {}; convert one of them explicitly with astype",
      word, expected, found);
}

}  // namespace morvex::graph_messages
