// Custom rules through batching: the derivatives of a batched program follow the user's
// rule for every member, whatever operands are mapped, and the batched rule keeps the
// layout and the settings a rule promises.
#include <gtest/gtest.h>

#include <cmath>

#include "batching_fixtures.hpp"
#include "graph_verifier.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/batching/batched_custom_rule.hpp"
#include "tensor_ir/custom/custom_calls.hpp"

namespace morvex {
namespace batched_custom_rule_test_local {

using namespace batching_test;
using batching::BatchedBindings;
using batching::BatchedValue;

// Each stacked input carries this many member rows.
constexpr std::size_t kBatch = 3;
// Every operand, tangent, weight and call output shares this one shape of two elements.
const Shape kShape{2};

// A callee computing the call of the "prod" rule (product_rule) over its inputs x and y,
// optionally multiplied by a weight input "k" of the same shape.
struct ProductCallee {
  TensorIr graph;
  NodeId call = 0;
  NodeId weighted = 0;

  explicit ProductCallee(TensorDType dtype) {
    const NodeId x = *graph.input_typed("x", kShape, dtype);
    const NodeId y = *graph.input_typed("y", kShape, dtype);
    const auto rule = product_rule(kShape, dtype);
    const std::vector<NodeId> operands{x, y};
    // The rule's forward is spliced into the graph first; only the first spliced value, the
    // output, is then passed to the Custom node along with the operands.
    const std::vector<NodeId> forward = *rule->splice_forward(graph, operands);
    call = (*custom::custom(graph, rule, std::span(forward).first(1), operands))[0];
    // A scalar loss, sum(call * k); the VJP test seeds its gradient with "ct".
    weighted = *graph.sum(*graph.mul(call, *graph.input_typed("k", kShape, dtype)));
  }
};

// Member values of x, y, their tangents and the weights, one list per member; an unmapped
// operand (and its tangent) has the same values in every member.
struct Members {
  std::vector<std::vector<double>> x, y, dx, dy, k;

  Members(bool x_mapped, bool y_mapped) {
    // The seed depends on the mapping pattern: 11 for neither operand mapped, 12 for y only, 13
    // for x only and 14 for both, so each pattern draws its own values.
    Values values(x_mapped * 2 + y_mapped + 11);
    for (std::size_t b = 0; b < kBatch; ++b) {
      // An unmapped operand draws only for member 0; later members copy that draw, and so does its
      // tangent, which matches the single unstacked value bound for it.
      const bool fresh_x = x_mapped || b == 0;
      const bool fresh_y = y_mapped || b == 0;
      x.push_back(fresh_x ? values.of(kShape, Domain::Any) : x[0]);
      y.push_back(fresh_y ? values.of(kShape, Domain::Any) : y[0]);
      dx.push_back(fresh_x ? values.of(kShape, Domain::Any) : dx[0]);
      dy.push_back(fresh_y ? values.of(kShape, Domain::Any) : dy[0]);
      // Weights are always drawn per member, because t_k is always bound stacked.
      k.push_back(values.of(kShape, Domain::Any));
    }
  }
};

// The target of one batching: inputs t_x and t_y (mapped or not) bound to the callee's x
// and y, the batched call, and its stacked input values.
struct BatchedProduct {
  TensorIr target;
  BatchedValue call;
  TensorInputs inputs;

