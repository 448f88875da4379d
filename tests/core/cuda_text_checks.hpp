// Test-side helpers of the CUDA text suites: nodes and plans given as is, since the text
// generators read nothing but the node list, the output ids and the loop names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda_text_test {

inline TensorNode typed(TensorOp op, Shape shape = {}, TensorDType dtype = TensorDType::F64) {
  return TensorNode{std::move(op), std::move(shape), dtype, false};
}

// A plan over `nodes` whose outputs are `outputs` (the last node when empty).
inline TensorExecutionPlan plan_of(NodeList nodes, std::vector<NodeId> outputs = {}) {
  TensorExecutionPlan plan;
  if (outputs.empty()) outputs = {nodes.size() - 1};
  plan.output_node_id = outputs.front();
  plan.output_node_ids = std::move(outputs);
  plan.nodes = std::make_shared<const NodeList>(std::move(nodes));
  plan.input_nodes = std::make_shared<const InputMap>();
  return plan;
}

// A plan over all nodes of `graph`, its last node the output.
inline TensorExecutionPlan plan_of_graph(const TensorIr& graph) {
  TensorExecutionPlan plan = plan_of(graph.nodes());
  plan.input_nodes = std::make_shared<const InputMap>(graph.input_nodes());
  return plan;
}

// A fori or scan plan over a body of `nodes` with the carry "c" and the index "i".
template <class LoopPlan>
LoopPlan loop_of(NodeList nodes) {
  LoopPlan plan;
  plan.body.plan = plan_of(std::move(nodes));
  plan.carry_name = std::string("c");
  plan.index_name = std::string("i");
  return plan;
}

}  // namespace morvex::cuda_text_test
