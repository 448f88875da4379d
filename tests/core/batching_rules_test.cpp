// The batching transform's walk and rules seen in the graphs it appends: the auxiliary
// nodes of each rule shape and their order, the attributes moved past the batch axis, the
// weak flag, custom call groups, unmapped outputs, region nodes, and the failures with the
// order in which they are detected.
#include <gtest/gtest.h>

#include "batching_fixtures.hpp"
#include "custom_rule_fixtures.hpp"
#include "graph_verifier.hpp"
#include "region_sources.hpp"
#include "tensor_ir/batching/batched_custom_rule.hpp"
#include "tensor_ir/custom/custom_calls.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex {
namespace batching_rules_test_local {

using namespace batching_test;
using batching::BatchedBindings;
using batching::BatchedValue;
using batching::BatchingError;

// Batch size used by most cases; the listings and error messages below show it as the leading 5 of
// every mapped shape.
constexpr std::size_t kB = 5;

// A callee and a target graph; `bind` makes a callee input and binds it to a new target
// input ("t_" + name) of the mapped or plain shape.
struct Splice {
  // The graph being batched; only its inputs and nodes reachable from the requested outputs matter
  // to a run.
  TensorIr callee;
  // Receives the batched nodes; `bind` adds its inputs in the same order as the callee's, so the
  // ids of both graphs coincide as long as nothing else is pushed first.
  TensorIr target;
  // Callee input name to target node and its mapped flag; cases edit this map directly to provoke
  // binding failures.
  BatchedBindings bindings;
  // Node count of the target just before the latest run, so `appended` lists only that run's
  // nodes, including those a failing run leaves behind.
  NodeId first = 0;

  // For example bind("a", {3}, true) makes callee a: f64[3] and target t_a: f64[5, 3], records the
  // binding under "a" and returns the callee id for building on.
  NodeId bind(const std::string& name, const Shape& shape, bool mapped, TensorDType dtype = F64) {
    const NodeId input = *callee.input_typed(name, shape, dtype);
    const Shape bound = mapped ? with_batch(kB, shape) : shape;
    bindings[name] = BatchedValue{*target.input_typed("t_" + name, bound, dtype), mapped};
    return input;
  }

  // `first` is set before the call, not after, so that the listing starts at the first node this
  // run could append.
  Result<std::vector<BatchedValue>, BatchingError> run(std::vector<NodeId> outputs, std::size_t batch = kB) {
    first = target.node_count();
    return batching::inline_batched(target, callee, bindings, batch, outputs);
  }

  // The only output of a successful run, after the target graph has been verified.
  BatchedValue run_one(NodeId output) {
    // A run of one output yields one value; `run_one` is for cases that expect success.
    const std::vector<BatchedValue> result = batched_ok(run({output}));
    EXPECT_TRUE(test::graph_verified(target));
    // Returning a default value instead of indexing keeps a failed case to failed expectations
    // rather than an out-of-range read.
    return result.empty() ? BatchedValue{} : result[0];
  }

