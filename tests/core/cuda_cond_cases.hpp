// The conditional programs of the device suites, run on the emulated device and on a real
// GPU alike: branches that compute from their captures with matrix products and
// reductions, branches whose result is a constant, a branch whose result is its own
// capture, and a conditional nested in a branch. Each selects on a scalar float input
// "p" that the suites set to the values a predicate can take, and has several outputs, so
// the Cond node's value is read both as an output and by a later node.
#pragma once

#include <functional>
#include <vector>

#include "cuda_fast_path_cases.hpp"
#include "region_checks.hpp"
#include "tensor_ir/plan/plan.hpp"
#include "tensor_ir/regions/region_builders.hpp"

namespace morvex::cuda_cond_cases {

using namespace cuda_fast_path_cases;
using region_test::body;

// cond(p, on_true, on_false) over the captures, each a (name, node) of the enclosing graph.
inline NodeId cond_of(Inputs& in, TensorExecutionPlan on_true, TensorExecutionPlan on_false,
                      std::vector<CaptureBinding> captures) {
  const NodeId p = in("p", {});
  return *regions::cond_with_captures(in.graph, p, *TensorCondExecutionPlan::make(on_true, on_false),
                                      std::move(captures));
}

struct CondCase {
  const char* name;
  // The outputs; the Cond node comes first.
  std::function<std::vector<NodeId>(Inputs&)> build;
};

inline const CondCase kCondCases[] = {
    {"branches over their captures",
     [](Inputs& in) {
       const TensorDType t = in.dtype;
       const NodeId a = in("a", {2, 3});
       const NodeId b = in("b", {3, 2});
       const auto on_true = body([&](TensorIr& g) {
         return *g.add(*g.matmul(input(g, "a", {2, 3}, t), input(g, "b", {3, 2}, t)), g.scalar_constant(0.5));
       });
       const auto on_false = body([&](TensorIr& g) {
         const NodeId inner_a = input(g, "a", {2, 3}, t);
         return *g.sub(*g.matmul(inner_a, input(g, "b", {3, 2}, t)), *g.sum(inner_a));
       });
       const NodeId cond = cond_of(in, on_true, on_false, {{"a", a}, {"b", b}});
       return std::vector<NodeId>{cond, *in.graph.mul(cond, cond)};
     }},
    {"constant results",
     [](Inputs& in) {
       const TensorDType t = in.dtype;
       const auto constant = [t](std::vector<double> values) {
         return body([&](TensorIr& g) { return g.constant(value({3}, values, t), false); });
       };
       const NodeId cond = cond_of(in, constant({1.5, -2, 0.25}), constant({-0.75, 4, 8}), {});
       return std::vector<NodeId>{cond, *in.graph.add(cond, in("x", {3}))};
     }},
    {"a result that is a capture",
     [](Inputs& in) {
       const TensorDType t = in.dtype;
       const NodeId a = in("a", {4});
       const auto on_true = body([&](TensorIr& g) { return input(g, "a", {4}, t); });
       const auto on_false =
           body([&](TensorIr& g) { return *g.mul(input(g, "a", {4}, t), g.scalar_constant(2.0)); });
       const NodeId cond = cond_of(in, on_true, on_false, {{"a", a}});
       return std::vector<NodeId>{cond, *in.graph.sub(cond, a)};
     }},
    {"a conditional nested in a branch",
     [](Inputs& in) {
       const TensorDType t = in.dtype;
       const NodeId a = in("a", {3});
       const auto on_true = body([&](TensorIr& g) {
         const NodeId inner_a = input(g, "a", {3}, t);
         const auto doubled =
             body([&](TensorIr& h) { return *h.mul(input(h, "a", {3}, t), h.scalar_constant(2.0)); });
         const auto lowered =
             body([&](TensorIr& h) { return *h.sub(input(h, "a", {3}, t), h.scalar_constant(1.0)); });
         const NodeId positive =
             *g.compare(*g.sum(inner_a), g.scalar_constant(0.0), TensorComparison::Greater);
         return *regions::cond_with_captures(g, positive, *TensorCondExecutionPlan::make(doubled, lowered),
                                             {{"a", inner_a}});
       });
       const auto on_false =
           body([&](TensorIr& g) { return *g.add(input(g, "a", {3}, t), g.scalar_constant(1.0)); });
       const NodeId cond = cond_of(in, on_true, on_false, {{"a", a}});
       return std::vector<NodeId>{cond, *in.graph.sum(cond)};
     }},
};

// The predicate values every case runs with: zero and negative zero select the second
// branch, any other finite value the first.
inline constexpr double kPredicates[] = {0.0, -0.0, 2.5, -1.0};

}  // namespace morvex::cuda_cond_cases
