// Test-side loop bodies of the loop-derivative suites: small bodies over a carry c [3], the
// index i and the captures w [3] and v [2], each read or not as the body says, and the
// counted-loop plans around them.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "region_checks.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/loop_derivatives.hpp"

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

// Slices of the carry and of w beside v: the reverse-mode plan pads the slices' gradients
// back with zeros.
inline NodeId carry_slices(TensorIr& g, TensorDType t) {
  const NodeId c = c_of(g, t);
  const NodeId head = *g.tanh(*g.add(*g.mul(*g.slice(c, 0, 0, 2), named(g, "v", {2}, t)), k(g, 0.5)));
  const NodeId tail = *g.mul(*g.slice(c, 0, 2, 1), *g.slice(w_of(g, t), 0, 2, 1));
  const NodeId parts[] = {head, tail};
  return *g.concat(parts, 0);
}

// The carry and tanh(c * w) as the columns of a 3 x 2 matrix, sliced apart again: the
// reverse-mode plan pads each column's gradient with zeros along the inner axis.
inline NodeId matrix_columns(TensorIr& g, TensorDType t) {
  const NodeId c = c_of(g, t);
  const NodeId columns[] = {*g.reshape(c, {3, 1}), *g.reshape(*g.tanh(*g.mul(c, w_of(g, t))), {3, 1})};
  const NodeId m = *g.concat(columns, 1);
  const NodeId first = *g.reshape(*g.slice(m, 1, 0, 1), {3});
  return *g.add(*g.mul(first, k(g, 0.5)), *g.reshape(*g.slice(m, 1, 1, 1), {3}));
}

inline NodeId tanh_body(TensorIr& g, TensorDType t) { return kBodies[1].next(g, t); }

// The bodies of the suites that run loop derivatives together, each of float64 and one of
// float32.
struct TypedBody {
  const char* label;
  BodyFn next;
  TensorDType dtype;
};

inline const TypedBody kTypedBodies[] = {
    {"tanh", tanh_body, F64},
    {"tanh, float32", tanh_body, F32},
    {"index", kBodies[2].next, F64},
    {"ignored capture", kBodies[3].next, F64},
    {"carry and its sum", carry_and_its_sum, F64},
};

// The same dtype, shape and bits, element for element.
inline void expect_same_bits(const DynamicTensor& got, const DynamicTensor& want) {
  EXPECT_EQ(got.dtype, want.dtype);
  EXPECT_EQ(got.shape, want.shape);
  const std::vector<double> a = ref::read_elements(got);
  const std::vector<double> b = ref::read_elements(want);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t j = 0; j < a.size(); ++j) EXPECT_TRUE(same_bits(a[j], b[j])) << a[j] << " " << b[j];
}

inline CompiledPlan compiled(const TensorIr& g, std::vector<NodeId> outputs) {
  return expect_value(compile_plan(g, outputs, false));
}

inline TensorForiExecutionPlan fori_plan(const BodyFn& next, std::size_t lower, std::size_t upper,
                                         TensorDType dtype = F64) {
  return expect_value(TensorForiExecutionPlan::make(
      lower, upper, body([&](TensorIr& g) { return next(g, dtype); }), "c", "i"));
}

