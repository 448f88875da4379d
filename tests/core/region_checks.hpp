// Test-side helpers of the region suites: compiled bodies made from small graphs, region
// nodes around plans, derivative slots filled with a chosen plan before any build, and a
// body that neither mode of differentiation can handle.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eval_checks.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::region_test {

using namespace eval_test;

// A region body: `build` appends nodes to a fresh graph and returns the output.
inline TensorExecutionPlan body(const std::function<NodeId(TensorIr&)>& build) {
  TensorIr graph;
  const NodeId output = build(graph);
  auto plan = compile_region(graph, output);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return std::move(*plan);
}

// A region body with several outputs, in order.
inline TensorExecutionPlan body_many(const std::function<std::vector<NodeId>(TensorIr&)>& build) {
  TensorIr graph;
  const std::vector<NodeId> outputs = build(graph);
  auto plan = compile_region_many(graph, outputs);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return std::move(plan->plan);
}

// The body "carry + 1" over a float64 carry `name` of `shape`.
inline TensorExecutionPlan increment_body(const std::string& name = "c", Shape shape = {}) {
  return body([&](TensorIr& g) { return *g.add(input(g, name, shape, F64), g.scalar_constant(1.0)); });
}

template <class T>
std::shared_ptr<const T> shared(Result<T> plan) {
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return std::make_shared<const T>(std::move(*plan));
}

inline std::shared_ptr<const TensorForiExecutionPlan> increment_loop(std::size_t lower = 0,
                                                                     std::size_t upper = 3) {
  return shared(TensorForiExecutionPlan::make(lower, upper, increment_body(), "c", "i"));
}

// A scan whose body returns (carry + 1, carry).
inline std::shared_ptr<const TensorScanExecutionPlan> counting_scan(std::size_t lower = 0,
                                                                    std::size_t upper = 3) {
  return shared(
      TensorScanExecutionPlan::make(lower, upper, body_many([](TensorIr& g) {
                                      const NodeId c = input(g, "c", {}, F64);
                                      return std::vector<NodeId>{*g.add(c, g.scalar_constant(1.0)), c};
                                    }),
                                    "c", "i"));
}

// Stores `plan` in the reverse-mode slot of a loop's body derivatives before any request
// builds it.
inline void fill_reverse_slot(const SharedLoopDerivatives& slots, TensorExecutionPlan plan) {
  const auto& stored = slots->vjp.get([&] {
    return Result<TensorRegionVjpPlan>(TensorRegionVjpPlan{std::move(plan), {}, {}});
  });
  EXPECT_TRUE(stored.has_value());
}
inline void fill_forward_slot(const SharedLoopDerivatives& slots, TensorExecutionPlan plan) {
  const auto& stored = slots->forward_jvp.get([&] {
    return Result<TensorRegionJvpPlan>(TensorRegionJvpPlan{std::move(plan), {}});
  });
  EXPECT_TRUE(stored.has_value());
}

// A graph node holding `node`.
inline TensorOp region_op(RegionNode node) { return ops::Region{Boxed(std::move(node))}; }

// The failures of differentiating `underivable_body`: reverse mode meets its while loop
// first (its sweep runs downward), forward mode its counted-loop tangent.
constexpr const char* kNoReverseMode =
    "reverse-mode differentiation through while_loop is not supported because its trip count is data "
    "dependent; use forward mode (jvp) or rewrite it as a bounded fori_loop whose body masks finished "
    "iterations with where";
constexpr const char* kNoForwardMode = "symbolic JVP through a Fori JVP result is not implemented";

// c + fori_jvp(c) + while(c) over a float64 scalar carry c: a body that neither mode can
// differentiate, with (when `scan_output`) c as a second, per-step output.
inline TensorExecutionPlan underivable_body(bool scan_output = false) {
  TensorIr g;
  const NodeId c = input(g, "c", {}, F64);
  const NodeId tangent =
      g.push_node(region_op(RegionNode{region::ForiJvp{c, c, increment_loop()}, {}, {}}), {}, F64, false);
  const auto loop = shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& p) {
        return *p.compare(input(p, "c", {}, F64), p.scalar_constant(3.0), TensorComparison::Less);
      }),
      increment_body(), "c"));
  const NodeId looped = g.push_node(region_op(RegionNode{region::While{c, loop}, {}, {}}), {}, F64, false);
  const NodeId out = *g.add(*g.add(c, tangent), looped);
  if (!scan_output) return *compile_region(g, out);
  const NodeId outputs[] = {out, c};
  return compile_region_many(g, outputs)->plan;
}

}  // namespace morvex::region_test
