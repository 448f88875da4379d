// The evaluator's driver: input binding, value lifetimes, the entry points, the in-place
// shortcuts' safety and re-entrancy.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "eval_checks.hpp"
#include "support/interrupt.hpp"

namespace morvex {
namespace eval_driver_test_local {

using namespace eval_test;

// ---- input binding -----------------------------------------------------------------

TEST(EvalDriver, InputBinding) {
  TensorIr g;
  const NodeId x = input(g, "x", {3, 1}, F32);
  const NodeId y = input(g, "y\n", {2}, F64);
  const NodeId sum = node(g, ops::Sum{x}, {}, F32);
  const TensorExecutionPlan plan = plan_of(g, sum);

  // Extra names are ignored, a float64 value bound to a float32 node is rounded.
  expect_tensor(execute_cpu(plan, inputs({{"x", value({3, 1}, {0.1, 0.2, 0.3})}, {"unused", value({}, {1})}})), F32,
                {}, {static_cast<double>(ref::to_f32(0.1)) + ref::to_f32(0.2) + ref::to_f32(0.3)});
  expect_error(execute_cpu(plan, inputs({{"x", value({3}, {1, 2, 3})}})), "input \"x\" has shape [3], expected [3, 1]");
  expect_error(execute_cpu(plan, {}), "missing input \"x\"");
  // y was pruned from the plan, so it is never looked up there; the whole graph needs it.
  expect_error(evaluate(g, sum, inputs({{"x", value({3, 1}, {1, 2, 3})}})), "missing input \"y\\n\"");
  expect_tensor(evaluate(g, y, inputs({{"x", value({3, 1}, {1, 2, 3})}, {"y\n", value({2}, {1, 2})}})), F64, {2},
                {1, 2});
}

TEST(EvalDriver, InputWhoseStorageDoesNotHoldItsShape) {
  // A value assembled by hand: its shape matches the node's but its storage holds another
  // number of elements. Binding refuses it, with and without fusion, before any reader
  // indexes the storage through the shape.
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F64);
  const NodeId out = *g.sum(*g.mul(*g.exp(x), g.scalar_constant(2.0)));
  const TensorExecutionPlan plan = plan_of(g, out);
  ASSERT_FALSE(plan.cpu_fusion->regions.empty());
  const std::string message = "input \"x\" data length 4 does not match shape [2, 3] with 6 elements";
  for (const HostTensorStorage& storage : {HostTensorStorage::from_f64({1, 2, 3, 4}, F64),
                                           HostTensorStorage::from_f32({1, 2, 3, 4}, F32)}) {
    const TensorInputs bad = inputs({{"x", DynamicTensor{storage, {2, 3}, storage.dtype()}}});
    expect_error(execute_cpu(plan, bad), message);
    expect_error(evaluate_tensor_nodes_fused(*plan.nodes, bad, plan.output_node_ids, nullptr), message);
    expect_error(evaluate(g, out, bad), message);
  }
}

// ---- entry points ------------------------------------------------------------------

TEST(EvalDriver, EvaluateChecksTheIdFirst) {
  TensorIr g;
  input(g, "x", {2}, F64);
  g.scalar_constant(1);
  expect_error(evaluate(g, 2, {}), "node 2 does not exist");
  // The id is checked before anything runs (the input is unbound).
  expect_tensor(evaluate(g, 1, inputs({{"x", value({2}, {1, 2})}})), F64, {}, {1});
}

TEST(EvalDriver, EvaluateManyDuplicatesShareOneStorage) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId e = *g.exp(x);
  const NodeId d = *g.add(e, e);
  const NodeId outputs[] = {d, e, d};
  const CompiledPlan compiled = *compile_plan(g, outputs, false);
  const auto values = evaluate_many(compiled.plan, inputs({{"x", value({2}, {0, 1})}}));
  ASSERT_TRUE(values.has_value()) << values.error();
  ASSERT_EQ(values->size(), 3u);
  expect_tensor((*values)[0], F64, {2}, {2, 2 * std::exp(1.0)});
  // e is requested, so the add must not reuse its storage in place.
  expect_tensor((*values)[1], F64, {2}, {1, std::exp(1.0)});
  expect_tensor((*values)[2], F64, {2}, {2, 2 * std::exp(1.0)});
  EXPECT_EQ((*values)[0].storage.identity(), (*values)[2].storage.identity());
  EXPECT_EQ((*values)[0].storage.use_count(), 2);
}