  // Printed nodes from `first` to the end, one per line, in append order.
  std::string appended() const { return listing_from(target, first); }
};

void expect_message(const Result<std::vector<BatchedValue>, BatchingError>& result,
                    const std::string& message) {
  // Stops the case if the run succeeded, since there would be no error to read.
  ASSERT_FALSE(result.has_value()) << "expected the failure: " << message;
  // The error is a variant; only its string alternative carries a message, and any other
  // alternative is printed through `error_text` for diagnosis.
  ASSERT_TRUE(std::holds_alternative<std::string>(result.error())) << batching::error_text(result.error());
  EXPECT_EQ(std::get<std::string>(result.error()), message);
}

// `scatter_add` takes its positions as a shared, immutable sequence.
IndexList indices(std::vector<std::size_t> positions) {
  return std::make_shared<const IndexSequence>(std::move(positions));
}

// ---- rule shapes ----------------------------------------------------------------------

struct ListingCase {
  std::string label;
  std::function<NodeId(Splice&)> build;  // binds the inputs and returns the callee output
  std::string listing;                   // of the appended nodes
};

// Each case starts from a fresh Splice, so callee and target ids begin at 0 and the first appended
// node is numbered right after the bound inputs.
TEST(BatchingRules, AppendedNodesOfEachRuleShape) {
  // Inputs are bound in statement order, so the callee ids follow the binding order.
  const std::vector<ListingCase> cases = {
      {"an unmapped row broadcasts against a mapped matrix without a pad",
       [](Splice& s) {
         const NodeId a = s.bind("a", {3}, true);
         // A mapped f64[5, 3] and an unmapped f64[3] already broadcast along their trailing axes,
         // so the add is appended directly.
         return *s.callee.add(a, s.bind("b", {3}, false));
       },
       "%2 = add(%0, %1) : tensor<5x3xf64>"},
      {"a mapped scalar is padded to the result rank",
       [](Splice& s) {
         // The mapped scalar is f64[5] in the target; against an unmapped [2, 3] it is reshaped to
         // [5, 1, 1] so its batch axis stays leading instead of aligning with the last axis.
         const NodeId a = s.bind("a", {}, true);
         return *s.callee.mul(a, s.bind("b", {2, 3}, false));
       },
       "%2 = reshape(%0) : tensor<5x1x1xf64>\n"
       "%3 = mul(%2, %1) : tensor<5x2x3xf64>"},
      {"a mapped condition row is padded under unmapped branches",
       [](Splice& s) {
         const NodeId m = s.bind("m", {4}, true, Bool);
         const NodeId a = s.bind("a", {3, 4}, false);
         // Three inputs occupy %0 to %2, so the pad is %3; the Bool row [5, 4] becomes [5, 1, 4]
         // to line up with the [3, 4] branches.
         return *s.callee.where_select(m, a, s.bind("b", {3, 4}, false));
       },
       "%3 = reshape(%0) : tensor<5x1x4xi1>\n"
       "%4 = where(%3, %1, %2) : tensor<5x3x4xf64>"},
      {"mapped operands of full rank are used as they are",
       [](Splice& s) {
         const NodeId a = s.bind("a", {2, 3}, true);
         return *s.callee.matmul(a, s.bind("b", {3, 4}, true));
       },
       "%2 = matmul(%0, %1) : tensor<5x2x4xf64>"},
      {"each mapped operand is padded, in operand order",
       [](Splice& s) {
         const NodeId a = s.bind("a", {3}, true);
         // a is [5, 3] and b is [5, 2, 1]; only a falls short of rank 3 and becomes [5, 1, 3],
         // giving [5, 2, 3].
         return *s.callee.sub(a, s.bind("b", {2, 1}, true));
       },
       "%2 = reshape(%0) : tensor<5x1x3xf64>\n"
       "%3 = sub(%2, %1) : tensor<5x2x3xf64>"},
      {"sum reshapes each member flat and reduces axis 1",
       [](Splice& s) {
         // [5, 2, 3] holds six elements per member, so the flat reshape is [5, 6] and the
         // reduction over axis 1 leaves one value per member.
         return *s.callee.sum(s.bind("a", {2, 3}, true));
       },
       "%1 = reshape(%0) : tensor<5x6xf64>\n"
       "%2 = sum(%1, axis=1) : tensor<5xf64>"},
      {"mean the same with a mean over axis 1",
       [](Splice& s) {
         return *s.callee.mean(s.bind("a", {2, 3}, true));
       },
       "%1 = reshape(%0) : tensor<5x6xf64>\n"
       "%2 = mean(%1, axis=1) : tensor<5xf64>"},
      {"transpose axes move past the batch axis",
       [](Splice& s) {
         // Permutation {1, 0} becomes [0, 2, 1]: the batch axis stays first and each callee axis
         // is shifted up by one.
         return *s.callee.transpose(s.bind("a", {2, 3}, true), std::vector<std::int64_t>{1, 0});
       },
       "%1 = transpose(%0, axes=[0, 2, 1]) : tensor<5x3x2xf64>"},
      {"concat broadcasts an unmapped input and joins along axis + 1",
       [](Splice& s) {
         const NodeId a = s.bind("a", {2}, true);
         // The unmapped b: f64[3] is broadcast to [5, 3] before joining a: [5, 2] along axis 1,
         // giving 2 + 3 = 5 columns.
         return *s.callee.concat(std::vector<NodeId>{a, s.bind("b", {3}, false)}, 0);
       },
       "%2 = broadcast(%1) : tensor<5x3xf64>\n"
       "%3 = concat(%0, %2) axis=1 : tensor<5x5xf64>"},
      {"solve broadcasts an unmapped matrix",
       [](Splice& s) {
         const NodeId m = s.bind("m", {3, 3}, false);
         // Only the matrix is unmapped; it is broadcast to [5, 3, 3] to match the mapped
         // right-hand side [5, 3, 1].
         return *s.callee.solve(m, s.bind("b", {3, 1}, true));
       },
       "%2 = broadcast(%0) : tensor<5x3x3xf64>\n"
       "%3 = solve(%2, %1) : tensor<5x3x1xf64>"},
      {"scatter_add broadcasts an unmapped base and shares the indices",
       [](Splice& s) {
         const NodeId base = s.bind("base", {4}, false);
         // Axis 0 becomes 1, while the index list [3, 3] is carried over as it is, since it
         // addresses the unbatched axis.
         return *s.callee.scatter_add(base, s.bind("u", {2}, true), indices({3, 3}), 0);
       },
       "%2 = broadcast(%0) : tensor<5x4xf64>\n"
       "%3 = scatter_add(%2, %1, axis=1, indices=[3, 3]) : tensor<5x4xf64>"},
      {"slice moves its axis",
       [](Splice& s) {
         // Callee axis 1 of [4, 3] is target axis 2; a slice of length 2 from 1 gives [5, 4, 2].
         return *s.callee.slice(s.bind("a", {4, 3}, true), 1, 1, 2);
       },
       "%1 = slice(%0, axis=2, start=1, length=2) : tensor<5x4x2xf64>"},
      {"broadcast targets [B, *S]",
       [](Splice& s) {
         // The mapped [5, 3] is first padded to [5, 1, 3] so that broadcasting to [5, 2, 3]
         // repeats it along the new axis and not the batch axis.
         return *s.callee.broadcast_to(s.bind("a", {3}, true), {2, 3});
       },
       "%1 = reshape(%0) : tensor<5x1x3xf64>\n"
       "%2 = broadcast(%1) : tensor<5x2x3xf64>"},
      {"a chain batches node by node in callee order and copies what reads nothing mapped",
       [](Splice& s) {
         const NodeId a = s.bind("a", {2}, true);
         const NodeId b = s.bind("b", {2}, false);
         const NodeId root = *s.callee.sqrt(a);
         // exp(b) reads only the unmapped b, so it is copied with its callee shape [2]; the mul
         // then combines the mapped sqrt with it, taking the batched shape.
         return *s.callee.mul(root, *s.callee.exp(b));
       },
       "%2 = sqrt(%0) : tensor<5x2xf64>\n"
       "%3 = exp(%1) : tensor<2xf64>\n"
       "%4 = mul(%2, %3) : tensor<5x2xf64>"},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.label);
    Splice s;
    const NodeId out = c.build(s);
    // `run_one` also verifies the target graph after each case.
    const BatchedValue result = s.run_one(out);
    EXPECT_TRUE(result.mapped);
    // The requested output is the last node appended.
    EXPECT_EQ(result.node, s.target.node_count() - 1);
    EXPECT_EQ(s.appended(), c.listing);
  }
}