  BatchedProduct(const ProductCallee& callee, const Members& m, bool x_mapped, bool y_mapped,
                 TensorDType dtype) {
    const Shape x_shape = x_mapped ? with_batch(kBatch, kShape) : kShape;
    const Shape y_shape = y_mapped ? with_batch(kBatch, kShape) : kShape;
    // Each callee input name maps to a target input node and a flag saying whether that node
    // carries the batch.
    const BatchedBindings bindings{{"x", {*target.input_typed("t_x", x_shape, dtype), x_mapped}},
                                   {"y", {*target.input_typed("t_y", y_shape, dtype), y_mapped}}};
    // inline_batched gives one batched value per requested callee node; the only one requested
    // here is the call.
    call = batched_ok(batching::inline_batched(target, callee.graph, bindings, kBatch,
                                               std::vector<NodeId>{callee.call}))
               .at(0);
    EXPECT_TRUE(test::graph_verified(target));
    const auto put = [&](const std::string& name, const Shape& shape, bool mapped,
                         const std::vector<std::vector<double>>& members) {
      // A mapped input gets all member rows stacked, and an unmapped one gets member 0's values,
      // which Members copied into every member.
      inputs.insert_or_assign(name, value(shape, mapped ? stacked(members) : members[0], dtype));
    };
    put("t_x", x_shape, x_mapped, m.x);
    put("t_y", y_shape, y_mapped, m.y);
    // The tangent inputs follow their primal's mapping; only the JVP test reads them.
    put("d_t_x", x_shape, x_mapped, m.dx);
    put("d_t_y", y_shape, y_mapped, m.dy);
    // The t_k node itself is declared by the VJP test after batching; the JVP test never reads it.
    put("t_k", with_batch(kBatch, kShape), true, m.k);
  }
};

std::vector<double> evaluated(const TensorIr& graph, NodeId id, const TensorInputs& inputs) {
  // On failure, the error is reported and an empty list is returned, so the caller's size check
  // fails instead of indexing into nothing.
  const Result<DynamicTensor> result = evaluate(graph, id, inputs);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? ref::read_elements(*result) : std::vector<double>{};
}

TensorInputs member_inputs(const Members& m, std::size_t b, TensorDType dtype) {
  // One member's inputs under the callee's own names, with the scalar seed "ct" set to 1 to match
  // the batched run.
  return inputs({{"x", value(kShape, m.x[b], dtype)},
                 {"y", value(kShape, m.y[b], dtype)},
                 {"dx", value(kShape, m.dx[b], dtype)},
                 {"dy", value(kShape, m.dy[b], dtype)},
                 {"k", value(kShape, m.k[b], dtype)},
                 {"ct", value({}, {1.0}, dtype)}});
}

void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
  // A size mismatch stops the comparison before any element is read.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(same_bits(got[i], want[i])) << "element " << i << ": " << got[i] << " against " << want[i];
  }
}

// The gradient of a mapped operand holds each member's gradient in its row; that of an
// unmapped operand is the sum of the members' gradients (summed in another grouping, so
// compared to a relative 1e-12 in float64 and 1e-5 in float32).
void expect_gradient(const std::vector<double>& got, bool mapped,
                     const std::vector<std::vector<double>>& members, TensorDType dtype) {
  // Every member has the same size, so member 0 stands for all of them.
  const std::size_t size = members[0].size();
  if (mapped) {
    // Row b of the stacked gradient, size elements long, must match member b's gradient with
    // same_bits.
    for (std::size_t b = 0; b < kBatch; ++b) expect_bits(member_slice(got, b, size), members[b]);
    return;
  }
  ASSERT_EQ(got.size(), size);
  // The tolerance scales with 1 + |sum|: it is absolute near zero and relative for large sums. For
  // example, a float64 sum of 100 allows about 1.01e-10.
  const double tolerance = dtype == TensorDType::F32 ? 1e-5 : 1e-12;
  for (std::size_t i = 0; i < size; ++i) {
    double sum = 0.0;
    for (std::size_t b = 0; b < kBatch; ++b) sum += members[b][i];
    EXPECT_NEAR(got[i], sum, tolerance * (1.0 + std::fabs(sum))) << "element " << i;
  }
}