TEST(EvalDriver, OutputWithoutValue) {
  // A hand-made plan whose output is a fusion member (which gets no value) and one whose
  // output lies beyond its nodes.
  TensorIr g;
  const NodeId x = input(g, "x", {}, F64);
  const NodeId y = *g.mul(x, x);
  TensorExecutionPlan plan = plan_of(g, y);
  CpuFusionPlan members;
  members.roles = {FusionRole{}, FusionRole{FusionRoleKind::Member, 0}};
  plan.cpu_fusion = std::make_shared<const CpuFusionPlan>(members);
  const TensorInputs in = inputs({{"x", value({}, {3})}});
  expect_error(execute_cpu(plan, in), "output node 1 has no value");
  expect_error(evaluate_many(plan, in), "output node 1 has no value");
  plan.output_node_id = 7;
  plan.output_node_ids = {7};
  expect_error(execute_cpu(plan, in), "output node 7 has no value");
  expect_error(evaluate_many(plan, in), "output node 7 has no value");
}

TEST(EvalDriver, MissingOperandValues) {
  // Node lists that break the operands-first rule read values not evaluated yet.
  const NodeList add = {
      TensorNode{ops::Add{1, 1}, {}, F64},
      TensorNode{ops::ScalarConstant{1}, {}, F64},
  };
  expect_error(evaluate_tensor_nodes_fused(add, {}, std::nullopt, nullptr), "node 1 has no evaluated value");
  const NodeList cholesky_ad = {
      TensorNode{ops::ScalarConstant{1}, {}, F64},
      TensorNode{ops::CholeskyAd{{0, 2}, CholeskyAdKind::Vjp}, {}, F64},
      TensorNode{ops::ScalarConstant{1}, {}, F64},
  };
  expect_error(evaluate_tensor_nodes_fused(cholesky_ad, {}, std::nullopt, nullptr), "node 2 has no value");
  // The in-place shortcut reports a missing operand too, before taking anything.
  const NodeId outputs[] = {0};
  const NodeList unary = {
      TensorNode{ops::UnaryMath{1, UnaryMathKind::Exp}, {}, F64},
      TensorNode{ops::ScalarConstant{1}, {}, F64},
  };
  expect_error(evaluate_tensor_nodes_fused(unary, {}, outputs, nullptr), "node 1 has no evaluated value");
}

// ---- value lifetimes -----------------------------------------------------------------

// x (input), a = x + 1, b = a * 1, c = a + b, u = exp(b) (read by nobody).
struct Diamond {
  NodeList nodes;
  Diamond() {
    nodes.push_back(TensorNode{ops::Input{"x"}, {2}, F64});
    nodes.push_back(TensorNode{ops::ScalarConstant{1}, {}, F64});
    nodes.push_back(TensorNode{ops::Add{0, 1}, {2}, F64});  // a
    nodes.push_back(TensorNode{ops::Mul{2, 1}, {2}, F64});  // b
    nodes.push_back(TensorNode{ops::Add{2, 3}, {2}, F64});  // c
    nodes.push_back(TensorNode{ops::UnaryMath{3, UnaryMathKind::Exp}, {2}, F64});  // u
  }
};

