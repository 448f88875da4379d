// Test-side helpers of the suites of batched regions: programs with loops and conditionals
// built the way the tracing front end builds them (bodies compiled from small graphs, each
// bound to the outer nodes it reads, conditional branches extended by the inputs only the
// other branch reads), and the graph verifier applied to a graph and to every body nested
// in its region nodes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "batching_fixtures.hpp"
#include "graph_verifier.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_builders.hpp"
#include "tensor_ir/regions/region_walk.hpp"

namespace morvex::region_batching_test {

using namespace batching_test;

// Body input name -> its node in the body graph.
using Names = std::map<std::string, NodeId, std::less<>>;
// Builds a body's outputs over its inputs.
using BodyFn = std::function<Result<NodeId>(TensorIr&, const Names&)>;
using PairBodyFn = std::function<Result<std::pair<NodeId, NodeId>>(TensorIr&, const Names&)>;

// A failure of the message form with exactly `message`.
template <class T>
void expect_batching_message(const Result<T, batching::BatchingError>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected the failure: " << message;
  ASSERT_TRUE(std::holds_alternative<std::string>(result.error())) << batching::error_text(result.error());
  EXPECT_EQ(std::get<std::string>(result.error()), message);
}

// The graph and every plan nested in its region nodes, at any depth, pass the verifier.
inline ::testing::AssertionResult verified_with_bodies(const NodeList& nodes) {
  ::testing::AssertionResult own = test::graph_verified(nodes);
  if (!own) return own;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) continue;
    for (const TensorExecutionPlan* plan : regions::regions(*region->node)) {
      ::testing::AssertionResult inner = verified_with_bodies(*plan->nodes);
      if (!inner) return inner << "(in a body of node " << id << ", " << tensor_op_name(nodes[id].op) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}
inline ::testing::AssertionResult verified_with_bodies(const TensorIr& graph) {
  return verified_with_bodies(graph.nodes());
}

// The IR listing of a plan's nodes.
inline std::string plan_listing(const TensorExecutionPlan& plan) {
  std::string text;
  for (NodeId id = 0; id < plan.nodes->size(); ++id) {
    if (id != 0) text += '\n';
    text += lower_node_line(id, (*plan.nodes)[id], regions::lower_text);
  }
  return text;
}

// A body graph with one input per entry of `bound` (name, outer node), typed like the
// outer node, and `extra` inputs (name, shape, dtype) declared first.
struct BodyGraph {
  TensorIr graph;
  Names names;
};
inline Result<BodyGraph> body_graph(const TensorIr& outer, const std::vector<CaptureBinding>& bound,
                                    const std::vector<std::pair<std::string, TensorDType>>& scalars = {}) {
  BodyGraph body;
  for (const auto& [name, dtype] : scalars)
    body.names[name] = MORVEX_TRY(body.graph.input_typed(name, {}, dtype));
  for (const auto& [name, id] : bound) {
    const TensorNode& node = *MORVEX_TRY(outer.node(id));
    body.names[name] = MORVEX_TRY(body.graph.input_typed(name, node.shape, node.dtype));
  }
  return body;
}

// The bindings of `captures` that the plan's region reads (its external captures).
inline std::vector<CaptureBinding> read_captures(const std::vector<CaptureBinding>& captures,
                                                 const CaptureShapes& external) {
  std::vector<CaptureBinding> out;
  for (const CaptureBinding& capture : captures) {
    if (external.contains(capture.first)) out.push_back(capture);
  }
  return out;
}

// a * x + b, the scalars weak.
inline Result<NodeId> affine(TensorIr& g, NodeId x, double a, double b) {
  return g.add(MORVEX_TRY(g.mul(x, g.scalar_constant(a))), g.scalar_constant(b));
}

// The body of the counted-loop benchmarks plus a step in the index, element-wise over the
// carry "c", the capture "w" of its shape and the index "i":
// tanh(c * w + 0.5) - c * 0.5 + i * 0.125.
inline Result<NodeId> tanh_step(TensorIr& g, const Names& n) {
  const NodeId t =
      MORVEX_TRY(g.tanh(MORVEX_TRY(affine(g, MORVEX_TRY(g.mul(n.at("c"), n.at("w"))), 1.0, 0.5))));
  const NodeId half = MORVEX_TRY(g.mul(n.at("c"), g.scalar_constant(0.5)));
  return g.add(MORVEX_TRY(g.sub(t, half)), MORVEX_TRY(g.mul(n.at("i"), g.scalar_constant(0.125))));
}

// A counted loop over carry "c" and index "i" (of the carry's dtype) reading `captures`.
inline Result<NodeId> fori(TensorIr& g, std::size_t lower, std::size_t upper, NodeId carry,
                           const std::vector<CaptureBinding>& captures, const BodyFn& build) {
  std::vector<CaptureBinding> bound{{"c", carry}};
  bound.insert(bound.end(), captures.begin(), captures.end());
  const TensorDType dtype = MORVEX_TRY(g.node_dtype(carry));
  BodyGraph body = MORVEX_TRY(body_graph(g, bound, {{"i", dtype}}));
  const NodeId out = MORVEX_TRY(build(body.graph, body.names));
  TensorForiExecutionPlan plan = MORVEX_TRY(
      TensorForiExecutionPlan::make(lower, upper, MORVEX_TRY(compile_region(body.graph, out)), "c", "i"));
  std::vector<CaptureBinding> read = read_captures(captures, plan.external_captures);
  return regions::fori(g, carry, std::move(plan), std::move(read));
}

// A scan over carry "c" and index "i"; the body returns (next carry, per-step output).
inline Result<std::pair<NodeId, NodeId>> scan(TensorIr& g, std::size_t lower, std::size_t upper, NodeId carry,
                                              const std::vector<CaptureBinding>& captures,
                                              const PairBodyFn& build) {
  std::vector<CaptureBinding> bound{{"c", carry}};
  bound.insert(bound.end(), captures.begin(), captures.end());
  const TensorDType dtype = MORVEX_TRY(g.node_dtype(carry));
  BodyGraph body = MORVEX_TRY(body_graph(g, bound, {{"i", dtype}}));
  const auto [next, output] = MORVEX_TRY(build(body.graph, body.names));
  const NodeId outputs[2] = {next, output};
  CompiledPlan compiled = MORVEX_TRY(compile_region_many(body.graph, outputs));
  TensorScanExecutionPlan plan =
      MORVEX_TRY(TensorScanExecutionPlan::make(lower, upper, std::move(compiled.plan), "c", "i"));
  std::vector<CaptureBinding> read = read_captures(captures, plan.external_captures);
  return regions::scan(g, carry, std::move(plan), std::move(read));
}

// A while loop over carry "c"; the predicate and the body each read what they need.
inline Result<NodeId> while_loop(TensorIr& g, NodeId carry, const std::vector<CaptureBinding>& captures,
                                 const BodyFn& predicate, const BodyFn& build) {
  std::vector<CaptureBinding> bound{{"c", carry}};
  bound.insert(bound.end(), captures.begin(), captures.end());
  BodyGraph holds = MORVEX_TRY(body_graph(g, bound));
  const NodeId holds_out = MORVEX_TRY(predicate(holds.graph, holds.names));
  BodyGraph body = MORVEX_TRY(body_graph(g, bound));
  const NodeId body_out = MORVEX_TRY(build(body.graph, body.names));
  TensorWhileExecutionPlan plan =
      MORVEX_TRY(TensorWhileExecutionPlan::make(MORVEX_TRY(compile_region(holds.graph, holds_out)),
                                                MORVEX_TRY(compile_region(body.graph, body_out)), "c"));
  std::vector<CaptureBinding> read = read_captures(captures, plan.external_captures);
  return regions::while_loop(g, carry, std::move(plan), std::move(read));
}

// The input names of `plan` that `other` has and it lacks.
inline std::vector<std::string> lacking(const TensorExecutionPlan& plan, const TensorExecutionPlan& other) {
  std::vector<std::string> names;
  for (const auto& entry : *other.input_nodes) {
    if (!plan.input_nodes->contains(entry.first)) names.push_back(entry.first);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A conditional over `captures`, each branch extended by the inputs only the other one
// reads, as the front end extends them; bound to the captures the branches read.
inline Result<NodeId> cond(TensorIr& g, NodeId predicate, const std::vector<CaptureBinding>& captures,
                           const BodyFn& on_true, const BodyFn& on_false) {
  BodyGraph t = MORVEX_TRY(body_graph(g, captures));
  const NodeId t_out = MORVEX_TRY(on_true(t.graph, t.names));
  BodyGraph f = MORVEX_TRY(body_graph(g, captures));
  const NodeId f_out = MORVEX_TRY(on_false(f.graph, f.names));
  const TensorExecutionPlan t_plan = MORVEX_TRY(compile_region(t.graph, t_out));
  const TensorExecutionPlan f_plan = MORVEX_TRY(compile_region(f.graph, f_out));
  const std::vector<std::string> t_lacks = lacking(t_plan, f_plan);
  const std::vector<std::string> f_lacks = lacking(f_plan, t_plan);
  const NodeId t_kept = MORVEX_TRY(autodiff::retain_inputs(t.graph, t_lacks, t_out));
  const NodeId f_kept = MORVEX_TRY(autodiff::retain_inputs(f.graph, f_lacks, f_out));
  TensorCondExecutionPlan plan = MORVEX_TRY(TensorCondExecutionPlan::make(
      MORVEX_TRY(compile_region(t.graph, t_kept)), MORVEX_TRY(compile_region(f.graph, f_kept))));
  std::vector<CaptureBinding> read = read_captures(captures, plan.on_true.captures);
  return regions::cond_with_captures(g, predicate, std::move(plan), std::move(read));
}

}  // namespace morvex::region_batching_test
