// Region nodes seen through their plans: operand order, sub-plan lists, derived plans,
// listing lines, the walk over nested plans and the target checks.
#include "tensor_ir/regions/region_walk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cuda/checks/checks.hpp"
#include "cuda/cuda.hpp"
#include "region_checks.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/autodiff/loops/evaluator_plans.hpp"
#include "tensor_ir/graph/listing.hpp"
#include "tensor_ir/regions/plan_checks.hpp"

namespace morvex {
namespace region_walk_test_local {

using namespace region_test;

// A plan over a node list given as is (the checks read nothing else).
TensorExecutionPlan plan_of(NodeList nodes) {
  // The output is always the last node. For example, a three-node list gives output_node_id 2 and
  // output_node_ids {2}. The input map is shared and empty, so any check that looks up inputs
  // finds none.
  TensorExecutionPlan plan;
  plan.output_node_id = nodes.size() - 1;
  plan.output_node_ids = {plan.output_node_id};
  plan.nodes = std::make_shared<const NodeList>(std::move(nodes));
  plan.input_nodes = std::make_shared<const InputMap>();
  return plan;
}

// Builds a node from the op, shape and dtype as given, with the trailing flag always false. A call
// with the op alone gives a scalar float64 node, which is what most cases here need.
TensorNode typed(TensorOp op, Shape shape = {}, TensorDType dtype = F64) {
  return TensorNode{std::move(op), std::move(shape), dtype, false};
}

// A body computing in float32: "c" float64 in, its float32 cast as node 1, back to float64.
TensorExecutionPlan float32_body() {
  // The body reads "c" as float64 and computes in float32 between the two casts. The float64
  // checks reject it at the first float32 node, which kFloat32Message names as node 1 (cast), so
  // nothing after that node is reached.
  return body([](TensorIr& g) {
    const NodeId c = input(g, "c", {}, F64);
    return *g.cast(*g.mul(*g.cast(c, F32), g.scalar_constant(0.5)), F64);
  });
}

// "c < limit" over float64 scalars.
NodeId below_limit_scalar(TensorIr& g) {
  // Node order in the result is the "c" input, the "limit" input, then the comparison. That makes
  // a three-node predicate plan, which the listing test reports as predicate_nodes=3.
  return *g.compare(input(g, "c", {}, F64), input(g, "limit", {}, F64), TensorComparison::Less);
}

// A plan whose only node (node 0) is a region node; the walk never reads its operands.
TensorExecutionPlan plan_around(RegionNode node) { return plan_of({typed(region_op(std::move(node)))}); }

// The exact text the float64 checks produce for float32_body. Walks through labelled derived plans
// append one " (in ...)" suffix per level to it, while unlabelled branches and bodies leave it
// unchanged.
const std::string kFloat32Message =
    "CUDA precision=\"float64\" cannot execute float32 node 1 (cast): the float64 lowering runs every "
    "floating node in "
    "double; cast the value to float64 or use the default precision";

// ---- operands ---------------------------------------------------------------------------

TEST(RegionNode, OperandsInKindFieldCaptureAndTangentOrder) {
  // A Fori kind contributes only its carry, and the capture node ids follow it. So carry 3 and
  // capture ("w", 7) give {3, 7}.
  RegionNode fori{region::Fori{.carry = 3}, {{"w", 7}}, {}};
  EXPECT_EQ(fori.operands(), (std::vector<NodeId>{3, 7}));
  // A Cond contributes only its predicate, and it has no captures here.
  EXPECT_EQ(RegionNode{region::Cond{.predicate = 4}}.operands(), (std::vector<NodeId>{4}));
  RegionNode node{region::ScanVjpJvp{.carry = 0,
                                     .carry_tangent = 1,
                                     .final_carry_cotangent = 2,
                                     .final_carry_cotangent_tangent = 3,
                                     .output_cotangent = 4,
                                     .output_cotangent_tangent = 5,
                                     .target = LoopGradientTarget::capture("a"),
                                     .group = 40},
                  {{"a", 6}, {"b", 6}},
                  {{"a", 8}, {"b", 9}}};
  // The six kind fields come in declaration order (0 to 5), then the captures (6, 6), then the
  // tangent captures (8, 9). Two captures bound to the same node still give two entries. The group
  // (40) and the target are not operands.
  EXPECT_EQ(node.operands(), (std::vector<NodeId>{0, 1, 2, 3, 4, 5, 6, 6, 8, 9}));
  // The mutable slots follow the same order as operands(). Each one points at the stored field
  // itself, so writing through slot k renumbers that operand in place.
  const std::vector<NodeId*> slots = node.operands_mut();
  ASSERT_EQ(slots.size(), 10u);
  for (std::size_t k = 0; k < slots.size(); ++k) *slots[k] = 100 + k;
  EXPECT_EQ(node.operands(), (std::vector<NodeId>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  // Slot 7 is the second capture. Writing 107 through it changes the binding of "b" only, which
  // shows that the duplicated node 6 was two separate slots.
  EXPECT_EQ(node.captures[1], (CaptureBinding{"b", 107}));
  // Rewriting operands leaves the group and the gradient target untouched.
  EXPECT_EQ(node.group(), std::optional<NodeId>(40));
  EXPECT_EQ(std::get<region::ScanVjpJvp>(node.kind).target, LoopGradientTarget::capture("a"));
}

TEST(RegionNode, ACopySharesTheDerivativeSlotsAndCopiesTheCaptures) {
  const auto loop = increment_loop();
  const TensorOp original = region_op(RegionNode{region::ForiVjp{.carry = 0,
                                                                 .output_cotangent = 1,
                                                                 .loop_plan = loop,
                                                                 .target = LoopGradientTarget::carry(),
                                                                 .group = 2},
                                                 {{"w", 3}},
                                                 {}});
  // Copying the op copies the region node's capture list. The loop plan and its derivative slots
  // are reached through a shared pointer, so they stay common to both copies.
  TensorOp copy = original;
  RegionNode& copied = *std::get<ops::Region>(copy).node;
  copied.captures[0] = {"v", 4};
  // The original's capture is still ("w", 3) after the copy's capture changed to ("v", 4).
  EXPECT_EQ(std::get<ops::Region>(original).node->captures[0], (CaptureBinding{"w", 3}));
  // A derivative plan asked for through the copy is stored for the original too.
  EXPECT_TRUE(autodiff::derived_plans(copied).has_value());
  // The reverse-mode slot of the loop plan was empty before derived_plans ran on the copy. It is
  // now filled, and the original node sees the same plan.
  EXPECT_NE(loop->derivatives->vjp.peek(), nullptr);
}

// ---- sub-plan lists -----------------------------------------------------------------------

TEST(Regions, PlansHeldByEachKind) {
  // regions() returns addresses inside the held plans, so each expectation compares pointers, not
  // plan contents.
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  const auto loop = shared(TensorWhileExecutionPlan::make(body(below_limit_scalar), increment_body(), "c"));
  const auto fori = increment_loop();
  const auto scan = counting_scan();
  // This node holds a gradient tangent plan for "a", yet regions() lists only the forward loop's
  // body for it.
  const auto fori_vjp_jvp = std::make_shared<const TensorForiVjpJvpExecutionPlan>(
      TensorForiVjpJvpExecutionPlan{*fori, "", "", {}, {{"a", increment_body()}}});
  const auto scan_vjp_jvp = std::make_shared<const TensorScanVjpJvpExecutionPlan>(
      TensorScanVjpJvpExecutionPlan{*scan, "", "", "", {}, {}, {}, {increment_body()}});
  using Plans = std::vector<const TensorExecutionPlan*>;
  // A Cond lists the true branch before the false branch.
  EXPECT_EQ(regions::regions(RegionNode{region::Cond{0, cond}}),
            (Plans{&cond->on_true.plan, &cond->on_false.plan}));
  // A While lists its predicate before its body.
  EXPECT_EQ(regions::regions(RegionNode{region::While{0, loop}}),
            (Plans{&loop->predicate.plan, &loop->body.plan}));
  // The derivative kinds of a counted loop list the body of the loop they differentiate.
  EXPECT_EQ(regions::regions(RegionNode{region::ForiJvp{0, 1, fori}}), (Plans{&fori->body.plan}));
  EXPECT_EQ(regions::regions(RegionNode{region::ScanVjp{.scan_plan = scan}}), (Plans{&scan->body.plan}));
  // The forward-over-reverse kinds list the forward loop's body only.
  EXPECT_EQ(regions::regions(RegionNode{region::ForiVjpJvp{.plan = fori_vjp_jvp}}),
            (Plans{&fori_vjp_jvp->loop_plan.body.plan}));
  EXPECT_EQ(regions::regions(RegionNode{region::ScanVjpJvp{.plan = scan_vjp_jvp}}),
            (Plans{&scan_vjp_jvp->scan_plan.body.plan}));
}

// The entries as (label or "-", plan address).
std::vector<std::pair<std::string, const TensorExecutionPlan*>> entries_of(
    const std::vector<regions::RegionPlan>& entries) {
  // Each entry becomes a pair of its label, or "-" when it has none, and the address of its plan.
  // This lets a whole listing be compared in one expectation.
  std::vector<std::pair<std::string, const TensorExecutionPlan*>> out;
  for (const auto& entry : entries)
    out.emplace_back(entry.label() ? std::string(*entry.label()) : "-", &entry.plan());
  return out;
}

TEST(EvaluatorRegionPlans, TracedThenDerivedEntries) {
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), increment_body()));
  // Traced sub-plans come out unlabelled and in the same order as regions(). The node id (5) only
  // feeds error messages.
  const auto listed = autodiff::evaluator_region_plans(5, RegionNode{region::Cond{0, cond}});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(entries_of(*listed),
            (decltype(entries_of(*listed)){{"-", &cond->on_true.plan}, {"-", &cond->on_false.plan}}));
  // A plain Fori has no derived plans, so the list is empty rather than an error.
  EXPECT_TRUE(autodiff::derived_plans(RegionNode{region::Fori{0, increment_loop()}})->empty());

