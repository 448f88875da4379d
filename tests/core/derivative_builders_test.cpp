// The builders of derivative loop nodes: one row per check with its message, rows with
// two faults showing which check comes first, and the nodes they append.
#include "tensor_ir/regions/derivative_builders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "region_checks.hpp"
#include "support/format.hpp"

namespace morvex {
namespace derivative_builders_test_local {

using namespace region_test;

// The body c * w + v over c [2], w [2] and a scalar v: external captures v and w.
TensorExecutionPlan weighted_body() {
  // The body's result is add(mul(c, w), v): the product of two [2] inputs stays [2] and adding the
  // scalar v keeps it [2], so the carry shape out matches the carry shape in.
  return body([](TensorIr& g) {
    return *g.add(*g.mul(input(g, "c", {2}, F64), input(g, "w", {2}, F64)), input(g, "v", {}, F64));
  });
}

TensorForiExecutionPlan weighted_fori() {
  // The plan runs from 0 to 4 with "c" as the carry and "i" as its other name; expect_value takes
  // the plan out of the Result, so a failing make fails the test here.
  return expect_value(TensorForiExecutionPlan::make(0, 4, weighted_body(), "c", "i"));
}

// A scan from 2 to 7 over the same carry, with per-step outputs of shape [3].
TensorScanExecutionPlan weighted_scan() {
  // The bounds 2 and 7 give five steps, so the per-step [3] outputs stack to [5, 3], the shape of
  // Nodes::s53.
  return expect_value(TensorScanExecutionPlan::make(
      2, 7, body_many([](TensorIr& g) {
        const NodeId c = input(g, "c", {2}, F64);
        const NodeId next = *g.add(*g.mul(c, input(g, "w", {2}, F64)), input(g, "v", {}, F64));
        // Concatenating c [2] with sum(c) reshaped to [1] gives the [3] output of each step.
        const NodeId parts[] = {c, *g.reshape(*g.sum(c), {1})};
        // The first result is the next carry, the second the per-step output that the scan stacks.
        return std::vector<NodeId>{next, *g.concat(parts, 0)};
      }),
      "c", "i"));
}

// The nodes the rows bind: the carry shape [2], other shapes, a float32 capture value and
// the stacked shape [5, 3] of the scan's outputs.
struct Nodes {
  // The graph must be declared first: the members below are initialised in declaration order and
  // each input appends to g, so every fresh Nodes gives the same ids in the same order.
  TensorIr g;
  NodeId c2 = input(g, "c2", {2}, F64);
  NodeId t2 = input(g, "t2", {2}, F64);
  NodeId u2 = input(g, "u2", {2}, F64);
  NodeId w2 = input(g, "w2", {2}, F64);
  NodeId w32 = input(g, "w32", {2}, F32);
  NodeId v0 = input(g, "v0", {}, F64);
  NodeId x3 = input(g, "x3", {3}, F64);
  NodeId row = input(g, "row", {1, 2}, F64);
  NodeId s53 = input(g, "s53", {5, 3}, F64);
  NodeId s35 = input(g, "s35", {3, 5}, F64);
  // 99 lies past the ten inputs above, so any lookup of it fails with "node 99 does not exist".
  static constexpr NodeId kMissing = 99;
};

// A table row: the label for the trace, a builder run against a fresh Nodes, and the exact error
// message it must give.
struct Row {
  const char* label;
  std::function<Result<NodeId>(Nodes&)> build;
  std::string message;
};

// Each row fails with its message and appends nothing.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh Nodes for each row keeps the node count and the ids equal to those the row's closure
    // took from another instance.
    Nodes n;
    const std::size_t before = n.g.node_count();
    expect_error(row.build(n), row.message);
    // An unchanged count shows the builder checks everything before it appends any node.
    EXPECT_EQ(n.g.node_count(), before);
  }
}

using Bindings = std::vector<CaptureBinding>;