TEST(EvalDriver, ReleaseRule) {
  const Diamond d;
  const NodeId outputs[] = {4, 99};
  TensorForwardLastUses state = TensorForwardLastUses::build(d.nodes, outputs);
  EXPECT_EQ(state.remaining_uses, (std::vector<std::size_t>{1, 2, 2, 2, 0, 0}));
  EXPECT_EQ(state.keep, (std::vector<bool>{false, false, false, false, true, false}));

  ValueTable values;
  for (int k = 0; k < 4; ++k) values.push_back(value({}, {static_cast<double>(k)}));
  release_consumed_values(state, values, 3, std::vector<NodeId>{2, 1});  // b read a once: a stays
  EXPECT_TRUE(values[2].has_value());
  EXPECT_TRUE(values[3].has_value());
  values.push_back(value({}, {4}));
  release_consumed_values(state, values, 4, std::vector<NodeId>{2, 3});  // c: a's last reading
  EXPECT_FALSE(values[2].has_value());
  EXPECT_TRUE(values[3].has_value());  // u still reads b
  EXPECT_TRUE(values[4].has_value());  // requested
  values.push_back(value({}, {5}));
  release_consumed_values(state, values, 5, std::vector<NodeId>{3});
  EXPECT_FALSE(values[3].has_value());
  EXPECT_FALSE(values[5].has_value());  // read by nobody, not requested: dropped at once
  EXPECT_TRUE(values[1].has_value());   // the constant still has a reading left
}

TEST(EvalDriver, ValuesLiveUntilTheirLastReader) {
  const Diamond d;
  const DynamicTensor x = value({2}, {1, 2});
  const TensorInputs in = inputs({{"x", x}});
  const NodeId outputs[] = {4};

  const auto released = evaluate_tensor_nodes_fused(d.nodes, in, outputs, nullptr);
  ASSERT_TRUE(released.has_value()) << released.error();
  ASSERT_EQ(released->size(), 6u);
  for (NodeId id = 0; id < 6; ++id) EXPECT_EQ((*released)[id].has_value(), id == 4) << "node " << id;
  expect_tensor(*(*released)[4], F64, {2}, {4, 6});
  // Only the map and the test's own copy still hold the input's storage.
  EXPECT_EQ(x.storage.use_count(), 2);

  // Without an output list every value stays, the unread one included.
  const auto kept = evaluate_tensor_nodes_fused(d.nodes, in, std::nullopt, nullptr);
  ASSERT_TRUE(kept.has_value());
  for (NodeId id = 0; id < 6; ++id) EXPECT_TRUE((*kept)[id].has_value()) << "node " << id;
  expect_tensor(*(*kept)[5], F64, {2}, {std::exp(2.0), std::exp(3.0)});
  EXPECT_EQ(x.storage.use_count(), 3);
}

TEST(EvalDriver, UnreadNodesAreComputedAndTheirFailuresSurface) {
  NodeList nodes = Diamond().nodes;
  nodes.push_back(TensorNode{ops::Triangular{0, true}, {2}, F64});  // unread, fails
  const NodeId outputs[] = {4};
  expect_error(evaluate_tensor_nodes_fused(nodes, inputs({{"x", value({2}, {1, 2})}}), outputs, nullptr),
               "triangular projection requires at least rank two, got [2]");
}

TEST(EvalDriver, GroupLastNode) {
  auto region = [](RegionKind kind) {
    return TensorNode{ops::Region{Boxed<RegionNode>(RegionNode{std::move(kind), {}, {}})}, {}, F64};
  };
  const NodeList nodes = {
      TensorNode{ops::ScalarConstant{1}, {}, F64},
      region(region::Scan{.carry = 0, .group = 1}),
      region(region::ForiVjp{.carry = 0, .output_cotangent = 0, .group = 2}),
      region(region::Scan{.carry = 0, .group = 1}),
      region(region::Fori{.carry = 0}),
      region(region::ForiVjp{.carry = 1, .output_cotangent = 1, .group = 2}),
  };
  const TensorForwardLastUses state = TensorForwardLastUses::build(nodes, std::vector<NodeId>{5});
  EXPECT_EQ(state.group_last_node, (std::unordered_map<NodeId, NodeId>{{1, 3}, {2, 5}}));
  EXPECT_EQ(state.remaining_uses, (std::vector<std::size_t>{5, 2, 0, 0, 0, 0}));
}