  // Gradient tangent plans come after both body derivatives, in key order.
  const auto fori = increment_loop();
  // Both body derivatives are filled beforehand, so listing them finds ready plans and builds
  // nothing.
  fill_forward_slot(fori->derivatives, increment_body());
  fill_reverse_slot(fori->derivatives, increment_body());
  // "b" is inserted before "a". The listing below still yields "a" first, because the tangent
  // plans follow key order, not insertion order.
  const auto vjp_jvp = std::make_shared<const TensorForiVjpJvpExecutionPlan>(
      TensorForiVjpJvpExecutionPlan{*fori, "", "", {}, {{"b", increment_body()}, {"a", increment_body()}}});
  const auto entries = autodiff::evaluator_region_plans(9, RegionNode{region::ForiVjpJvp{.plan = vjp_jvp}});
  ASSERT_TRUE(entries.has_value());
  // The order is the traced body, then the forward-mode plan, then the reverse-mode plan, then one
  // entry per gradient tangent plan.
  EXPECT_EQ(entries_of(*entries), (decltype(entries_of(*entries)){
                                      {"-", &vjp_jvp->loop_plan.body.plan},
                                      {"forward-mode body plan", &autodiff::forward_jvp_plan(*fori)->plan},
                                      {"reverse-mode body plan", &autodiff::vjp_plan(*fori)->plan},
                                      {"gradient tangent plan", &vjp_jvp->gradient_tangent_plans.at("a")},
                                      {"gradient tangent plan", &vjp_jvp->gradient_tangent_plans.at("b")}}));