TEST(BatchedCustomRule, GradientOfTheBatchedProgramFollowsTheRulePerMember) {
  for (const TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    const ProductCallee callee(dtype);
    // The member gradient program is built once per dtype and serves as the oracle for all four
    // mapping patterns.
    const Result<autodiff::SymbolicVjp> member_vjp =
        autodiff::symbolic_vjp(callee.graph, callee.weighted, "ct");
    ASSERT_TRUE(member_vjp.has_value()) << member_vjp.error();
    for (const bool x_mapped : {false, true}) {
      for (const bool y_mapped : {false, true}) {
        SCOPED_TRACE(format("x mapped {}, y mapped {}, {}", x_mapped, y_mapped, dtype));
        const Members m(x_mapped, y_mapped);
        BatchedProduct p(callee, m, x_mapped, y_mapped, dtype);
        const NodeId k = *p.target.input_typed("t_k", with_batch(kBatch, kShape), dtype);
        // The loss sums over every member's row, so an unmapped operand's gradient collects a
        // contribution from each member; expect_gradient checks that sum.
        const NodeId loss = *p.target.sum(*p.target.mul(p.call.node, k));
        const Result<autodiff::SymbolicVjp> vjp = autodiff::symbolic_vjp(p.target, loss, "ct");
        ASSERT_TRUE(vjp.has_value()) << vjp.error();
        EXPECT_TRUE(test::graph_verified(vjp->graph));
        p.inputs.insert_or_assign("ct", value({}, {1.0}, dtype));

        std::vector<std::vector<double>> member_dx, member_dy;
        for (std::size_t b = 0; b < kBatch; ++b) {
          const TensorInputs in = member_inputs(m, b, dtype);
          member_dx.push_back(evaluated(member_vjp->graph, member_vjp->gradients.at("x"), in));
          member_dy.push_back(evaluated(member_vjp->graph, member_vjp->gradients.at("y"), in));
          // The rule's factor 3, not the true derivative k * y.
          const double true_dx = ref::as_dtype(m.k[b][0] * m.y[b][0], dtype);
          // Since the member gradient differs from the true derivative, a match in the batched
          // gradient shows that the rule, not differentiation of the spliced forward, produced it.
          EXPECT_NE(member_dx[b][0], true_dx);
        }
        expect_gradient(evaluated(vjp->graph, vjp->gradients.at("t_x"), p.inputs), x_mapped, member_dx,
                        dtype);
        expect_gradient(evaluated(vjp->graph, vjp->gradients.at("t_y"), p.inputs), y_mapped, member_dy,
                        dtype);
      }
    }
  }
}

TEST(BatchedCustomRule, TangentOfTheBatchedProgramFollowsTheRulePerMember) {
  for (const TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
    const ProductCallee callee(dtype);
    const Result<autodiff::SymbolicJvp> member_jvp =
        autodiff::symbolic_jvp_with_tangent_inputs(callee.graph, callee.call, {{"x", "dx"}, {"y", "dy"}});
    ASSERT_TRUE(member_jvp.has_value()) << member_jvp.error();
    for (const bool x_mapped : {false, true}) {
      for (const bool y_mapped : {false, true}) {
        if (!x_mapped && !y_mapped) continue;
        SCOPED_TRACE(format("x mapped {}, y mapped {}, {}", x_mapped, y_mapped, dtype));
        const Members m(x_mapped, y_mapped);
        BatchedProduct p(callee, m, x_mapped, y_mapped, dtype);
        // Each primal target input is paired with the d_ tangent name that put bound for it.
        const Result<autodiff::SymbolicJvp> jvp = autodiff::symbolic_jvp_with_tangent_inputs(
            p.target, p.call.node, {{"t_x", "d_t_x"}, {"t_y", "d_t_y"}});
        ASSERT_TRUE(jvp.has_value()) << jvp.error();
        EXPECT_TRUE(test::graph_verified(jvp->graph));
        const std::vector<double> got = evaluated(jvp->graph, jvp->tangent, p.inputs);
        for (std::size_t b = 0; b < kBatch; ++b) {
          const std::vector<double> want =
              evaluated(member_jvp->graph, member_jvp->tangent, member_inputs(m, b, dtype));
          // The rule's 3 * y * dx + 5 * x * dy, not the true y * dx + x * dy.
          EXPECT_NE(want[0], ref::as_dtype(m.y[b][0] * m.dx[b][0] + m.x[b][0] * m.dy[b][0], dtype));
          // In every pattern checked, the tangent is stacked, so member b's slice of kShape[0]
          // elements is compared bit for bit.
          expect_bits(member_slice(got, b, kShape[0]), want);
        }
      }
    }
  }
}

// ---- the batched rule itself ----------------------------------------------------------

std::vector<Aval> backward_avals(const TensorCustomRule& rule) {
  std::vector<Aval> out;
  for (const std::optional<NodeId>& id : rule.backward_outputs) {
    // An absent backward output takes an empty-shape Bool placeholder, so positions still line up
    // with the operands.
    out.push_back(id ? *custom::aval(rule.backward, *id) : Aval{{}, TensorDType::Bool});
  }
  return out;
}