TEST(BatchingRules, BatchedNodeKeepsTheCalleeWeakFlag) {
  // A weak callee input bound to a strong node: the walk takes the binding, and the rule
  // still gives the batched node the callee node's flag.
  Splice s;
  // The last argument marks the callee input weak, which the add below inherits, as the assertion
  // checks.
  const NodeId a = s.callee.push_node(ops::Input{"a"}, {2}, F64, true);
  const NodeId doubled = *s.callee.add(a, a);
  ASSERT_TRUE(s.callee.nodes()[doubled].weak);
  // The target binding is a strong input, so the flag on the batched node can only come from the
  // callee node.
  s.bindings["a"] = BatchedValue{*s.target.input_typed("t_a", {kB, 2}, F64), true};
  const std::vector<BatchedValue> result = batched_ok(s.run({doubled}));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(s.target.nodes()[result[0].node].weak);
  // Node 0 is the strong bound input itself, left untouched.
  EXPECT_FALSE(s.target.nodes()[0].weak);
}

// ---- custom calls ---------------------------------------------------------------------

TEST(BatchingRules, CustomCallGroupIsBatchedOnceUnderTheFirstMembersId) {
  Splice s;
  const NodeId x = s.bind("x", {2}, true);
  // The pair rule splices a forward computation; its first two outputs are wrapped by
  // `custom::custom` into one two-member call group.
  const auto rule = custom_test::pair_rule("pair", {2}, false);
  const std::vector<NodeId> forward = *rule->splice_forward(s.callee, std::vector<NodeId>{x});
  const std::vector<NodeId> members =
      *custom::custom(s.callee, rule, std::span(forward).first(2), std::vector<NodeId>{x});
  // Outputs are requested in reverse member order, so result[0] is member 1 and result[1] is
  // member 0.
  const std::vector<BatchedValue> result = batched_ok(s.run({members[1], members[0]}));
  ASSERT_EQ(result.size(), 2u);
  EXPECT_TRUE(test::graph_verified(s.target));
  const auto& second = std::get<ops::Custom>(s.target.nodes()[result[0].node].op);
  const auto& first = std::get<ops::Custom>(s.target.nodes()[result[1].node].op);
  // Member 0 is still appended first, whatever the request order, and its id names the group.
  EXPECT_LT(result[1].node, result[0].node);
  EXPECT_EQ(first.group, result[1].node);
  EXPECT_EQ(second.group, result[1].node);
  EXPECT_EQ(first.rule, second.rule);
  // The batched members share a rule built for batched operands, not the callee's rule, whose
  // operand aval is [5, 2] rather than [2].
  EXPECT_NE(first.rule, CustomRuleHandle(rule));
  EXPECT_EQ(first.output, 0u);
  EXPECT_EQ(second.output, 1u);
  EXPECT_EQ(custom::rule_of(first.rule).operand_avals()->at(0), (Aval{{kB, 2}, F64}));
  // Both members land in one group, so the group was batched once, not once per requested output.
  EXPECT_EQ(custom::custom_groups(s.target.nodes()).size(), 1u);
}

