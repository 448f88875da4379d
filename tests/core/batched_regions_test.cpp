// The batching rules of region nodes seen in the graphs they append: which operands are
// broadcast before a loop, the loop nodes and the transpose of stacked scan outputs, scan
// groups built once per run, the selection and the masks of conditionals with a predicate
// per member, conditionals that stay conditionals, the values of non-finite predicates,
// the gradients of the selection, and the failures of the rules and their shared
// operations.
#include <gtest/gtest.h>

#include <cmath>

#include "region_batching_fixtures.hpp"
#include "region_sources.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/batching/batched_regions.hpp"

namespace morvex {
namespace batched_regions_test_local {

using namespace region_batching_test;
using batching::BatchedBindings;
using batching::BatchedValue;
using batching::BatchingError;
using region_batching::LoopTarget;

constexpr std::size_t kB = 3;

// A callee and a target graph; `bind` makes a callee input and binds it to a new target
// input ("t_" + name) of the mapped or plain shape.
struct Splice {
  TensorIr callee;
  TensorIr target;
  BatchedBindings bindings;
  Names in;
  NodeId first = 0;

  NodeId bind(const std::string& name, const Shape& shape, bool mapped, TensorDType dtype = F64) {
    in[name] = *callee.input_typed(name, shape, dtype);
    bindings[name] =
        BatchedValue{*target.input_typed("t_" + name, mapped ? with_batch(kB, shape) : shape, dtype), mapped};
    return in[name];
  }

  Result<std::vector<BatchedValue>, BatchingError> run(std::vector<NodeId> outputs) {
    first = target.node_count();
    return batching::inline_batched(target, callee, bindings, kB, outputs);
  }

  // The outputs of a successful run, after the target and its bodies were verified.
  std::vector<BatchedValue> run_ok(std::vector<NodeId> outputs) {
    const std::vector<BatchedValue> result = batched_ok(run(std::move(outputs)));
    EXPECT_TRUE(verified_with_bodies(target));
    return result;
  }