TEST(BatchedCustomRule, NoOperandMappedBatchesOnlyOutputsAndCotangents) {
  const auto rule = product_rule(kShape, TensorDType::F64);
  // One flag per operand: neither x nor y carries the batch.
  const Result<TensorCustomRule> batched = custom::batched(*rule, {false, false}, kBatch);
  ASSERT_TRUE(batched.has_value()) << batched.error();
  const Aval plain{kShape, TensorDType::F64};
  const Aval stacked_aval{with_batch(kBatch, kShape), TensorDType::F64};
  EXPECT_EQ(*batched->operand_avals(), (std::vector<Aval>{plain, plain}));
  EXPECT_EQ(*batched->output_avals(), (std::vector<Aval>{stacked_aval}));
  // Residuals stay unbatched; the cotangents come back summed over the batch.
  EXPECT_EQ(*custom::aval(batched->forward, batched->forward_outputs[1]), plain);
  EXPECT_EQ(backward_avals(*batched), (std::vector<Aval>{plain, plain}));
  for (const std::optional<NodeId>& id : batched->backward_outputs) {
    // Every backward output is dereferenced here, so all of the product rule's batched cotangents
    // must be present.
    EXPECT_EQ(tensor_op_name(batched->backward.nodes()[*id].op), "sum_axis");
  }
  // The cotangent input is stacked because the outputs are.
  EXPECT_EQ(*custom::aval(batched->backward, batched->backward.input_nodes().at("ct")), stacked_aval);
  EXPECT_TRUE(test::graph_verified(batched->forward));
  EXPECT_TRUE(test::graph_verified(batched->backward));
  // The batched product rule carries a tangent graph, which is dereferenced here.
  EXPECT_TRUE(test::graph_verified(batched->tangent->graph));
}

TEST(BatchedCustomRule, UnmappedCotangentOfAMappedOperandIsBroadcastAndNoneStaysNone) {
  // Backward 2 * ry for x, ignoring the cotangent; nothing for y. With x mapped and y not,
  // x's cotangent depends on nothing batched.
  TensorIr forward;
  const NodeId x = *forward.input_typed("x", kShape, TensorDType::F64);
  const NodeId y = *forward.input_typed("y", kShape, TensorDType::F64);
  const NodeId out = *forward.mul(x, y);
  TensorIr backward;
  const NodeId ry = *backward.input_typed("ry", kShape, TensorDType::F64);
  (void)*backward.input_typed("ct", kShape, TensorDType::F64);
  const NodeId dx = *backward.mul(ry, backward.scalar_constant(2.0));
  // Forward outputs {out, y} are one output followed by the residual y, read back in backward as
  // "ry". The backward gives dx for x and nothing for y. There is no tangent graph, and the final
  // true is read back below as rematerialize.
  Result<TensorCustomRule> rule =
      TensorCustomRule::create("partial", std::move(forward), {"x", "y"}, 1, {out, y}, std::move(backward),
                               {"ry"}, {"ct"}, {dx, std::nullopt}, std::nullopt, true);
  ASSERT_TRUE(rule.has_value()) << rule.error();
  // The preference is set after creation, so the batched rule can only have it by copying the
  // field.
  rule->prefer_reverse = false;

  const Result<TensorCustomRule> batched = custom::batched(*rule, {true, false}, kBatch);
  ASSERT_TRUE(batched.has_value()) << batched.error();
  ASSERT_EQ(batched->backward_outputs.size(), 2u);
  EXPECT_FALSE(batched->backward_outputs[1].has_value());
  const TensorNode& cotangent = batched->backward.nodes()[*batched->backward_outputs[0]];
  // dx = 2 * ry reads only the unbatched residual, so it must be broadcast to match the stacked
  // shape of the mapped x.
  EXPECT_EQ(tensor_op_name(cotangent.op), "broadcast");
  EXPECT_EQ(cotangent.shape, with_batch(kBatch, kShape));
  // The residual y stays unbatched.
  EXPECT_EQ(*custom::aval(batched->backward, batched->backward.input_nodes().at("ry")),
            (Aval{kShape, TensorDType::F64}));
  // Name and settings come from the source rule, including a preference set by hand.
  EXPECT_EQ(batched->name, "partial");
  EXPECT_TRUE(batched->rematerialize);
  EXPECT_FALSE(batched->prefer_reverse);
  EXPECT_FALSE(batched->tangent.has_value());
}

