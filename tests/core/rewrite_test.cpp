/*
 * Checks the graph rewrite helpers, working from the smallest to the largest. First come per-op
 * operand remapping and the TensorNodeRemap table, then reachability and pruning over a node list,
 * then splicing single nodes and inlining a whole TensorIr into another. Small builders (diamond,
 * callee, Splicer) lay out graphs whose node ids the assertions name directly, so their push order
 * must not change. Splicer threads one SpliceIdMap and one SpliceGroupMap through successive
 * push_spliced calls; this is how operand ids and call groups get translated per splice. The final
 * test pushes a million-node chain through every walk.
 */
#include "tensor_ir/graph/rewrite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "graph_checks.hpp"

namespace morvex {
namespace rewrite_test_local {

using namespace graph_test;

IndexList indices(std::vector<std::size_t> values) {
  return std::make_shared<const IndexSequence>(std::move(values));
}

// A stand-in rule: the graph only shares the handle and never looks inside.
CustomRuleHandle make_rule() {
  // The handle owns a shared int and points at that int's address as a CustomRuleName, so it keeps
  // the int alive. These tests only compare its pointer with get(), never read it as a name.
  auto owner = std::make_shared<int>(0);
  return CustomRuleHandle(owner, reinterpret_cast<const CustomRuleName*>(owner.get()));
}

// Builds a Region op around a boxed RegionNode holding the given kind and capture bindings. The
// node's third field is left default-constructed.
TensorOp region_op(RegionKind kind, std::vector<CaptureBinding> captures) {
  return ops::Region{Boxed(RegionNode{std::move(kind), std::move(captures), {}})};
}

// Translates every id by +100 and records the ids asked for.
struct Shift {
  // Borrowed pointer: the caller's vector must outlive every call, and each lookup is appended in
  // call order.
  std::vector<NodeId>* asked;
  // Always returns a translation, so a remap driven by Shift never hits the missing-operand error.
  std::optional<NodeId> operator()(NodeId id) const {
    asked->push_back(id);
    return id + 100;
  }
};

TEST(RemapTensorOp, TranslatesEveryOperandAndKeepsEverythingElse) {
  const auto constant = TensorConstant(*DynamicTensor::make({2}, {1, 2}));
  const IndexList shared_indices = indices({3, 0, 3});
  const CustomRuleHandle rule = make_rule();
  const TensorOp ops_of_every_kind[] = {
      ops::Input{"x"},
      ops::ScalarConstant{-2.5},
      ops::Constant{constant},
      ops::Cast{3},
      ops::Add{1, 2},
      ops::Sub{2, 1},
      ops::Div{4, 4},
      ops::Mul{4, 0},
      ops::Greater{0, 1},
      ops::Compare{0, 1, TensorComparison::LessEqual},
      ops::Where{5, 6, 7},
      region_op(region::ScanVjp{.carry = 3, .final_carry_cotangent = 4, .output_cotangent = 5, .group = 9}, {{"a", 1}, {"b", 0}}),
      ops::Sum{2},
      ops::SumAxis{2, 1},
      ops::ExtremumAxis{2, 0, TensorExtremum::Min},
      ops::Matmul{0, 1},
      ops::Solve{1, 0},
      ops::Cholesky{0},
      ops::CholeskyAd{{3, 1, 2}, CholeskyAdKind::VjpJvp},
      ops::Triangular{0, false},
      ops::Linalg{0, LinalgKind::QrR},
      ops::Sqrt{1},
      ops::SqrtDerivative{1, 3},
      ops::Reshape{1},
      ops::Mean{1},
      ops::MeanAxis{1, 2},
      ops::Powi{1, 7},
      ops::Transpose{1, {2, 0, 1}},
      ops::UnaryMath{1, UnaryMathKind::Cbrt},
      ops::BinaryMath{1, 2, BinaryMathKind::Fmod},
      ops::StopGradient{1},
      ops::CumSum{1, 1, true},
      ops::Concat{{4, 2, 4}, 1},
      ops::Slice{1, 0, 1, 2},
      ops::PadSlice{1, 1, 3},
      ops::Gather{3, shared_indices, 1},
      ops::ScatterAdd{3, 5, shared_indices, 0},
      ops::Broadcast{2},
      ops::Custom{9, {4, 6}, rule, 2, 8},
  };
  std::set<std::size_t> kinds;
  for (const TensorOp& op : ops_of_every_kind) {
    SCOPED_TRACE(debug_string(op));
    kinds.insert(op.index());
    std::vector<NodeId> asked;
    const TensorOp shifted = *remap_tensor_op(op, Shift{&asked});
    const std::vector<NodeId> before = tensor_op_inputs(op);
    // Lookups equal the operand list exactly. Concat{{4, 2, 4}, 1} asks 4, 2, 4, so repeats are
    // looked up each time, and non-operand fields such as a Transpose permutation or an axis never
    // are.
    EXPECT_EQ(asked, before);  // in operand order, nothing else looked up
    std::vector<NodeId> expected = before;
    // For example, Add{1, 2} is expected to read {101, 102} after the shift.
    for (NodeId& id : expected) id += 100;
    EXPECT_EQ(tensor_op_inputs(shifted), expected);
    // Translating back restores the op field for field, group included.
    const TensorOp back = *remap_tensor_op(shifted, [](NodeId id) -> std::optional<NodeId> { return id - 100; });
    // debug_string also covers fields tensor_op_inputs omits, such as axes, flags, kinds and the
    // Custom or region group, so those must survive both remaps unchanged.
    EXPECT_EQ(debug_string(back), debug_string(op));
  }
  EXPECT_EQ(kinds.size(), kTensorOpCount);

  // Constants, index lists and rules are shared; the region payload is a copy.
  std::vector<NodeId> asked;
  // Pointer equality: the remapped Constant shares the original tensor rather than copying it.
  EXPECT_EQ(std::get<ops::Constant>(*remap_tensor_op(ops_of_every_kind[2], Shift{&asked})).value.get(),
            constant.get());
  EXPECT_EQ(std::get<ops::Gather>(*remap_tensor_op(ops_of_every_kind[35], Shift{&asked})).indices.get(),
            shared_indices.get());
  const auto custom = std::get<ops::Custom>(*remap_tensor_op(ops_of_every_kind[38], Shift{&asked}));
  EXPECT_EQ(custom.rule.get(), rule.get());
  EXPECT_EQ(custom.group, 8u);
  const auto& original_region = std::get<ops::Region>(ops_of_every_kind[11]);
  const auto remapped_region = std::get<ops::Region>(*remap_tensor_op(ops_of_every_kind[11], Shift{&asked}));
  // The original capture still reads 1 while the remapped one reads 101, so the Region payload was
  // copied before being rewritten.
  EXPECT_EQ(original_region.node->captures[0].second, 1u);
  EXPECT_EQ(remapped_region.node->captures[0], (CaptureBinding{"a", 101}));
  // Group 9 is not shifted to 109, so the region group is not treated as an operand.
  EXPECT_EQ(remapped_region.node->group(), std::optional<NodeId>(9));
}

TEST(RemapTensorOp, ReportsTheFirstOperandWithoutTranslation) {
  struct Case {
    TensorOp op;
    std::set<NodeId> known;
    NodeId reported;
  };
  // The reported node is the first untranslatable operand in operand order. For Custom, the
  // leading 9 precedes the {4, 6} list: with nothing known 9 is reported, and once 9 is known, 4
  // is. For the Fori region, carry 1 comes before the captures, and capture 2 precedes capture 3.
  // A null rule does not stop remapping.
  const Case cases[] = {
      {ops::Custom{9, {4, 6}, nullptr, 0, 9}, {}, 9},
      {ops::Custom{9, {4, 6}, nullptr, 0, 9}, {9}, 4},
      {ops::Where{5, 6, 7}, {5}, 6},
      {ops::Concat{{1, 2, 3}, 0}, {1, 3}, 2},
      {ops::ScatterAdd{3, 5, indices({0}), 0}, {3}, 5},
      {region_op(region::Fori{.carry = 1}, {{"c", 2}, {"d", 3}}), {1, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.op));
    auto result = remap_tensor_op(c.op, [&](NodeId id) -> std::optional<NodeId> {
      if (c.known.contains(id)) return id;
      return std::nullopt;
    });
    expect_error(result, "node " + std::to_string(c.reported) + " is missing from execution plan remap");
  }
}

TEST(TensorNodeRemap, FormFollowsTheExpectedCount) {
  struct Case {
    std::size_t nodes, expected;
    bool sparse;
  };
  // The cases agree with "sparse exactly when twice the expected count is below the node count".
  // For example, 10 nodes with 4 expected is sparse (8 < 10), 5 expected is dense (10 is not below
  // 10), and 1 node with 0 expected is sparse.
  const Case cases[] = {{10, 4, true}, {10, 5, false}, {10, 10, false}, {10, 0, true},
                        {0, 0, false}, {1, 0, true},   {3, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.expected) + " expected");
    TensorNodeRemap remap(c.nodes, c.expected);
    EXPECT_EQ(remap.is_sparse(), c.sparse);
    EXPECT_EQ(remap.get(0), std::nullopt);
    // A lookup past the node count answers nullopt instead of failing, even for the dense form.
    EXPECT_EQ(remap.get(c.nodes), std::nullopt);  // beyond a dense table too
    EXPECT_EQ(remap.get(SIZE_MAX), std::nullopt);
    // Cases with fewer than four nodes skip the inserts, since id 3 must be a valid node.
    if (c.nodes < 4) continue;
    remap.insert(3, 0);
    remap.insert(1, 7);
    remap.insert(1, 2);  // replaces
    EXPECT_EQ(remap.get(3), std::optional<NodeId>(0));
    EXPECT_EQ(remap.get(1), std::optional<NodeId>(2));
    EXPECT_EQ(remap.get(2), std::nullopt);
  }
  TensorNodeRemap dense(3, 3);
  // Lookups beyond the table are tolerated, but a dense insert at id 3 of a 3-node table throws
  // InternalError.
  EXPECT_THROW(dense.insert(3, 0), InternalError);
}

// 0 x, 1 y, 2 x+y (unused), 3 x*x, 4 x*x + x, 5 y (a second, unused reader of y)
TensorIr diamond() {
  TensorIr graph;
  const NodeId x = input(graph, "x", {2}, F64);
  const NodeId y = input(graph, "y", {2}, F64);
  EXPECT_TRUE(graph.add(x, y).has_value());
  const NodeId square = *graph.mul(x, x);
  EXPECT_TRUE(graph.add(square, x).has_value());
  // Node 5 reads y, but nothing reads node 5, so only a root of 5 reaches it.
  EXPECT_TRUE(graph.stop_gradient(y).has_value());
  return graph;
}

TEST(Reachability, FollowsOperandsFromTheRoots) {
  const TensorIr graph = diamond();
  // From root 4: node 4 reads 3 and 0, and node 3 reads 0, so {0, 3, 4} are reached while 1, 2 and
  // 5 are not.
  const std::vector<bool> from_four{true, false, false, true, true, false};
  EXPECT_EQ(tensor_output_reachability(graph.nodes(), std::vector<NodeId>{4}), from_four);
  EXPECT_EQ(*graph.reachable_from(std::vector<NodeId>{4}), from_four);
  // Adding root 2 pulls in 1 and 2; node 5 still stays unreached.
  EXPECT_EQ(*graph.reachable_from(std::vector<NodeId>{4, 2}),
            (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_EQ(*graph.reachable_from({}), std::vector<bool>(6, false));
  expect_error(graph.reachable_from(std::vector<NodeId>{6}), "node 6 does not exist");
  // The valid root 3 does not hide the bad one; the message names 60.
  expect_error(graph.reachable_from(std::vector<NodeId>{3, 60}), "node 60 does not exist");
  EXPECT_THROW(tensor_output_reachability(graph.nodes(), std::vector<NodeId>{6}), InternalError);

  // An operand id beyond the list is reported too, not read.
  TensorIr broken;
  // A one-node graph whose Sqrt reads id 5: the walk reports the dangling operand instead of
  // indexing past the list.
  broken.push_node(ops::Sqrt{5}, {}, F64, false);
  expect_error(broken.reachable_from(std::vector<NodeId>{0}), "node 5 does not exist");
}

TEST(Prune, KeepsWhatTheOutputsReachRenumberedInOrder) {
  const TensorIr graph = diamond();
  // Nodes 0, 3 and 4 are kept and renumbered in their old order to 0, 1 and 2. The outputs {4, 0,
  // 4} therefore become {2, 0, 2}, with repeats kept position by position.
  const PrunedTensorNodes pruned = *prune_unreachable_tensor_nodes(graph.nodes(), std::vector<NodeId>{4, 0, 4});
  ASSERT_EQ(pruned.nodes.size(), 3u);
  EXPECT_EQ(pruned.outputs, (std::vector<NodeId>{2, 0, 2}));
  EXPECT_EQ(std::get<ops::Input>(pruned.nodes[0].op).name, "x");
  const auto& square = std::get<ops::Mul>(pruned.nodes[1].op);
  EXPECT_EQ(square.lhs, 0u);
  EXPECT_EQ(square.rhs, 0u);
  const auto& sum = std::get<ops::Add>(pruned.nodes[2].op);
  EXPECT_EQ(sum.lhs, 1u);
  EXPECT_EQ(sum.rhs, 0u);
  // Shape, like the op kind, is carried over to the renumbered node.
  EXPECT_EQ(pruned.nodes[2].shape, (Shape{2}));
  expect_well_formed(pruned.nodes);

  // A node read only by an unreachable node is dropped with it.
  const PrunedTensorNodes stop = *prune_unreachable_tensor_nodes(graph.nodes(), std::vector<NodeId>{5});
  ASSERT_EQ(stop.nodes.size(), 2u);
  EXPECT_EQ(std::get<ops::Input>(stop.nodes[0].op).name, "y");
  EXPECT_EQ(std::get<ops::StopGradient>(stop.nodes[1].op).input, 0u);

  const PrunedTensorNodes single = *prune_unreachable_tensor_nodes(graph.nodes(), std::vector<NodeId>{1});
  EXPECT_EQ(single.nodes.size(), 1u);
  EXPECT_EQ(single.outputs, std::vector<NodeId>{0});

  // The message names 6, the first missing output; the valid 2 before it does not prevent the
  // error.
  expect_error(prune_unreachable_tensor_nodes(graph.nodes(), std::vector<NodeId>{2, 6, 7}),
               "execution plan output node 6 is missing");
}

TEST(Prune, RenumbersRegionOperandsAndKeepsGroups) {
  TensorIr graph;
  const NodeId unused = input(graph, "u", {}, F64);
  const NodeId carry = input(graph, "c", {}, F64);
  const NodeId captured = input(graph, "k", {}, F64);
  // Scan carry is node 1 and capture k is node 2, with group 3. Pruning drops input 0, so the
  // operands become {0, 1}, carry first and then captures.
  const NodeId scan = graph.push_node(region_op(region::Scan{.carry = carry, .group = 3}, {{"k", captured}}), {}, F64, false);
  EXPECT_EQ(unused, 0u);
  const PrunedTensorNodes pruned = *prune_unreachable_tensor_nodes(graph.nodes(), std::vector<NodeId>{scan});
  ASSERT_EQ(pruned.nodes.size(), 3u);
  const RegionNode& node = *std::get<ops::Region>(pruned.nodes[2].op).node;
  EXPECT_EQ(node.operands(), (std::vector<NodeId>{0, 1}));
  EXPECT_EQ(node.group(), std::optional<NodeId>(3));  // a rewrite keeps the group as it was
}

TEST(TensorInputNodes, TheLaterOfTwoEqualNamesWins) {
  TensorIr graph;
  graph.push_node(ops::Input{"x"}, {}, F64, false);
  graph.push_node(ops::Input{"y"}, {}, F64, false);
  graph.scalar_constant(1.0);
  graph.push_node(ops::Input{"x"}, {2}, F32, false);
  // The ScalarConstant at 2 is not an input. The second "x" at 3 replaces node 0 in the map even
  // though its shape and dtype differ.
  const InputMap inputs = tensor_input_nodes(graph.nodes());
  EXPECT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs.at("x"), 3u);
  EXPECT_EQ(inputs.at("y"), 1u);
}

// Splices every node of `source` in id order with one group table; inputs map to
// themselves (the target starts as a copy of the source's inputs).
struct Splicer {
  TensorIr target;
  SpliceIdMap ids;
  SpliceGroupMap groups;

  void splice(const TensorIr& source, std::span<const NodeId> which) {
    // Nodes must be given in id order, so each operand's translation is already in `ids` before a
    // reader is spliced. Each new id is recorded under the source id for later readers.
    for (const NodeId id : which) ids[id] = *target.push_spliced(source.nodes()[id], ids, groups);
  }
};

TEST(PushSpliced, CopiesTheNodeAsItIs) {
  TensorIr source;
  input(source, "x", {2}, F64);
  input(source, "y", {2}, F64);
  // Not what a builder would make: the copy must not re-derive anything.
  source.push_node(ops::Add{0, 1}, {7}, F32, true);
  Splicer s;
  s.target.scalar_constant(0.0);
  // Both source inputs map to target node 0, so the copy reads {0, 0}.
  s.ids = {{0, 0}, {1, 0}};
  // Appended after the target's one constant, hence id 1.
  EXPECT_EQ(*s.target.push_spliced(source.nodes()[2], s.ids, s.groups), 1u);
  const TensorNode& copy = s.target.nodes()[1];
  EXPECT_EQ(tensor_op_inputs(copy.op), (std::vector<NodeId>{0, 0}));
  EXPECT_EQ(copy.shape, (Shape{7}));
  EXPECT_EQ(copy.dtype, F32);
  EXPECT_TRUE(copy.weak);

  // An input handed over is appended as an input and bound.
  EXPECT_EQ(*s.target.push_spliced(source.nodes()[1], s.ids, s.groups), 2u);
  EXPECT_EQ(s.target.input_nodes().at("y"), 2u);
  // Neither an Add nor an Input carries a group, so the group table stays empty.
  EXPECT_TRUE(s.groups.empty());
}

TEST(PushSpliced, TranslatesCallGroups) {
  const CustomRuleHandle rule = make_rule();
  TensorIr source;
  const NodeId x = input(source, "x", {}, F64);
  const NodeId value = *source.sqrt(x);
  // One call with two outputs (group 2), then a second call (group 4).
  source.push_node(ops::Custom{value, {x}, rule, 0, 2}, {}, F64, false);
  source.push_node(ops::Custom{value, {x}, rule, 1, 2}, {}, F64, false);
  source.push_node(ops::Custom{value, {x}, rule, 0, 4}, {}, F64, false);
  const auto group_of = [](const TensorIr& graph, NodeId id) {
    return std::get<ops::Custom>(graph.nodes()[id].op).group;
  };

  Splicer s;
  s.target.scalar_constant(0.0);
  s.ids[x] = 0;
  const std::vector<NodeId> all{1, 2, 3, 4};
  // With one constant at target 0 and x mapped to it, source nodes 1..4 land at target 1..4. Each
  // group is named by the target id of its first spliced member, so groups become 2, 2 and 4.
  s.splice(source, all);
  EXPECT_EQ(group_of(s.target, 2), 2u);
  EXPECT_EQ(group_of(s.target, 3), 2u);
  EXPECT_EQ(group_of(s.target, 4), 4u);
  EXPECT_EQ(std::get<ops::Custom>(s.target.nodes()[3].op).rule.get(), rule.get());
  // A second splice into the same graph with its own table makes new groups.
  s.groups.clear();
  // Nodes 1..4 now land at 5..8, so the groups become 6, 6 and 8.
  s.splice(source, all);
  EXPECT_EQ(group_of(s.target, 6), 6u);
  EXPECT_EQ(group_of(s.target, 7), 6u);
  EXPECT_EQ(group_of(s.target, 8), 8u);

  // Without its first member, a group is named by the first member spliced.
  Splicer partial;
  partial.target.scalar_constant(0.0);
  partial.target.scalar_constant(1.0);
  partial.ids[x] = 0;
  // With two constants, sqrt lands at 2 and source node 3 lands at 3. Source group 2 is recorded
  // as 3, the id of its first spliced member.
  partial.splice(source, std::vector<NodeId>{1, 3});
  EXPECT_EQ(group_of(partial.target, 3), 3u);
  EXPECT_EQ(partial.groups.at(2), 3u);
}

TEST(PushSpliced, TranslatesRegionGroupsOfGroupedKindsOnly) {
  TensorIr source;
  const NodeId c = input(source, "c", {}, F64);
  const NodeId k = input(source, "k", {}, F64);
  // A Cond region carries no group, so nothing is recorded and the copy's group stays nullopt.
  const NodeId cond = source.push_node(region_op(region::Cond{.predicate = c}, {{"k", k}}), {}, F64, false);
  const NodeId scan_carry = source.push_node(region_op(region::Scan{.carry = c, .group = 3}, {{"k", k}}), {}, F64, false);
  const NodeId scan_outputs = source.push_node(region_op(region::Scan{.carry = c, .group = 3}, {{"k", k}}), {3}, F64, false);

  Splicer s;
  s.target.scalar_constant(0.0);
  s.ids = {{c, 0}, {k, 0}};
  s.splice(source, std::vector<NodeId>{cond});
  EXPECT_TRUE(s.groups.empty());
  EXPECT_EQ(std::get<ops::Region>(s.target.nodes()[1].op).node->group(), std::nullopt);
  // Both Scans carry source group 3, which is the id of scan_carry. They land at 2 and 3, and both
  // take group 2 from the first one spliced.
  s.splice(source, std::vector<NodeId>{scan_carry, scan_outputs});
  EXPECT_EQ(std::get<ops::Region>(s.target.nodes()[2].op).node->group(), std::optional<NodeId>(2));
  EXPECT_EQ(std::get<ops::Region>(s.target.nodes()[3].op).node->group(), std::optional<NodeId>(2));
  EXPECT_EQ(s.target.nodes()[3].shape, (Shape{3}));

  // A capture without translation fails, appending nothing and recording no group.
  Splicer missing;
  // Capture k (source node 1) has no translation.
  missing.ids = {{c, 0}};
  missing.target.scalar_constant(0.0);
  expect_error(missing.target.push_spliced(source.nodes()[scan_carry], missing.ids, missing.groups),
               "node 1 is missing from execution plan remap");
  EXPECT_EQ(missing.target.node_count(), 1u);
  // A failed splice appends nothing and records nothing in the group table.
  EXPECT_TRUE(missing.groups.empty());
}

TEST(PushSpliced, SharesConstants) {
  TensorIr source;
  source.constant(*DynamicTensor::make({3}, {1, 2, 3}), false);
  Splicer s;
  s.splice(source, std::vector<NodeId>{0});
  // Constants read no operands, so clearing `ids` does not affect the second splice.
  s.ids.clear();
  s.splice(source, std::vector<NodeId>{0});
  const auto data = [](const TensorIr& graph, NodeId id) {
    return std::get<ops::Constant>(graph.nodes()[id].op).value.get();
  };
  EXPECT_EQ(data(s.target, 0), data(source, 0));
  // Both copies point at the source's tensor data rather than at copies of it.
  EXPECT_EQ(data(s.target, 1), data(source, 0));
}

// x, y: f32 [2]; s = x + y; out = s * 2 (a weak constant, cast to f32).
TensorIr callee() {
  TensorIr graph;
  const NodeId x = input(graph, "x", {2}, F32);
  const NodeId y = input(graph, "y", {2}, F32);
  const NodeId s = *graph.add(x, y);
  const NodeId two = graph.scalar_constant(2.0);
  // Multiplying by the weak f64 constant appends a cast of it at 4, so the product is node 5.
  EXPECT_EQ(*graph.mul(s, two), 5u);
  return graph;
}

TEST(InlineGraph, SplicesWhatTheOutputsReach) {
  const TensorIr f = callee();
  const auto callee_nodes = f.shared_nodes();
  TensorIr caller;
  const NodeId p = input(caller, "p", {2}, F32);
  const NodeId q = input(caller, "q", {2}, F32);
  // Output 0 is the callee input x, returned as its bound node p without a copy. Nodes 2..5 are
  // appended at caller 2..5; the ids coincide because the caller also starts with two inputs.
  const std::vector<NodeId> outputs = *caller.inline_graph(f, {{"x", p}, {"y", q}}, std::vector<NodeId>{5, 2, 0});
  EXPECT_EQ(outputs, (std::vector<NodeId>{5, 2, p}));
  ASSERT_EQ(caller.node_count(), 6u);
  // The callee inputs are replaced by their bindings p and q, not appended.
  EXPECT_EQ(tensor_op_inputs(caller.nodes()[2].op), (std::vector<NodeId>{p, q}));
  EXPECT_EQ(tensor_op_inputs(caller.nodes()[5].op), (std::vector<NodeId>{2, 4}));
  EXPECT_EQ(caller.nodes()[4].dtype, F32);
  expect_well_formed(caller.nodes());
  EXPECT_EQ(f.shared_nodes(), callee_nodes);  // the callee is untouched
  EXPECT_EQ(f.node_count(), 6u);

  // Every reached node is copied again, also when an equal node exists.
  const std::vector<NodeId> again = *caller.inline_graph(f, {{"x", p}, {"y", q}}, std::vector<NodeId>{2});
  // No reuse: the add reached from output 2 is appended again at 6.
  EXPECT_EQ(again, std::vector<NodeId>{6});
}

TEST(InlineGraph, InputsAndBindings) {
  const TensorIr f = callee();
  TensorIr caller;
  const NodeId p = input(caller, "p", {2}, F32);
  const NodeId weak = weak_f32(caller, {2});

  // An output that is a callee input is the bound node; nothing is appended.
  EXPECT_EQ(*caller.inline_graph(f, {{"y", p}}, std::vector<NodeId>{1}), std::vector<NodeId>{p});
  EXPECT_EQ(caller.node_count(), 2u);
  // The weak flag of a bound node does not matter; an unreached input needs no binding.
  EXPECT_EQ(*caller.inline_graph(f, {{"x", weak}}, std::vector<NodeId>{0}), std::vector<NodeId>{weak});
  // No outputs, nothing appended.
  EXPECT_EQ(*caller.inline_graph(f, {}, {}), std::vector<NodeId>{});
}

TEST(InlineGraph, Failures) {
  const TensorIr f = callee();
  struct Case {
    const char* label;
    InlineBindings bindings;
    std::vector<NodeId> outputs;
    std::string message;
    std::size_t appended = 0;
  };
  // The caller: 0 p f32 [2], 1 q f32 [2], 2 r f64 [2], 3 s f32 [3].
  const Case cases[] = {
      {"names in order", {{"b", 0}, {"a", 0}, {"x", 0}}, {5}, "inline binds \"a\", which is not a callee input"},
      {"missing caller node", {{"x", 0}, {"y", 40}}, {5}, "node 40 does not exist"},
      {"dtype", {{"x", 2}, {"y", 1}}, {5},
       "inline binds callee input \"x\" (f32[2]) to node 2 (f64[2]); the shape and dtype must match"},
      {"shape", {{"x", 0}, {"y", 3}}, {5},
       "inline binds callee input \"y\" (f32[2]) to node 3 (f32[3]); the shape and dtype must match"},
      {"unreached binding still checked", {{"y", 3}}, {0},
       "inline binds callee input \"y\" (f32[2]) to node 3 (f32[3]); the shape and dtype must match"},
      {"callee output", {{"x", 0}, {"y", 1}}, {5, 9}, "node 9 does not exist"},
      {"unbound", {{"x", 0}}, {5}, "inline leaves callee input \"y\" unbound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TensorIr caller;
    input(caller, "p", {2}, F32);
    input(caller, "q", {2}, F32);
    input(caller, "r", {2}, F64);
    input(caller, "s", {3}, F32);
    expect_error(caller.inline_graph(f, c.bindings, c.outputs), c.message);
    // All of these cases leave `appended` at 0, so each failure is reported before any node is
    // appended.
    EXPECT_EQ(caller.node_count(), 4u + c.appended);
  }

  // Nodes spliced before an unbound input stay behind.
  TensorIr late;
  late.push_node(ops::Input{"x"}, {}, F64, false);
  late.push_node(ops::Sqrt{0}, {}, F64, false);
  late.push_node(ops::Input{"y"}, {}, F64, false);
  late.push_node(ops::Add{1, 2}, {}, F64, false);
  TensorIr caller;
  const NodeId v = caller.scalar_constant(1.0);
  // Nodes are spliced in id order: sqrt (node 1) is appended before input y (node 2) turns out to
  // be unbound, so the caller ends with the constant and the sqrt.
  expect_error(caller.inline_graph(late, {{"x", v}}, std::vector<NodeId>{3}),
               "inline leaves callee input \"y\" unbound");
  EXPECT_EQ(caller.node_count(), 2u);
}

TEST(InlineGraph, EveryReachedInputOfABoundNameMustMatch) {
  // Two inputs share a name with different types; the binding fits the later one.
  TensorIr f;
  f.push_node(ops::Input{"x"}, {2}, F32, false);
  f.push_node(ops::Input{"x"}, {3}, F64, false);
  f.push_node(ops::Sqrt{0}, {2}, F32, false);
  TensorIr caller;
  const NodeId bound = input(caller, "b", {3}, F64);
  // Output 1 reaches only the second "x", which is f64[3] and matches the binding.
  EXPECT_EQ(*caller.inline_graph(f, {{"x", bound}}, std::vector<NodeId>{1}), std::vector<NodeId>{bound});
  // Output 2 reaches the Sqrt of the first "x", which is f32[2]. The same binding does not fit it,
  // and the message names the bound caller node 0.
  expect_error(caller.inline_graph(f, {{"x", bound}}, std::vector<NodeId>{2}),
               "inline binds callee input \"x\" (f32[2]) to node 0 (f64[3]); the shape and dtype must match");
  EXPECT_EQ(caller.node_count(), 1u);
}

TEST(InlineGraph, GroupsPerCall) {
  const CustomRuleHandle rule = make_rule();
  TensorIr f;
  const NodeId x = input(f, "x", {}, F64);
  const NodeId value = *f.exp(x);
  f.push_node(ops::Custom{value, {x}, rule, 0, 2}, {}, F64, false);
  f.push_node(ops::Custom{value, {x}, rule, 1, 2}, {}, F64, false);
  TensorIr caller;
  const NodeId y = input(caller, "y", {}, F64);
  const auto first = *caller.inline_graph(f, {{"x", y}}, std::vector<NodeId>{3, 2});
  // First call: exp lands at 1 and the Custom nodes at 2 and 3, returned in requested order.
  // Second call: only exp (at 4) and the second member (at 5) are reached.
  const auto second = *caller.inline_graph(f, {{"x", y}}, std::vector<NodeId>{3});
  const auto group_of = [&](NodeId id) { return std::get<ops::Custom>(caller.nodes()[id].op).group; };
  EXPECT_EQ(first, (std::vector<NodeId>{3, 2}));
  EXPECT_EQ(group_of(2), 2u);
  EXPECT_EQ(group_of(3), 2u);
  // The second call reaches only the second member, which names its own group.
  EXPECT_EQ(second, std::vector<NodeId>{5});
  EXPECT_EQ(group_of(5), 5u);
}

TEST(InlineGraph, IntoItself) {
  TensorIr graph;
  const NodeId x = input(graph, "x", {2}, F64);
  NodeId v = x;
  // Node 0 is x, nodes 1..40 are the product chain ending at v = 40, and node 41 is sqrt(x).
  for (int i = 0; i < 40; ++i) v = *graph.mul(v, x);  // enough appends to move the list
  const NodeId y = *graph.sqrt(x);
  // The graph is both source and target. Nodes 0..40 are reached; x binds to y, so the 40 products
  // are appended at 42..81 while the node list grows.
  const std::vector<NodeId> out = *graph.inline_graph(graph, {{"x", y}}, std::vector<NodeId>{v});
  EXPECT_EQ(graph.node_count(), 42u + 40u);
  // The first copy of mul(x, x) reads y twice, since x was bound to y.
  EXPECT_EQ(tensor_op_inputs(graph.nodes()[42].op), (std::vector<NodeId>{y, y}));
  EXPECT_EQ(out, std::vector<NodeId>{81});
  expect_well_formed(graph.nodes());
}

// A chain of a million nodes goes through every walk of this module; none of them may
// recurse.
TEST(DeepGraph, AMillionChainedNodes) {
  constexpr std::size_t kNodes = 1'000'000;
  TensorIr graph;
  const NodeId x = input(graph, "x", {2}, F64);
  NodeId v = x;
  // Each add reads the previous sum and x, so node i reads i - 1 and 0, and the chain has the
  // length of the graph.
  for (std::size_t i = 1; i < kNodes; ++i) v = *graph.add(v, x);
  ASSERT_EQ(graph.node_count(), kNodes);

  const std::vector<bool> reached = *graph.reachable_from(std::vector<NodeId>{v});
  EXPECT_EQ(static_cast<std::size_t>(std::count(reached.begin(), reached.end(), true)), kNodes);

  const PrunedTensorNodes pruned = *prune_unreachable_tensor_nodes(graph.nodes(), std::vector<NodeId>{v});
  EXPECT_EQ(pruned.nodes.size(), kNodes);
  EXPECT_EQ(pruned.outputs, std::vector<NodeId>{kNodes - 1});
  expect_well_formed(pruned.nodes);
  // Root 10 keeps exactly nodes 0..10.
  const PrunedTensorNodes head = *prune_unreachable_tensor_nodes(graph.nodes(), std::vector<NodeId>{10});
  EXPECT_EQ(head.nodes.size(), 11u);

  TensorIr caller;
  caller.scalar_constant(0.0);
  const NodeId y = input(caller, "y", {2}, F64);
  // The caller's constant at 0 and y at 1 shift everything by one: the 999,999 adds land at
  // 2..1,000,000, and the last one is returned.
  const std::vector<NodeId> out = *caller.inline_graph(graph, {{"x", y}}, std::vector<NodeId>{v});
  EXPECT_EQ(out, std::vector<NodeId>{kNodes});
  EXPECT_EQ(caller.node_count(), kNodes + 1);
  // The last copied add reads the previous copy (kNodes - 1) and y.
  EXPECT_EQ(tensor_op_inputs(caller.nodes()[kNodes].op), (std::vector<NodeId>{kNodes - 1, y}));
}

}  // namespace rewrite_test_local
}  // namespace morvex
