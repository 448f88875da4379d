// The body wrappers, the body checks shared by the loop constructors and the lookup of a
// region node's capture values.
#include "support/format.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

namespace {

// Name -> shape of every Input node, in id order (a later input of a name wins).
CaptureShapes input_shapes(const TensorExecutionPlan& plan) {
  CaptureShapes captures;
  // Every Input node in the node list counts, whether or not the output depends on it.
  for (const TensorNode& node : *plan.nodes) {
    if (const auto* input = std::get_if<ops::Input>(&node.op))
      captures.insert_or_assign(input->name, node.shape);
  }
  return captures;
}

}  // namespace

// Makes no check of the outputs. output_shape() passes on whatever plan.output_shape() reports.
TensorRegion TensorRegion::make(TensorExecutionPlan plan) {
  CaptureShapes captures = input_shapes(plan);
  return TensorRegion{std::move(plan), std::move(captures)};
}

Result<Shape> TensorRegion::output_shape() const { return plan.output_shape(); }

Result<TensorMultiRegion> TensorMultiRegion::make(TensorExecutionPlan plan) {
  // An empty output list is refused. Each output id is then checked against the node count before
  // its shape is read, so output_shapes[i] is the shape of output i.
  if (plan.output_node_ids.empty()) return fail("multi-result region requires at least one output");
  CaptureShapes captures = input_shapes(plan);
  std::vector<Shape> output_shapes;
  output_shapes.reserve(plan.output_node_ids.size());
  for (const NodeId id : plan.output_node_ids) {
    if (id >= plan.nodes->size()) return fail(format("multi-result region output node {} is missing", id));
    output_shapes.push_back((*plan.nodes)[id].shape);
  }
  return TensorMultiRegion{std::move(plan), std::move(captures), std::move(output_shapes)};
}

// Scans every node in the list. The first Input of Bool dtype fails, and the message names the
// label and the input.
Result<void> check_loop_region_inputs(const TensorExecutionPlan& plan, std::string_view label) {
  for (const TensorNode& node : *plan.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input != nullptr && node.dtype == TensorDType::Bool) {
      return fail(
          format("{} input {} has dtype {}; loop regions accept only floating values, so convert masks "
                 "explicitly with astype",
                 label, quoted_name(input->name), node.dtype));
    }
  }
  return {};
}

Result<void> check_region_output_dtype(const TensorExecutionPlan& plan, NodeId output,
                                       std::string_view carry_name, std::string_view label) {
  // Both lookups can fail, on an unknown node id or on a carry name with no Input of that name,
  // and their failures are returned unchanged.
  const TensorDType output_dtype = MORVEX_TRY(plan.node_dtype(output));
  const TensorDType carry_dtype = MORVEX_TRY(plan.input_dtype(carry_name));
  // Dtypes must match exactly: a body that returns a carry in another floating dtype is refused
  // rather than converted.
  if (output_dtype != carry_dtype) {
    return fail(format("{} body returns dtype {} for carry {} of dtype {}; convert it explicitly with astype",
                       label, output_dtype, quoted_name(carry_name), carry_dtype));
  }
  return {};
}

// Walks the expected captures in map order and reports the first one that is missing or has
// another shape. Extra entries in values are not checked, and dtypes are not compared.
Result<void> check_external_values(std::string_view label, const CaptureShapes& expected,
                                   const TensorInputs& values) {
  for (const auto& [name, shape] : expected) {
    const auto value = values.find(name);
    if (value == values.end())
      return fail(format("missing {} external capture {}", label, quoted_name(name)));
    if (value->second.shape != shape) {
      return fail(format("{} external capture {} has shape {}, expected {}", label, quoted_name(name),
                         value->second.shape, shape));
    }
  }
  return {};
}

namespace regions {

// Each binding takes the evaluated tensor at its node id. An id past the span, or a node with no
// value yet, fails. A later binding of the same name replaces an earlier one.
Result<TensorInputs> tensor_forward_capture_values(const std::vector<CaptureBinding>& bindings,
                                                   std::span<const std::optional<DynamicTensor>> values) {
  TensorInputs out;
  for (const auto& [name, id] : bindings) {
    if (id >= values.size() || !values[id]) {
      return fail(format("conditional capture node {} has no evaluated value", id));
    }
    out.insert_or_assign(name, *values[id]);
  }
  return out;
}

}  // namespace regions

}  // namespace morvex
