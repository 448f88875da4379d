#include "tensor_ir/regions/plan_checks.hpp"

#include <cmath>

#include "support/format.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex {

namespace {

constexpr std::size_t kMlxExtentLimit = 2147483647;

UnsupportedOperation refused(std::string op, std::string message) {
  return UnsupportedOperation{std::move(message), std::move(op), std::nullopt};
}

// The refusal of a scalar constant node that is an infinity or NaN by `backend`, or
// nothing for every other node.
std::optional<UnsupportedOperation> non_finite_constant(std::string_view backend, NodeId id,
                                                        const TensorNode& node) {
  const auto* constant = std::get_if<ops::ScalarConstant>(&node.op);
  if (constant == nullptr || std::isfinite(constant->value)) return std::nullopt;
  return refused("constant",
                 format("{} backend does not support non-finite constants (node {} is {}); use a finite "
                        "bound instead, or run the function on the CPU",
                        backend, id, constant->value));
}

}  // namespace

Result<void, UnsupportedOperation> validate_mlx(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    for (const std::size_t extent : nodes[id].shape) {
      if (extent > kMlxExtentLimit) return fail(refused("shape", "MLX shape extent exceeds i32"));
    }
    if (std::optional<UnsupportedOperation> refusal = non_finite_constant("MLX", id, nodes[id])) {
      return fail(std::move(*refusal));
    }
  }
  return {};
}

Result<void, UnsupportedOperation> cuda_reject_float32_nodes(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (nodes[id].dtype != TensorDType::F32) continue;
    return fail(refused("float32",
                        format("CUDA precision=\"float64\" cannot execute float32 node {} ({}): the float64 "
                               "lowering runs every floating node in double; cast the value to float64 or "
                               "use the default precision",
                               id, cuda_op_name(nodes[id].op))));
  }
  return {};
}

Result<void, UnsupportedOperation> cuda_reject_non_finite_constants(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (std::optional<UnsupportedOperation> refusal = non_finite_constant("CUDA", id, nodes[id])) {
      return fail(std::move(*refusal));
    }
  }
  return {};
}

Result<void, UnsupportedOperation> validate_cuda_plan(const TensorExecutionPlan& plan) {
  const regions::RegionPlanLister own_bodies =
      [](const TensorExecutionPlan&, NodeId, const RegionNode& node)
      -> Result<std::vector<regions::RegionPlan>, UnsupportedOperation> {
    std::vector<regions::RegionPlan> entries;
    for (const TensorExecutionPlan* body : regions::regions(node)) {
      entries.push_back(regions::RegionPlan::traced(*body));
    }
    return entries;
  };
  return regions::try_for_each_plan(plan, cuda_reject_non_finite_constants, own_bodies);
}

}  // namespace morvex