TEST(DerivativeBuilders, ForiJvpChecksInOrder) {
  // Each call returns a closure that captures the ids and bindings by value and rebuilds the plan
  // on each run, so rows share no state.
  const auto call = [](NodeId carry, NodeId tangent, Bindings primal, Bindings tangents) {
    return
        [=](Nodes& n) { return regions::fori_jvp(n.g, carry, tangent, weighted_fori(), primal, tangents); };
  };
  const auto good = [](Nodes& n) { return Bindings{{"w", n.w2}, {"v", n.v0}}; };
  Nodes k;  // ids are the same in every fresh Nodes
  const Bindings ok = good(k);
  const NodeId missing = Nodes::kMissing;
  // Rows with two faults pin the order of the checks. "tangent shape before body carry" passes
  // carry x3 [3] and tangent c2 [2]: both the tangent and the body-carry checks could fail, and
  // the tangent message shows the tangent check runs first. "primal count before unknown" has one
  // binding with an unknown name and gets the count message, so counting comes before name lookup.
  expect_rows({
      {"carry node", call(missing, k.t2, ok, ok), "node 99 does not exist"},
      {"tangent node", call(k.c2, missing, ok, ok), "node 99 does not exist"},
      {"tangent shape", call(k.c2, k.x3, ok, ok),
       "fori JVP carry tangent shape [3] does not match carry shape [2]"},
      {"tangent shape before body carry", call(k.x3, k.c2, ok, ok),
       "fori JVP carry tangent shape [2] does not match carry shape [3]"},
      {"body carry", call(k.x3, k.x3, ok, ok),
       "fori JVP carry shape [3] does not match loop body carry shape [2]"},
      {"primal count before unknown", call(k.c2, k.t2, {{"x", k.w2}}, ok),
       "fori JVP primal captures must bind every external body capture exactly once"},
      {"duplicate before shape", call(k.c2, k.t2, {{"w", k.w2}, {"w", k.v0}}, ok),
       "fori JVP primal capture \"w\" is bound more than once"},
      {"unknown before shape", call(k.c2, k.t2, {{"x", k.x3}, {"w", k.w2}}, ok),
       "fori JVP binds unknown external capture \"x\""},
      {"capture node", call(k.c2, k.t2, {{"w", missing}, {"v", k.v0}}, ok), "node 99 does not exist"},
      {"rank differs", call(k.c2, k.t2, {{"w", k.row}, {"v", k.v0}}, ok),
       "fori JVP primal capture \"w\" has shape [1, 2], expected [2]"},
      {"primal before tangent", call(k.c2, k.t2, {{"v", k.w2}, {"w", k.w2}}, {{"w", k.w2}}),
       "fori JVP primal capture \"v\" has shape [2], expected []"},
      {"tangent count", call(k.c2, k.t2, ok, {{"w", k.w2}}),
       "fori JVP tangent captures must bind every external body capture exactly once"},
      {"tangent duplicate", call(k.c2, k.t2, ok, {{"v", k.v0}, {"v", k.v0}}),
       "fori JVP tangent capture \"v\" is bound more than once"},
      {"tangent shape", call(k.c2, k.t2, ok, {{"v", k.v0}, {"w", k.x3}}),
       "fori JVP tangent capture \"w\" has shape [3], expected [2]"},
  });
  // A plan whose body lost its carry capture.
  Nodes n;
  TensorForiExecutionPlan no_carry = weighted_fori();
  // With "c" gone from the body captures, the builder fails even though every binding is valid.
  no_carry.body.captures.erase("c");
  expect_error(regions::fori_jvp(n.g, n.c2, n.t2, no_carry, ok, ok), "fori loop carry capture is missing");

  // Bindings of another dtype are accepted; the node takes the body's carry dtype.
  const NodeId id = expect_value(regions::fori_jvp(n.g, n.c2, n.t2, weighted_fori(),
                                                   {{"v", n.v0}, {"w", n.w32}}, {{"w", n.w32}, {"v", n.v0}}));
  const TensorNode& node = n.g.nodes()[id];
  EXPECT_EQ(node.shape, Shape{2});
  // The bindings use w32, a float32 node, yet the node takes the body's float64 carry dtype, so
  // binding dtypes are not compared.
  EXPECT_EQ(node.dtype, F64);
  EXPECT_FALSE(node.weak);
  const RegionNode& region = *std::get<ops::Region>(node.op).node;
  const auto& record = std::get<region::ForiJvp>(region.kind);
  EXPECT_EQ(record.carry, n.c2);
  EXPECT_EQ(record.carry_tangent, n.t2);
  // The bindings are stored in the order given, v before w for the primals and w before v for the
  // tangents, not sorted by name.
  EXPECT_EQ(region.captures, (Bindings{{"v", n.v0}, {"w", n.w32}}));
  EXPECT_EQ(region.tangent_captures, (Bindings{{"w", n.w32}, {"v", n.v0}}));
}