// ---- in-place shortcuts ----------------------------------------------------------------

// Plans over one input x whose operand dies at a node with an in-place shortcut.
struct InPlaceCase {
  std::string name;
  TensorDType dtype;
  std::function<NodeId(TensorIr&, NodeId)> build;
  std::vector<double> expected;  // for x = [0.5, -2, 4]
};

std::vector<InPlaceCase> in_place_cases() {
  const double e = 0.5, f = -2, h = 4;
  auto scalar = [](TensorIr& g, double v, TensorDType dtype) { return node(g, ops::ScalarConstant{v}, {}, dtype); };
  std::vector<InPlaceCase> cases;
  for (const TensorDType dtype : {F64, F32}) {
    auto c = [&cases, dtype](std::string name, auto build, std::vector<double> expected) {
      cases.push_back({name + " " + std::string(dtype_name(dtype)), dtype, build, expected});
    };
    c("unary", [](TensorIr& g, NodeId x) { return *g.exp(x); }, {std::exp(e), std::exp(f), std::exp(h)});
    c("add x + x", [](TensorIr& g, NodeId x) { return *g.add(x, x); }, {1, -4, 8});
    c("sub scalar", [=](TensorIr& g, NodeId x) { return *g.sub(x, scalar(g, 0.1, dtype)); },
      {e - 0.1, f - 0.1, h - 0.1});
    c("mul tensor", [=](TensorIr& g, NodeId x) { return *g.mul(x, *g.exp(x)); },
      {e * std::exp(e), f * std::exp(f), h * std::exp(h)});
    c("div chain", [=](TensorIr& g, NodeId x) { return *g.div(*g.div(x, scalar(g, 3, dtype)), scalar(g, 3, dtype)); },
      {e / 3 / 3, f / 3 / 3, h / 3 / 3});
    c("reshape", [=](TensorIr& g, NodeId x) { return node(g, ops::Reshape{x}, {3, 1}, dtype); }, {e, f, h});
    c("stop_gradient then unary", [](TensorIr& g, NodeId x) { return *g.sin(*g.stop_gradient(x)); },
      {std::sin(e), std::sin(f), std::sin(h)});
  }
  return cases;
}

TEST(EvalDriver, InPlaceNeverWritesTheCallersInput) {
  for (const InPlaceCase& c : in_place_cases()) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g, input(g, "x", {3}, c.dtype));
    const TensorExecutionPlan plan = plan_of(g, out);
    const TensorInputs in = inputs({{"x", value({3}, {0.5, -2, 4}, c.dtype)}});
    const DynamicTensor& x = in.at("x");
    const void* identity = x.storage.identity();
    for (int run = 0; run < 2; ++run) {
      {
        const auto result = execute_cpu(plan, in);
        // The expected values are computed in float64 and rounded once; a float32 chain
        // rounds after every step, so compare it within float32 precision.
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->dtype, c.dtype);
        for (std::size_t k = 0; k < 3; ++k) {
          EXPECT_NEAR(result->storage.at(k), c.expected[k], c.dtype == F32 ? 1e-6 * std::fabs(c.expected[k]) : 0.0);
        }
      }
      EXPECT_EQ(x.storage.identity(), identity);
      EXPECT_EQ(x.storage.use_count(), 1);
      expect_tensor(x, c.dtype, {3}, {0.5, -2, 4});
    }
  }
}