TEST(BatchingRules, CustomValueIsBroadcastWhenOnlyOperandsAreMapped) {
  // The value reads only the unmapped y while the call's operand x is mapped.
  Splice s;
  const NodeId x = s.bind("x", {}, true);
  const NodeId y = s.bind("y", {}, false);
  const auto rule = custom_test::scaled_sine_rule("s", {}, 2.0, true);
  // The call's value reads only y, so in the target it is a plain scalar that must be broadcast to
  // match the mapped operand x.
  const NodeId value = *s.callee.sin(y);
  const NodeId call =
      (*custom::custom(s.callee, rule, std::vector<NodeId>{value}, std::vector<NodeId>{x}))[0];
  const BatchedValue result = s.run_one(call);
  // The group id equals the custom node's own id, 4, since it is the only member.
  EXPECT_EQ(s.appended(),
            "%2 = sin(%1) : tensor<f64>\n"
            "%3 = broadcast(%2) : tensor<5xf64>\n"
            "%4 = custom(%3) {rule = \"s\", output = 0, group = 4, operands = [%0]} : tensor<5xf64>");
  EXPECT_TRUE(result.mapped);
}

TEST(BatchingRules, CustomCallsCopiedUnchangedGetNewGroupIds) {
  Splice s;
  // One extra node at the front of the target shifts every copied id by one relative to the
  // callee.
  s.target.push_node(ops::ScalarConstant{1.0}, {}, F64, true);
  const NodeId x = s.bind("x", {2}, false);
  const auto rule = custom_test::pair_rule("pair", {2}, false);
  const std::vector<NodeId> forward = *rule->splice_forward(s.callee, std::vector<NodeId>{x});
  const std::vector<NodeId> members =
      *custom::custom(s.callee, rule, std::span(forward).first(2), std::vector<NodeId>{x});
  // Nothing here is mapped, so the call is copied rather than batched and keeps the callee's rule
  // handle.
  const std::vector<BatchedValue> result = batched_ok(s.run(members));
  ASSERT_EQ(result.size(), 2u);
  EXPECT_FALSE(result[0].mapped);
  EXPECT_FALSE(result[1].mapped);
  const auto groups = custom::custom_groups(s.target.nodes());
  ASSERT_EQ(groups.size(), 1u);
  // The copied group is keyed by the id of the copy of its first member, not by the callee id.
  EXPECT_EQ(groups.begin()->first, result[0].node);
  EXPECT_EQ(std::get<ops::Custom>(s.target.nodes()[result[1].node].op).rule, CustomRuleHandle(rule));
}