TEST(DerivativeBuilders, ForiVjpChecksInOrder) {
  const auto call = [](NodeId carry, NodeId cotangent, Bindings captures, LoopGradientTarget target) {
    return [=](Nodes& n) {
      // Every row passes 7 as the group id, and its value plays no part in the checks.
      return regions::fori_vjp(n.g, carry, cotangent, weighted_fori(), captures, target, 7);
    };
  };
  Nodes k;
  const Bindings ok{{"w", k.w2}, {"v", k.v0}};
  const auto carry = LoopGradientTarget::carry();
  const auto unknown = LoopGradientTarget::capture("x");
  // Here the body-carry check precedes the cotangent check: carry x3 with cotangent row reports
  // the body carry. The capture count is checked before the target, so a one-binding list with the
  // unknown target "x" gives the count message.
  expect_rows({
      {"carry node", call(Nodes::kMissing, k.u2, ok, carry), "node 99 does not exist"},
      {"body carry before cotangent", call(k.x3, k.row, ok, carry),
       "fori VJP carry shape does not match loop body carry shape"},
      {"cotangent node", call(k.c2, Nodes::kMissing, ok, carry), "node 99 does not exist"},
      {"cotangent shape", call(k.c2, k.row, ok, carry),
       "fori VJP output cotangent shape does not match carry shape"},
      {"count before unknown target", call(k.c2, k.u2, {{"w", k.w2}}, unknown),
       "fori VJP captures must bind every external body capture exactly once"},
      {"duplicate", call(k.c2, k.u2, {{"v", k.v0}, {"v", k.v0}}, carry),
       "fori VJP capture \"v\" is bound more than once"},
      {"unknown", call(k.c2, k.u2, {{"w", k.w2}, {"x", k.v0}}, carry),
       "fori VJP binds unknown external capture \"x\""},
      {"shape before unknown target", call(k.c2, k.u2, {{"w", k.w2}, {"v", k.w2}}, unknown),
       "fori VJP capture \"v\" has shape [2], expected []"},
      {"target", call(k.c2, k.u2, ok, unknown), "fori VJP has no external capture \"x\""},
  });
  Nodes n;
  TensorForiExecutionPlan no_carry = weighted_fori();
  no_carry.body.captures.erase("c");
  expect_error(regions::fori_vjp(n.g, n.c2, n.u2, no_carry, ok, carry, 0),
               "fori loop carry capture is missing");

  // Two members of one group: the same bindings, their own targets, shapes and dtypes.
  const NodeId group = n.g.node_count();
  const NodeId carry_node =
      expect_value(regions::fori_vjp(n.g, n.c2, n.u2, weighted_fori(), ok, carry, group));
  const NodeId v_node = expect_value(
      regions::fori_vjp(n.g, n.c2, n.u2, weighted_fori(), ok, LoopGradientTarget::capture("v"), group));
  // Each member's shape is that of its target: the carry [2] for the carry target, and the scalar
  // [] for capture "v".
  EXPECT_EQ(n.g.nodes()[carry_node].shape, Shape{2});
  EXPECT_EQ(n.g.nodes()[v_node].shape, Shape{});
  for (const NodeId id : {carry_node, v_node}) {
    const TensorNode& node = n.g.nodes()[id];
    EXPECT_EQ(node.dtype, F64);
    EXPECT_FALSE(node.weak);
    const RegionNode& region = *std::get<ops::Region>(node.op).node;
    EXPECT_EQ(region.group(), std::optional<NodeId>(group));
    EXPECT_EQ(region.captures, ok);
    EXPECT_TRUE(region.tangent_captures.empty());
    // The operands are the carry, then the cotangent, then the captures in binding order.
    EXPECT_EQ(region.operands(), (std::vector<NodeId>{n.c2, n.u2, n.w2, n.v0}));
  }
  EXPECT_EQ(
      debug_string(
          std::get<region::ForiVjp>(std::get<ops::Region>(n.g.nodes()[carry_node].op).node->kind).target),
      "Carry");
  EXPECT_EQ(debug_string(
                std::get<region::ForiVjp>(std::get<ops::Region>(n.g.nodes()[v_node].op).node->kind).target),
            "External(\"v\")");
}