TEST(EvalDriver, InPlaceUnaryOfBoolMakesFloat64) {
  // The bool input dies at exp; the shortcut cannot write bool storage, so the node is
  // computed into new storage of its own dtype.
  for (const TensorDType dtype : {F64, F32}) {
    TensorIr g;
    const NodeId x = input(g, "x", {2}, Bool);
    const NodeId out = node(g, ops::UnaryMath{x, UnaryMathKind::Exp}, {2}, dtype);
    const TensorInputs in = inputs({{"x", value({2}, {0, 1}, Bool)}});
    expect_tensor(execute_cpu(plan_of(g, out), in), dtype, {2}, {1, std::exp(1.0)});
    expect_tensor(in.at("x"), Bool, {2}, {0, 1});
  }
}

TEST(EvalDriver, InPlaceNeverWritesSharedValuesOrConstants) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  const NodeId a = *g.exp(x);
  // s and r share a's storage; s dies at the unary, r at the multiply, and a is still
  // read later.
  const NodeId s = *g.stop_gradient(a);
  const NodeId r = node(g, ops::Reshape{a}, {1, 2});
  const NodeId y = *g.sin(s);
  const NodeId z = *g.mul(r, g.scalar_constant(3));
  // The constant's storage belongs to the plan: c dies at this add, and must be copied.
  const NodeId c = g.constant(value({2}, {10, 20}), false);
  const NodeId w = *g.add(c, x);
  const NodeId out = *g.add(*g.add(*g.add(y, z), a), w);
  const TensorExecutionPlan plan = plan_of(g, out);
  const TensorInputs in = inputs({{"x", value({2}, {0, 1})}});
  const double e1 = std::exp(1.0);
  const std::vector<double> expected = {std::sin(1.0) + 3 + 1 + 10, std::sin(e1) + 3 * e1 + e1 + 21};
  for (int run = 0; run < 2; ++run) expect_tensor(execute_cpu(plan, in), F64, {1, 2}, expected);
  for (const TensorNode& n : *plan.nodes) {
    if (const auto* constant = std::get_if<ops::Constant>(&n.op)) expect_tensor(constant->value.tensor(), F64, {2}, {10, 20});
  }
}

TEST(EvalDriver, InPlaceReshapeChecksTheElementCount) {
  // Only the shortcut looks at the node's shape for a stop_gradient; a malformed one fails.
  TensorIr g;
  const NodeId out = node(g, ops::StopGradient{input(g, "x", {3}, F64)}, {2});
  expect_error(execute_cpu(plan_of(g, out), inputs({{"x", value({3}, {1, 2, 3})}})),
               "cannot reshape tensor with 3 elements to shape [2]");
}

// ---- one-operation plans and kept constants --------------------------------------------

// Equal dtype, shape and storage bits (NaN payloads and signed zeros included).
void expect_same_value(const Result<DynamicTensor>& got, const Result<DynamicTensor>& want) {
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error() : got.error());
  if (!got) {
    EXPECT_EQ(got.error(), want.error());
    return;
  }
  EXPECT_EQ(got->dtype, want->dtype);
  EXPECT_EQ(got->shape, want->shape);
  ASSERT_EQ(got->storage.kind(), want->storage.kind());
  got->storage.visit([&](auto mine) {
    want->storage.visit([&](auto theirs) {
      if constexpr (std::is_same_v<decltype(mine), decltype(theirs)>) {
        ASSERT_EQ(mine.size(), theirs.size());
        EXPECT_EQ(std::memcmp(mine.data(), theirs.data(), mine.size_bytes()), 0);
      }
    });
  });
}

// The walk's value of the plan's output, without anything the plan compiled for its walks.
Result<DynamicTensor> walked(const TensorExecutionPlan& plan, const TensorInputs& in) {
  Result<ValueTable> values = evaluate_tensor_nodes_fused(*plan.nodes, in, plan.output_node_ids, nullptr);
  if (!values) return fail(values.error());
  return std::move(*(*values)[plan.output_node_id]);
}

// The named values as a caller lends them, in the reverse of their name order.
std::vector<LentInput> lent(const TensorInputs& in) {
  std::vector<LentInput> out;
  for (auto it = in.rbegin(); it != in.rend(); ++it) out.push_back(LentInput{it->first, &it->second});
  return out;
}