// ---- the walk -------------------------------------------------------------------------

TEST(BatchingTransform, OutputsThatAreInputsOrReadNothingMapped) {
  Splice s;
  const NodeId a = s.bind("a", {2}, true);
  const NodeId b = s.bind("b", {2, 2}, false);
  const NodeId unmapped = *s.callee.exp(b);
  // Outputs that are callee inputs return their bindings as given, repeats included; exp(b) is
  // copied once as node 2 and the unmapped b comes back as node 1.
  const std::vector<BatchedValue> result = batched_ok(s.run({a, unmapped, b, a}));
  EXPECT_EQ(result, (std::vector<BatchedValue>{{0, true}, {2, false}, {1, false}, {0, true}}));
  EXPECT_EQ(s.appended(), "%2 = exp(%1) : tensor<2x2xf64>");
}

TEST(BatchingTransform, EmptyOutputsAppendNothingButStillCheckBindings) {
  Splice s;
  s.bind("a", {2}, true);
  const NodeId before = s.target.node_count();
  // With no outputs nothing is appended, yet the run still succeeds only because the binding
  // matches.
  EXPECT_TRUE(batched_ok(s.run({})).empty());
  EXPECT_EQ(s.target.node_count(), before);
  // Turning the binding unmapped makes f64[5, 2] disagree with the input shape [2], and that is
  // reported even with no outputs.
  s.bindings["a"].mapped = false;
  expect_message(
      s.run({}),
      "vmap binds callee input \"a\" (f64[2], unmapped) to node 0 (f64[5, 2]); a mapped binding must "
      "have shape [5, *input shape] and an unmapped one the input shape, both with the input dtype");
}

TEST(BatchingTransform, BatchOfOneAndUnneededInputs) {
  Splice s;
  const NodeId a = *s.callee.input_typed("a", {}, F64);
  (void)*s.callee.input_typed("unused", {3}, F64);
  // With batch 1 a mapped scalar binding has shape [1].
  s.bindings["a"] = BatchedValue{*s.target.input_typed("t_a", {1}, F64), true};
  // An unneeded input may stay unbound.
  const std::vector<BatchedValue> result = batched_ok(s.run({*s.callee.exp(a)}, 1));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(s.target.nodes()[result[0].node].shape, (Shape{1}));
  // A binding of it is still held to its shape.
  s.bindings["unused"] = BatchedValue{0, false};
  expect_message(
      s.run({a}, 1),
      "vmap binds callee input \"unused\" (f64[3], unmapped) to node 0 (f64[1]); a mapped binding must "
      "have shape [1, *input shape] and an unmapped one the input shape, both with the input dtype");
}

