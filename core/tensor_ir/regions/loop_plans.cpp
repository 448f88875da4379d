// The counted-loop and scan plans: construction with its checks, the inputs of one
// iteration, the checks of the values a run starts from, the stacking of scan outputs and
// the fresh body derivative slots of every new plan.
#include <algorithm>
#include <iterator>

#include "support/format.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex {

namespace {

// The loop index as the body reads it: a float64 scalar, the nearest float64 to the index
// (exact up to 2^53).
Result<DynamicTensor> index_value(std::size_t index) {
  // An empty shape with one value gives a rank-0 tensor, so index 3 reaches the body as the scalar
  // 3.0, which is why make() requires a captured index to have an empty shape.
  return DynamicTensor::make({}, {static_cast<double>(index)});
}

// The external values (sharing storage), then the carry and the index under their names,
// each replacing an entry of the same name.
Result<TensorInputs> iteration_inputs(const TensorInputs& externals, const std::string& carry_name,
                                      DynamicTensor carry, const std::string& index_name, std::size_t index) {
  // The index tensor is built before the externals are copied, so a failure here returns without
  // copying anything.
  DynamicTensor index_tensor = MORVEX_TRY(index_value(index));
  // The caller's externals are copied, not changed, so the same map can be passed again for every
  // iteration.
  TensorInputs inputs = externals;
  inputs.insert_or_assign(carry_name, std::move(carry));
  // The index is inserted after the carry, but make() refuses equal carry and index names, so
  // neither of these two entries can overwrite the other.
  inputs.insert_or_assign(index_name, std::move(index_tensor));
  return inputs;
}

// The body inputs a region node binds: every capture except the carry and the index.
CaptureShapes external_captures_of(const CaptureShapes& captures, std::string_view carry_name,
                                   std::string_view index_name) {
  CaptureShapes out;
  // For captures {x, c, i} with carry c and index i, only x is kept. An index name the body never
  // reads matches nothing and removes nothing.
  for (const auto& [name, shape] : captures) {
    if (name != carry_name && name != index_name) out.emplace(name, shape);
  }
  return out;
}

}  // namespace

// ---- counted loop ---------------------------------------------------------------------

Result<TensorForiExecutionPlan> TensorForiExecutionPlan::make(std::size_t lower, std::size_t upper,
                                                              TensorExecutionPlan body,
                                                              std::string carry_name,
                                                              std::string index_name) {
  // lower == upper passes this check. For a scan it gives a stacked output with leading extent 0.
  if (upper < lower) return fail(format("fori loop requires upper >= lower, got {} < {}", upper, lower));
  // Equal names would let iteration_inputs write the index over the carry entry.
  if (carry_name == index_name) return fail("fori loop carry and index captures must have different names");
  // TensorRegion::make cannot fail. It records the shape of every Input node of the body as a
  // capture, so the carry must appear among them.
  TensorRegion region = TensorRegion::make(std::move(body));
  const auto carry = region.captures.find(carry_name);
  if (carry == region.captures.end()) {
    return fail(format("fori loop body does not capture carry {}", quoted_name(carry_name)));
  }
  // The single body output becomes the next carry, so its shape must equal the carry's captured
  // shape. A carry of shape [3] with a body returning [3, 1] is refused here.
  const Shape output_shape = MORVEX_TRY(region.output_shape());
  if (output_shape != carry->second) {
    return fail(
        format("fori loop body output shape {} does not match carry shape {}", output_shape, carry->second));
  }
  // Bool inputs are refused anywhere in the body, and the output dtype must equal the carry
  // input's dtype. Together with the shape check, the carry keeps one shape and dtype across all
  // iterations.
  MORVEX_TRY(check_loop_region_inputs(region.plan, "fori loop"));
  MORVEX_TRY(check_region_output_dtype(region.plan, region.plan.output_node_id, carry_name, "fori loop"));
  // The index may be absent when the body does not read it. If it is captured, it must be rank 0
  // to match index_value.
  const auto index = region.captures.find(index_name);
  if (index != region.captures.end() && !index->second.empty()) {
    return fail(format("fori loop index capture must be scalar, got shape {}", index->second));
  }
  // These are the only captures a region node has to bind. The carry comes from the node's carry
  // operand, and the index is supplied per iteration.
  CaptureShapes externals = external_captures_of(region.captures, carry_name, index_name);
  // Every plan made here gets its own empty derivative holder, so a plan rebuilt through with_body
  // does not share the derivatives of the plan it came from.
  return TensorForiExecutionPlan{lower,
                                 upper,
                                 std::move(region),
                                 std::move(carry_name),
                                 std::move(index_name),
                                 std::move(externals),
                                 std::make_shared<const TensorLoopDerivatives>()};
}