TEST(EvalDriver, OneOperationPlansGiveTheWalksBitsAndMessages) {
  // A plan that is one element-wise operation over inputs and scalar constants is computed
  // straight from the caller's values; every value, dtype and message is the walk's.
  const double payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  const double negative_payload = std::bit_cast<double>(std::uint64_t{0xfff0000000000077});
  const std::vector<double> xs = {1.5, -0.0, 0.0, payload, negative_payload, -kInf, 3e38, 1e-320};
  const std::vector<double> ys = {-2, 0.0, -0.0, 1, payload, kInf, 2.5, -7};
  const std::vector<double> cs = {1, 0, 1, 0, 1, 0, 1, 1};
  using Build = std::function<NodeId(TensorIr&, NodeId x, NodeId y, NodeId c, TensorDType)>;
  const std::vector<std::pair<std::string, Build>> cases = {
      {"x + 1", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.add(x, g.scalar_constant(1)); }},
      {"0.1 - x", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.sub(g.scalar_constant(0.1), x); }},
      {"x * y", [](TensorIr& g, NodeId x, NodeId y, NodeId, TensorDType) { return *g.mul(x, y); }},
      {"x * x", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.mul(x, x); }},
      {"x / y", [](TensorIr& g, NodeId x, NodeId y, NodeId, TensorDType) { return *g.div(x, y); }},
      {"exp", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.exp(x); }},
      {"tanh", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.tanh(x); }},
      {"sqrt", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.sqrt(x); }},
      {"sqrt derivative", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.sqrt_derivative(x, 2); }},
      {"atan2", [](TensorIr& g, NodeId x, NodeId y, NodeId, TensorDType) { return *g.atan2(x, y); }},
      {"x > y as 1 or 0", [](TensorIr& g, NodeId x, NodeId y, NodeId, TensorDType) { return *g.greater(x, y); }},
      {"powi", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.powi(x, 3); }},
      {"x < y", [](TensorIr& g, NodeId x, NodeId y, NodeId, TensorDType) {
         return *g.compare(x, y, TensorComparison::Less);
       }},
      {"where", [](TensorIr& g, NodeId x, NodeId y, NodeId c, TensorDType) { return *g.where_select(c, x, y); }},
      {"where with a constant",
       [](TensorIr& g, NodeId x, NodeId, NodeId c, TensorDType) { return *g.where_select(c, g.scalar_constant(-0.0), x); }},
      {"cast to the other dtype",
       [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType d) { return *g.cast(x, d == F32 ? F64 : F32); }},
      {"sum", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.sum(x); }},
      {"mean", [](TensorIr& g, NodeId x, NodeId, NodeId, TensorDType) { return *g.mean(x); }},
  };
  for (const auto& [name, build] : cases) {
    for (const TensorDType dtype : {F32, F64}) {
      SCOPED_TRACE(name + (dtype == F32 ? " f32" : " f64"));
      TensorIr g;
      const NodeId x = input(g, "x", {8}, dtype);
      const NodeId y = input(g, "y", {8}, dtype);
      const NodeId c = input(g, "c", {8}, Bool);
      const TensorExecutionPlan plan = plan_of(g, build(g, x, y, c, dtype));
      ASSERT_TRUE(plan.walks->lone_operation.has_value());
      const TensorInputs in =
          inputs({{"x", value({8}, xs, dtype)}, {"y", value({8}, ys, dtype)}, {"c", value({8}, cs, Bool)}});
      for (int run = 0; run < 2; ++run) expect_same_value(execute_cpu(plan, in), walked(plan, in));
      expect_same_value(execute_cpu_lent(plan, lent(in)), walked(plan, in));
      // An input whose storage is of another dtype is converted by the walk's store step.
      const TensorDType other = dtype == F32 ? F64 : F32;
      const TensorInputs converted =
          inputs({{"x", value({8}, xs, other)}, {"y", value({8}, ys, other)}, {"c", value({8}, cs, F64)}});
      expect_same_value(execute_cpu(plan, converted), walked(plan, converted));
      expect_same_value(execute_cpu_lent(plan, lent(converted)), walked(plan, converted));
      expect_tensor(in.at("x"), dtype, {8}, xs);
    }
  }
}