TEST(DerivativeBuilders, AFloat32BodyGivesFloat32NodesWhateverTheBindings) {
  const TensorForiExecutionPlan plan = expect_value(TensorForiExecutionPlan::make(
      0, 2, body([](TensorIr& g) { return *g.mul(input(g, "c", {2}, F32), input(g, "w", {2}, F32)); }), "c",
      "i"));
  Nodes n;
  // A float64 node bound to the float32 body capture "w" is accepted, since no dtype check applies
  // to bindings.
  const Bindings bound{{"w", n.w2}};
  for (const auto& target : {LoopGradientTarget::carry(), LoopGradientTarget::capture("w")}) {
    const NodeId id = expect_value(regions::fori_vjp(n.g, n.c2, n.u2, plan, bound, target, 0));
    // Both targets give float32 nodes, taking the body's dtype rather than that of c2 or w2.
    EXPECT_EQ(n.g.nodes()[id].dtype, F32);
  }
  EXPECT_EQ(n.g.nodes()[expect_value(regions::fori_jvp(n.g, n.c2, n.t2, plan, bound, bound))].dtype, F32);
}

TEST(DerivativeBuilders, ScanVjpChecksInOrder) {
  const auto call = [](NodeId carry, NodeId final_ct, NodeId output_ct, Bindings captures,
                       LoopGradientTarget target) {
    return [=](Nodes& n) {
      // The bindings are listed as captures, carry, final carry cotangent, output cotangent; each
      // row passes group 3.
      return regions::scan_vjp(n.g, weighted_scan(),
                               TensorScanVjpBindings{captures, carry, final_ct, output_ct}, target, 3);
    };
  };
  Nodes k;
  const Bindings ok{{"v", k.v0}, {"w", k.w2}};
  const auto carry = LoopGradientTarget::carry();
  // For "final cotangent before output" both x3 and s35 are wrong, and the final carry cotangent
  // message shows it is checked first. "output cotangent before captures" pairs s35 with empty
  // captures and reports the shape, so the output shape is checked before the captures.
  expect_rows({
      {"carry node", call(Nodes::kMissing, k.u2, k.s53, ok, carry), "node 99 does not exist"},
      {"body carry", call(k.x3, k.x3, k.s53, ok, carry),
       "scan VJP carry shape does not match scan body carry shape"},
      {"final cotangent before output", call(k.c2, k.x3, k.s35, ok, carry),
       "scan VJP final carry cotangent shape does not match carry shape"},
      {"output cotangent node", call(k.c2, k.u2, Nodes::kMissing, ok, carry), "node 99 does not exist"},
      // Two steps' outputs of [3] stack to [5, 3] for lower 2 and upper 7.
      {"output cotangent before captures", call(k.c2, k.u2, k.s35, {}, carry),
       "scan VJP output cotangent shape does not match scan output shape"},
      {"count", call(k.c2, k.u2, k.s53, {}, carry),
       "scan VJP captures must bind every external body capture exactly once"},
      {"duplicate", call(k.c2, k.u2, k.s53, {{"w", k.w2}, {"w", k.w2}}, carry),
       "scan VJP capture \"w\" is bound more than once"},
      {"unknown", call(k.c2, k.u2, k.s53, {{"y", k.w2}, {"w", k.w2}}, carry),
       "scan VJP binds unknown external capture \"y\""},
      {"shape", call(k.c2, k.u2, k.s53, {{"v", k.v0}, {"w", k.row}}, carry),
       "scan VJP capture \"w\" has shape [1, 2], expected [2]"},
      {"target", call(k.c2, k.u2, k.s53, ok, LoopGradientTarget::capture("c")),
       "scan VJP has no external capture \"c\""},
  });
  Nodes n;
  TensorScanExecutionPlan no_carry = weighted_scan();
  no_carry.body.captures.erase("c");
  expect_error(regions::scan_vjp(n.g, no_carry, {ok, n.c2, n.u2, n.s53}, carry, 0),
               "scan carry capture is missing");
  const NodeId id = expect_value(
      regions::scan_vjp(n.g, weighted_scan(), {ok, n.c2, n.u2, n.s53}, LoopGradientTarget::capture("w"), 40));
  const TensorNode& node = n.g.nodes()[id];
  EXPECT_EQ(node.shape, Shape{2});
  EXPECT_FALSE(node.weak);
  const RegionNode& region = *std::get<ops::Region>(node.op).node;
  EXPECT_EQ(region.group(), std::optional<NodeId>(40));
  // The operands are the carry and the two cotangents, then v and w in the order they were bound.
  EXPECT_EQ(region.operands(), (std::vector<NodeId>{n.c2, n.u2, n.s53, n.v0, n.w2}));
}