TEST(BatchedCustomRule, TangentReadingPrimalOutputsIsBatched) {
  // The tangent graph reads the call's outputs through inputs y0 and y1, which are always
  // mapped in the batched rule.
  const Shape shape{3};
  TensorIr forward;
  const NodeId x = *forward.input_typed("x", shape, TensorDType::F32);
  const std::vector<NodeId> outputs{*forward.sin(x), *forward.cos(x)};
  TensorIr backward;
  const NodeId ct0 = *backward.input_typed("ct0", shape, TensorDType::F32);
  (void)*backward.input_typed("ct1", shape, TensorDType::F32);
  TensorIr graph;
  const NodeId tx = *graph.input_typed("tx", shape, TensorDType::F32);
  const NodeId y0 = *graph.input_typed("y0", shape, TensorDType::F32);
  const NodeId y1 = *graph.input_typed("y1", shape, TensorDType::F32);
  const NodeId t0 = *graph.mul(tx, y1);
  const NodeId t1 = *graph.mul(tx, y0);
  // Two outputs, sin and cos, and no residuals. The backward covers only ct0, and the tangent maps
  // tx to t0 = tx * y1 and t1 = tx * y0.
  Result<TensorCustomRule> rule = TensorCustomRule::create(
      "pair", std::move(forward), {"x"}, 2, outputs, std::move(backward), {}, {"ct0", "ct1"}, {ct0},
      TensorCustomTangent{std::move(graph), {"tx"}, {t0, t1}, {"y0", "y1"}}, false);
  ASSERT_TRUE(rule.has_value()) << rule.error();
  for (const bool mapped : {false, true}) {
    const Result<TensorCustomRule> batched = custom::batched(*rule, {mapped}, kBatch);
    ASSERT_TRUE(batched.has_value()) << batched.error();
    const TensorCustomTangent& tangent = *batched->tangent;
    EXPECT_EQ(tangent.output_names, (std::vector<std::string>{"y0", "y1"}));
    // y0 is stacked whatever the operand's mapping, because the call's outputs are always batched.
    EXPECT_EQ(*custom::aval(tangent.graph, tangent.graph.input_nodes().at("y0")),
              (Aval{with_batch(kBatch, shape), TensorDType::F32}));
    // The tangent input follows the operand's mapping.
    EXPECT_EQ(*custom::aval(tangent.graph, tangent.graph.input_nodes().at("tx")),
              (Aval{mapped ? with_batch(kBatch, shape) : shape, TensorDType::F32}));
    for (const NodeId out : tangent.outputs) {
      // Each tangent output multiplies by a stacked y input, so it is stacked even when tx is not.
      EXPECT_EQ(tangent.graph.nodes()[out].shape, with_batch(kBatch, shape));
    }
  }
}

// ---- one batched rule per source rule ------------------------------------------------

// The Custom node of a call of `rule` over a and b appended to `graph`.
NodeId call(TensorIr& graph, const std::shared_ptr<const TensorCustomRule>& rule, NodeId a, NodeId b) {
  const std::vector<NodeId> operands{a, b};
  // Same construction as ProductCallee: splice the forward, then wrap its first value in a Custom
  // node.
  const std::vector<NodeId> forward = *rule->splice_forward(graph, operands);
  return (*custom::custom(graph, rule, std::span(forward).first(1), operands))[0];
}

// The rule behind each Custom node of `graph`, in id order.
std::vector<CustomRuleHandle> called_rules(const TensorIr& graph) {
  std::vector<CustomRuleHandle> out;
  for (const TensorNode& node : graph.nodes()) {
    // Only Custom ops are kept, in node-id order.
    if (const auto* custom_op = std::get_if<ops::Custom>(&node.op)) out.push_back(custom_op->rule);
  }
  return out;
}