TEST(EvalDriver, OneOperationPlansReportInputsInTheWalksOrder) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F64);
  const NodeId y = input(g, "y", {3}, F64);
  // Broadcast operands take the reference operation, with the same result.
  const TensorExecutionPlan plan = plan_of(g, *g.mul(x, y));
  ASSERT_TRUE(plan.walks->lone_operation.has_value());
  const DynamicTensor good_x = value({2, 3}, {1, 2, 3, 4, 5, 6});
  const DynamicTensor good_y = value({3}, {-1, 0.5, kNaN});
  const DynamicTensor short_y{HostTensorStorage::from_f64({1, 2}, F64), {3}, F64};
  for (const TensorInputs& in : {inputs({{"x", good_x}, {"y", good_y}}), inputs({}), inputs({{"y", good_y}}),
                                 inputs({{"x", good_x}}), inputs({{"x", value({3}, {1, 2, 3})}, {"y", short_y}}),
                                 inputs({{"x", good_x}, {"y", short_y}}), inputs({{"x", good_x}, {"y", good_x}})}) {
    expect_same_value(execute_cpu(plan, in), walked(plan, in));
    expect_same_value(execute_cpu_lent(plan, lent(in)), walked(plan, in));
  }
  expect_error(execute_cpu(plan, inputs({})), "missing input \"x\"");
  expect_tensor(execute_cpu(plan, inputs({{"x", good_x}, {"y", good_y}})), F64, {2, 3}, {-1, 1, kNaN, -4, 2.5, kNaN});
}

TEST(EvalDriver, KeptConstantsAreNeverWritten) {
  // The plan makes its scalar constants once and every run shares them. Here each one dies
  // as the first operand of a node with an in-place shortcut of its own shape, and one is
  // the output, handed to the caller: neither the shortcut nor a caller's write reaches
  // the plan's copy.
  TensorIr g;
  const NodeId s = input(g, "s", {}, F64);
  const NodeId sum = *g.add(g.scalar_constant(2), s);
  const NodeId e = *g.exp(g.scalar_constant(1));
  const NodeId out = node(g, ops::Reshape{*g.mul(sum, e)}, {1});
  const TensorExecutionPlan plan = plan_of(g, out);
  ASSERT_FALSE(plan.walks->lone_operation.has_value());
  const TensorInputs in = inputs({{"s", value({}, {0.5})}});
  for (int run = 0; run < 3; ++run) expect_tensor(execute_cpu(plan, in), F64, {1}, {2.5 * std::exp(1.0)});
  expect_tensor(execute_cpu_lent(plan, lent(in)), F64, {1}, {2.5 * std::exp(1.0)});

  TensorIr h;
  const NodeId kept = node(h, ops::Reshape{h.scalar_constant(4)}, {1});
  const TensorExecutionPlan constant_plan = plan_of(h, kept);
  DynamicTensor handed = *execute_cpu(constant_plan, {});
  handed.storage.f64_mut()[0] = 99;
  expect_tensor(execute_cpu(constant_plan, {}), F64, {1}, {4});
  for (NodeId id = 0; id < plan.nodes->size(); ++id) {
    if (const auto* constant = std::get_if<ops::ScalarConstant>(&(*plan.nodes)[id].op)) {
      EXPECT_EQ(plan.walks->constants[id]->storage.at(0), constant->value);
    }
  }
  expect_tensor(execute_cpu(plan, in), F64, {1}, {2.5 * std::exp(1.0)});
}

// ---- re-entrancy -----------------------------------------------------------------------