  std::string appended() const { return listing_from(target, first); }
  std::vector<std::string> appended_ops() const { return appended_names(target, first); }
};

Result<NodeId> times(TensorIr& g, NodeId x, double k) { return g.mul(x, g.scalar_constant(k)); }

// A scan over "c" whose next carry c * 2 reads no capture and whose per-step output c * w
// reads w: with only w mapped its carry stays unmapped.
Result<std::pair<NodeId, NodeId>> doubling_scan(TensorIr& g, NodeId carry, NodeId w) {
  return scan(
      g, 0, 2, carry, {{"w", w}}, [](TensorIr& b, const Names& n) -> Result<std::pair<NodeId, NodeId>> {
        return std::pair{MORVEX_TRY(times(b, n.at("c"), 2.0)), MORVEX_TRY(b.mul(n.at("c"), n.at("w")))};
      });
}

// ---- shared loop operations -----------------------------------------------------------

TEST(BatchedLoopOperations, BindBatchedBroadcastsExactlyWhenOnlyTheSlotIsMapped) {
  TensorIr g;
  const NodeId x = input(g, "x", {2}, F64);
  EXPECT_EQ(*region_batching::bind_batched(g, x, false, false, kB), x);
  EXPECT_EQ(*region_batching::bind_batched(g, x, true, true, kB), x);
  EXPECT_EQ(g.node_count(), 1u);
  const NodeId broadcast = *region_batching::bind_batched(g, x, false, true, kB);
  EXPECT_EQ(listing_from(g, 1), "%1 = broadcast(%0) : tensor<3x2xf64>");
  EXPECT_EQ(broadcast, 1u);
  expect_error(region_batching::bind_batched(g, x, true, false, kB),
               "vmap bound a mapped operand to an unmapped region input");
  expect_error(region_batching::bind_batched(g, 7, false, true, kB), "node 7 does not exist");
  EXPECT_EQ(g.node_count(), 2u);
}

TEST(BatchedLoopOperations, SwapLeadingAxesTransposesTheFirstTwoAxes) {
  TensorIr g;
  const NodeId matrix = input(g, "m", {3, 5}, F32);
  const NodeId stack = input(g, "s", {2, 3, 4}, F64);
  EXPECT_EQ(*region_batching::swap_leading_axes(g, matrix), 2u);
  EXPECT_EQ(*region_batching::swap_leading_axes(g, stack), 3u);
  EXPECT_EQ(listing_from(g, 2),
            "%2 = transpose(%0, axes=[1, 0]) : tensor<5x3xf32>\n"
            "%3 = transpose(%1, axes=[1, 0, 2]) : tensor<3x2x4xf64>");
  expect_error(region_batching::swap_leading_axes(g, input(g, "v", {4}, F64)),
               "cannot exchange the leading axes of a rank-1 tensor");
  expect_error(region_batching::swap_leading_axes(g, input(g, "s0", {}, F64)),
               "cannot exchange the leading axes of a rank-0 tensor");
  expect_error(region_batching::swap_leading_axes(g, 40), "node 40 does not exist");
  EXPECT_TRUE(test::graph_verified(g));
}

TEST(BatchedLoopOperations, GroupMembersAndTheirDebugForms) {
  EXPECT_EQ(debug_string(LoopTarget::carry()), "Carry");
  EXPECT_EQ(debug_string(LoopTarget::outputs()), "Outputs");
  EXPECT_EQ(debug_string(LoopTarget::external("w\"1")), "External(\"w\\\"1\")");
  const region_batching::LoopGroupMembers members{{LoopTarget::carry(), BatchedValue{4, true}},
                                                  {LoopTarget::external("w"), BatchedValue{5, false}}};
  EXPECT_EQ(*region_batching::group_member(members, "scan", LoopTarget::carry()), (BatchedValue{4, true}));
  EXPECT_EQ(*region_batching::group_member(members, "fori_vjp", LoopTarget::external("w")),
            (BatchedValue{5, false}));
  expect_error(region_batching::group_member(members, "scan", LoopTarget::outputs()),
               "batched scan group has no member Outputs");
  expect_error(region_batching::group_member(members, "fori_vjp", LoopTarget::external("v")),
               "batched fori_vjp group has no member External(\"v\")");
}

// ---- the loop rules -------------------------------------------------------------------

TEST(BatchedLoops, AForiWhoseMappedCaptureDoesNotReachTheCarryStaysUnmapped) {
  // The body returns the carry of an inner scan whose carry ignores w: w is a body input
  // and mapped, yet the next carry is not.
  Splice s;
  const NodeId c = s.bind("c", {2}, false);
  const NodeId w = s.bind("w", {2}, true);
  const NodeId loop = *fori(s.callee, 0, 3, c, {{"w", w}}, [](TensorIr& b, const Names& n) -> Result<NodeId> {
    return MORVEX_TRY(doubling_scan(b, n.at("c"), n.at("w"))).first;
  });
  const std::vector<BatchedValue> result = s.run_ok({loop});
  EXPECT_FALSE(result[0].mapped);
  EXPECT_EQ(s.appended(),
            "%2 = fori(carry=%0, lower=0, upper=3, captures=[(\"w\", 1)], body_nodes=3) : tensor<2xf64>");
}

TEST(BatchedLoops, AForiWhoseBodyMakesTheCarryMappedBroadcastsTheCarryFirst) {
  Splice s;
  const NodeId c = s.bind("c", {2}, false);
  const NodeId w = s.bind("w", {2}, true);
  const NodeId u = s.bind("u", {2}, false);
  const NodeId loop =
      *fori(s.callee, 2, 7, c, {{"u", u}, {"w", w}}, [](TensorIr& b, const Names& n) -> Result<NodeId> {
        return b.add(MORVEX_TRY(b.mul(n.at("c"), n.at("w"))), n.at("u"));
      });
  const std::vector<BatchedValue> result = s.run_ok({loop});
  EXPECT_TRUE(result[0].mapped);
  // The unmapped capture u is bound as it is; the mapped w is never copied.
  EXPECT_EQ(s.appended(),
            "%3 = broadcast(%0) : tensor<3x2xf64>\n"
            "%4 = fori(carry=%3, lower=2, upper=7, captures=[(\"u\", 2), (\"w\", 1)], body_nodes=5) : "
            "tensor<3x2xf64>");
}

TEST(BatchedLoops, AMappedCarryGivesAMappedLoopOverUnmappedCaptures) {
  Splice s;
  const NodeId c = s.bind("c", {}, true);
  const NodeId w = s.bind("w", {}, false);
  const NodeId loop = *fori(s.callee, 0, 4, c, {{"w", w}}, [](TensorIr& b, const Names& n) -> Result<NodeId> {
    return b.mul(n.at("c"), n.at("w"));
  });
  const std::vector<BatchedValue> result = s.run_ok({loop});
  EXPECT_TRUE(result[0].mapped);
  EXPECT_EQ(s.appended(),
            "%2 = fori(carry=%0, lower=0, upper=4, captures=[(\"w\", 1)], body_nodes=3) : tensor<3xf64>");
}

TEST(BatchedLoops, AMappedPerStepOutputIsTurnedBatchLeading) {
  Splice s;
  const NodeId c = s.bind("c", {2}, false);
  const NodeId w = s.bind("w", {2}, true);
  const auto [carry, outputs] = *doubling_scan(s.callee, c, w);
  const std::vector<BatchedValue> result = s.run_ok({outputs, carry});
  EXPECT_EQ(result[0], (BatchedValue{4, true}));
  EXPECT_EQ(result[1], (BatchedValue{2, false}));
  EXPECT_EQ(s.appended(),
            "%2 = scan(group=2, target=Carry, lower=0, upper=2, captures=[(\"w\", 1)], body_nodes=5) : "
            "tensor<2xf64>\n"
            "%3 = scan(group=2, target=Outputs, lower=0, upper=2, captures=[(\"w\", 1)], body_nodes=5) : "
            "tensor<2x3x2xf64>\n"
            "%4 = transpose(%3, axes=[1, 0, 2]) : tensor<3x2x2xf64>");
}

TEST(BatchedLoops, AnUnmappedPerStepOutputUnderAMappedCarryIsTheScanNodeItself) {
  Splice s;
  const NodeId c = s.bind("c", {}, true);
  const NodeId w = s.bind("w", {2}, false);
  const auto [carry, outputs] = *scan(
      s.callee, 1, 4, c, {{"w", w}}, [](TensorIr& b, const Names& n) -> Result<std::pair<NodeId, NodeId>> {
        return std::pair{MORVEX_TRY(times(b, n.at("c"), 0.5)), MORVEX_TRY(b.mul(n.at("w"), n.at("i")))};
      });
  const std::vector<BatchedValue> result = s.run_ok({carry, outputs});
  EXPECT_EQ(result[0], (BatchedValue{2, true}));
  EXPECT_EQ(result[1], (BatchedValue{3, false}));
  EXPECT_EQ(s.appended_ops(), (std::vector<std::string>{"scan", "scan"}));
  EXPECT_EQ(s.target.nodes()[3].shape, (Shape{3, 2}));
}

TEST(BatchedLoops, AScanGroupIsBuiltOncePerRun) {
  // Both members are needed; the second is answered from the first one's record.
  Splice s;
  const NodeId c = s.bind("c", {2}, true);
  const NodeId w = s.bind("w", {2}, false);
  const auto [carry, outputs] = *doubling_scan(s.callee, c, w);
  const std::vector<BatchedValue> result = s.run_ok({carry, outputs});
  EXPECT_EQ(s.appended_ops(), (std::vector<std::string>{"scan", "scan", "transpose"}));
  EXPECT_EQ(result[0], (BatchedValue{2, true}));
  EXPECT_EQ(result[1], (BatchedValue{4, true}));
}

TEST(BatchedLoops, AWhileWhosePredicateReadsAMappedCaptureBroadcastsItsCarry) {
  Splice s;
  const NodeId c = s.bind("c", {}, false);
  const NodeId limit = s.bind("limit", {}, true);
  const NodeId loop = *while_loop(
      s.callee, c, {{"limit", limit}},
      [](TensorIr& g, const Names& n) { return g.compare(n.at("c"), n.at("limit"), TensorComparison::Less); },
      [](TensorIr& g, const Names& n) { return times(g, n.at("c"), 3.0); });
  const std::vector<BatchedValue> result = s.run_ok({loop});
  EXPECT_TRUE(result[0].mapped);
  EXPECT_EQ(s.appended_ops(), (std::vector<std::string>{"broadcast", "while"}));
  EXPECT_EQ(s.target.nodes()[2].shape, (Shape{kB}));
}

// The rules called directly, with a run of their own.
struct DirectRun {
  TensorIr graph;
  batching::BatchedRemap remap;
  batching::BatchingCaches caches;
  batching::BatchingRun run{graph, remap, kB, caches};