TEST(BatchedCustomRule, CallGroupsOfOneRuleWithTheSameMappedOperandsShareTheBatchedRule) {
  const auto rule = product_rule(kShape, TensorDType::F64);
  TensorIr callee;
  const NodeId x = *callee.input_typed("x", kShape, TensorDType::F64);
  const NodeId y = *callee.input_typed("y", kShape, TensorDType::F64);
  const NodeId k = *callee.input_typed("k", kShape, TensorDType::F64);
  // Three calls: (x, y), (y, x) and (x, k). Both x and y are mapped, and k is shared.
  const std::vector<NodeId> calls{call(callee, rule, x, y), call(callee, rule, y, x), call(callee, rule, x, k)};

  TensorIr target;
  const Shape stacked_shape = with_batch(kBatch, kShape);
  const BatchedBindings bindings{{"x", {*target.input_typed("t_x", stacked_shape, TensorDType::F64), true}},
                                 {"y", {*target.input_typed("t_y", stacked_shape, TensorDType::F64), true}},
                                 {"k", {*target.input_typed("t_k", kShape, TensorDType::F64), false}}};
  batched_ok(batching::inline_batched(target, callee, bindings, kBatch, calls));
  EXPECT_TRUE(test::graph_verified(target));
  const std::vector<CustomRuleHandle> rules = called_rules(target);
  // Exactly one Custom node per callee call is expected in the target.
  ASSERT_EQ(rules.size(), 3u);
  // Both calls have their two operands mapped, so they share a mapping pattern and get equal rule
  // handles.
  EXPECT_EQ(rules[0], rules[1]);
  // Another set of mapped operands needs a rule of other operand shapes.
  EXPECT_NE(rules[2], rules[0]);
  // The third call pairs a stacked x with a plain k, so its batched rule takes one stacked operand
  // and one plain operand.
  EXPECT_EQ(*custom::rule_of(rules[2]).operand_avals(),
            (std::vector<Aval>{{stacked_shape, TensorDType::F64}, {kShape, TensorDType::F64}}));
}

TEST(BatchedCustomRule, EveryGraphOfABatchedRuleCallsOneBatchedLowerRule) {
  // "square" computes prod(x, x); its backward prod(r, ct) and tangent prod(x, tx) call the
  // same lower rule, as a level of a chain of rules calls the level below.
  const auto lower = product_rule(kShape, TensorDType::F64);
  TensorIr forward;
  const NodeId x = *forward.input_typed("x", kShape, TensorDType::F64);
  const NodeId out = call(forward, lower, x, x);
  TensorIr backward;
  const NodeId r = *backward.input_typed("r", kShape, TensorDType::F64);
  const NodeId dx = call(backward, lower, r, *backward.input_typed("ct", kShape, TensorDType::F64));
  TensorIr tangent;
  const NodeId tx = *tangent.input_typed("tx", kShape, TensorDType::F64);
  const NodeId t = call(tangent, lower, *tangent.input_typed("x", kShape, TensorDType::F64), tx);
  // square's forward outputs {out, x} make x the residual "r"; its backward and tangent each call
  // the lower prod rule once.
  Result<TensorCustomRule> square = TensorCustomRule::create(
      "square", std::move(forward), {"x"}, 1, {out, x}, std::move(backward), {"r"}, {"ct"}, {dx},
      TensorCustomTangent{std::move(tangent), {"tx"}, {t}, {}}, false);
  ASSERT_TRUE(square.has_value()) << square.error();
  const auto upper = std::make_shared<const TensorCustomRule>(std::move(*square));

  TensorIr callee;
  const NodeId a = *callee.input_typed("a", kShape, TensorDType::F64);
  const std::vector<NodeId> operands{a};
  const std::vector<NodeId> values = *upper->splice_forward(callee, operands);
  const NodeId first = (*custom::custom(callee, upper, std::span(values).first(1), operands))[0];
  // Two separate Custom nodes of the same upper rule over the same operand.
  const NodeId second = (*custom::custom(callee, upper, std::span(values).first(1), operands))[0];

  TensorIr target;
  const BatchedBindings bindings{
      {"a", {*target.input_typed("t_a", with_batch(kBatch, kShape), TensorDType::F64), true}}};
  batched_ok(batching::inline_batched(target, callee, bindings, kBatch, std::vector<NodeId>{first, second}));
  EXPECT_TRUE(test::graph_verified(target));
  std::vector<CustomRuleHandle> uppers;
  for (const CustomRuleHandle& rule : called_rules(target)) {
    // Only the calls to "square" are kept, by name.
    if (rule->name == "square") uppers.push_back(rule);
  }
  ASSERT_EQ(uppers.size(), 2u);
  EXPECT_EQ(uppers[0], uppers[1]);
  const TensorCustomRule& batched = custom::rule_of(uppers[0]);
  std::vector<CustomRuleHandle> lowers = called_rules(batched.forward);
  // Lower calls are gathered from the batched rule's forward, backward and tangent graphs, one
  // expected from each.
  for (const TensorIr* graph : {&batched.backward, &batched.tangent->graph}) {
    const std::vector<CustomRuleHandle> more = called_rules(*graph);
    lowers.insert(lowers.end(), more.begin(), more.end());
  }
  ASSERT_EQ(lowers.size(), 3u);
  EXPECT_EQ(lowers[0]->name, "prod");
  // The lower rule called inside the batched graphs is a new batched rule, not the source prod
  // rule object.
  EXPECT_NE(lowers[0].get(), lower.get());
  EXPECT_EQ(lowers[1], lowers[0]);
  EXPECT_EQ(lowers[2], lowers[0]);
}

