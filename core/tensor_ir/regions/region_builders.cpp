// The region node builders: checks of the carry (or predicate) and of every capture
// binding against the plan, then one appended node (two for a scan).
#include "tensor_ir/regions/region_builders.hpp"

#include <functional>
#include <memory>
#include <set>

#include "support/format.hpp"

namespace morvex::regions {

namespace {

// The words a builder's messages are made of.
struct BuilderWords {
  // Begins every message: "fori loop", "scan", "while loop", "conditional".
  std::string_view label;
  // What the bindings must cover: "{label} captures must bind every {covered} exactly once".
  std::string_view covered;
  // What an unknown name is not: "{label} binds unknown {unknown} {name}".
  std::string_view unknown;
  // The carry-shape message: "{carry} carry shape {} does not match {body} body carry shape {}".
  std::string_view carry;
  std::string_view body;
};

constexpr BuilderWords kFori{"fori loop", "external body capture", "external capture", "fori", "loop"};
constexpr BuilderWords kScan{"scan", "external body capture", "external capture", "scan", "scan"};
constexpr BuilderWords kWhile{"while loop", "external region capture", "external capture", "while loop",
                              "loop"};
constexpr BuilderWords kCond{"conditional", "branch capture", "branch capture", "", ""};

// The plan whose input dtype a binding of a name must have.
using DtypePlan = std::function<const TensorExecutionPlan&(std::string_view name)>;

// Every binding, in the caller's order, names a distinct region input of `expected` and
// binds a node of its shape and dtype; the count is checked before any name.
Result<void> check_bindings(const TensorIr& graph, const BuilderWords& words, const CaptureShapes& expected,
                            const std::vector<CaptureBinding>& bindings, const DtypePlan& dtype_plan) {
  if (bindings.size() != expected.size()) {
    return fail(format("{} captures must bind every {} exactly once", words.label, words.covered));
  }
  std::set<std::string_view, std::less<>> bound;
  for (const auto& [name, id] : bindings) {
    if (!bound.insert(name).second) {
      return fail(format("{} capture {} is bound more than once", words.label, quoted_name(name)));
    }
    const auto shape = expected.find(name);
    if (shape == expected.end()) {
      return fail(format("{} binds unknown {} {}", words.label, words.unknown, quoted_name(name)));
    }
    const Shape node_shape = MORVEX_TRY(graph.node_shape(id));
    if (node_shape != shape->second) {
      return fail(format("{} capture {} has shape {}, expected {}", words.label, quoted_name(name),
                         node_shape, shape->second));
    }
    MORVEX_TRY(check_region_binding_dtype(graph, words.label, name, id, dtype_plan(name)));
  }
  return {};
}

// The carry node exists and has the shape the body records for the carry; returns it.
Result<Shape> check_carry(const TensorIr& graph, const BuilderWords& words, NodeId carry,
                          const CaptureShapes& body_captures, const std::string& carry_name) {
  Shape carry_shape = MORVEX_TRY(graph.node_shape(carry));
  const auto body_carry = body_captures.find(carry_name);
  if (body_carry == body_captures.end()) return fail(format("{} carry capture is missing", words.label));
  if (body_carry->second != carry_shape) {
    return fail(format("{} carry shape {} does not match {} body carry shape {}", words.carry, carry_shape,
                       words.body, body_carry->second));
  }
  return carry_shape;
}

NodeId append_region(TensorIr& graph, RegionKind kind, std::vector<CaptureBinding> captures, Shape shape,
                     TensorDType dtype) {
  RegionNode node{std::move(kind), std::move(captures), {}};
  return graph.push_node(ops::Region{Boxed<RegionNode>(std::move(node))}, std::move(shape), dtype, false);
}

}  // namespace

Result<void> check_region_binding_dtype(const TensorIr& graph, std::string_view label, std::string_view name,
                                        NodeId id, const TensorExecutionPlan& plan) {
  const TensorDType expected = MORVEX_TRY(plan.input_dtype(name));
  const TensorDType bound = MORVEX_TRY(graph.node_dtype(id));
  if (bound != expected) {
    return fail(
        format("{} binds {} of dtype {} to a region input of dtype {}; convert it explicitly with astype",
               label, quoted_name(name), bound, expected));
  }
  return {};
}

Result<NodeId> fori(TensorIr& graph, NodeId carry, TensorForiExecutionPlan plan,
                    std::vector<CaptureBinding> captures) {
  const TensorExecutionPlan& body = plan.body.plan;
  Shape shape = MORVEX_TRY(check_carry(graph, kFori, carry, plan.body.captures, plan.carry_name));
  MORVEX_TRY(check_bindings(graph, kFori, plan.external_captures, captures,
                            [&](std::string_view) -> const TensorExecutionPlan& { return body; }));
  MORVEX_TRY(check_region_binding_dtype(graph, kFori.label, plan.carry_name, carry, body));
  const TensorDType dtype = MORVEX_TRY(body.input_dtype(plan.carry_name));
  return append_region(graph,
                       region::Fori{carry, std::make_shared<const TensorForiExecutionPlan>(std::move(plan))},
                       std::move(captures), std::move(shape), dtype);
}

Result<std::pair<NodeId, NodeId>> scan(TensorIr& graph, NodeId carry, TensorScanExecutionPlan plan,
                                       std::vector<CaptureBinding> captures) {
  const TensorExecutionPlan& body = plan.body.plan;
  Shape carry_shape = MORVEX_TRY(check_carry(graph, kScan, carry, plan.body.captures, plan.carry_name));
  MORVEX_TRY(check_bindings(graph, kScan, plan.external_captures, captures,
                            [&](std::string_view) -> const TensorExecutionPlan& { return body; }));
  MORVEX_TRY(check_region_binding_dtype(graph, kScan.label, plan.carry_name, carry, body));
  Shape outputs_shape = MORVEX_TRY(plan.output_shape());
  const TensorDType carry_dtype = MORVEX_TRY(body.input_dtype(plan.carry_name));
  MORVEX_ASSERT(body.output_node_ids.size() == 2, "a scan body returns the carry and one output");
  const TensorDType outputs_dtype = MORVEX_TRY(body.node_dtype(body.output_node_ids[1]));

  // Both nodes hold the one immutable plan; the group is the id of the first.
  const NodeId group = graph.node_count();
  const auto shared = std::make_shared<const TensorScanExecutionPlan>(std::move(plan));
  const NodeId carry_node = append_region(graph, region::Scan{carry, shared, TensorScanTarget::Carry, group},
                                          captures, std::move(carry_shape), carry_dtype);
  const NodeId outputs_node =
      append_region(graph, region::Scan{carry, shared, TensorScanTarget::Outputs, group}, std::move(captures),
                    std::move(outputs_shape), outputs_dtype);
  return std::pair{carry_node, outputs_node};
}

Result<NodeId> while_loop(TensorIr& graph, NodeId carry, TensorWhileExecutionPlan plan,
                          std::vector<CaptureBinding> captures) {
  const TensorRegion& body = plan.body;
  Shape shape = MORVEX_TRY(check_carry(graph, kWhile, carry, body.captures, plan.carry_name));
  // A name the body does not read is the predicate's own capture.
  MORVEX_TRY(check_bindings(graph, kWhile, plan.external_captures, captures,
                            [&](std::string_view name) -> const TensorExecutionPlan& {
                              return body.captures.contains(name) ? body.plan : plan.predicate.plan;
                            }));
  MORVEX_TRY(check_region_binding_dtype(graph, kWhile.label, plan.carry_name, carry, body.plan));
  const TensorDType dtype = MORVEX_TRY(body.plan.input_dtype(plan.carry_name));
  return append_region(
      graph, region::While{carry, std::make_shared<const TensorWhileExecutionPlan>(std::move(plan))},
      std::move(captures), std::move(shape), dtype);
}

Result<NodeId> cond_with_captures(TensorIr& graph, NodeId predicate, TensorCondExecutionPlan plan,
                                  std::vector<CaptureBinding> captures) {
  const Shape predicate_shape = MORVEX_TRY(graph.node_shape(predicate));
  if (!predicate_shape.empty()) {
    return fail(format("conditional predicate must be scalar, got shape {}", predicate_shape));
  }
  const TensorRegion& on_true = plan.on_true;
  // The plan guarantees that both branches take the same names, shapes and dtypes.
  MORVEX_TRY(check_bindings(graph, kCond, on_true.captures, captures,
                            [&](std::string_view) -> const TensorExecutionPlan& { return on_true.plan; }));
  Shape shape = MORVEX_TRY(plan.output_shape());
  const TensorDType dtype = MORVEX_TRY(on_true.plan.node_dtype(on_true.plan.output_node_id));
  return append_region(
      graph, region::Cond{predicate, std::make_shared<const TensorCondExecutionPlan>(std::move(plan))},
      std::move(captures), std::move(shape), dtype);
}

}  // namespace morvex::regions