  // Records callee node `id` as the target node `target`.
  void record(NodeId id, NodeId target, bool mapped) {
    if (remap.mapped.size() <= id) remap.mapped.resize(id + 1, 0);
    remap.record(id, {target, mapped});
  }
};

TEST(BatchedLoops, TheRulesRefuseNodesOfTheOtherForm) {
  const region_test::RegionSource source = region_test::region_source();
  DirectRun d;
  expect_batching_message(region_batching::push_batched_loop(d.run, source.graph.nodes()[source.cond]),
                          "cond is not a loop region node");
  expect_batching_message(region_batching::push_batched_loop(d.run, source.graph.nodes()[2]),
                          "less is not a loop region node");
  expect_batching_message(region_batching::push_batched_cond(d.run, source.graph.nodes()[source.fori]),
                          "fori is not a cond region node");
  expect_batching_message(region_batching::push_batched_cond(d.run, source.graph.nodes()[2]),
                          "less is not a cond region node");
  // An operand the run has not processed.
  expect_batching_message(region_batching::push_batched_loop(d.run, source.graph.nodes()[source.fori]),
                          "node 0 is missing from the vmap remap");
  expect_batching_message(region_batching::push_batched_cond(d.run, source.graph.nodes()[source.cond]),
                          "node 0 is missing from the vmap remap");
  EXPECT_EQ(d.graph.node_count(), 0u);
}

TEST(BatchedLoops, AFailedScanGroupRecordsNothing) {
  // A scan whose body holds an input its outputs do not read, as no compiled body does:
  // batching the body loses that input, so the group cannot be built.
  TensorIr body;
  const NodeId c = input(body, "c", {}, F64);
  (void)input(body, "unread", {}, F64);
  const NodeId next = *times(body, c, 2.0);
  TensorExecutionPlan plan;
  plan.nodes = body.shared_nodes();
  plan.input_nodes = body.shared_input_nodes();
  plan.output_node_id = next;
  plan.output_node_ids = {next, c};
  auto scan_plan = region_test::shared(TensorScanExecutionPlan::make(0, 2, std::move(plan), "c", "i"));

  DirectRun d;
  d.record(0, *d.graph.input_typed("c", {kB}, F64), true);
  d.record(1, *d.graph.input_typed("unread", {}, F64), false);
  const TensorNode node{region_test::region_op(RegionNode{
                            region::Scan{0, scan_plan, TensorScanTarget::Outputs, 2}, {{"unread", 1}}, {}}),
                        {2},
                        F64,
                        false};
  expect_batching_message(region_batching::push_batched_loop(d.run, node),
                          "vmap changed the inputs of a region body while batching it");
  EXPECT_TRUE(d.caches.loop_groups.empty());
  EXPECT_EQ(d.graph.node_count(), 2u);
}

// ---- conditionals with a predicate per member -------------------------------------------

TEST(BatchedCond, EachBranchMasksEveryMappedFloatCaptureOnItsOwn) {
  // p mapped; a mapped float, m mapped bool, u unmapped: only a is masked, once per branch,
  // the true branch reading a where p holds and the false branch where it does not.
  Splice s;
  const NodeId p = s.bind("p", {}, true, Bool);
  const NodeId a = s.bind("a", {2}, true);
  const NodeId m = s.bind("m", {2}, true, Bool);
  const NodeId u = s.bind("u", {2}, false);
  const NodeId out = *cond(
      s.callee, p, {{"a", a}, {"m", m}, {"u", u}},
      [](TensorIr& t, const Names& n) { return t.where_select(n.at("m"), n.at("a"), n.at("u")); },
      [](TensorIr& f, const Names& n) -> Result<NodeId> { return f.sub(n.at("u"), n.at("a")); });
  const std::vector<BatchedValue> result = s.run_ok({out});
  EXPECT_TRUE(result[0].mapped);
  // t_p, t_a, t_m and t_u are %0 to %3. The false branch retains m, which it does not read.
  EXPECT_EQ(s.appended(),
            "%4 = reshape(%0) : tensor<3x1xi1>\n"
            "%5 = stop_gradient(%1) : tensor<3x2xf64>\n"
            "%6 = where(%4, %1, %5) : tensor<3x2xf64>\n"
            "%7 = where(%2, %6, %3) : tensor<3x2xf64>\n"
            "%8 = reshape(%0) : tensor<3x1xi1>\n"
            "%9 = stop_gradient(%1) : tensor<3x2xf64>\n"
            "%10 = where(%8, %9, %1) : tensor<3x2xf64>\n"
            "%11 = sub(%3, %10) : tensor<3x2xf64>\n"
            "%12 = constant[value=0] : tensor<f64>\n"
            "%13 = where(%2, %12, %12) : tensor<3x2xf64>\n"
            "%14 = reshape(%13) : tensor<3x2xf64>\n"
            "%15 = sum(%14, axis=1) : tensor<3xf64>\n"
            "%16 = constant[value=1] : tensor<f64>\n"
            "%17 = broadcast(%16) : tensor<2xf64>\n"
            "%18 = reshape(%15) : tensor<3x1xf64>\n"
            "%19 = mul(%18, %17) : tensor<3x2xf64>\n"
            "%20 = sub(%11, %19) : tensor<3x2xf64>\n"
            "%21 = reshape(%0) : tensor<3x1xi1>\n"
            "%22 = where(%21, %7, %20) : tensor<3x2xf64>");
}

TEST(BatchedCond, UnmappedCapturesAreNotMaskedAndUnmappedBranchesAreBroadcast) {
  Splice s;
  const NodeId p = s.bind("p", {}, true, Bool);
  const NodeId a = s.bind("a", {2}, false);
  const NodeId out = *cond(
      s.callee, p, {{"a", a}}, [](TensorIr& t, const Names& n) { return times(t, n.at("a"), 2.0); },
      [](TensorIr& f, const Names& n) { return f.exp(n.at("a")); });
  const std::vector<BatchedValue> result = s.run_ok({out});
  EXPECT_TRUE(result[0].mapped);
  EXPECT_EQ(s.appended_ops(), (std::vector<std::string>{"constant", "mul", "broadcast", "exp", "broadcast",
                                                        "reshape", "where"}));
}

TEST(BatchedCond, AScalarConditionalSelectsByThePredicateItself) {
  Splice s;
  const NodeId p = s.bind("p", {}, true, Bool);
  const NodeId a = s.bind("a", {}, true);
  const NodeId out = *cond(
      s.callee, p, {{"a", a}}, [](TensorIr& t, const Names& n) { return times(t, n.at("a"), 2.0); },
      [](TensorIr& f, const Names& n) { return f.exp(n.at("a")); });
  const std::vector<BatchedValue> result = s.run_ok({out});
  const TensorNode& select = s.target.nodes()[result[0].node];
  ASSERT_TRUE(std::holds_alternative<ops::Where>(select.op));
  EXPECT_EQ(std::get<ops::Where>(select.op).condition, s.bindings["p"].node);
  EXPECT_EQ(select.shape, (Shape{kB}));
}

// The float predicate p selects between a * 2 and a - 1 per member.
std::vector<double> float_predicate_values(TensorDType dtype, const std::vector<double>& predicates,
                                           const std::vector<double>& a) {
  Splice s;
  const NodeId p = s.bind("p", {}, true, dtype);
  const NodeId x = s.bind("a", {2}, true, dtype);
  const NodeId out = *cond(
      s.callee, p, {{"a", x}}, [](TensorIr& t, const Names& n) { return times(t, n.at("a"), 2.0); },
      [](TensorIr& f, const Names& n) { return f.sub(n.at("a"), f.scalar_constant(1.0)); });
  const std::vector<BatchedValue> result = s.run_ok({out});
  const Result<DynamicTensor> got =
      evaluate(s.target, result.at(0).node,
               inputs({{"t_p", value({kB}, predicates, dtype)}, {"t_a", value({kB, 2}, a, dtype)}}));
  EXPECT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->dtype, dtype);
  return ref::read_elements(*got);
}

TEST(BatchedCond, ANonFiniteFloatPredicateGivesItsMemberNaN) {
  const std::vector<double> a{1.5, -2.0, 3.0, 4.0, 0.25, 8.0};
  for (const TensorDType dtype : {F64, F32}) {
    SCOPED_TRACE(format("{}", dtype));
    const std::vector<double> got = float_predicate_values(dtype, {2.0, 0.0, kNaN}, a);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], 3.0);
    EXPECT_EQ(got[1], -4.0);
    EXPECT_EQ(got[2], 2.0);
    EXPECT_EQ(got[3], 3.0);
    EXPECT_TRUE(std::isnan(got[4]) && std::isnan(got[5]));
    const std::vector<double> infinite = float_predicate_values(dtype, {-kInf, -0.0, kInf}, a);
    EXPECT_TRUE(std::isnan(infinite[0]) && std::isnan(infinite[1]));
    EXPECT_EQ(infinite[2], 2.0);
    EXPECT_EQ(infinite[3], 3.0);
    EXPECT_TRUE(std::isnan(infinite[4]) && std::isnan(infinite[5]));
  }
}