// Sends the new body through every check of make(), keeping the bounds and both names.
Result<TensorForiExecutionPlan> TensorForiExecutionPlan::with_body(TensorExecutionPlan new_body) const {
  return make(lower, upper, std::move(new_body), carry_name, index_name);
}

Result<TensorInputs> TensorForiExecutionPlan::body_inputs(DynamicTensor carry, std::size_t index,
                                                          const TensorInputs& externals) const {
  // Shares iteration_inputs with the scan, so both loop kinds bind the carry and the index in the
  // same way.
  return iteration_inputs(externals, carry_name, std::move(carry), index_name, index);
}

// Reads the shape recorded in the body's captures. make() already refused a body without the
// carry, and this lookup reports its absence again rather than assuming it.
Result<Shape> TensorForiExecutionPlan::carry_shape() const {
  const auto carry = body.captures.find(carry_name);
  if (carry == body.captures.end()) return fail("fori loop carry capture is missing");
  return carry->second;
}

// Each external capture must be present with exactly its shape. Extra names in externals are
// ignored, and dtypes are not compared.
Result<void> TensorForiExecutionPlan::validate_external_inputs(const TensorInputs& externals) const {
  return check_external_values("fori loop", external_captures, externals);
}

// Tells whether recorded steps belong to this plan and reverse plan: node lists, names,
// cotangents, tangent names and every per-gradient tangent plan must match exactly.
bool TensorForiVjpJvpSteps::made_for(const TensorForiVjpJvpExecutionPlan& plan,
                                     const TensorRegionVjpPlan& reverse) const {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  const auto carry_gradient = reverse.gradient_node_ids.find(loop.carry_name);
  // The order of the tests matters. carry_gradient is compared with end(), and the two sizes are
  // compared, before the carry gradient's position in gradient_node_ids is used as an index into
  // output_node_ids. This keeps that index in range.
  if (reverse_nodes != reverse.plan.nodes || reverse.cotangent_names.size() != 1 ||
      reverse.cotangent_names[0] != reverse_cotangent || carry_gradient == reverse.gradient_node_ids.end() ||
      reverse.plan.output_node_ids.size() != reverse.gradient_node_ids.size() ||
      reverse.plan.output_node_ids[static_cast<std::size_t>(
          std::distance(reverse.gradient_node_ids.begin(), carry_gradient))] != reverse_output ||
      carry_name != loop.carry_name || index_name != loop.index_name || cotangent_name != plan.cotangent_name ||
      tangent_names != plan.tangent_names) {
    return false;
  }
  // The expected gradient order is the carry first, then the external captures in map order,
  // filtered by `only` when it is set. For example, externals {a, b, w} with only = [b] give
  // [carry, b]. binary_search needs `only` sorted.
  std::vector<std::string> names{loop.carry_name};
  for (const auto& [name, shape] : loop.external_captures) {
    if (!only || std::ranges::binary_search(*only, name)) names.push_back(name);
  }
  // A count mismatch returns here, so the lambda's advancing iterator never runs past the end of
  // gradients.
  if (gradients.size() != names.size()) return false;
  auto gradient = gradients.begin();
  // Each call advances `gradient`, and all_of calls it in names order, stopping at the first
  // mismatch. So the i-th name is paired with the i-th recorded entry.
  const auto same = [&](const std::string& name) {
    const auto& [made_name, nodes, output] = *gradient++;
    // The plan must hold a tangent plan under that name whose node list and output id equal the
    // recorded ones.
    const auto found = plan.gradient_tangent_plans.find(name);
    return made_name == name && found != plan.gradient_tangent_plans.end() && found->second.nodes == nodes &&
           found->second.output_node_id == output;
  };
  return std::ranges::all_of(names, same);
}