TEST(EvalDriver, ConcurrentEvaluationsShareNothingMutable) {
  // The evaluator keeps no state between or across calls: the same plan and the same
  // input map used from two threads at once give the single-threaded result every time.
  TensorIr g;
  const NodeId x = input(g, "x", {64}, F64);
  NodeId y = x;
  for (int k = 0; k < 50; ++k) y = *g.add(*g.mul(y, g.scalar_constant(0.5)), *g.sin(x));
  const TensorExecutionPlan plan = plan_of(g, y);
  std::vector<double> xs(64);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = 0.1 * static_cast<double>(i);
  const TensorInputs in = inputs({{"x", value({64}, xs)}});
  const DynamicTensor reference = *execute_cpu(plan, in);
  const std::vector<double> expected = reference.storage.to_vec();
  std::atomic<int> mismatches = 0;
  auto worker = [&] {
    for (int run = 0; run < 200; ++run) {
      const auto result = execute_cpu(plan, in);
      if (!result || result->storage.to_vec() != expected) ++mismatches;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
  expect_tensor(in.at("x"), F64, {64}, xs);
}

TEST(EvalDriver, ConcurrentRunsShareKeptConstantsSafely) {
  // Runs on several threads read one plan's constants (a one-operation plan and a walked
  // one whose constants die at in-place shortcuts) and get the single-threaded bits.
  TensorIr g;
  const NodeId x = input(g, "x", {256}, F32);
  const TensorExecutionPlan lone = plan_of(g, *g.add(x, g.scalar_constant(1)));
  const NodeId walked_out =
      node(g, ops::Reshape{*g.mul(*g.add(g.scalar_constant(2), *g.sum(x)), *g.exp(g.scalar_constant(1)))}, {1}, F32);
  const TensorExecutionPlan walked_plan = plan_of(g, walked_out);
  std::vector<double> xs(256);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = 0.25 * static_cast<double>(i) - 3;
  const TensorInputs in = inputs({{"x", value({256}, xs, F32)}});
  const std::vector<double> lone_expected = execute_cpu(lone, in)->storage.to_vec();
  const std::vector<double> walked_expected = execute_cpu(walked_plan, in)->storage.to_vec();
  std::atomic<int> mismatches = 0;
  auto worker = [&] {
    for (int run = 0; run < 300; ++run) {
      const auto a = execute_cpu(lone, in);
      const auto b = execute_cpu(walked_plan, in);
      if (!a || a->storage.to_vec() != lone_expected || !b || b->storage.to_vec() != walked_expected) ++mismatches;
    }
  };
  std::thread first(worker), second(worker), third(worker);
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- stop requests -------------------------------------------------------------------

TEST(EvalDriver, StopRequestEndsTheWalkAndLeavesThePlanUsable) {
  TensorIr g;
  const NodeId x = input(g, "x", {3}, F64);
  const NodeId sum = node(g, ops::Add{x, x}, {3}, F64);
  const TensorExecutionPlan plan = plan_of(g, sum);
  const TensorInputs in = inputs({{"x", value({3}, {1, 2, 3})}});
  {
    const interrupt::ArmedCall call;
    interrupt::request();
    EXPECT_THROW((void)execute_cpu(plan, in), interrupt::Interrupted);
    EXPECT_THROW((void)evaluate(g, sum, in), interrupt::Interrupted);
    // The request is the armed call's: another thread's walk runs to its end meanwhile.
    std::optional<Result<DynamicTensor>> elsewhere;
    std::thread([&] { elsewhere = execute_cpu(plan, in); }).join();
    expect_tensor(*elsewhere, F64, {3}, {2, 4, 6});
    // It stays until the call ends; then the same plan runs as before.
    EXPECT_TRUE(interrupt::requested());
  }
  EXPECT_FALSE(interrupt::requested());
  expect_tensor(execute_cpu(plan, in), F64, {3}, {2, 4, 6});
  expect_tensor(in.at("x"), F64, {3}, {1, 2, 3});
}

}  // namespace eval_driver_test_local
}  // namespace morvex