// ---- conditionals with one predicate ----------------------------------------------------

TEST(BatchedCond, ABranchWhoseOutputStaysUnmappedIsBatchedAgainWithItsOutputForced) {
  // The true branch is the carry of a scan that ignores w; the false branch reads w.
  Splice s;
  const NodeId p = s.bind("p", {}, false);
  const NodeId a = s.bind("a", {2}, false);
  const NodeId w = s.bind("w", {2}, true);
  const NodeId out = *cond(
      s.callee, p, {{"a", a}, {"w", w}},
      [](TensorIr& t, const Names& n) -> Result<NodeId> {
        return MORVEX_TRY(doubling_scan(t, n.at("a"), n.at("w"))).first;
      },
      [](TensorIr& f, const Names& n) { return f.add(n.at("a"), n.at("w")); });
  const std::vector<BatchedValue> result = s.run_ok({out});
  EXPECT_TRUE(result[0].mapped);
  EXPECT_EQ(
      s.appended(),
      "%3 = cond(%0, captures=[(\"a\", 1), (\"w\", 2)], true_nodes=4, false_nodes=3) : tensor<3x2xf64>");
  const Result<DynamicTensor> got = evaluate(s.target, result[0].node,
                                             inputs({{"t_p", value({}, {1.0})},
                                                     {"t_a", value({2}, {1.0, -3.0})},
                                                     {"t_w", value({kB, 2}, {1, 2, 3, 4, 5, 6})}}));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(ref::read_elements(*got), (std::vector<double>{4.0, -12.0, 4.0, -12.0, 4.0, -12.0}));
}

