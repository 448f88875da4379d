/*
 * Decides whether a scan body can run lane-wise inside one device kernel, and writes that kernel
 * for the forward scan. scan_layout first checks the scan-wide shape rules and records the carry
 * and output shapes and two flags. node_refusal then judges each body node against that layout,
 * and scan_body_is_lowerable returns the first message either produces. scan_node_kernel_source
 * repeats that check, then picks the packed-halves kernel when the body holds any Concat or Slice
 * and the plain kernel otherwise. Both forms are built from scan_body_expression_in_half for the
 * next carry and the per-step output.
 */
#include "cuda/text/loops/scan_loops.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "cuda/text/loops/loop_body.hpp"
#include "cuda/text/offsets.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::text {

namespace {

// What the node rules need to know of the scan as a whole.
struct ScanLayout {
  // The carry's shape from the plan, the shape of the body's second output (the per-step output),
  // and the carry's element count, which the reshape rule compares against.
  Shape carry;
  Shape output;
  std::size_t carry_count = 0;
  // The carry's first extent is 2: it may be a packed pair of halves.
  bool packed_pair = false;
  // As many output lanes as carry lanes and every capture scalar or carry-sized.
  bool equal_lane = false;
};

// The shared refusal text, naming the node's operation, its shape and its debug form.
std::string unsupported(NodeId id, const TensorNode& node) {
  return format("Scan body node {} uses unsupported {} operation with shape {}: {}", id, cuda_op_name(node.op),
                node.shape, debug_string(node.op));
}

// Accepts a Concat only as the join of a packed pair: axis 0, a result with first extent 2, and
// inputs that each have first extent 1 and half the result's elements. With a [2,3] carry, the
// result [2,3] has 6 elements and each [1,3] input has 3; since 3 * 2 = 6, it passes.
bool packed_concat_accepted(const ScanLayout& layout, const NodeList& nodes, const TensorNode& node,
                            const ops::Concat& concat, std::size_t count) {
  if (!layout.packed_pair || concat.axis != 0 || node.shape.empty() || node.shape[0] != 2) return false;
  for (const NodeId input : concat.inputs) {
    const Shape& shape = nodes[input].shape;
    if (shape.empty() || shape[0] != 1) return false;
    const Result<std::size_t> elements = element_count(shape);
    // An element count above half of size_t's maximum is refused before doubling, so the product
    // cannot wrap.
    if (!elements || *elements > std::numeric_limits<std::size_t>::max() / 2 || *elements * 2 != count)
      return false;
  }
  return true;
}

// Accepts a Slice only as the split of a packed pair: length 1 on axis 0, taken from a value of
// exactly the carry's shape, and yielding that shape with first extent 1, such as [1,4] from a
// [2,4] carry. The slice's start is not read, so either half passes.
bool packed_slice_accepted(const ScanLayout& layout, const NodeList& nodes, const TensorNode& node,
                           const ops::Slice& slice) {
  if (!layout.packed_pair || slice.axis != 0 || slice.length != 1) return false;
  if (nodes[slice.input].shape != layout.carry) return false;
  Shape half = layout.carry;
  half[0] = 1;
  return node.shape == half;
}

// The rule of one body node; nothing when it may run inside the scan kernel.
Result<std::optional<std::string>> node_refusal(const TensorScanExecutionPlan& plan, const ScanLayout& layout,
                                                NodeId id) {
  const NodeList& nodes = *plan.body.plan.nodes;
  const TensorNode& node = nodes[id];
  // A shape whose element count fails stops the check with that failure rather than with a
  // refusal.
  const std::size_t count = MORVEX_TRY(element_count(node.shape));
  using R = std::optional<std::string>;
  // The shared loop-body classification settles most operations; only Judged operations reach the
  // scan-specific cases below.
  switch (detail::loop_body_op(node.op)) {
    case detail::LoopBodyOp::PerElement:
      return R();
    case detail::LoopBodyOp::Refused:
      return R(unsupported(id, node));
    case detail::LoopBodyOp::Judged:
      break;
  }
  return std::visit(
      Overloaded{
          [&](const ops::Input& o) -> R {
            // An input passes only when its name is among the body's declared captures.
            if (plan.body.captures.contains(o.name)) return std::nullopt;
            return format("Scan body input {} is not a declared capture", quoted_name(o.name));
          },
          [&](const ops::Constant&) -> R { return detail::array_constant_refusal(id); },
          [&](const ops::Reshape& o) -> R {
            const Shape& input = nodes[o.input].shape;
            // A reshape that only adds or drops leading unit axes, such as [3] to [1,3], passes.
            if (shapes_match_without_leading_units(input, node.shape)) return std::nullopt;
            // Any other reshape passes only when its element count equals the carry's and the scan
            // is equal-lane.
            if (count == layout.carry_count && layout.equal_lane) return std::nullopt;
            return format(
                "Scan body node {} reshape {} -> {} changes the per-lane broadcast layout; CUDA Scan lowers only "
                "reshapes that add or drop leading unit axes, or equal-lane reshapes whose captures are scalar "
                "or carry-sized",
                id, input, node.shape);
          },
          [&](const ops::Concat& o) -> R {
            if (packed_concat_accepted(layout, nodes, node, o, count)) return std::nullopt;
            return unsupported(id, node);
          },
          [&](const ops::Slice& o) -> R {
            if (packed_slice_accepted(layout, nodes, node, o)) return std::nullopt;
            return unsupported(id, node);
          },
          [&](const auto&) -> R { return unsupported(id, node); },
      },
      node.op);
}

// The shapes and flags the rules read; the scan-wide rules checked on the way.
Result<ScanLayout> scan_layout(const TensorScanExecutionPlan& plan) {
  ScanLayout layout;
  layout.carry = MORVEX_TRY(plan.carry_shape());
  // The body must have at least two outputs: index 0 is read as the next carry and index 1 as the
  // per-step output.
  if (plan.body.output_shapes.size() < 2) return fail("Scan body output is missing");
  layout.output = plan.body.output_shapes[1];
  const std::size_t output_count = MORVEX_TRY(element_count(layout.output));
  layout.carry_count = MORVEX_TRY(element_count(layout.carry));
  // The output either has the carry's element count or receives the carry by broadcast; a [3]
  // carry with a [2,3] output passes the second test.
  if (output_count != layout.carry_count && !broadcasts_onto(layout.carry, layout.output)) {
    return fail(format("Scan body output shape {} must broadcast the carry shape {}", layout.output, layout.carry));
  }
  // First extent 2 only marks a possible packed pair; the Concat and Slice rules decide whether
  // the body actually splits it.
  layout.packed_pair = !layout.carry.empty() && layout.carry[0] == 2;
  // equal_lane starts as equal output and carry counts and stays true only while each external
  // capture has 1 or carry_count elements. With 6 carry elements, captures of 1 and 6 elements
  // keep it; a capture of 3 clears it.
  layout.equal_lane = output_count == layout.carry_count;
  for (const auto& [name, shape] : plan.external_captures) {
    const std::size_t count = MORVEX_TRY(element_count(shape));
    layout.equal_lane = layout.equal_lane && (count == 1 || count == layout.carry_count);
  }
  for (const auto& [name, shape] : plan.external_captures) {
    // Each external capture must broadcast onto the carry. It must also broadcast onto the output,
    // unless it already has the output's element count.
    if (!broadcasts_onto(shape, layout.carry)) {
      return fail(format("Scan capture {} shape {} cannot broadcast to carry shape {}", quoted_name(name), shape,
                         layout.carry));
    }
    if (MORVEX_TRY(element_count(shape)) != output_count && !broadcasts_onto(shape, layout.output)) {
      return fail(format("Scan capture {} shape {} cannot broadcast to output shape {}", quoted_name(name), shape,
                         layout.output));
    }
  }
  return layout;
}

// Threads index lanes with 64-bit arithmetic. A thread returns only when it lies past both counts,
// because an output wider than the carry needs threads beyond carry_count.
constexpr std::string_view kScanPrologue[] = {
    "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;",
    "if (index >= carry_count && index >= output_count) return;",
};

// Opens the kernel under node_kernel_name(id) with the forward scan parameters for `captures`
// capture slots, followed by the prologue.
std::string scan_kernel_head(NodeId id, std::size_t captures) {
  const std::vector<LoopParameter> parameters = scan_kernel_parameters(ScanKernel::Forward, captures);
  std::string text = format("extern \"C\" __global__ void {}({}) {\n", node_kernel_name(id),
                            loop_parameter_list(parameters));
  for (const std::string_view line : kScanPrologue) text.append(line).append("\n");
  return text;
}

std::string step_loop_head(const TensorScanExecutionPlan& plan) {
  // Steps run from lower up to, but not including, upper; with lower == upper the loop body never
  // runs.
  return format("for (unsigned long long step = {}ULL; step < {}ULL; ++step) {\n", plan.lower, plan.upper);
}

// The kernel of a body that splits and joins a packed pair of halves.
Result<std::string> scan_packed_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                                   const std::vector<CaptureBinding>& captures) {
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const Shape& output = plan.body.output_shapes[1];
  const CaptureSlots slots = capture_slots(captures);
  // A lane's half is chosen by the parity of index / stride: with a stride of 3, lanes 0-2 use
  // half 0 and lanes 3-5 use half 1. The output gets its own stride, taken in the output layout.
  const std::size_t stride = MORVEX_TRY(scan_packed_stride(carry, carry));
  const std::size_t output_stride = MORVEX_TRY(scan_packed_stride(output, carry));
  const NodeId next = plan.body.plan.output_node_ids.at(0);
  const NodeId out = plan.body.plan.output_node_ids.at(1);
  std::string declarations;
  std::string nexts;
  std::string next_outputs;
  // Each thread loads both halves at its position within a half. This lets it compute the next
  // pair from the old pair using only its own variables.
  for (std::size_t h = 0; h < 2; ++h) {
    const std::string carry_lane = scan_packed_half_lane(h, stride);
    const std::string output_lane = scan_packed_half_lane(h, output_stride);
    // A thread outside a range holds 0.0f there, and every later read and write of that value is
    // guarded by the same range test.
    declarations += format("float carry_{} = index < carry_count ? initial_carry[{}] : 0.0f;\n", h, carry_lane);
    // output_carry_h starts from the initial carry element that broadcasts to this output lane's
    // position in half h.
    declarations += format("float output_carry_{} = index < output_count ? initial_carry[{}] : 0.0f;\n", h,
                           offset_expression_with_index(output, carry, output_lane));
    nexts += format("float next_carry_{} = {};\n", h,
                    MORVEX_TRY(scan_body_expression_in_half(plan, next, slots, carry, "carry",
                                                            HalfContext{h, stride})));
    next_outputs += format("float next_output_carry_{} = {};\n", h,
                           MORVEX_TRY(scan_body_expression_in_half(plan, next, slots, output, "output_carry",
                                                                   HalfContext{h, output_stride})));
  }
  // The per-step output is rendered for both halves, and the output lane's half parity picks one
  // at run time.
  const std::string first =
      MORVEX_TRY(scan_body_expression_in_half(plan, out, slots, output, "output_carry", HalfContext{0, output_stride}));
  const std::string second =
      MORVEX_TRY(scan_body_expression_in_half(plan, out, slots, output, "output_carry", HalfContext{1, output_stride}));
  const std::string scan_output =
      format("(((index / {}ULL) % 2ULL) == 0ULL ? {} : {})", output_stride, first, second);
  std::string text = scan_kernel_head(id, captures.size());
  text += declarations;
  text += step_loop_head(plan);
  text += "float loop_index = (float)step;\n";
  // Both next halves are computed before either is stored, so half 1's update reads the old half
  // 0, not the new one.
  text += "if (index < carry_count) {\n" + nexts + "carry_0 = next_carry_0; carry_1 = next_carry_1; }\n";
  text += format(
      "if (index < output_count) { float scan_output = {}; outputs[(step - {}ULL) * output_count + index] = "
      "scan_output;\n",
      scan_output, plan.lower);
  text += next_outputs + "output_carry_0 = next_output_carry_0; output_carry_1 = next_output_carry_1; }\n";
  text += "}\n";
  // Each carry lane writes back the half its parity selects.
  text += format("if (index < carry_count) final_carry[index] = ((index / {}ULL) % 2ULL) == 0ULL ? carry_0 : carry_1;\n",
                 stride);
  text += "}\n";
  return text;
}

}  // namespace