  // The scan's forward-over-reverse node lists its own forward plan, whatever the scan
  // body's forward slot holds (here: never asked).
  const auto scan = counting_scan();
  // Only the scan's reverse-mode slot is filled. The forward entry below comes from the node's own
  // forward_jvp plan, which is the last aggregate member here.
  fill_reverse_slot(scan->derivatives, increment_body());
  const auto scan_vjp_jvp =
      std::make_shared<const TensorScanVjpJvpExecutionPlan>(TensorScanVjpJvpExecutionPlan{
          *scan, "", "", "", {}, {{"c", increment_body()}}, {{"a", increment_body()}}, {increment_body()}});
  const auto scan_entries =
      autodiff::evaluator_region_plans(3, RegionNode{region::ScanVjpJvp{.plan = scan_vjp_jvp}});
  ASSERT_TRUE(scan_entries.has_value());
  // Carry gradient tangent plans ("c") are listed before output gradient tangent plans ("a").
  EXPECT_EQ(entries_of(*scan_entries),
            (decltype(entries_of(*scan_entries)){
                {"-", &scan_vjp_jvp->scan_plan.body.plan},
                {"forward-mode body plan", &scan_vjp_jvp->forward_jvp.plan},
                {"reverse-mode body plan", &autodiff::vjp_plan(*scan)->plan},
                {"gradient tangent plan", &scan_vjp_jvp->carry_gradient_tangent_plans.at("c")},
                {"gradient tangent plan", &scan_vjp_jvp->output_gradient_tangent_plans.at("a")}}));
  // Listing left the scan's own forward slot empty, so it built no forward plan.
  EXPECT_EQ(scan->derivatives->forward_jvp.peek(), nullptr);
}

// A counted loop and a scan whose bodies neither mode can differentiate.
std::shared_ptr<const TensorForiExecutionPlan> underivable_loop() {
  // A counted loop from 0 to 3 with carry "c" and index "i". Neither derivative of its body can be
  // built.
  return shared(TensorForiExecutionPlan::make(0, 3, underivable_body(), "c", "i"));
}
std::shared_ptr<const TensorScanExecutionPlan> underivable_scan() {
  // The scan variant passes true to underivable_body, and the loop bounds are the same as above.
  return shared(TensorScanExecutionPlan::make(0, 3, underivable_body(true), "c", "i"));
}

TEST(EvaluatorRegionPlans, StoredBuildFailures) {
  // The build failure texts carry no node id. Listing prefixes them with the kind and node number,
  // as "Fori VJP node 7 ".
  const std::string no_reverse = std::string("cannot build its reverse-mode body plan: ") + kNoReverseMode;
  const std::string no_forward = std::string("cannot build its forward-mode body plan: ") + kNoForwardMode;
  const auto loop = underivable_loop();
  const RegionNode vjp{region::ForiVjp{.carry = 0, .output_cotangent = 1, .loop_plan = loop}};
  // Asked directly, derived_plans reports the bare build failure without a node prefix.
  expect_error(autodiff::derived_plans(vjp), no_reverse);
  // Listing twice gives the same error both times. The failed build is stored and reported again
  // rather than replaced.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto listed = autodiff::evaluator_region_plans(7, vjp);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().op, "fori_vjp");
    EXPECT_EQ(listed.error().message, "Fori VJP node 7 " + no_reverse);
  }
  // A forward-over-reverse node reports the first of its two slots that failed.
  const auto fori_vjp_jvp = std::make_shared<const TensorForiVjpJvpExecutionPlan>(
      TensorForiVjpJvpExecutionPlan{*underivable_loop(), "", "", {}, {}});
  const auto failed =
      autodiff::evaluator_region_plans(4, RegionNode{region::ForiVjpJvp{.plan = fori_vjp_jvp}});
  EXPECT_EQ(failed.error().op, "fori_vjp_jvp");
  EXPECT_EQ(failed.error().message, "Fori VJP JVP node 4 " + no_forward);
  // A ForiJvp needs only the forward-mode plan, so that is the failure it reports.
  const auto jvp = autodiff::evaluator_region_plans(1, RegionNode{region::ForiJvp{0, 1, underivable_loop()}});
  EXPECT_EQ(jvp.error().message, "Fori JVP node 1 " + no_forward);
  // A ScanVjp needs the reverse-mode plan, and its error op is "scan_vjp".
  const auto scan_vjp =
      autodiff::evaluator_region_plans(2, RegionNode{region::ScanVjp{.scan_plan = underivable_scan()}});
  EXPECT_EQ(scan_vjp.error().op, "scan_vjp");
  EXPECT_EQ(scan_vjp.error().message, "Scan VJP node 2 " + no_reverse);
}

