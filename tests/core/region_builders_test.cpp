// The region node builders: what they append, and the order and texts of their checks.
#include "tensor_ir/regions/region_builders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "region_checks.hpp"

namespace morvex {
namespace region_builders_test_local {

using namespace region_test;

// next = c * w + f64(k) * i over a carry of [3, 1].
TensorForiExecutionPlan weighted_fori(std::size_t lower = 1, std::size_t upper = 4) {
  // The body's inputs are c, i, w and k; with c named the carry and i the index, only w and k are
  // left as external captures. Its eight nodes (four inputs, a cast, two muls and an add) are the
  // body_nodes=8 that the fori listing expects.
  return expect_value(TensorForiExecutionPlan::make(lower, upper, body([](TensorIr& g) {
                                                      const NodeId c = input(g, "c", {3, 1}, F64);
                                                      const NodeId i = input(g, "i", {}, F64);
                                                      const NodeId w = input(g, "w", {3, 1}, F64);
                                                      // k is read as float32 and then cast, so a binding
                                                      // for k must be f32 even though the arithmetic is
                                                      // f64; the dtype cases below rely on this.
                                                      const NodeId k = *g.cast(input(g, "k", {}, F32), F64);
                                                      return *g.add(*g.mul(c, w), *g.mul(k, i));
                                                    }),
                                                    "c", "i"));
}

// next = c * w, output = f32(c) * k (float32 [3, 1]).
TensorScanExecutionPlan weighted_scan(std::size_t lower = 0, std::size_t upper = 5) {
  // ScanAppendsTwoNodesOfOneGroup calls this with the range 2 to 6, and the stacked output then
  // gains a leading axis of 4, as tensor<4x3x1xf32> shows.
  return expect_value(
      TensorScanExecutionPlan::make(lower, upper, body_many([](TensorIr& g) {
                                      const NodeId c = input(g, "c", {3, 1}, F64);
                                      const NodeId w = input(g, "w", {3, 1}, F64);
                                      const NodeId k = input(g, "k", {}, F32);
                                      // Output 0 is the next carry (f64, like c) and output 1 is
                                      // the per-step value (f32 through the cast). The six nodes
                                      // are three inputs, two muls and a cast.
                                      return std::vector<NodeId>{*g.mul(c, w), *g.mul(*g.cast(c, F32), k)};
                                    }),
                                    "c", "i"));
}

// While sum(c) < f64(limit): c = c * w. The predicate alone reads the float32 "limit".
TensorWhileExecutionPlan limited_while() {
  // Five predicate nodes (c, sum, limit, cast, compare) and three body nodes (c, w, mul) give
  // predicate_nodes=5 and body_nodes=3. The loop's external captures take w from the body and
  // limit from the predicate.
  return expect_value(TensorWhileExecutionPlan::make(
      body([](TensorIr& g) {
        return *g.compare(*g.sum(input(g, "c", {3, 1}, F64)), *g.cast(input(g, "limit", {}, F32), F64),
                          TensorComparison::Less);
      }),
      body([](TensorIr& g) {
        return *g.mul(input(g, "c", {3, 1}, F64), input(g, "w", {3, 1}, F64));
      }),
      "c"));
}

// Branches over "a" (f64 [3, 1]) and "k" (f32 []), returning f64 [3, 1].
TensorCondExecutionPlan two_branches() {
  // Both branches read the same inputs with the same types, so either one fixes the captures a and
  // k. Each branch has four nodes: two inputs, a cast, and one add or sub.
  const auto branch = [](bool add) {
    return body([add](TensorIr& g) {
      const NodeId a = input(g, "a", {3, 1}, F64);
      const NodeId k = *g.cast(input(g, "k", {}, F32), F64);
      return add ? *g.add(a, k) : *g.sub(a, k);
    });
  };
  return expect_value(TensorCondExecutionPlan::make(branch(true), branch(false)));
}

// The nodes of the enclosing graph the bindings refer to.
struct Enclosing {
  // Members are initialized in declaration order, so the nodes get ids 0 to 10. c31 is %0, w is
  // %3, k32 is %4, p64 is %8 and pbool is %10, which are the ids the expected listings print; the
  // first node a builder appends is %11.
  TensorIr g;
  NodeId c31 = input(g, "c31", {3, 1}, F64);
  NodeId c3 = input(g, "c3", {3}, F64);
  NodeId c31_f32 = input(g, "c31_f32", {3, 1}, F32);
  NodeId w = input(g, "w", {3, 1}, F64);
  NodeId k32 = input(g, "k32", {}, F32);
  NodeId k64 = input(g, "k64", {}, F64);
  // The dtype cases below use weak64 and weak32 to show that a weak node is still held to the
  // region input's dtype.
  NodeId weak64 = g.scalar_constant(2.0);
  NodeId weak32 = weak_f32(g);
  NodeId p64 = input(g, "p64", {}, F64);
  NodeId p1 = input(g, "p1", {1}, F64);
  // A comparison result, used as the bool scalar predicate of the second cond case.
  NodeId pbool = *g.compare(p64, weak64, TensorComparison::Greater);
};

TEST(RegionBuilders, ForiAppendsOneNodeWithTheBindingsInCallerOrder) {
  Enclosing e;
  // This is the id the next appended node takes, 11 here, and the listing must start there.
  const NodeId first = e.g.node_count();
  // Bindings in another order than the plan's name order are kept as given.
  const Result<NodeId> id = regions::fori(e.g, e.c31, weighted_fori(), {{"w", e.w}, {"k", e.k32}});
  expect_appended(e.g, id, first,
                  "%11 = fori(carry=%0, lower=1, upper=4, captures=[(\"w\", 3), (\"k\", 4)], body_nodes=8) : "
                  "tensor<3x1xf64>");
  const TensorNode& node = e.g.nodes()[*id];
  EXPECT_FALSE(node.weak);
  // The appended node wraps a RegionNode; a plain build records no tangent captures.
  const RegionNode& region = *std::get<ops::Region>(node.op).node;
  EXPECT_TRUE(region.tangent_captures.empty());
  // The lower bound of 1 is weighted_fori's default, carried through in the loop plan.
  EXPECT_EQ(std::get<region::Fori>(region.kind).loop_plan->lower, 1u);
}

TEST(RegionBuilders, ScanAppendsTwoNodesOfOneGroup) {
  Enclosing e;
  const NodeId first = e.g.node_count();
  // scan returns a pair: first is the Carry node and second is the Outputs node right after it.
  // Both name group=11, the id of the first node.
  const auto ids = regions::scan(e.g, e.c31, weighted_scan(2, 6), {{"k", e.k32}, {"w", e.w}});
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(ids->first, first);
  EXPECT_EQ(ids->second, first + 1);
  EXPECT_EQ(e.g.node_count(), first + 2);
  EXPECT_EQ(listing_from(e.g, first),
            "%11 = scan(group=11, target=Carry, lower=2, upper=6, captures=[(\"k\", 4), (\"w\", 3)], "
            "body_nodes=6) : tensor<3x1xf64>\n"
            "%12 = scan(group=11, target=Outputs, lower=2, upper=6, captures=[(\"k\", 4), (\"w\", 3)], "
            "body_nodes=6) : tensor<4x3x1xf32>");
  // Besides the listing, the two nodes of the group must pass the structural check of the whole
  // graph.
  expect_well_formed(e.g.nodes());
}

TEST(RegionBuilders, WhileAndCondTakeTheirTypesFromThePlans) {
  Enclosing e;
  const NodeId first = e.g.node_count();
  // While and cond take their result types from the plans: the carry type for while, and the
  // branches' f64 [3, 1] for cond.
  expect_appended(
      e.g, regions::while_loop(e.g, e.c31, limited_while(), {{"w", e.w}, {"limit", e.k32}}), first,
      "%11 = while(carry=%0, captures=[(\"w\", 3), (\"limit\", 4)], predicate_nodes=5, body_nodes=3) : "
      "tensor<3x1xf64>");
  // A float and a bool scalar predicate are both accepted.
  expect_appended(
      e.g, regions::cond_with_captures(e.g, e.p64, two_branches(), {{"a", e.c31}, {"k", e.k32}}), first + 1,
      "%12 = cond(%8, captures=[(\"a\", 0), (\"k\", 4)], true_nodes=4, false_nodes=4) : tensor<3x1xf64>");
  // Bindings may come in any order, and a capture may bind any node of the right shape and dtype;
  // here a reads w, not c31.
  expect_appended(e.g, regions::cond_with_captures(e.g, e.pbool, two_branches(), {{"k", e.k32}, {"a", e.w}}),
                  first + 2,
                  "%13 = cond(%10, captures=[(\"k\", 4), (\"a\", 3)], true_nodes=4, false_nodes=4) : "
                  "tensor<3x1xf64>");
}

// A plan with its carry capture taken out, as no constructor makes it.
template <class Plan>
Plan without_carry_capture(Plan plan) {
  // Erasing the carry from the body's captures makes each builder fail on a missing carry capture
  // before the carry's shape is compared, as the fori case with c3 shows.
  plan.body.captures.erase(plan.carry_name);
  return plan;
}

// Each case builds on a fresh Enclosing and must fail with exactly its message. Where a case
// breaks several rules, the message shows which check runs first.
TEST(RegionBuilders, CheckMessagesInOrder) {
  struct Case {
    std::string message;
    std::function<Result<NodeId>(Enclosing&)> build;
  };
  // scan returns a pair of nodes; this adapter keeps only the first, so scan cases fit the
  // Result<NodeId> of Case, and MORVEX_TRY passes any error through.
  const auto scan_node = [](Enclosing& e, NodeId carry, TensorScanExecutionPlan plan,
                            std::vector<CaptureBinding> captures) -> Result<NodeId> {
    return MORVEX_TRY(regions::scan(e.g, carry, std::move(plan), std::move(captures))).first;
  };
  // Every dtype mismatch message ends with this advice, so it is appended to the expected texts
  // below.
  const std::string dtype_advice = "; convert it explicitly with astype";
  const std::vector<Case> cases = {
      // ---- counted loop
      {"node 99 does not exist", [](Enclosing& e) { return regions::fori(e.g, 99, weighted_fori(), {}); }},
      {"fori loop carry capture is missing",
       [](Enclosing& e) { return regions::fori(e.g, e.c3, without_carry_capture(weighted_fori()), {}); }},
      // The carry's shape is checked before any binding, even when all of them are right.
      {"fori carry shape [3] does not match loop body carry shape [3, 1]",
       [](Enclosing& e) {
         // c3 has shape [3] against the body's [3, 1]. The bindings are valid, so only the carry
         // check can fail.
         return regions::fori(e.g, e.c3, weighted_fori(), {{"w", e.w}, {"k", e.k32}});
       }},
      // The count comes before any name.
      {"fori loop captures must bind every external body capture exactly once",
       [](Enclosing& e) {
         // One binding against the two external captures w and k.
         return regions::fori(e.g, e.c31, weighted_fori(), {{"w", e.w}});
       }},
      {"fori loop captures must bind every external body capture exactly once",
       [](Enclosing& e) {
         // Three bindings against two: the count message wins over the duplicate k.
         return regions::fori(e.g, e.c31, weighted_fori(), {{"w", e.w}, {"k", e.k32}, {"k", e.k32}});
       }},
      {"fori loop captures must bind every external body capture exactly once",
       [](Enclosing& e) {
         // increment_body reads only the carry, so this plan has no external captures. Any binding
         // then breaks the count before its name or its node 99 is looked at.
         const auto plan = TensorForiExecutionPlan::make(0, 2, increment_body("c", {3, 1}), "c", "i");
         return regions::fori(e.g, e.c31, expect_value(plan), {{"nonsense", 99}});
       }},
      // A duplicate is reported before the unknown name it might also be.
      {"fori loop capture \"w\" is bound more than once",
       [](Enclosing& e) {
         // Two bindings give the right count, but w appears twice and k is missing.
         return regions::fori(e.g, e.c31, weighted_fori(), {{"w", e.w}, {"w", e.w}});
       }},
      {"fori loop binds unknown external capture \"z\"",
       [](Enclosing& e) {
         return regions::fori(e.g, e.c31, weighted_fori(), {{"w", e.w}, {"z", e.k32}});
       }},
      {"fori loop binds unknown external capture \"i\"",
       [](Enclosing& e) {
         // i is the loop index, not an external capture, so binding it is as unknown as any other
         // name.
         return regions::fori(e.g, e.c31, weighted_fori(), {{"i", e.k64}, {"w", e.w}});
       }},
      {"node 99 does not exist",
       [](Enclosing& e) {
         // Every name passes, and only then is node 99 looked up.
         return regions::fori(e.g, e.c31, weighted_fori(), {{"k", 99}, {"w", e.w}});
       }},
      {"fori loop capture \"w\" has shape [3], expected [3, 1]",
       [](Enclosing& e) {
         // k is right here; only w, with shape [3], fails the per-binding shape check.
         return regions::fori(e.g, e.c31, weighted_fori(), {{"k", e.k32}, {"w", e.c3}});
       }},
      {"fori loop binds \"k\" of dtype f64 to a region input of dtype f32" + dtype_advice,
       [](Enclosing& e) {
         // The message names the bound node's dtype first and the region input's dtype second.
         return regions::fori(e.g, e.c31, weighted_fori(), {{"w", e.w}, {"k", e.k64}});
       }},
      // A weak node is not exempt.
      {"fori loop binds \"k\" of dtype f64 to a region input of dtype f32" + dtype_advice,
       [](Enclosing& e) {
         return regions::fori(e.g, e.c31, weighted_fori(), {{"w", e.w}, {"k", e.weak64}});
       }},
      // The carry's dtype comes after the bindings.
      {"fori loop binds \"c\" of dtype f32 to a region input of dtype f64" + dtype_advice,
       [](Enclosing& e) {
         // c31_f32 has the right shape [3, 1], so it passes the carry shape check and fails only
         // on dtype.
         return regions::fori(e.g, e.c31_f32, weighted_fori(), {{"w", e.w}, {"k", e.k32}});
       }},
      // ---- scan
      {"scan carry capture is missing",
       [&](Enclosing& e) { return scan_node(e, e.c31, without_carry_capture(weighted_scan()), {}); }},
      {"scan carry shape [3] does not match scan body carry shape [3, 1]",
       [&](Enclosing& e) {
         return scan_node(e, e.c3, weighted_scan(), {{"w", e.w}, {"k", e.k32}});
       }},
      {"scan captures must bind every external body capture exactly once",
       [&](Enclosing& e) { return scan_node(e, e.c31, weighted_scan(), {}); }},
      {"scan capture \"k\" is bound more than once",
       [&](Enclosing& e) {
         return scan_node(e, e.c31, weighted_scan(), {{"k", e.k32}, {"k", e.k32}});
       }},
      {"scan binds unknown external capture \"c\"",
       [&](Enclosing& e) {
         // The carry c is a body input but not an external capture of the scan.
         return scan_node(e, e.c31, weighted_scan(), {{"c", e.c31}, {"k", e.k32}});
       }},
      {"scan capture \"k\" has shape [3, 1], expected []",
       [&](Enclosing& e) {
         // k expects a scalar, so w of shape [3, 1] is rejected, with the body's [] in the
         // message.
         return scan_node(e, e.c31, weighted_scan(), {{"k", e.w}, {"w", e.w}});
       }},
      {"scan binds \"w\" of dtype f32 to a region input of dtype f64" + dtype_advice,
       [&](Enclosing& e) {
         // c31_f32 has the right shape for w, so only the dtype check fails.
         return scan_node(e, e.c31, weighted_scan(), {{"k", e.k32}, {"w", e.c31_f32}});
       }},
      {"scan binds \"c\" of dtype f32 to a region input of dtype f64" + dtype_advice,
       [&](Enclosing& e) {
         return scan_node(e, e.c31_f32, weighted_scan(), {{"k", e.k32}, {"w", e.w}});
       }},
      // ---- while loop
      {"while loop carry capture is missing",
       [](Enclosing& e) {
         return regions::while_loop(e.g, e.c31, without_carry_capture(limited_while()), {});
       }},
      {"while loop carry shape [3] does not match loop body carry shape [3, 1]",
       [](Enclosing& e) {
         return regions::while_loop(e.g, e.c3, limited_while(), {{"w", e.w}, {"limit", e.k32}});
       }},
      {"while loop captures must bind every external region capture exactly once",
       [](Enclosing& e) {
         return regions::while_loop(e.g, e.c31, limited_while(), {{"w", e.w}});
       }},
      {"while loop capture \"w\" is bound more than once",
       [](Enclosing& e) {
         return regions::while_loop(e.g, e.c31, limited_while(), {{"w", e.w}, {"w", e.w}});
       }},
      {"while loop binds unknown external capture \"k\"",
       [](Enclosing& e) {
         // k is an input of neither the predicate nor the body of limited_while.
         return regions::while_loop(e.g, e.c31, limited_while(), {{"w", e.w}, {"k", e.k32}});
       }},
      {"while loop capture \"limit\" has shape [1], expected []",
       [](Enclosing& e) {
         // limit is read only by the predicate, yet its binding is still checked against the
         // predicate's scalar shape.
         return regions::while_loop(e.g, e.c31, limited_while(), {{"w", e.w}, {"limit", e.p1}});
       }},
      // A capture only the predicate reads has the predicate's input dtype.
      {"while loop binds \"limit\" of dtype f64 to a region input of dtype f32" + dtype_advice,
       [](Enclosing& e) {
         return regions::while_loop(e.g, e.c31, limited_while(), {{"w", e.w}, {"limit", e.k64}});
       }},
      {"while loop binds \"c\" of dtype f32 to a region input of dtype f64" + dtype_advice,
       [](Enclosing& e) {
         return regions::while_loop(e.g, e.c31_f32, limited_while(), {{"w", e.w}, {"limit", e.k32}});
       }},
      // ---- conditional
      {"node 99 does not exist",
       [](Enclosing& e) { return regions::cond_with_captures(e.g, 99, two_branches(), {}); }},
      {"conditional predicate must be scalar, got shape [1]",
       [](Enclosing& e) { return regions::cond_with_captures(e.g, e.p1, two_branches(), {}); }},
      {"conditional captures must bind every branch capture exactly once",
       [](Enclosing& e) {
         // The captures of this cond are a and k, taken from the branches.
         return regions::cond_with_captures(e.g, e.p64, two_branches(), {{"a", e.c31}});
       }},
      {"conditional capture \"a\" is bound more than once",
       [](Enclosing& e) {
         return regions::cond_with_captures(e.g, e.p64, two_branches(), {{"a", e.c31}, {"a", e.c31}});
       }},
      {"conditional binds unknown branch capture \"b\"",
       [](Enclosing& e) {
         return regions::cond_with_captures(e.g, e.p64, two_branches(), {{"a", e.c31}, {"b", e.k32}});
       }},
      {"node 99 does not exist",
       [](Enclosing& e) {
         // Both names are right and the predicate p64 is valid, so the failure comes from the node
         // lookup.
         return regions::cond_with_captures(e.g, e.p64, two_branches(), {{"a", 99}, {"k", 99}});
       }},
      {"conditional capture \"a\" has shape [3], expected [3, 1]",
       [](Enclosing& e) {
         return regions::cond_with_captures(e.g, e.p64, two_branches(), {{"k", e.k32}, {"a", e.c3}});
       }},
      {"conditional binds \"k\" of dtype f64 to a region input of dtype f32" + dtype_advice,
       [](Enclosing& e) {
         // A weak f64 constant bound to the f32 input k is rejected, just as it is for fori.
         return regions::cond_with_captures(e.g, e.p64, two_branches(), {{"a", e.c31}, {"k", e.weak64}});
       }},
      {"conditional binds \"a\" of dtype f32 to a region input of dtype f64" + dtype_advice,
       [](Enclosing& e) {
         return regions::cond_with_captures(e.g, e.p64, two_branches(), {{"a", e.c31_f32}, {"k", e.k32}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Enclosing e;
    // Recorded so the test can confirm a failed build left the graph as it was.
    const std::size_t count = e.g.node_count();
    expect_error(c.build(e), c.message);
    // Nothing is appended before every check has passed.
    EXPECT_EQ(e.g.node_count(), count);
  }
}

TEST(RegionBuilders, BindingDtypeCheck) {
  Enclosing e;
  // The plan is the fori body, whose inputs c, i, w and k supply the dtypes the check compares
  // against.
  const TensorExecutionPlan plan = weighted_fori().body.plan;
  // The region input is looked up before the node.
  expect_error(regions::check_region_binding_dtype(e.g, "fori loop", "q", 99, plan),
               "execution plan input \"q\" does not exist");
  // k is an input of the plan, so the lookup moves on to node 99.
  expect_error(regions::check_region_binding_dtype(e.g, "fori loop", "k", 99, plan),
               "node 99 does not exist");
  // The label is the caller's; a weak node of the input's dtype is accepted.
  expect_error(
      regions::check_region_binding_dtype(e.g, "scan", "w", e.k32, plan),
      "scan binds \"w\" of dtype f32 to a region input of dtype f64; convert it explicitly with astype");
  // weak32 is a weak f32 scalar, which matches k's f32 input.
  EXPECT_TRUE(regions::check_region_binding_dtype(e.g, "fori loop", "k", e.weak32, plan).has_value());
}

}  // namespace region_builders_test_local
}  // namespace morvex