// A counted loop's forward-over-reverse run by hand: a full tape of (carry, tangent) pairs
// from the body's forward-mode plan, then each step's reverse-mode plan and gradient
// tangent plans walked on a map of named values, the captures' gradient tangents summed
// from zeros. The gradient tangents by capture name, the carry's as "c".
inline Result<TensorInputs> fori_vjp_jvp_by_hand(
    const TensorForiVjpJvpExecutionPlan& plan, const DynamicTensor& carry, const DynamicTensor& carry_tangent,
    const DynamicTensor& cotangent, const DynamicTensor& cotangent_tangent, const TensorInputs& captures,
    const TensorInputs& capture_tangents) {
  const TensorForiExecutionPlan& loop = plan.loop_plan;
  const std::size_t n = loop.upper - loop.lower;
  std::vector<std::pair<DynamicTensor, DynamicTensor>> tape;
  DynamicTensor c = carry, t = carry_tangent;
  for (std::size_t k = 0; k < n; ++k) {
    tape.emplace_back(c, t);
    std::tie(c, t) = MORVEX_TRY(evaluate(*autodiff::forward_jvp_plan(loop),
                                         MORVEX_TRY(loop.body_inputs(c, loop.lower + k, captures)), "c", t,
                                         capture_tangents));
  }
  DynamicTensor ct = cotangent, ct_tangent = cotangent_tangent;
  TensorInputs sums;
  for (const auto& [name, shape] : loop.external_captures)
    sums.emplace(name, *DynamicTensor::filled(shape, 0.0));
  for (std::size_t k = n; k-- > 0;) {
    TensorInputs values = MORVEX_TRY(loop.body_inputs(tape[k].first, loop.lower + k, captures));
    const TensorInputs gradients =
        MORVEX_TRY(evaluate(*autodiff::vjp_plan(loop), values, std::array<DynamicTensor, 1>{ct}));
    values.insert_or_assign(plan.cotangent_name, ct);
    values.insert_or_assign(plan.tangent_names.at("c"), tape[k].second);
    for (const auto& [name, tangent] : capture_tangents) {
      values.insert_or_assign(plan.tangent_names.at(name), tangent);
    }
    values.insert_or_assign(plan.tangent_names.at(plan.cotangent_name), ct_tangent);
    for (auto& [name, sum] : sums) {
      MORVEX_TRY(sum.add_assign(MORVEX_TRY(execute_cpu(plan.gradient_tangent_plans.at(name), values))));
    }
    ct_tangent = MORVEX_TRY(execute_cpu(plan.gradient_tangent_plans.at("c"), values));
    ct = gradients.at("c");
  }
  sums.insert_or_assign("c", ct_tangent);
  return sums;
}

// A float64 counted loop of `tanh_body` whose forward-mode plan gives another value than
// the body, c * w + 0.5, with the tangent c * 2.
inline TensorForiExecutionPlan fori_plan_with_another_value(std::size_t lower, std::size_t upper) {
  const TensorForiExecutionPlan plan = fori_plan(tanh_body, lower, upper, F64);
  TensorIr g;
  const NodeId c = c_of(g, F64);
  const NodeId outputs[] = {*g.add(*g.mul(c, w_of(g, F64)), k(g, 0.5)), *g.mul(c, k(g, 2.0))};
  fill_forward_slot(plan.derivatives, compile_region_many(g, outputs)->plan);
  return plan;
}

// The partner step that `schedule` places at node `at`, if any.
inline const PartnerStep* partner_step_at(const WalkSchedule& schedule, NodeId at) {
  const std::vector<PartnerStep>& steps = schedule.loop_partners().steps;
  const auto found = std::ranges::find(steps, at, &PartnerStep::at);
  return found == steps.end() ? nullptr : &*found;
}

// The partner steps of `schedule` come in node order, each where every input of its run
// exists: every operand of every member precedes the step's position, and so does every
// member whose value the step files after the member's turn.
inline void expect_steps_where_their_inputs_exist(const NodeList& nodes, const WalkSchedule& schedule) {
  const std::vector<PartnerStep>& steps = schedule.loop_partners().steps;
  EXPECT_TRUE(std::ranges::is_sorted(steps, std::ranges::less{}, &PartnerStep::at));
  for (const PartnerStep& step : steps) {
    SCOPED_TRACE("the step at " + std::to_string(step.at));
    EXPECT_TRUE(std::ranges::is_sorted(step.members));
    for (const NodeId member : step.members) {
      for_each_operand(nodes[member].op, [&](NodeId operand) { EXPECT_LT(operand, step.at) << member; });
    }
  }
}

}  // namespace morvex::region_test