// ---- the walk -------------------------------------------------------------------------------

TEST(TryForEachPlan, NestedFailuresKeepTheirOperationAndGainTheirLabels) {
  // A plan without region nodes is checked once.
  int checks = 0;
  // The check counts its calls and always succeeds, so the count shows how many plans the walk
  // visited.
  const auto counting = [&](const TensorExecutionPlan&) -> Result<void, UnsupportedOperation> {
    ++checks;
    return {};
  };
  // increment_body has no region nodes, so the walk visits only the plan it is given.
  EXPECT_TRUE(
      regions::try_for_each_plan(increment_body(), counting, autodiff::list_evaluator_plans).has_value());
  EXPECT_EQ(checks, 1);

  // A branch's or a body's failure passes unchanged, naming the inner node.
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), float32_body()));
  // The float32 node sits in the false branch. Branches are walked unlabelled, so the error
  // arrives with op "float32" and no suffix.
  const auto in_branch = cuda::checks::validate_float64_plan(plan_around(RegionNode{region::Cond{0, cond}}));
  ASSERT_FALSE(in_branch.has_value());
  EXPECT_EQ(in_branch.error().op, "float32");
  EXPECT_EQ(in_branch.error().message, kFloat32Message);
  // A Fori body is walked the same way, with no suffix either.
  const auto fori = shared(TensorForiExecutionPlan::make(0, 2, float32_body(), "c", "i"));
  EXPECT_EQ(
      cuda::checks::validate_float64_plan(plan_around(RegionNode{region::Fori{0, fori}})).error().message,
      kFloat32Message);

  // Inside a derived plan the failure names where it came from, once per labelled level.
  const auto inner = increment_loop();
  // The inner loop's reverse-mode slot holds float32_body. Only that derived plan carries the
  // float32 node.
  fill_reverse_slot(inner->derivatives, float32_body());
  // The ForiVjp sits at node 2 of this three-node plan, and node 2 is the first node number in the
  // expected suffix.
  const TensorExecutionPlan inner_holder =
      plan_of({typed(ops::Input{"c"}), typed(ops::ScalarConstant{1}),
               typed(region_op(
                   RegionNode{region::ForiVjp{.loop_plan = inner, .target = LoopGradientTarget::carry()}}))});
  const auto outer = increment_loop();
  // The outer loop's reverse slot holds inner_holder. The walk therefore goes outer plan, then
  // node 12, then inner_holder, then node 2, then float32_body, which fails at node 1.
  fill_reverse_slot(outer->derivatives, inner_holder);
  // Twelve constants put the region node at id 12.
  NodeList outer_nodes(12, typed(ops::ScalarConstant{0}));
  outer_nodes.push_back(typed(region_op(RegionNode{region::ForiVjp{.loop_plan = outer}})));
  const auto nested = cuda::checks::validate_float64_plan(plan_of(std::move(outer_nodes)));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().op, "float32");
  // The suffixes are appended innermost first as the failure returns outward: node 2's level comes
  // before node 12's.
  EXPECT_EQ(nested.error().message,
            kFloat32Message +
                " (in the reverse-mode body plan of Fori VJP node 2, derived from its body)"
                " (in the reverse-mode body plan of Fori VJP node 12, derived from its body)");

  // A failure of the lister ends the walk as it is.
  const auto unlisted =
      regions::try_for_each_plan(plan_around(RegionNode{region::ForiVjp{.loop_plan = underivable_loop()}}),
                                 counting, autodiff::list_evaluator_plans);
  EXPECT_EQ(unlisted.error().op, "fori_vjp");
  EXPECT_EQ(unlisted.error().message,
            std::string("Fori VJP node 0 cannot build its reverse-mode body plan: ") + kNoReverseMode);

  // A gradient tangent plan of a scan's forward-over-reverse node 9.
  const auto scan = counting_scan();
  // Filling the reverse slot lets listing succeed, so the walk reaches the gradient tangent plans.
  fill_reverse_slot(scan->derivatives, increment_body());
  const auto scan_vjp_jvp = std::make_shared<const TensorScanVjpJvpExecutionPlan>(
      TensorScanVjpJvpExecutionPlan{*scan, "", "", "", {}, {}, {{"a", float32_body()}}, {increment_body()}});
  // Nine constants put the ScanVjpJvp node at id 9.
  NodeList scan_nodes(9, typed(ops::ScalarConstant{0}));
  scan_nodes.push_back(typed(region_op(RegionNode{region::ScanVjpJvp{.plan = scan_vjp_jvp}})));
  EXPECT_EQ(
      cuda::checks::validate_float64_plan(plan_of(std::move(scan_nodes))).error().message,
      kFloat32Message + " (in the gradient tangent plan of Scan VJP JVP node 9, derived from its body)");
}