TEST(DerivativeBuilders, ForwardOverReverseBuildersCheckInOrder) {
  // A plan built from the fori plan and empty strings and lists, rebuilt on each call like the
  // loop plans above.
  const auto fori_plan = [] { return TensorForiVjpJvpExecutionPlan{weighted_fori(), "", "", {}, {}}; };
  // The four ids are, in order, the carry, its tangent, the output cotangent and that cotangent's
  // tangent, as the messages in the rows name them.
  const auto fori = [&](std::array<NodeId, 4> ids, Bindings captures, Bindings tangents,
                        LoopGradientTarget target) {
    return [=](Nodes& n) {
      return regions::fori_vjp_jvp(
          n.g, fori_plan(), TensorForiVjpJvpBindings{captures, tangents, ids[0], ids[1], ids[2], ids[3]},
          target, 5);
    };
  };
  Nodes k;
  const Bindings ok{{"w", k.w2}, {"v", k.v0}};
  const auto carry = LoopGradientTarget::carry();
  const std::array<NodeId, 4> good{k.c2, k.t2, k.u2, k.u2};
  // Each shape row makes the named operand wrong along with every later one, so its message shows
  // the checks run in role order; the last shape row also passes empty captures, placing all shape
  // checks before the capture count.
  expect_rows({
      {"carry", fori({k.x3, k.t2, k.u2, k.u2}, ok, ok, carry),
       "fori VJP JVP carry shape does not match loop body carry shape"},
      {"carry tangent before output cotangent", fori({k.c2, k.row, k.x3, k.u2}, ok, ok, carry),
       "fori VJP JVP carry tangent shape does not match loop body carry shape"},
      {"output cotangent", fori({k.c2, k.t2, k.x3, k.u2}, ok, ok, carry),
       "fori VJP JVP output cotangent shape does not match loop body carry shape"},
      {"output cotangent tangent before captures", fori({k.c2, k.t2, k.u2, k.x3}, {}, ok, carry),
       "fori VJP JVP output cotangent tangent shape does not match loop body carry shape"},
      {"node", fori({k.c2, Nodes::kMissing, k.u2, k.u2}, ok, ok, carry), "node 99 does not exist"},
      {"capture count", fori(good, {}, ok, carry),
       "fori VJP JVP captures must bind every external body capture exactly once"},
      {"capture tangent count", fori(good, ok, {{"w", k.w2}}, carry),
       "fori VJP JVP capture tangents must bind every external body capture exactly once"},
      {"capture tangent duplicate", fori(good, ok, {{"w", k.w2}, {"w", k.w2}}, carry),
       "fori VJP JVP capture tangent \"w\" is bound more than once"},
      {"capture unknown", fori(good, {{"w", k.w2}, {"q", k.v0}}, ok, carry),
       "fori VJP JVP binds unknown external capture \"q\""},
      {"capture shape", fori(good, {{"w", k.x3}, {"v", k.v0}}, ok, carry),
       "fori VJP JVP capture \"w\" has shape [3], expected [2]"},
      {"capture tangent shape", fori(good, ok, {{"w", k.w2}, {"v", k.w2}}, carry),
       "fori VJP JVP capture tangent \"v\" has shape [2], expected []"},
      {"target", fori(good, ok, ok, LoopGradientTarget::capture("x")),
       "fori VJP JVP has no external capture \"x\""},
  });

  const auto scan_plan = [] {
    return TensorScanVjpJvpExecutionPlan{weighted_scan(), "", "", "", {}, {}, {}, {}};
  };
  // The six ids follow the order of roles below: the carry and its tangent, the final carry
  // cotangent and its tangent, then the output cotangent and its tangent.
  const auto scan = [&](std::array<NodeId, 6> ids, Bindings captures, Bindings tangents,
                        LoopGradientTarget target) {
    return [=](Nodes& n) {
      return regions::scan_vjp_jvp(
          n.g, scan_plan(),
          TensorScanVjpJvpBindings{captures, tangents, ids[0], ids[1], ids[2], ids[3], ids[4], ids[5]},
          target, 6);
    };
  };
  // The four carry-shaped roles take [2] nodes and the two output roles take [5, 3], the stacked
  // output shape.
  const std::array<NodeId, 6> fine{k.c2, k.t2, k.u2, k.u2, k.s53, k.s53};
  std::vector<Row> rows;
  const char* roles[] = {"carry",
                         "carry tangent",
                         "final carry cotangent",
                         "final carry cotangent tangent",
                         "output cotangent",
                         "output cotangent tangent"};
  for (std::size_t r = 0; r < 6; ++r) {
    // The role's operand with a wrong shape, and every later one wrong too.
    std::array<NodeId, 6> ids = fine;
    // Roles below 4 get s53 and the output roles get u2, each wrong for its slot. For r = 2 the
    // ids become c2, t2, s53, s53, u2, u2, and the message must name "final carry cotangent", the
    // first role that fails.
    for (std::size_t later = r; later < 6; ++later) ids[later] = later < 4 ? k.s53 : k.u2;
    rows.push_back({roles[r], scan(ids, ok, ok, carry),
                    format("scan VJP JVP {} shape does not match the Scan result shape", roles[r])});
  }
  // Every shape is fine from here on, so these rows reach the checks on captures, their tangents
  // and the target.
  rows.push_back({"capture tangent count", scan(fine, ok, {}, carry),
                  "scan VJP JVP capture tangents must bind every external body capture exactly once"});
  rows.push_back({"capture duplicate", scan(fine, {{"v", k.v0}, {"v", k.v0}}, ok, carry),
                  "scan VJP JVP capture \"v\" is bound more than once"});
  rows.push_back({"capture tangent unknown", scan(fine, ok, {{"v", k.v0}, {"z", k.v0}}, carry),
                  "scan VJP JVP binds unknown external capture \"z\""});
  rows.push_back({"capture tangent shape", scan(fine, ok, {{"v", k.v0}, {"w", k.v0}}, carry),
                  "scan VJP JVP capture tangent \"w\" has shape [], expected [2]"});
  rows.push_back({"target", scan(fine, ok, ok, LoopGradientTarget::capture("x")),
                  "scan VJP JVP has no external capture \"x\""});
  expect_rows(rows);

  // A body without external captures takes empty lists.
  Nodes n;
  TensorForiExecutionPlan plain =
      expect_value(TensorForiExecutionPlan::make(0, 2, increment_body("c", {2}), "c", "i"));
  // With no external captures, empty primal and tangent lists satisfy the count check, and the
  // node takes the carry shape [2].
  const NodeId id = expect_value(regions::fori_vjp_jvp(
      n.g, TensorForiVjpJvpExecutionPlan{plain, "", "", {}, {}}, {{}, {}, n.c2, n.t2, n.u2, n.u2}, carry, 1));
  EXPECT_EQ(n.g.nodes()[id].shape, Shape{2});
  const NodeId member = expect_value(regions::scan_vjp_jvp(
      n.g, scan_plan(), {ok, ok, n.c2, n.t2, n.u2, n.u2, n.s53, n.s53}, LoopGradientTarget::capture("v"), 8));
  EXPECT_EQ(n.g.nodes()[member].shape, Shape{});
  const RegionNode& region = *std::get<ops::Region>(n.g.nodes()[member].op).node;
  // The capture tangents are kept on the region node as given.
  EXPECT_EQ(region.tangent_captures, ok);
  EXPECT_EQ(region.group(), std::optional<NodeId>(8));
}

}  // namespace derivative_builders_test_local
}  // namespace morvex