// The scan-wide rules run first. Nodes are then judged in id order, and the first refusal becomes
// the failure.
Result<void> scan_body_is_lowerable(const TensorScanExecutionPlan& plan) {
  const ScanLayout layout = MORVEX_TRY(scan_layout(plan));
  for (NodeId id = 0; id < plan.body.plan.nodes->size(); ++id) {
    if (std::optional<std::string> refusal = MORVEX_TRY(node_refusal(plan, layout, id)))
      return fail(std::move(*refusal));
  }
  return {};
}

// Any Concat or Slice selects the packed kernel; a body that passed scan_body_is_lowerable holds
// them only in their packed-pair forms.
bool scan_uses_packed_halves(const TensorScanExecutionPlan& plan) {
  for (const TensorNode& node : *plan.body.plan.nodes) {
    if (std::holds_alternative<ops::Concat>(node.op) || std::holds_alternative<ops::Slice>(node.op)) return true;
  }
  return false;
}

Result<std::string> scan_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                            const std::vector<CaptureBinding>& captures) {
  // A body that would be refused yields that message and no text.
  MORVEX_TRY(scan_body_is_lowerable(plan));
  if (scan_uses_packed_halves(plan)) return scan_packed_node_kernel_source(id, plan, captures);
  const Shape carry = MORVEX_TRY(plan.carry_shape());
  const Shape& output = plan.body.output_shapes[1];
  const CaptureSlots slots = capture_slots(captures);
  const NodeId next = plan.body.plan.output_node_ids.at(0);
  const NodeId out = plan.body.plan.output_node_ids.at(1);
  // The next-carry node is rendered twice: once in the carry's layout to advance carry, and once
  // in the output's layout to advance output_carry for lanes the carry broadcasts onto.
  const std::string next_carry =
      MORVEX_TRY(scan_body_expression_in_half(plan, next, slots, carry, "carry", std::nullopt));
  const std::string scan_output =
      MORVEX_TRY(scan_body_expression_in_half(plan, out, slots, output, "output_carry", std::nullopt));
  const std::string next_output_carry =
      MORVEX_TRY(scan_body_expression_in_half(plan, next, slots, output, "output_carry", std::nullopt));
  std::string text = scan_kernel_head(id, captures.size());
  text += "float carry = index < carry_count ? initial_carry[index] : 0.0f;\n";
  // Each output lane starts from the initial carry element at its broadcast offset, so no thread
  // reads another lane's carry.
  text += format("float output_carry = index < output_count ? initial_carry[{}] : 0.0f;\n",
                 offset_expression_with_index(output, carry, "index"));
  text += step_loop_head(plan);
  text += "float loop_index = (float)step;\n";
  text += format("if (index < carry_count) { float next_carry = {}; carry = next_carry; }\n", next_carry);
  text += format(
      "if (index < output_count) { float scan_output = {}; outputs[(step - {}ULL) * output_count + index] = "
      "scan_output; output_carry = {}; }\n",
      scan_output, plan.lower, next_output_carry);
  text += "}\n";
  // With lower == upper this writes the initial carry back unchanged, and no output row is
  // written.
  text += "if (index < carry_count) final_carry[index] = carry;\n";
  text += "}\n";
  return text;
}

}  // namespace morvex::cuda::text
