/*
 * Implements the MLX plan check and the refusal of non-finite scalar constants shared with other
 * targets. validate_mlx walks one plan's nodes in id order and stops at the first failure.
 */
#include "tensor_ir/regions/plan_checks.hpp"

#include <cmath>

#include "support/format.hpp"

namespace morvex {

namespace {

// The largest signed 32-bit value. An extent equal to it still passes.
constexpr std::size_t kMlxExtentLimit = 2147483647;

}  // namespace

std::optional<UnsupportedOperation> refuse_non_finite_constant(std::string_view backend, NodeId id,
                                                               const TensorNode& node) {
  const auto* constant = std::get_if<ops::ScalarConstant>(&node.op);
  if (constant == nullptr || std::isfinite(constant->value)) return std::nullopt;
  return UnsupportedOperation{
      format("{} backend does not support non-finite constants (node {} is {}); use a finite "
             "bound instead, or run the function on the CPU",
             backend, id, constant->value),
      "constant", std::nullopt};
}

Result<void, UnsupportedOperation> validate_mlx(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    for (const std::size_t extent : nodes[id].shape) {
      // Each node's extents are checked before its constant, so a node failing both is reported as
      // a shape refusal.
      if (extent > kMlxExtentLimit) {
        return fail(UnsupportedOperation{"MLX shape extent exceeds i32", "shape", std::nullopt});
      }
    }
    if (std::optional<UnsupportedOperation> refusal = refuse_non_finite_constant("MLX", id, nodes[id])) {
      return fail(std::move(*refusal));
    }
  }
  return {};
}

}  // namespace morvex
