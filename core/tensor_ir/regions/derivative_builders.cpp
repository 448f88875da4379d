// The derivative loop node builders: checks of the carry, tangent and cotangent operands
// and of every capture list against the plan, the target, then one appended node.
#include "tensor_ir/regions/derivative_builders.hpp"

#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include "support/format.hpp"

namespace morvex::regions {

namespace {

// The words of one builder's capture-list messages: "{label} {subject}s must bind every
// external body capture exactly once", "{label} {subject} {name} is bound more than once",
// "{label} binds unknown external capture {name}", "{label} {subject} {name} has shape
// {}, expected {}".
struct CaptureWords {
  // A view into the builder's label, which outlives every check that uses it.
  std::string_view label;
  // Built per list, as in "primal capture" or "tangent capture"; the count message pluralises it
  // by appending s.
  std::string subject;
};

// Equal counts, no duplicate and no unknown name together mean the bindings cover every expected
// capture exactly once. With expected {a, b}, bindings [a, a] pass the count and fail as a
// duplicate, and [a, c] fail on c as unknown.
Result<void> check_captures(const TensorIr& graph, const CaptureWords& words, const CaptureShapes& expected,
                            const std::vector<CaptureBinding>& bindings) {
  // Checked before any entry, so a wrong count is reported even when an entry is also bad.
  if (bindings.size() != expected.size()) {
    return fail(
        format("{} {}s must bind every external body capture exactly once", words.label, words.subject));
  }
  // The transparent comparator lets string_view keys be inserted and searched without building
  // strings; the views point into bindings, which outlives this set.
  std::set<std::string_view, std::less<>> seen;
  for (const auto& [name, id] : bindings) {
    if (!seen.insert(name).second) {
      return fail(format("{} {} {} is bound more than once", words.label, words.subject, quoted_name(name)));
    }
    const auto declared = expected.find(name);
    if (declared == expected.end()) {
      return fail(format("{} binds unknown external capture {}", words.label, quoted_name(name)));
    }
    // A binding whose node lookup fails returns node_shape's own error, ahead of the shape
    // comparison.
    const Shape shape = MORVEX_TRY(graph.node_shape(id));
    if (shape != declared->second) {
      return fail(format("{} {} {} has shape {}, expected {}", words.label, words.subject, quoted_name(name),
                         shape, declared->second));
    }
  }
  return {};
}

// The shape of the body's carry capture ("{label} carry capture is missing").
Result<Shape> body_carry_shape(const CaptureShapes& body_captures, const std::string& carry_name,
                               std::string_view label) {
  // A carry name absent from the body's capture map is rejected here, before any operand of the
  // builder is checked.
  const auto carry = body_captures.find(carry_name);
  if (carry == body_captures.end()) return fail(format("{} carry capture is missing", label));
  return carry->second;
}

// Node `id` exists and has `expected` shape, else `message`.
Result<void> check_operand(const TensorIr& graph, NodeId id, const Shape& expected, std::string message) {
  // The node lookup error comes first; only a node whose shape was read can produce message.
  if (MORVEX_TRY(graph.node_shape(id)) != expected) return fail(std::move(message));
  return {};
}

// The capture lists, each checked against the loop's external captures with its subject
// word in order, then the type of the node: the shape of the result the target names (the
// carry's, or an external capture's: "{label} has no external capture {name}") and the
// body's input dtype of that name.
struct CaptureList {
  std::string subject;
  // Points at a builder's vector, read here before that vector is moved into the node.
  const std::vector<CaptureBinding>* bindings;
};
struct NodeType {
  Shape shape;
  TensorDType dtype;
};

// Every list is checked completely before the target is looked at, so a bad binding is reported
// even when the target is also unknown.
template <class Loop>
Result<NodeType> checked_node_type(const TensorIr& graph, std::string_view label, const Loop& loop,
                                   const Shape& carry_shape, std::initializer_list<CaptureList> lists,
                                   const LoopGradientTarget& target) {
  for (const CaptureList& list : lists) {
    MORVEX_TRY(check_captures(graph, {label, list.subject}, loop.external_captures, *list.bindings));
  }
  // Without an external name the target is the carry: the result takes the carry's shape and the
  // body's input dtype for the carry name.
  if (!target.external) return NodeType{carry_shape, MORVEX_TRY(loop.body.plan.input_dtype(loop.carry_name))};
  const auto capture = loop.external_captures.find(*target.external);
  if (capture == loop.external_captures.end()) {
    return fail(format("{} has no external capture {}", label, quoted_name(*target.external)));
  }
  // The capture's declared shape, not any bound node's, types the result; the dtype is the body's
  // input dtype of the same name.
  return NodeType{capture->second, MORVEX_TRY(loop.body.plan.input_dtype(capture->first))};
}

// Every builder appends through here, so each successful call adds exactly one Region node holding
// its kind and both capture lists.
NodeId append_region(TensorIr& graph, RegionKind kind, std::vector<CaptureBinding> captures,
                     std::vector<CaptureBinding> tangent_captures, Shape shape, TensorDType dtype) {
  RegionNode node{std::move(kind), std::move(captures), std::move(tangent_captures)};
  return graph.push_node(ops::Region{Boxed<RegionNode>(std::move(node))}, std::move(shape), dtype, false);
}

// The four role-named operands of a forward-over-reverse node, checked in order against
// the shapes the roles expect.
struct RoleOperand {
  std::string_view role;
  NodeId id;
  // Points at a shape local to the builder, alive for the whole check_roles call.
  const Shape* expected;
};

// Operands are checked in array order and the first mismatch stops the loop; template_ holds one
// {} that receives the role, giving for example "fori VJP JVP carry tangent shape does not match
// loop body carry shape".
Result<void> check_roles(const TensorIr& graph, std::span<const RoleOperand> operands,
                         std::string_view template_) {
  for (const RoleOperand& operand : operands) {
    MORVEX_TRY(check_operand(graph, operand.id, *operand.expected, format(template_, operand.role)));
  }
  return {};
}

}  // namespace

// Checks run tangent shape against carry, then body carry against carry, then both capture lists,
// primal before tangent; the result always targets the carry.
Result<NodeId> fori_jvp(TensorIr& graph, NodeId carry, NodeId carry_tangent, TensorForiExecutionPlan plan,
                        std::vector<CaptureBinding> captures, std::vector<CaptureBinding> tangent_captures) {
  const Shape carry_shape = MORVEX_TRY(graph.node_shape(carry));
  const Shape tangent_shape = MORVEX_TRY(graph.node_shape(carry_tangent));
  if (tangent_shape != carry_shape) {
    return fail(
        format("fori JVP carry tangent shape {} does not match carry shape {}", tangent_shape, carry_shape));
  }
  const Shape body_carry = MORVEX_TRY(body_carry_shape(plan.body.captures, plan.carry_name, "fori loop"));
  if (body_carry != carry_shape) {
    return fail(
        format("fori JVP carry shape {} does not match loop body carry shape {}", carry_shape, body_carry));
  }
  NodeType type = MORVEX_TRY(checked_node_type(
      graph, "fori JVP", plan, carry_shape,
      {{"primal capture", &captures}, {"tangent capture", &tangent_captures}}, LoopGradientTarget::carry()));
  // The plan moves into shared ownership only after checked_node_type has read its body and
  // captures; moving it earlier would leave those reads on a moved-from plan.
  auto shared = std::make_shared<const TensorForiExecutionPlan>(std::move(plan));
  // captures and tangent_captures move into the node only now, after the CaptureList pointers into
  // them were last used.
  return append_region(graph, region::ForiJvp{carry, carry_tangent, std::move(shared)}, std::move(captures),
                       std::move(tangent_captures), std::move(type.shape), type.dtype);
}

// The carry node is compared with the body carry before the output cotangent, and the target may
// name an external capture, which then sets the result's shape and dtype.
Result<NodeId> fori_vjp(TensorIr& graph, NodeId carry, NodeId output_cotangent, TensorForiExecutionPlan plan,
                        std::vector<CaptureBinding> captures, TensorForiVjpTarget target, NodeId group) {
  const Shape carry_shape = MORVEX_TRY(graph.node_shape(carry));
  const Shape body_carry = MORVEX_TRY(body_carry_shape(plan.body.captures, plan.carry_name, "fori loop"));
  if (body_carry != carry_shape) return fail("fori VJP carry shape does not match loop body carry shape");
  MORVEX_TRY(check_operand(graph, output_cotangent, carry_shape,
                           "fori VJP output cotangent shape does not match carry shape"));
  NodeType type =
      MORVEX_TRY(checked_node_type(graph, "fori VJP", plan, carry_shape, {{"capture", &captures}}, target));
  auto shared = std::make_shared<const TensorForiExecutionPlan>(std::move(plan));
  // A VJP node has no tangent captures, so the second list is empty.
  return append_region(graph,
                       region::ForiVjp{carry, output_cotangent, std::move(shared), std::move(target), group},
                       std::move(captures), {}, std::move(type.shape), type.dtype);
}

// Two cotangents arrive: one for the final carry with the carry's shape, and one for the stacked
// scan output, compared with plan.output_shape().
Result<NodeId> scan_vjp(TensorIr& graph, TensorScanExecutionPlan plan, TensorScanVjpBindings bindings,
                        TensorScanVjpTarget target, NodeId group) {
  const Shape carry_shape = MORVEX_TRY(graph.node_shape(bindings.carry));
  const Shape body_carry = MORVEX_TRY(body_carry_shape(plan.body.captures, plan.carry_name, "scan"));
  if (body_carry != carry_shape) return fail("scan VJP carry shape does not match scan body carry shape");
  MORVEX_TRY(check_operand(graph, bindings.final_carry_cotangent, carry_shape,
                           "scan VJP final carry cotangent shape does not match carry shape"));
  const Shape cotangent_shape = MORVEX_TRY(graph.node_shape(bindings.output_cotangent));
  // plan.output_shape() can itself fail, and its error is returned before the mismatch message.
  if (cotangent_shape != MORVEX_TRY(plan.output_shape())) {
    return fail("scan VJP output cotangent shape does not match scan output shape");
  }
  NodeType type = MORVEX_TRY(
      checked_node_type(graph, "scan VJP", plan, carry_shape, {{"capture", &bindings.captures}}, target));
  auto shared = std::make_shared<const TensorScanExecutionPlan>(std::move(plan));
  return append_region(
      graph,
      region::ScanVjp{bindings.carry, bindings.final_carry_cotangent, bindings.output_cotangent,
                      std::move(shared), std::move(target), group},
      std::move(bindings.captures), {}, std::move(type.shape), type.dtype);
}

// The carry shape comes from the body plan rather than from the bound carry node, so all four
// roles, the carry node included, are held to the body's carry shape.
Result<NodeId> fori_vjp_jvp(TensorIr& graph, TensorForiVjpJvpExecutionPlan plan,
                            TensorForiVjpJvpBindings bindings, TensorForiVjpTarget target, NodeId group) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  const Shape carry_shape = MORVEX_TRY(body_carry_shape(loop.body.captures, loop.carry_name, "fori loop"));
  const RoleOperand operands[] = {
      {"carry", bindings.carry, &carry_shape},
      {"carry tangent", bindings.carry_tangent, &carry_shape},
      {"output cotangent", bindings.output_cotangent, &carry_shape},
      {"output cotangent tangent", bindings.output_cotangent_tangent, &carry_shape}};
  MORVEX_TRY(check_roles(graph, operands, "fori VJP JVP {} shape does not match loop body carry shape"));
  NodeType type = MORVEX_TRY(checked_node_type(
      graph, "fori VJP JVP", loop, carry_shape,
      {{"capture", &bindings.captures}, {"capture tangent", &bindings.tangent_captures}}, target));
  // The reference loop points into plan, so every read of it happens before plan is moved here.
  auto shared = std::make_shared<const TensorForiVjpJvpExecutionPlan>(std::move(plan));
  return append_region(
      graph,
      region::ForiVjpJvp{bindings.carry, bindings.carry_tangent, bindings.output_cotangent,
                         bindings.output_cotangent_tangent, std::move(shared), std::move(target), group},
      std::move(bindings.captures), std::move(bindings.tangent_captures), std::move(type.shape), type.dtype);
}