// Matches like the counted loop, except that the whole list of reverse cotangent names must equal
// the recorded one. Each gradient also has two recorded parts, one for the carry and one for the
// stacked outputs.
bool TensorScanVjpJvpSteps::made_for(const TensorScanVjpJvpExecutionPlan& plan,
                                     const TensorRegionVjpPlan& reverse) const {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  const auto carry_gradient = reverse.gradient_node_ids.find(scan.carry_name);
  if (reverse_nodes != reverse.plan.nodes || reverse.cotangent_names != reverse_cotangents ||
      carry_gradient == reverse.gradient_node_ids.end() ||
      reverse.plan.output_node_ids.size() != reverse.gradient_node_ids.size() ||
      reverse.plan.output_node_ids[static_cast<std::size_t>(
          std::distance(reverse.gradient_node_ids.begin(), carry_gradient))] != reverse_output ||
      carry_name != scan.carry_name || index_name != scan.index_name ||
      carry_cotangent_name != plan.carry_cotangent_name || output_cotangent_name != plan.output_cotangent_name ||
      tangent_names != plan.tangent_names) {
    return false;
  }
  std::vector<std::string> names{scan.carry_name};
  for (const auto& [name, shape] : scan.external_captures) {
    if (!only || std::ranges::binary_search(*only, name)) names.push_back(name);
  }
  if (gradients.size() != names.size()) return false;
  auto gradient = gradients.begin();
  const auto same = [&](const std::string& name) {
    const Parts& parts = *gradient++;
    const auto carry_part = plan.carry_gradient_tangent_plans.find(name);
    const auto output_part = plan.output_gradient_tangent_plans.find(name);
    // Both part plans must exist under the name, and each must equal its recorded nodes and output
    // id.
    return parts.name == name && carry_part != plan.carry_gradient_tangent_plans.end() &&
           output_part != plan.output_gradient_tangent_plans.end() && carry_part->second.nodes == parts.carry_nodes &&
           carry_part->second.output_node_id == parts.carry_output &&
           output_part->second.nodes == parts.output_nodes &&
           output_part->second.output_node_id == parts.output_output;
  };
  return std::ranges::all_of(names, same);
}

// ---- scan -----------------------------------------------------------------------------

Result<TensorScanExecutionPlan> TensorScanExecutionPlan::make(std::size_t lower, std::size_t upper,
                                                              TensorExecutionPlan body,
                                                              std::string carry_name,
                                                              std::string index_name) {
  if (upper < lower) return fail(format("scan requires upper >= lower, got {} < {}", upper, lower));
  if (carry_name == index_name) return fail("scan carry and index captures must differ");
  // Unlike the counted loop's region, this one can fail: the body must have at least one output,
  // and every output id must lie inside the node list.
  TensorMultiRegion region = MORVEX_TRY(TensorMultiRegion::make(std::move(body)));
  // Output 0 is the next carry and output 1 is the per-step value stacked by the scan. Any other
  // count is refused.
  if (region.output_shapes.size() != 2) return fail("scan body must return exactly carry and output");
  const auto carry = region.captures.find(carry_name);
  if (carry == region.captures.end()) {
    return fail(format("scan body does not capture carry {}", quoted_name(carry_name)));
  }
  if (region.output_shapes[0] != carry->second)
    return fail("scan body next carry shape does not match carry shape");
  MORVEX_TRY(check_loop_region_inputs(region.plan, "scan"));
  // Only the next carry (output 0) is tied to the carry's dtype. The per-step output has its own
  // dtype, checked next.
  MORVEX_TRY(check_region_output_dtype(region.plan, region.plan.output_node_ids[0], carry_name, "scan"));
  const TensorDType output_dtype = MORVEX_TRY(region.plan.node_dtype(region.plan.output_node_ids[1]));
  // Bool is the only dtype refused here, so the stacked output keeps whatever other dtype the body
  // produces.
  if (output_dtype == TensorDType::Bool) {
    return fail(
        format("scan outputs must have a floating dtype, got {}; convert bool values explicitly with astype",
               output_dtype));
  }
  const auto index = region.captures.find(index_name);
  // As in the counted loop, an index capture is optional but must be rank 0 when present.
  if (index != region.captures.end() && !index->second.empty())
    return fail("scan index capture must be scalar");
  CaptureShapes externals = external_captures_of(region.captures, carry_name, index_name);
  // A fresh derivative holder per plan, so with_body never carries over derivatives of the
  // previous body.
  return TensorScanExecutionPlan{lower,
                                 upper,
                                 std::move(region),
                                 std::move(carry_name),
                                 std::move(index_name),
                                 std::move(externals),
                                 std::make_shared<const TensorLoopDerivatives>()};
}

