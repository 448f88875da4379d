// Test-side loop bodies of the loop-derivative suites: small bodies over a carry c [3], the
// index i and the captures w [3] and v [2], each read or not as the body says, and the
// counted-loop plans around them.
#pragma once

#include <functional>
#include <string>

#include "region_checks.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"

namespace morvex::region_test {

// A loop body of the given dtype: appends nodes and returns the next carry.
using BodyFn = std::function<NodeId(TensorIr& g, TensorDType dtype)>;

// The input `name`, made on first use.
inline NodeId named(TensorIr& g, const std::string& name, Shape shape, TensorDType t) {
  const auto found = g.input_nodes().find(name);
  return found != g.input_nodes().end() ? found->second : input(g, name, std::move(shape), t);
}
inline NodeId c_of(TensorIr& g, TensorDType t) { return named(g, "c", {3}, t); }
inline NodeId w_of(TensorIr& g, TensorDType t) { return named(g, "w", {3}, t); }
inline NodeId k(TensorIr& g, double x) { return g.scalar_constant(x); }

struct BodyCase {
  const char* label;
  BodyFn next;
};

inline const BodyCase kBodies[] = {
    {"carry times capture", [](TensorIr& g, TensorDType t) { return *g.mul(c_of(g, t), w_of(g, t)); }},
    {"tanh",
     [](TensorIr& g, TensorDType t) {
       const NodeId c = c_of(g, t);
       return *g.sub(*g.tanh(*g.add(*g.mul(c, w_of(g, t)), k(g, 0.5))), *g.mul(c, k(g, 0.5)));
     }},
    {"index",
     [](TensorIr& g, TensorDType t) {
       const NodeId step = *g.mul(*g.mul(named(g, "i", {}, F64), w_of(g, t)), k(g, 0.01));
       return *g.add(*g.mul(*g.sin(c_of(g, t)), k(g, 0.9)), *g.cast(step, t));
     }},
    {"ignored capture",
     [](TensorIr& g, TensorDType t) {
       input(g, "v", {2}, t);
       const NodeId out = *g.mul(*g.mul(c_of(g, t), w_of(g, t)), k(g, 0.5));
       const std::string names[] = {"v"};
       return *autodiff::retain_inputs(g, names, out);
     }},
};

// tanh(c * w) + sum(c) * 0.1: a reduction, so the body is more than one fused region.
inline NodeId carry_and_its_sum(TensorIr& g, TensorDType t) {
  const NodeId c = c_of(g, t);
  return *g.add(*g.tanh(*g.mul(c, w_of(g, t))), *g.broadcast_to(*g.mul(*g.sum(c), k(g, 0.1)), {3}));
}

inline TensorForiExecutionPlan fori_plan(const BodyFn& next, std::size_t lower, std::size_t upper,
                                         TensorDType dtype = F64) {
  return expect_value(TensorForiExecutionPlan::make(
      lower, upper, body([&](TensorIr& g) { return next(g, dtype); }), "c", "i"));
}

}  // namespace morvex::region_test