TEST(BatchedCustomRule, OperandNameReusedAsTangentNameCannotBeBatched) {
  const auto rule = tangent_named_like_operand_rule(kShape);
  const Result<TensorCustomRule> batched = custom::batched(*rule, {true}, kBatch);
  ASSERT_FALSE(batched.has_value());
  // Batching the tangent declares an input under a name the rule already uses for an operand, and
  // creation reports the duplicate.
  EXPECT_EQ(batched.error(), "input \"x\" already exists");
}

TEST(BatchedCustomRule, SpliceBatchedKeepsCalleeInputsAndTheLaterOfTwoEntries) {
  TensorIr callee;
  const NodeId a = *callee.input_typed("a", kShape, TensorDType::F64);
  const NodeId out = *callee.exp(a);
  TensorIr graph;
  const NodeId plain = *graph.input_typed("p", kShape, TensorDType::F64);
  const NodeId stacked_node = *graph.input_typed("s", with_batch(kBatch, kShape), TensorDType::F64);
  const std::vector<custom::BatchedBinding> bindings{
      {"a", plain, false}, {"not_an_input", 99, true}, {"a", stacked_node, true}};
  const auto result = custom::splice_batched(graph, callee, bindings, kBatch, std::vector<NodeId>{out});
  ASSERT_TRUE(result.has_value()) << batching::error_text(result.error());
  // The graph holds p (0) and s (1), so exp is appended as node 2, reading s directly; it is
  // mapped with no broadcast in between.
  EXPECT_EQ(result->at(0), (BatchedValue{2, true}));
  EXPECT_EQ(graph.nodes()[result->at(0).node].shape, with_batch(kBatch, kShape));
}

TEST(BatchedCustomRule, ConformBatchBroadcastsOnlyUnmappedNodes) {
  TensorIr graph;
  const NodeId a = *graph.input_typed("a", {2, 1}, TensorDType::F32);
  // A mapped node comes back unchanged, and the node count shows nothing was appended.
  EXPECT_EQ(*custom::conform_batch(graph, a, true, kBatch), a);
  EXPECT_EQ(graph.node_count(), 1u);
  // An unmapped node is broadcast with the batch axis leading, so {2, 1} becomes {kBatch, 2, 1}.
  const NodeId b = *custom::conform_batch(graph, a, false, kBatch);
  EXPECT_EQ(graph.nodes()[b].shape, (Shape{kBatch, 2, 1}));
  EXPECT_EQ(tensor_op_name(graph.nodes()[b].op), "broadcast");
  // Only node 0 exists, so id 7 fails with an error instead of being broadcast.
  const Result<NodeId> missing = custom::conform_batch(graph, 7, false, kBatch);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "node 7 does not exist");
}

}  // namespace batched_custom_rule_test_local
}  // namespace morvex
