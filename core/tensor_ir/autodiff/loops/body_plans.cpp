/*
 * Builds and caches the derivative plans of loop bodies. `plan_graph` turns a compiled body plan
 * back into a graph; `region_vjp_plan` and `region_jvp_plan` run the symbolic reverse and forward
 * transforms on that graph and compile the result. `loop_body_jvp_plan` picks which captures get
 * tangent inputs. The accessors at the end hand a builder lambda to a derivative slot's `get`, so
 * each plan is built on first request and then reused.
 */
#include "tensor_ir/autodiff/loops/body_plans.hpp"

#include <string>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex::autodiff {

namespace {

// `base` formatted with `number`, extended by "_" while a body input has that name.
std::string generated_name(std::string_view base, std::size_t number, const CaptureShapes& captures) {
  // For example, base "__morvex_loop_cotangent_" and number 2 give "__morvex_loop_cotangent_2". If
  // a capture already has that name, the result becomes "__morvex_loop_cotangent_2_" and is
  // checked again.
  std::string name = format("{}{}", base, number);
  while (captures.contains(name)) name += '_';
  return name;
}

const TensorLoopDerivatives& slots(const SharedLoopDerivatives& derivatives) {
  // A loop plan must carry its slot object; the accessors below dereference it without further
  // checks.
  MORVEX_ASSERT(derivatives != nullptr, "a loop plan without its derivative slots");
  return *derivatives;
}

}  // namespace

TensorIr plan_graph(const TensorExecutionPlan& plan) {
  TensorIr graph;
  // Nodes are appended in plan order because callers pass the plan's own node ids (output_node_id,
  // output_node_ids) to transforms over this graph.
  for (const TensorNode& node : *plan.nodes) graph.append_node(node);
  for (const auto& [name, id] : *plan.input_nodes) graph.bind_input(name, id);
  return graph;
}

Result<TensorRegionVjpPlan> region_vjp_plan(const TensorExecutionPlan& body, std::span<const NodeId> outputs,
                                            const CaptureShapes& captures, std::string_view index_name) {
  std::vector<std::string> cotangent_names;
  cotangent_names.reserve(outputs.size());
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    cotangent_names.push_back(generated_name("__morvex_loop_cotangent_", k, captures));
  }
  const TensorIr source = plan_graph(body);
  TensorIr graph;
  GradientMap gradients;
  // One output goes through `symbolic_vjp` with its named cotangent. Several outputs go through
  // the many-request form, one request per output, each seeded by its own generated name.
  if (outputs.size() == 1) {
    SymbolicVjp vjp = MORVEX_TRY(symbolic_vjp(source, outputs[0], cotangent_names[0]));
    graph = std::move(vjp.graph);
    gradients = std::move(vjp.gradients);
  } else {
    std::vector<VjpRequest> requests;
    requests.reserve(outputs.size());
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      requests.push_back({outputs[k], SymbolicCotangent::named(cotangent_names[k])});
    }
    SymbolicVjpMany many = MORVEX_TRY(symbolic_vjp_many_impl(source, requests, false));
    graph = std::move(many.graph);
    gradients = std::move(many.gradients);
  }
  // The loop index gets no gradient output, so the plan's outputs cover the other inputs only.
  if (const auto index = gradients.find(index_name); index != gradients.end()) gradients.erase(index);
  std::vector<NodeId> gradient_ids;
  gradient_ids.reserve(gradients.size());
  // The compiled plan's outputs follow this map's iteration order, and the returned name-to-id map
  // is rebuilt from the same entries.
  for (const auto& [name, id] : gradients) gradient_ids.push_back(id);
  CompiledPlan compiled = MORVEX_TRY(compile_plan(graph, gradient_ids, false));
  return TensorRegionVjpPlan{std::move(compiled.plan), std::move(cotangent_names),
                             std::map<std::string, NodeId, std::less<>>(gradients.begin(), gradients.end())};
}

Result<TensorRegionJvpPlan> loop_body_jvp_plan(const TensorRegion& body, NodeId output,
                                               const CaptureShapes& captures, std::string_view index_name) {
  TangentInputs tangent_names;
  std::size_t position = 0;
  for (const auto& [name, shape] : captures) {
    // The position is taken before the skip checks, so skipped captures still use up a number. For
    // example, with captures a, i, x in that order and index i, a gets "..._0" and x gets "..._2".
    const std::size_t p = position++;
    if (name == index_name) continue;
    // A capture the body plan has no dtype for fails the whole build. Bool captures get no tangent
    // input.
    if (MORVEX_TRY(body.plan.input_dtype(name)) == TensorDType::Bool) continue;
    tangent_names.emplace(name, generated_name("__morvex_loop_tangent_", p, captures));
  }
  return region_jvp_plan(body.plan, output, std::move(tangent_names));
}

Result<TensorRegionJvpPlan> region_jvp_plan(const TensorExecutionPlan& body, NodeId output,
                                            TangentInputs tangent_names) {
  const SymbolicJvp jvp =
      MORVEX_TRY(symbolic_jvp_with_tangent_inputs(plan_graph(body), output, tangent_names));
  // Output 0 of the compiled plan is the value and output 1 is the tangent.
  const NodeId outputs[] = {jvp.value, jvp.tangent};
  CompiledPlan compiled = MORVEX_TRY(compile_plan(jvp.graph, outputs, false));
  return TensorRegionJvpPlan{std::move(compiled.plan), std::move(tangent_names)};
}

const Result<TensorRegionVjpPlan>& vjp_plan(const TensorForiExecutionPlan& plan) {
  return slots(plan.derivatives).vjp.get([&] {
    const NodeId outputs[] = {plan.body.plan.output_node_id};
    return region_vjp_plan(plan.body.plan, outputs, plan.body.captures, plan.index_name);
  });
}

const Result<TensorRegionJvpPlan>& forward_jvp_plan(const TensorForiExecutionPlan& plan) {
  return slots(plan.derivatives).forward_jvp.get([&] {
    return loop_body_jvp_plan(plan.body, plan.body.plan.output_node_id, plan.body.captures, plan.index_name);
  });
}

const Result<TensorRegionVjpPlan>& vjp_plan(const TensorScanExecutionPlan& plan) {
  return slots(plan.derivatives).vjp.get([&] {
    // A scan body is seeded at every id in output_node_ids, one generated cotangent name per
    // output.
    return region_vjp_plan(plan.body.plan, plan.body.plan.output_node_ids, plan.body.captures,
                           plan.index_name);
  });
}

}  // namespace morvex::autodiff
