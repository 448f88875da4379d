// A source graph holding one node of every region kind, for the suites of the
// differentiation transforms.
#pragma once

#include <vector>

#include "region_checks.hpp"

namespace morvex::region_test {

// A source graph holding a node of every region kind over the scalar inputs c and w.
struct RegionSource {
  TensorIr graph;
  NodeId c = 0, w = 0;
  NodeId cond = 0, loop = 0, fori = 0, scan_carry = 0, scan_outputs = 0, fori_jvp = 0, fori_vjp_carry = 0,
         fori_vjp_w = 0, scan_vjp = 0;
  std::vector<NodeId> regions;  // every region node, in id order

  NodeId region(RegionNode node, Shape shape = {}) {
    const NodeId id = graph.push_node(region_op(std::move(node)), std::move(shape), F64, false);
    regions.push_back(id);
    return id;
  }
};

// `unused` adds a node before the regions that no output needs.
inline RegionSource region_source(bool unused = false) {
  RegionSource s;
  s.c = input(s.graph, "c", {}, F64);
  s.w = input(s.graph, "w", {}, F64);
  if (unused) (void)*s.graph.exp(s.w);
  const NodeId predicate = *s.graph.compare(s.c, s.w, TensorComparison::Less);
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  const auto loop = shared(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(input(g, "c", {}, F64), input(g, "limit", {}, F64), TensorComparison::Less);
      }),
      increment_body(), "c"));
  const auto fori = increment_loop();
  const auto scan = counting_scan();
  s.cond = s.region(RegionNode{region::Cond{predicate, cond}, {{"c", s.c}}, {}});
  s.loop = s.region(RegionNode{region::While{s.c, loop}, {{"limit", s.w}}, {}});
  s.fori = s.region(RegionNode{region::Fori{s.c, fori}, {}, {}});
  const NodeId scan_group = s.graph.node_count();
  s.scan_carry = s.region(RegionNode{region::Scan{s.c, scan, TensorScanTarget::Carry, scan_group}, {}, {}});
  s.scan_outputs =
      s.region(RegionNode{region::Scan{s.c, scan, TensorScanTarget::Outputs, scan_group}, {}, {}}, {3});
  s.fori_jvp = s.region(RegionNode{region::ForiJvp{s.c, s.w, fori}, {}, {{"c", s.w}}});
  const NodeId vjp_group = s.graph.node_count();
  s.fori_vjp_carry = s.region(
      RegionNode{region::ForiVjp{s.c, s.w, fori, LoopGradientTarget::carry(), vjp_group}, {{"w", s.w}}, {}});
  s.fori_vjp_w = s.region(RegionNode{
      region::ForiVjp{s.c, s.w, fori, LoopGradientTarget::capture("w"), vjp_group}, {{"w", s.w}}, {}});
  s.scan_vjp = s.region(RegionNode{
      region::ScanVjp{s.c, s.w, s.scan_outputs, scan, LoopGradientTarget::carry(), s.graph.node_count()},
      {},
      {}});
  return s;
}

// Every region result, summed (the scan outputs first), as a scalar.
inline NodeId sum_of_regions(RegionSource& s) {
  NodeId total = *s.graph.sum(s.scan_outputs);
  for (const NodeId id : s.regions) {
    if (id != s.scan_outputs) total = *s.graph.add(total, id);
  }
  return total;
}

}  // namespace morvex::region_test