TEST(BatchedCond, NeitherBranchOutputMappedLeavesTheConditionalUnmapped) {
  Splice s;
  const NodeId p = s.bind("p", {}, false);
  const NodeId a = s.bind("a", {2}, false);
  const NodeId w = s.bind("w", {2}, true);
  const auto scan_carry = [](TensorIr& g, const Names& n) -> Result<NodeId> {
    return MORVEX_TRY(doubling_scan(g, n.at("a"), n.at("w"))).first;
  };
  const NodeId out = *cond(s.callee, p, {{"a", a}, {"w", w}}, scan_carry,
                           [&](TensorIr& f, const Names& n) -> Result<NodeId> {
                             return times(f, MORVEX_TRY(scan_carry(f, n)), -1.0);
                           });
  const std::vector<BatchedValue> result = s.run_ok({out});
  EXPECT_FALSE(result[0].mapped);
  EXPECT_EQ(s.appended_ops(), (std::vector<std::string>{"cond"}));
  EXPECT_EQ(s.target.nodes()[result[0].node].shape, (Shape{2}));
}

// ---- gradients of the selection --------------------------------------------------------

TEST(BatchedCond, TheGradientOfEachMemberFlowsOnlyThroughItsTakenBranch) {
  // on_true log(x) * w, on_false x * w * 2. At x = 0 the true branch's derivatives are
  // infinite (1 / x and log x): the member that takes the false branch there must still get
  // the false branch's gradient, 2 w for x and 2 x for w, and the member that takes the
  // true branch w / x for x and log x for w.
  Splice s;
  const NodeId p = s.bind("p", {}, true, Bool);
  const NodeId x = s.bind("x", {}, true);
  const NodeId w = s.bind("w", {}, true);
  const NodeId out = *cond(
      s.callee, p, {{"w", w}, {"x", x}},
      [](TensorIr& t, const Names& n) -> Result<NodeId> {
        return t.mul(MORVEX_TRY(t.log(n.at("x"))), n.at("w"));
      },
      [](TensorIr& f, const Names& n) -> Result<NodeId> {
        return times(f, MORVEX_TRY(f.mul(n.at("x"), n.at("w"))), 2.0);
      });
  const std::vector<BatchedValue> result = s.run_ok({out});
  const NodeId total = *s.target.sum(result[0].node);
  const auto vjp = autodiff::symbolic_vjp(s.target, total, "seed");
  ASSERT_TRUE(vjp.has_value()) << vjp.error();
  EXPECT_TRUE(verified_with_bodies(vjp->graph));
  const TensorInputs values = inputs({{"t_p", value({kB}, {0.0, 1.0, 0.0}, Bool)},
                                      {"t_x", value({kB}, {0.0, 4.0, 9.0})},
                                      {"t_w", value({kB}, {1.5, -3.0, 0.5})},
                                      {"seed", value({}, {1.0})}});
  const Result<DynamicTensor> dx = evaluate(vjp->graph, vjp->gradients.at("t_x"), values);
  const Result<DynamicTensor> dw = evaluate(vjp->graph, vjp->gradients.at("t_w"), values);
  ASSERT_TRUE(dx.has_value()) << dx.error();
  ASSERT_TRUE(dw.has_value()) << dw.error();
  EXPECT_EQ(ref::read_elements(*dx), (std::vector<double>{3.0, -0.75, 1.0}));
  EXPECT_EQ(ref::read_elements(*dw), (std::vector<double>{0.0, std::log(4.0), 18.0}));
}

}  // namespace batched_regions_test_local
}  // namespace morvex