// The lister ignores the node's real sub-plans. It returns one entry it owns, built on the spot,
// and the walk still descends into that entry.
TEST(TryForEachPlan, ListerSeesTheEnclosingPlanAndOwnedEntriesAreWalked) {
  const TensorExecutionPlan outer = plan_around(RegionNode{region::Fori{0, increment_loop()}});
  std::vector<std::size_t> sizes;
  const auto lister =
      [&](const TensorExecutionPlan& enclosing, NodeId,
          const RegionNode&) -> Result<std::vector<regions::RegionPlan>, UnsupportedOperation> {
    // The lister receives the plan that holds the region node, not a copy.
    EXPECT_EQ(&enclosing, &outer);
    std::vector<regions::RegionPlan> entries;
    entries.push_back(regions::RegionPlan::owned("host-driven loop region", float32_body()));
    return entries;
  };
  // The check is reject_float32_nodes applied to each plan directly. The entry's label
  // "host-driven loop region" becomes the wording of the suffix.
  const auto walked = regions::try_for_each_plan(outer, cuda::checks::reject_float32_nodes, lister);
  EXPECT_EQ(walked.error().message,
            kFloat32Message + " (in the host-driven loop region of Fori node 0, derived from its body)");
}

// ---- target checks --------------------------------------------------------------------------