Result<TensorScanExecutionPlan> TensorScanExecutionPlan::with_body(TensorExecutionPlan new_body) const {
  // Re-runs every check of make() against the new body with the same bounds and names.
  return make(lower, upper, std::move(new_body), carry_name, index_name);
}

Result<Shape> TensorScanExecutionPlan::carry_shape() const {
  const auto carry = body.captures.find(carry_name);
  if (carry == body.captures.end()) return fail("scan carry capture is missing");
  return carry->second;
}

Result<Shape> TensorScanExecutionPlan::output_shape() const {
  if (body.output_shapes.size() < 2) return fail("scan body output is missing");
  // The stacked shape is the step count followed by one step's shape. For example, lower 2, upper
  // 5 and step shape [4] give [3, 4]. make() guarantees upper >= lower, so the subtraction cannot
  // wrap.
  Shape shape{upper - lower};
  shape.insert(shape.end(), body.output_shapes[1].begin(), body.output_shapes[1].end());
  return shape;
}

Result<TensorInputs> TensorScanExecutionPlan::inputs(DynamicTensor carry, std::size_t index,
                                                     const TensorInputs& externals) const {
  return iteration_inputs(externals, carry_name, std::move(carry), index_name, index);
}

// Unlike the counted loop's external check, this also compares the initial carry's shape. Its
// message reports only that a capture is missing or misshapen, without the shapes. Dtypes are not
// compared.
Result<void> TensorScanExecutionPlan::validate(const DynamicTensor& carry,
                                               const TensorInputs& externals) const {
  const Shape expected_carry = MORVEX_TRY(carry_shape());
  if (carry.shape != expected_carry) return fail("scan initial carry shape does not match body carry shape");
  for (const auto& [name, expected] : external_captures) {
    const auto value = externals.find(name);
    if (value == externals.end() || value->second.shape != expected) {
      return fail(format("scan external capture {} has an invalid shape", quoted_name(name)));
    }
  }
  return {};
}

// Each output is reshaped to [1] followed by the first output's shape, then concatenated on axis
// 0. For example, three outputs of shape [2] become one tensor of shape [3, 2].
Result<DynamicTensor> stack_scan_outputs(std::vector<DynamicTensor> outputs) {
  // With no outputs there is no first shape to build the step shape from, so an empty list fails
  // before any reshape.
  if (outputs.empty()) return fail("scan requires at least one output");
  Shape step_shape{1};
  step_shape.insert(step_shape.end(), outputs.front().shape.begin(), outputs.front().shape.end());
  std::vector<DynamicTensor> steps;
  steps.reserve(outputs.size());
  for (const DynamicTensor& output : outputs) steps.push_back(MORVEX_TRY(output.reshape(step_shape)));
  // The original outputs are cleared once every reshaped step exists.
  outputs.clear();
  // concat takes pointers into steps. steps is not resized after this point, so the pointers stay
  // valid through the call.
  std::vector<const DynamicTensor*> parts;
  parts.reserve(steps.size());
  for (const DynamicTensor& step : steps) parts.push_back(&step);
  return DynamicTensor::concat(parts, 0);
}

}  // namespace morvex