TEST(BatchingTransform, FailuresInOrderOfDetection) {
  // Each case edits a valid setup and expects exactly one message, the one detected first among
  // the problems it introduces.
  struct Case {
    std::string label;
    std::function<void(Splice&)> change;
    std::vector<NodeId> outputs;
    std::size_t batch;
    std::string message;
  };
  // The callee reads a (f64[2]) and b (f32[]); its output is node 2, a * 2.
  const std::vector<Case> cases = {
      {"batch size zero before any binding",
       [](Splice& s) {
         // An unknown name and a missing node are both present, yet the batch size is rejected
         // before either is examined.
         s.bindings["zz"] = {99, true};
       },
       {3},
       0,
       "vmap requires a batch size above zero"},
      {"the smallest bad name first",
       [](Splice& s) {
         // b now points at a missing node and "aa" names no callee input; "aa" sorts before "b",
         // and its name error is the one reported.
         s.bindings["b"] = {99, false};
         s.bindings["aa"] = {0, true};
       },
       {3},
       kB,
       "inline binds \"aa\", which is not a callee input"},
      {"a bound node outside the target",
       [](Splice& s) {
         s.bindings["a"] = {99, true};
       },
       {3},
       kB,
       "node 99 does not exist"},
      {"a mapped binding without the batch axis",
       [](Splice& s) {
         // Node 1 is t_b: f32[], which lacks the leading batch axis a mapped binding needs.
         s.bindings["b"] = {1, true};
       },
       {3},
       kB,
       "vmap binds callee input \"b\" (f32[], mapped) to node 1 (f32[]); a mapped binding must have shape "
       "[5, *input shape] and an unmapped one the input shape, both with the input dtype"},
      {"a binding of another dtype",
       [](Splice& s) {
         // Node 2 is the target's f64 scalar constant: the shape [] matches b, the dtype f64 does
         // not match f32.
         s.bindings["b"] = {2, false};
       },
       {3},
       kB,
       "vmap binds callee input \"b\" (f32[], unmapped) to node 2 (f64[]); a mapped binding must have shape "
       "[5, *input shape] and an unmapped one the input shape, both with the input dtype"},
      {"a binding checked before the outputs",
       [](Splice& s) {
         // The output 40 does not exist either, but the bad binding of a is reported first.
         s.bindings["a"] = {1, true};
       },
       {40},
       kB,
       "vmap binds callee input \"a\" (f64[2], mapped) to node 1 (f32[]); a mapped binding must have shape "
       "[5, *input shape] and an unmapped one the input shape, both with the input dtype"},
      {"an output outside the callee", [](Splice&) {}, {3, 40}, kB, "node 40 does not exist"},
      {"a needed input unbound",
       [](Splice& s) { s.bindings.erase("a"); },
       {3},
       kB,
       "inline leaves callee input \"a\" unbound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Splice s;
    // Callee nodes are a (0), b (1), the constant 2.0 (2) and the mul (3), as the assertion below
    // pins.
    const NodeId a = *s.callee.input_typed("a", {2}, F64);
    (void)*s.callee.input_typed("b", {}, F32);
    ASSERT_EQ(*s.callee.mul(a, s.callee.scalar_constant(2.0)), 3u);
    s.bindings["a"] = BatchedValue{*s.target.input_typed("t_a", {kB, 2}, F64), true};
    s.bindings["b"] = BatchedValue{*s.target.input_typed("t_b", {}, F32), false};
    // Target node 2, an f64 scalar, exists to be bound wrongly in the dtype case.
    s.target.push_node(ops::ScalarConstant{1.0}, {}, F64, false);
    c.change(s);
    const NodeId before = s.target.node_count();
    expect_message(s.run(c.outputs, c.batch), c.message);
    // Every failure here is found before any node is appended, so the target keeps its size.
    EXPECT_EQ(s.target.node_count(), before);
  }
}

TEST(BatchingTransform, EveryNeededInputOfARepeatedNameIsHeldToItsBinding) {
  // Two callee inputs named "a" of different shapes: the binding matches the later one, so
  // the earlier one, which the output reads, must not take it.
  Splice s;
  // This earlier "a" is f64[3]; the binding's [5, 2] fits only the later f64[2] input of the same
  // name.
  const NodeId early = s.callee.push_node(ops::Input{"a"}, {3}, F64, false);
  (void)s.callee.push_node(ops::Input{"a"}, {2}, F64, false);
  s.bindings["a"] = BatchedValue{*s.target.input_typed("t_a", {kB, 2}, F64), true};
  expect_message(s.run({*s.callee.exp(early)}),
                 "vmap binds callee input \"a\" (f64[3], mapped) to node 0 (f64[5, 2]); a mapped binding must "
                 "have shape [5, *input shape] and an unmapped one the input shape, both with the input dtype");
  // Only t_a exists in the target, so the failed run appended nothing.
  EXPECT_EQ(s.target.node_count(), 1u);
}

TEST(BatchingTransform, CustomRuleFailureReachesTheCallerAsItsMessage) {
  // The rule's tangent graph names its tangent input like its operand: valid as a rule, but
  // its batched tangent graph cannot hold both inputs.
  Splice s;
  const NodeId x = s.bind("x", {2}, true);
  // The fixture's tangent graph has an input named "x", the same as the callee operand.
  const auto rule = tangent_named_like_operand_rule({2});
  const NodeId value = *s.callee.exp(x);
  const NodeId call =
      (*custom::custom(s.callee, rule, std::vector<NodeId>{value}, std::vector<NodeId>{x}))[0];
  // The message produced while building the batched rule comes back unchanged as the string error.
  expect_message(s.run({call}), "input \"x\" already exists");
  // The value batched before the failure stays in the target graph.
  EXPECT_EQ(s.appended(), "%1 = exp(%0) : tensor<5x2xf64>");
}

// ---- region nodes ---------------------------------------------------------------------

TEST(BatchingRegions, RegionNodesReadingNothingMappedAreCopied) {
  // The callee holds region nodes; with every binding unmapped, none of them reads a mapped value.
  const region_test::RegionSource source = region_test::region_source(true);
  TensorIr target;
  const BatchedBindings bindings{{"c", {*target.input_typed("c", {}, F64), false}},
                                 {"w", {*target.input_typed("w", {}, F64), false}}};
  const std::vector<BatchedValue> result =
      batched_ok(batching::inline_batched(target, source.graph, bindings, kB, source.regions));
  ASSERT_EQ(result.size(), source.regions.size());
  for (const BatchedValue& value : result) EXPECT_FALSE(value.mapped);
  // Everything but the inputs and the unused node is copied, each region as it was.
  EXPECT_EQ(target.node_count(), 2 + source.graph.node_count() - 3);
  for (std::size_t i = 0; i < result.size(); ++i) {
    // Each returned value points at the copy of the region node requested at the same position.
    const TensorNode& copy = target.nodes()[result[i].node];
    const TensorNode& original = source.graph.nodes()[source.regions[i]];
    EXPECT_EQ(tensor_op_name(copy.op), tensor_op_name(original.op));
    EXPECT_EQ(copy.shape, original.shape);
  }
  EXPECT_TRUE(test::graph_verified(target));
}

TEST(BatchingRegions, NodesAppendedBeforeAFailureStayAndArePrunedAtCompile) {
  const region_test::RegionSource source = region_test::region_source();
  TensorIr target;
  // c is mapped this time, so the region nodes that read it must be batched rather than copied.
  const NodeId c = *target.input_typed("c", {kB}, F64);
  const BatchedBindings bindings{{"c", {c, true}}, {"w", {*target.input_typed("w", {}, F64), false}}};
  // The scan is batched before the reverse-mode loop, whose capture list binds a name its
  // body does not read, is refused by its builder: the scan's two nodes, the transpose of
  // its stacked outputs and the loop's broadcast cotangent stay.
  const auto result = batching::inline_batched(target, source.graph, bindings, kB,
                                               std::vector<NodeId>{source.scan_outputs, source.fori_vjp_carry});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(batching::error_text(result.error()), "fori VJP captures must bind every external body capture exactly once");
  // Names are listed from node 2, after the two target inputs.
  EXPECT_EQ(appended_names(target, 2), (std::vector<std::string>{"scan", "scan", "transpose", "broadcast"}));
  // A new node reading only c makes a compile target that needs none of the leftovers.
  const NodeId kept = *target.exp(c);
  const Result<TensorExecutionPlan> plan = compile_cpu(target, kept);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The plan holds c and its exp only; the leftover nodes and the unread w do not enter it.
  EXPECT_EQ(plan->nodes->size(), 2u);
}

}  // namespace batching_rules_test_local
}  // namespace morvex