TEST(PlanChecks, Mlx) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // An extent beyond i32 is reported before the same node's constant; nodes in id order.
  const auto shape_first =
      validate_mlx(plan_of({typed(ops::ScalarConstant{1}), typed(ops::ScalarConstant{kInf}, {2147483648})}));
  EXPECT_EQ(shape_first.error().op, "shape");
  EXPECT_EQ(shape_first.error().message, "MLX shape extent exceeds i32");
  // An extent of exactly 2147483647 (the i32 maximum) is accepted.
  EXPECT_TRUE(validate_mlx(plan_of({typed(ops::Input{"x"}, {2147483647})})).has_value());
  const struct {
    double value;
    const char* text;
  } constants[] = {{kInf, "inf"}, {-kInf, "-inf"}, {std::nan(""), "NaN"}};
  // Node 1's non-finite constant is reported before node 2's oversized extent. Nodes are checked
  // in id order, and each node is checked in full before the next.
  for (const auto& c : constants) {
    const auto refused =
        validate_mlx(plan_of({typed(ops::ScalarConstant{2}), typed(ops::ScalarConstant{c.value}),
                              typed(ops::Input{"x"}, {2147483648})}));
    EXPECT_EQ(refused.error().op, "constant");
    // Infinities print as "inf" and "-inf", and a NaN prints as "NaN", in the message.
    EXPECT_EQ(refused.error().message,
              std::string("MLX backend does not support non-finite constants (node 1 is ") + c.text +
                  "); use a finite bound instead, or run the function on the CPU");
  }
  // Tensor constants are not inspected.
  const auto infinite = TensorConstant(*DynamicTensor::make({1}, {kInf}));
  EXPECT_TRUE(validate_mlx(plan_of({typed(ops::Constant{infinite}, {1})})).has_value());
  EXPECT_TRUE(
      cuda::checks::reject_non_finite_constants(plan_of({typed(ops::Constant{infinite}, {1})})).has_value());
}

TEST(PlanChecks, Cuda) {
  // Node 0 is finite and node 1 is an input, so the NaN at node 2 is the one reported.
  const auto refused = cuda::checks::reject_non_finite_constants(plan_of(
      {typed(ops::ScalarConstant{0.5}), typed(ops::Input{"x"}), typed(ops::ScalarConstant{std::nan("")})}));
  EXPECT_EQ(refused.error().op, "constant");
  EXPECT_EQ(refused.error().message,
            "CUDA backend does not support non-finite constants (node 2 is NaN); use a finite bound instead, "
            "or run "
            "the function on the CPU");
  // Bool and float64 nodes pass the float64 precision check; the first float32 node fails.
  EXPECT_TRUE(
      cuda::checks::reject_float32_nodes(plan_of({typed(ops::Input{"m"}, {}, Bool), typed(ops::Input{"x"})}))
          .has_value());
  // Node 1 is the first float32 node and is reported with op name "input". The float32 compare at
  // node 2 is never reached.
  const auto float32 = cuda::checks::reject_float32_nodes(
      plan_of({typed(ops::Input{"x"}), typed(ops::Input{"y"}, {}, F32),
               typed(ops::Compare{0, 1, TensorComparison::Less}, {}, F32)}));
  EXPECT_EQ(float32.error().op, "float32");
  EXPECT_EQ(
      float32.error().message,
      "CUDA precision=\"float64\" cannot execute float32 node 1 (input): the float64 lowering runs every "
      "floating node in double; cast the value to float64 or use the default precision");
}

// The CUDA validation walks a conditional's branches unlabelled, and a loop that runs
// from the host through the region programs of its host-driven form, labelled; an unbuilt
// derivative slot is not a failure here.
TEST(PlanChecks, CudaValidationWalksTheRegionBodies) {
  // The expected message below names node 0 of this body as the -inf constant.
  const TensorExecutionPlan infinite_body = body([](TensorIr& g) {
    return *g.add(input(g, "c", {}, F64), g.scalar_constant(-kInf));
  });
  const std::string message =
      "CUDA backend does not support non-finite constants (node 0 is -inf); use a finite bound instead, or "
      "run the function on the CPU";
  // The infinite body is the false branch. Its error returns unlabelled with op "constant".
  const auto cond = shared(TensorCondExecutionPlan::make(increment_body(), infinite_body));
  const auto in_branch = cuda::validate_plan(plan_around(RegionNode{region::Cond{0, cond}}));
  ASSERT_FALSE(in_branch.has_value());
  EXPECT_EQ(in_branch.error().op, "constant");
  EXPECT_EQ(in_branch.error().message, message);
  const auto fori = shared(TensorForiExecutionPlan::make(0, 2, infinite_body, "c", "i"));
  // No derivative of the loop is built here. The ForiVjp is checked through its host-driven loop
  // region, whose label and node id make up the suffix.
  EXPECT_EQ(cuda::validate_plan(plan_around(RegionNode{region::ForiVjp{.loop_plan = fori}})).error().message,
            message + " (in the host-driven loop region of Fori VJP node 0, derived from its body)");
  // The enclosing plan is checked first.
  const auto outer_first = cuda::validate_plan(
      plan_of({typed(ops::ScalarConstant{kInf}), typed(region_op(RegionNode{region::Fori{0, fori}}))}));
  EXPECT_EQ(outer_first.error().message,
            "CUDA backend does not support non-finite constants (node 0 is inf); use a finite bound instead, "
            "or run the function on the CPU");
  // Neither derivative slot of this loop has been built, yet validation succeeds.
  EXPECT_TRUE(
      cuda::validate_plan(plan_around(RegionNode{region::ForiVjp{.loop_plan = increment_loop()}})).has_value());
}