// The stacked output shape is computed once up front for the two output-cotangent roles; a failure
// there precedes every operand check.
Result<NodeId> scan_vjp_jvp(TensorIr& graph, TensorScanVjpJvpExecutionPlan plan,
                            TensorScanVjpJvpBindings bindings, TensorScanVjpTarget target, NodeId group) {
  const TensorScanExecutionPlan& scan = plan.scan_plan;
  const Shape carry_shape = MORVEX_TRY(body_carry_shape(scan.body.captures, scan.carry_name, "scan"));
  const Shape output_shape = MORVEX_TRY(scan.output_shape());
  // Six roles, checked in this order: the four carry roles against the body carry shape, then the
  // two output roles against the stacked output shape.
  const RoleOperand operands[] = {
      {"carry", bindings.carry, &carry_shape},
      {"carry tangent", bindings.carry_tangent, &carry_shape},
      {"final carry cotangent", bindings.final_carry_cotangent, &carry_shape},
      {"final carry cotangent tangent", bindings.final_carry_cotangent_tangent, &carry_shape},
      {"output cotangent", bindings.output_cotangent, &output_shape},
      {"output cotangent tangent", bindings.output_cotangent_tangent, &output_shape}};
  MORVEX_TRY(check_roles(graph, operands, "scan VJP JVP {} shape does not match the Scan result shape"));
  NodeType type = MORVEX_TRY(checked_node_type(
      graph, "scan VJP JVP", scan, carry_shape,
      {{"capture", &bindings.captures}, {"capture tangent", &bindings.tangent_captures}}, target));
  // scan refers into plan, so it is last read by checked_node_type before this move.
  auto shared = std::make_shared<const TensorScanVjpJvpExecutionPlan>(std::move(plan));
  return append_region(
      graph,
      region::ScanVjpJvp{bindings.carry, bindings.carry_tangent, bindings.final_carry_cotangent,
                         bindings.final_carry_cotangent_tangent, bindings.output_cotangent,
                         bindings.output_cotangent_tangent, std::move(shared), std::move(target), group},
      std::move(bindings.captures), std::move(bindings.tangent_captures), std::move(type.shape), type.dtype);
}

}  // namespace morvex::regions