TEST(PlanChecks, CudaOperationNames) {
  // Both Greater and a Compare with Greater are named "greater". Scalar and tensor constants get
  // different names. Region kinds are named by kind, even when default-constructed.
  const std::pair<TensorOp, const char*> cases[] = {
      {ops::Greater{0, 1}, "greater"},
      {ops::Compare{0, 1, TensorComparison::Greater}, "greater"},
      {ops::Compare{0, 1, TensorComparison::NotEqual}, "not_equal"},
      {ops::ScalarConstant{1}, "constant"},
      {ops::Constant{TensorConstant(*DynamicTensor::make({1}, {1}))}, "tensor_constant"},
      {ops::ExtremumAxis{0, 0, TensorExtremum::Min}, "min_axis"},
      {ops::ExtremumAxis{0, 0, TensorExtremum::Max}, "max_axis"},
      {ops::SumAxis{0, 0}, "sum_axis"},
      {ops::MeanAxis{0, 0}, "mean_axis"},
      {ops::Linalg{0, LinalgKind::SvdVhFull}, "svd_vh_full"},
      {ops::UnaryMath{0, UnaryMathKind::Round}, "round"},
      {ops::BinaryMath{0, 1, BinaryMathKind::Fmod}, "fmod"},
      {ops::CholeskyAd{{0}, CholeskyAdKind::Jvp}, "cholesky_ad"},
      {ops::PadSlice{0, 0, 0}, "pad_slice"},
      {region_op(RegionNode{region::ScanVjpJvp{}}), "scan_vjp_jvp"},
      {region_op(RegionNode{region::While{}}), "while"},
  };
  // Each op is mapped to its name on its own, without a plan.
  for (const auto& [op, name] : cases) EXPECT_EQ(cuda_op_name(op), name);
}

// ---- listing lines ----------------------------------------------------------------------------

TEST(RegionListing, OneLinePerKind) {
  // Both branches have three nodes: increment_body, and c times the constant 3. The line reports
  // true_nodes=3 and false_nodes=3.
  const auto cond = shared(TensorCondExecutionPlan::make(
      increment_body(),
      body([](TensorIr& g) { return *g.mul(input(g, "c", {}, F64), g.scalar_constant(3)); })));
  // The predicate has three nodes (c, limit, compare), and so does the body.
  const auto loop = shared(TensorWhileExecutionPlan::make(body(below_limit_scalar), increment_body(), "c"));
  // A six-node body: c, i, w, c * w, + i, - w.
  const auto fori = shared(TensorForiExecutionPlan::make(0, 5, body([](TensorIr& g) {
                                                           const NodeId c = input(g, "c", {}, F64);
                                                           const NodeId i = input(g, "i", {}, F64);
                                                           const NodeId w = input(g, "w", {}, F64);
                                                           return *g.sub(*g.add(*g.mul(c, w), i), w);
                                                         }),
                                                         "c", "i"));
  // The fori line prints body_nodes from this size, so the assertion pins the expected 6.
  ASSERT_EQ(fori->body.plan.nodes->size(), 6u);
  // The bounds 2 and 7 appear as lower=2 and upper=7 in both scan lines.
  const auto scan = counting_scan(2, 7);
  // The scan body's size is read rather than written out, and it is formatted into the expected
  // scan lines.
  const std::size_t scan_nodes = scan->body.plan.nodes->size();
  // Only the loop plan is given, and the remaining fields take their defaults. The listing line
  // never shows them.
  const auto vjp_jvp =
      std::make_shared<const TensorForiVjpJvpExecutionPlan>(TensorForiVjpJvpExecutionPlan{*fori});
  const auto scan_vjp_jvp =
      std::make_shared<const TensorScanVjpJvpExecutionPlan>(TensorScanVjpJvpExecutionPlan{*scan});

  // Each case pairs a node with the id it is listed under. The id prints as "%id", separately from
  // any group.
  const struct {
    RegionNode node;
    NodeId id;
    std::string line;
  } cases[] = {
      {RegionNode{region::Cond{0, cond}}, 1,
       "%1 = cond(%0, captures=[], true_nodes=3, false_nodes=3) : tensor<f64>"},
      {RegionNode{region::While{2, loop}, {{"limit", 1}}}, 3,
       "%3 = while(carry=%2, captures=[(\"limit\", 1)], predicate_nodes=3, body_nodes=3) : tensor<f64>"},
      {RegionNode{region::Fori{3, fori}, {{"w", 7}}}, 12,
       "%12 = fori(carry=%3, lower=0, upper=5, captures=[(\"w\", 7)], body_nodes=6) : tensor<f64>"},
      {RegionNode{region::ForiJvp{3, 4, fori}, {{"w", 7}, {"a\"b", 8}}, {{"w", 9}}}, 13,
       "%13 = fori_jvp(carry=%3, carry_tangent=%4, lower=0, upper=5, captures=[(\"w\", 7), (\"a\\\"b\", 8)], "
       "tangent_captures=[(\"w\", 9)], body_nodes=6) : tensor<f64>"},
      {RegionNode{region::ForiVjp{3, 4, fori, LoopGradientTarget::carry(), 14}, {{"w", 7}}}, 14,
       "%14 = fori_vjp(group=14, target=Carry) : tensor<f64>"},
      {RegionNode{region::ForiVjp{3, 4, fori, LoopGradientTarget::capture("w\n"), 14}, {{"w", 7}}}, 15,
       "%15 = fori_vjp(group=14, target=External(\"w\\n\")) : tensor<f64>"},
      {RegionNode{region::ForiVjpJvp{3, 4, 5, 6, vjp_jvp, LoopGradientTarget::capture("w"), 16}}, 16,
       "%16 = fori_vjp_jvp(group=16, target=External(\"w\")) : tensor<f64>"},
      {RegionNode{region::Scan{3, scan, TensorScanTarget::Carry, 17}}, 17,
       format(
           "%17 = scan(group=17, target=Carry, lower=2, upper=7, captures=[], body_nodes={}) : tensor<f64>",
           scan_nodes)},
      {RegionNode{region::Scan{3, scan, TensorScanTarget::Outputs, 17}}, 18,
       format(
           "%18 = scan(group=17, target=Outputs, lower=2, upper=7, captures=[], body_nodes={}) : tensor<f64>",
           scan_nodes)},
      {RegionNode{region::ScanVjp{3, 4, 5, scan, LoopGradientTarget::carry(), 19}}, 19,
       "%19 = scan_vjp(group=19, target=Carry) : tensor<f64>"},
      {RegionNode{region::ScanVjpJvp{3, 4, 5, 6, 7, 8, scan_vjp_jvp, LoopGradientTarget::capture("k"), 20},
                  {{"k", 1}},
                  {{"k", 2}}},
       20, "%20 = scan_vjp_jvp(group=20, target=External(\"k\")) : tensor<f64>"},
  };
  // The type text given is appended after " : " unchanged.
  for (const auto& c : cases) EXPECT_EQ(regions::lower_text(c.node, c.id, "tensor<f64>"), c.line);

  // The graph's listing takes the line from the writer it is given; the StableHLO export
  // refuses region nodes.
  TensorIr graph;
  const NodeId carry = input(graph, "c", {}, F64);
  // The region node follows the input, so it is listed as %1 with carry=%0.
  const NodeId region =
      graph.push_node(region_op(RegionNode{region::Fori{carry, increment_loop(0, 3)}}), {}, F64, false);
  // The graph writes its own input line and takes each region line from regions::lower_text. The
  // lines are joined by newlines, with none after the last.
  EXPECT_EQ(graph.lower_text(regions::lower_text),
            "%0 = input[name=c] : tensor<f64>\n"
            "%1 = fori(carry=%0, lower=0, upper=3, captures=[], body_nodes=3) : tensor<f64>");
  // Export stops at the region node and names its kind in the error.
  expect_error(graph.stablehlo_text(region), "StableHLO export does not yet support fori");
}

}  // namespace region_walk_test_local
}  // namespace morvex
