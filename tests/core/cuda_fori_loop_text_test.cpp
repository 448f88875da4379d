// Counted loops as device-loop kernel texts: which bodies lower and the reason of each
// refusal, the tangent names, the gradient plans and their refusals, the kernels' parameter
// lists and the pieces the launchers rely on, the carry tape's size and checkpoint block,
// the capture-gradient writes and their reduction kernels, the group lookup, and which
// node of a program gets which kernel.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cuda/backend/device_loops/fori_launch.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "cuda/text/loops/fori_loops.hpp"
#include "cuda/text/loops/fori_vjp.hpp"
#include "cuda/text/loops/fori_vjp_jvp.hpp"
#include "cuda/text/loops/loop_kernels.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_fori_loop_cases.hpp"
#include "cuda_text_checks.hpp"
#include "tensor_ir/autodiff/loops/forward_over_reverse_plans.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::cuda::text {
namespace cuda_fori_loop_text_test_local {

namespace backend = cuda::backend;

using namespace cuda_fori_loop_cases;
using cuda_fori_loop_cases::input;

// Used throughout to assert on fragments of the generated kernel text rather than on whole
// sources.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Counts matches of `part` in `text`, including overlapping ones, to check how often a kernel
// signature or declaration appears in generated source.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  // Each search resumes one character past the last match, not past its end, so overlapping
  // matches count: "aaa" holds "aa" twice.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A counted loop from `lower` to `upper` over the body `next` builds (carry "c", index "i").
TensorForiExecutionPlan loop_of(const std::function<NodeId(TensorIr&)>& next, std::size_t lower = 0,
                                std::size_t upper = 3) {
  // The callback builds the body graph; its returned node becomes the body's output.
  TensorIr body;
  const NodeId output = next(body);
  // Failures are recorded with the error text rather than aborting, so a broken body shows its
  // reason in the test log.
  Result<TensorExecutionPlan> compiled = compile_region(body, output);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  Result<TensorForiExecutionPlan> plan =
      TensorForiExecutionPlan::make(lower, upper, std::move(*compiled), "c", "i");
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return std::move(*plan);
}

// The id of the first body node holding `Op`.
template <class Op>
NodeId body_node(const TensorForiExecutionPlan& plan) {
  // Scans the body nodes in id order, so the first node of that op kind wins. Refusal messages are
  // compared against this id.
  const NodeList& nodes = *plan.body.plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (std::holds_alternative<Op>(nodes[id].op)) return id;
  }
  // On a miss the failure is recorded, and 0 is returned so the calling expectation can still run.
  ADD_FAILURE() << "no such body node";
  return 0;
}

std::string lowerability(const TensorForiExecutionPlan& plan) {
  // Folds success and refusal into one string, so a single EXPECT_EQ checks either the pass or the
  // exact refusal message.
  const Result<void> lowered = fori_body_is_lowerable(plan);
  return lowered ? std::string("lowerable") : lowered.error();
}

// ---- lowerability ------------------------------------------------------------------------

TEST(CudaForiLowering, ElementwiseBodiesLowerAndEachRefusalNamesItsNode) {
  // Each call adds the carry input of shape [2, 3] to the body being built.
  const auto c = [](TensorIr& g) { return body_input(g, "c", {2, 3}, F32); };
  // A reshape to the carry's own shape [2, 3] is accepted, unlike the reshape to [3, 2] further
  // down.
  EXPECT_EQ(lowerability(loop_of([&](TensorIr& g) {
              return *g.reshape(*g.erf(c(g)), {2, 3});
            })),
            "lowerable");
  // A scalar constant combined with the carry keeps the body element-wise, so it lowers.
  EXPECT_EQ(lowerability(loop_of([&](TensorIr& g) { return *g.add(c(g), g.scalar_constant(0.5)); })),
            "lowerable");

  // erfc is refused, and the message carries the id of the UnaryMath node that body_node finds.
  const TensorForiExecutionPlan erfc = loop_of([&](TensorIr& g) { return *g.erfc(c(g)); });
  EXPECT_EQ(lowerability(erfc),
            format("body node {} uses unsupported erfc operation", body_node<ops::UnaryMath>(erfc)));
  // A reshape to another shape of the same elements is no element-wise step.
  const TensorForiExecutionPlan reshaped = loop_of([&](TensorIr& g) {
    // The first Reshape in node order is the one to [3, 2], so the refusal names that node rather
    // than the reshape back to [2, 3].
    return *g.reshape(*g.mul(*g.reshape(c(g), {3, 2}), input(g, "w", {3, 2}, F32)), {2, 3});
  });
  EXPECT_EQ(lowerability(reshaped),
            format("body node {} uses unsupported reshape operation", body_node<ops::Reshape>(reshaped)));
  // A sum folds many elements into one, so the Sum node is the reason for refusal.
  const TensorForiExecutionPlan summed = loop_of([&](TensorIr& g) {
    return *g.add(c(g), *g.broadcast_to(*g.sum(c(g)), {2, 3}));
  });
  EXPECT_EQ(lowerability(summed),
            format("body node {} uses unsupported sum operation", body_node<ops::Sum>(summed)));
  // An inline [2, 3] array constant is refused; the message names where arrays must come from
  // instead.
  const TensorForiExecutionPlan table = loop_of([&](TensorIr& g) {
    return *g.mul(c(g), g.constant(value({2, 3}, {1, 2, 3, 4, 5, 6}, F32), false));
  });
  EXPECT_EQ(lowerability(table),
            format("body node {} is an array constant; fused CUDA device loops read arrays only "
                   "through captures",
                   body_node<ops::Constant>(table)));

  // The plan compiler keeps a body's non-finite constants (the plan checks refuse them for
  // a whole program); the lowering refuses them on its own.
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The body is compiled with a finite 0.5 first, and that constant is then swapped for NaN or
    // infinity on a copy of the node list.
    TensorForiExecutionPlan plan = loop_of([&](TensorIr& g) { return *g.add(c(g), g.scalar_constant(0.5)); });
    // The plan holds its nodes through a shared pointer to a const list, so edits go into a copy
    // that is installed again afterwards.
    NodeList nodes = *plan.body.plan.nodes;
    const NodeId constant = body_node<ops::ScalarConstant>(plan);
    nodes[constant].op = ops::ScalarConstant{bad};
    plan.body.plan.nodes = std::make_shared<const NodeList>(std::move(nodes));
    // Both NaN and infinity give the same refusal, naming the edited constant's node.
    EXPECT_EQ(lowerability(plan), format("body node {} uses unsupported constant operation", constant));
  }
}

// The body's erfc would itself be refused, so each earlier message below shows that the shape and
// input checks run first.
TEST(CudaForiLowering, ShapesAndInputsAreCheckedBeforeAnyNode) {
  const TensorForiExecutionPlan plan = loop_of([](TensorIr& g) {
    return *g.erfc(input(g, "c", {2, 3}, F32));
  });
  TensorForiExecutionPlan missing = plan;
  // Renaming the carry leaves no capture called "gone", which is the first failure reported.
  missing.carry_name = "gone";
  EXPECT_EQ(lowerability(missing), "fori loop carry capture is missing");
  // A body whose output is not the carry's shape is refused before its erfc is seen.
  TensorForiExecutionPlan wider = plan;
  // Declaring the carry as [6] keeps the element count of the [2, 3] output at 6, yet the plan is
  // refused: shapes are compared, not counts.
  wider.body.captures["c"] = Shape{6};
  EXPECT_EQ(lowerability(wider), "body output shape does not match carry shape");
  // The capture name itself contains quote characters. After it is erased from the captures, the
  // message shows the name quoted with its inner quotes escaped.
  TensorForiExecutionPlan undeclared = loop_of([](TensorIr& g) {
    return *g.add(input(g, "c", {2, 3}, F32), input(g, "\"w\"", {3}, F32));
  });
  undeclared.body.captures.erase("\"w\"");
  EXPECT_EQ(lowerability(undeclared), "body input \"\\\"w\\\"\" is not a declared capture");
}

// ---- the loop and its forward mode ------------------------------------------------------------

TEST(CudaForiKernels, TheForwardKernelWithoutCapturesTakesTheCarryTheOutputAndTheCount) {
  // Lower and upper are both 3, so the loop runs zero times, and the body reads no captures.
  const TensorForiExecutionPlan plan =
      loop_of([](TensorIr& g) { return *g.mul(input(g, "c", {4}, F32), g.scalar_constant(0.5)); }, 3, 3);
  // Node id 7 gives the kernel name morvex_node_7; with no captures, only the carry, the output
  // and the count remain as parameters.
  const std::string text = fori_node_kernel_source(7, plan, {}).value();
  EXPECT_TRUE(
      text.starts_with("extern \"C\" __global__ void morvex_node_7(const float* initial_carry, float* out, "
                       "unsigned long long count) {\n"))
      << text;
  // The bounds are baked into the text as unsigned long long literals; with 3 to 3 the body never
  // runs, so out gets the initial carry.
  EXPECT_TRUE(contains(text, "for (unsigned long long step = 3ULL; step < 3ULL; ++step) {")) << text;
  // Each thread writes its final carry element at its own index, closing the kernel.
  EXPECT_TRUE(contains(text, "out[index] = carry;\n}\n")) << text;
}

// Positions follow the sorted input names, and the index input gets no tangent name.
TEST(CudaForiKernels, TangentNamesSkipTheIndexAndMoveAwayFromEveryNameTaken) {
  // Body inputs a, c (the carry) and i (the index): positions 0, 1 and 2.
  const TensorForiExecutionPlan plan = loop_of([](TensorIr& g) {
    // The index input "i" is cast to float32 and added, so it is read by the body but still gets
    // no tangent.
    const NodeId index = *g.cast(input(g, "i", {}, F64), F32);
    return *g.add(*g.mul(input(g, "c", {2}, F32), input(g, "a", {2}, F32)), index);
  });
  // With "i" skipped, "a" and "c" take positions 0 and 1, and each gets the default tangent name
  // for its position.
  EXPECT_EQ(fori_jvp_tangent_names(plan),
            (std::map<std::string, std::string, std::less<>>{{"a", "__morvex_cuda_fori_jvp_tangent_0"},
                                                             {"c", "__morvex_cuda_fori_jvp_tangent_1"}}));
  // An input bearing the name of position 1's tangent pushes that tangent to one "_" more;
  // then the second input's own name collides with the tangent chosen for the first.
  const TensorForiExecutionPlan taken = loop_of([](TensorIr& g) {
    // Sorted, the names put "..._0_" at position 0, "..._2" at position 1 and "c" at position 2.
    // Position 0 keeps "..._0" because no input is named exactly that. Position 2's default
    // "..._2" is an input's name, so "c" gets "..._2_".
    const NodeId c = input(g, "c", {2}, F32);
    return *g.add(*g.add(c, input(g, "__morvex_cuda_fori_jvp_tangent_0_", {2}, F32)),
                  input(g, "__morvex_cuda_fori_jvp_tangent_2", {2}, F32));
  });
  // Positions: "__..._0_" 0, "__..._2" 1, "c" 2.
  EXPECT_EQ(fori_jvp_tangent_names(taken),
            (std::map<std::string, std::string, std::less<>>{
                {"__morvex_cuda_fori_jvp_tangent_0_", "__morvex_cuda_fori_jvp_tangent_0"},
                {"__morvex_cuda_fori_jvp_tangent_2", "__morvex_cuda_fori_jvp_tangent_1"},
                {"c", "__morvex_cuda_fori_jvp_tangent_2_"}}));
}

TEST(CudaForiKernels, TheForwardModeKernelTakesTwoNPlusFourParametersAndStoresTheTangent) {
  // The first shared case reads captures "s" and "w" besides the carry, which the capture list
  // below binds by name.
  const LoopCase& c = loop_cases()[0];
  const TensorForiExecutionPlan plan = loop_plan(c, 4, F32);
  // Three captures, the third no body input, to count 2n + 4 = 10 parameters.
  const std::vector<CaptureBinding> captures{{"s", 4}, {"w", 3}, {"unused", 9}};
  // Values occupy capture_0 to capture_2 and tangents capture_3 to capture_5, in list order.
  const std::string text = fori_jvp_node_kernel_source(11, plan, captures).value();
  EXPECT_TRUE(
      contains(text,
               "morvex_node_11(const float* capture_0, const float* capture_1, const float* capture_2, "
               "const float* capture_3, const float* capture_4, const float* capture_5, const float* "
               "initial_carry, const float* initial_carry_tangent, float* out, unsigned long long "
               "count)"))
      << text;
  // w's tangent is the tangent slot of w's position 1: capture_4.
  EXPECT_TRUE(contains(text, "capture_4[")) << text;
  // "unused" is never read by the body, so its tangent slot capture_5 is declared but never
  // indexed.
  EXPECT_FALSE(contains(text, "capture_5[")) << text;
  // The forward-mode kernel outputs the carry's tangent, not the carry.
  EXPECT_TRUE(contains(text, "out[index] = carry_tangent;\n}\n")) << text;
  // A capture list without a capture the body reads.
  EXPECT_EQ(fori_jvp_node_kernel_source(11, plan, {{"w", 3}}).error(), "CUDA Fori JVP has no capture \"s\"");
}

// ---- reverse mode ----------------------------------------------------------------------------

TEST(CudaForiVjp, CapturesMustBroadcastOntoTheCarryAndTheCotangentNameMustBeFree) {
  // A [1, 3] capture broadcasts along the rows of the [2, 3] carry, so its gradient plan builds.
  const TensorForiExecutionPlan row = loop_of([](TensorIr& g) {
    return *g.mul(input(g, "c", {2, 3}, F32), input(g, "w", {1, 3}, F32));
  });
  EXPECT_TRUE(fori_vjp_plan(row, TensorForiVjpTarget::capture("w")).has_value());
  // No element-wise body broadcasts such captures to its carry: the shapes are set on the
  // plan, which is what the check reads.
  for (const Shape& w : {Shape{3, 1}, Shape{1, 2, 3}}) {
    // Overwriting the external capture shape is enough to trigger the check. [3, 1] fails because
    // 3 cannot broadcast to 2, and [1, 2, 3] has more axes than the carry.
    TensorForiExecutionPlan refused = row;
    refused.external_captures["w"] = w;
    // The check covers every capture, so even a carry-target plan is refused.
    EXPECT_EQ(fori_vjp_plan(refused, TensorForiVjpTarget::carry()).error(),
              format("capture \"w\" shape {} cannot broadcast to carry shape [2, 3]", list_form(w)));
  }
  // A capture that takes the reserved internal cotangent name clashes with the name the gradient
  // plan uses for the cotangent.
  const TensorForiExecutionPlan collides = loop_of([](TensorIr& g) {
    return *g.mul(input(g, "c", {2, 3}, F32), input(g, std::string(kForiVjpCotangentName), {1, 3}, F32));
  });
  // The collision is reported for both the carry target and a target that is that capture itself.
  for (const TensorForiVjpTarget& target :
       {TensorForiVjpTarget::carry(), TensorForiVjpTarget::capture(std::string(kForiVjpCotangentName))}) {
    EXPECT_EQ(fori_vjp_plan(collides, target).error(),
              "CUDA Fori VJP internal cotangent name collides with a body capture");
  }
  // Every ForiVjp node of such a loop stays off the device, with that reason.
  const RegionNode node{region::ForiVjp{0, 1, std::make_shared<const TensorForiExecutionPlan>(collides),
                                        TensorForiVjpTarget::carry(), 2},
                        {{std::string(kForiVjpCotangentName), 0}},
                        {}};
  // A returned value means the node was judged as a loop; its error carries the same reason as the
  // plan builder.
  const std::optional<Result<void>> lowering = fori_loop_lowering(node);
  ASSERT_TRUE(lowering.has_value());
  EXPECT_EQ(lowering->error(), "CUDA Fori VJP internal cotangent name collides with a body capture");
  // "v" is not read by the body, so no gradient plan can be built for it.
  EXPECT_EQ(fori_vjp_plan(row, TensorForiVjpTarget::capture("v")).error(),
            "CUDA Fori VJP body has no gradient for \"v\"");
}

TEST(CudaForiVjp, ACaptureReadOnlyThroughAComparisonHasNoElementwiseContribution) {
  // Its gradient is zeros of its own shape, with no per-element contribution to find.
  const TensorForiExecutionPlan plan = loop_of([](TensorIr& g) {
    // "w" reaches the output only through a comparison, which feeds the select's condition.
    const NodeId c = input(g, "c", {2, 3}, F32);
    return *g.where_select(*g.compare(c, input(g, "w", {1, 3}, F32), TensorComparison::Less), c,
                           *g.mul(c, g.scalar_constant(0.5)));
  });
  // Building this plan needs an element-wise [2, 3] contribution under the reduction to w's [1,
  // 3]; none exists, so the build fails.
  const Result<TensorExecutionPlan> gradient = fori_vjp_plan(plan, TensorForiVjpTarget::capture("w"));
  ASSERT_FALSE(gradient.has_value());
  EXPECT_TRUE(
      gradient.error().starts_with("CUDA broadcast VJP reduction did not expose an elementwise contribution "
                                   "of shape [2, 3]; stopped at "))
      << gradient.error();
  // The message ends with the node where the search stopped and that node's shape, [1, 3].
  EXPECT_TRUE(gradient.error().ends_with(" with shape [1, 3]")) << gradient.error();
}

TEST(CudaForiVjp, AOneTargetKernelAndAGroupKernelOfTheCarryAndACapture) {
  const LoopCase& c = loop_cases()[0];
  const TensorForiExecutionPlan plan = loop_plan(c, 6, F32);
  const std::vector<CaptureBinding> captures{{"s", 4}, {"w", 3}};
  // For the carry target, the kernel takes the captures, initial carry, output cotangent and carry
  // tape, then a single out.
  const std::string carry =
      fori_vjp_node_kernel_source(5, plan, captures, TensorForiVjpTarget::carry()).value();
  EXPECT_TRUE(
      contains(carry,
               "morvex_node_5(const float* capture_0, const float* capture_1, const float* "
               "initial_carry, const float* output_cotangent, float* carry_tape, float* out, unsigned "
               "long long count)"));
  // For the carry target, the cotangent is replaced each reverse step by the step's contribution,
  // with no accumulator.
  EXPECT_TRUE(contains(carry, "cotangent = contribution;"));
  EXPECT_TRUE(contains(carry, "out[index] = cotangent;\n}\n"));
  // The carry has the carry's shape, so no reduction kernel follows the loop kernel.
  EXPECT_EQ(occurrences(carry, "__global__"), 1u);
  // A scalar capture's lanes are folded by a reduction kernel after the loop kernel.
  const std::string scalar =
      fori_vjp_node_kernel_source(5, plan, captures, TensorForiVjpTarget::capture("s")).value();
  EXPECT_TRUE(contains(scalar, "gradient += contribution;\n    cotangent = ")) << scalar;
  EXPECT_TRUE(
      contains(scalar, "out[index] = gradient;\n}\nextern \"C\" __global__ void morvex_node_5_capture_0("))
      << scalar;

  // A group kernel serves several targets of one loop in a single reverse sweep, with one out_j
  // per target in list order.
  const std::string group =
      fori_vjp_group_kernel_source(8, plan, captures,
                                   {TensorForiVjpTarget::carry(), TensorForiVjpTarget::capture("w")})
          .value();
  EXPECT_TRUE(contains(group, "float* carry_tape, float* out_0, float* out_1, unsigned long long count)"));
  // Only the capture member needs a float accumulator; the carry member reads the running
  // cotangent, so no gradient_0 is declared.
  EXPECT_EQ(occurrences(group, "float gradient_"), 1u) << group;
  // gradient_1 is zeroed once per thread before the reverse loop starts, so it sums over all
  // steps.
  EXPECT_TRUE(contains(group, "float gradient_1 = 0.0f;\n    for (unsigned long long reverse = 8ULL;"))
      << group;
  EXPECT_FALSE(contains(group, "gradient_0"));
  // The carry's write must come before the capture's write in the text.
  const std::size_t carry_write = group.find("out_0[index] = cotangent;");
  const std::size_t capture_write = group.find("out_1[index] = gradient_1;");
  ASSERT_NE(carry_write, std::string::npos);
  ASSERT_NE(capture_write, std::string::npos);
  EXPECT_LT(carry_write, capture_write);
  // w's [1, 3] shape needs folding, so a reduction kernel named after member index 1 is emitted.
  EXPECT_TRUE(
      contains(group, "morvex_node_8_capture_1(const float* lanes, float* out, unsigned long long count)"));
  // Captures only: the cotangent still runs through every step, and no carry write.
  const std::string captures_only =
      fori_vjp_group_kernel_source(8, plan, captures,
                                   {TensorForiVjpTarget::capture("w"), TensorForiVjpTarget::capture("s")})
          .value();
  EXPECT_TRUE(contains(captures_only, "    cotangent = ([&]"));
  EXPECT_FALSE(contains(captures_only, "[index] = cotangent;"));
  // A group target naming a capture absent from the list is refused.
  EXPECT_EQ(fori_vjp_group_kernel_source(8, plan, captures, {TensorForiVjpTarget::capture("v")}).error(),
            "CUDA Fori VJP has no capture \"v\"");
}

// ---- forward over reverse ------------------------------------------------------------------

TEST(CudaForiVjpJvp, CapturesOfTheCarrysShapeAndEveryDirectionalGradientPlan) {
  const TensorForiExecutionPlan loop = loop_plan(carry_shaped_case(), 5, F32);
  // The carry-shaped case has captures of the carry's own shape, which forward-over-reverse
  // lowering requires, as the broadcast case at the end shows.
  const TensorForiVjpJvpExecutionPlan plan = autodiff::fori_vjp_jvp_plan(loop, "ns").value();
  // One capture still yields capture_0 and capture_1 in the signature: its value and its tangent.
  const std::vector<CaptureBinding> captures{{"w", 3}};
  const std::string text =
      fori_vjp_jvp_node_kernel_source(4, plan, captures, TensorForiVjpTarget::carry()).value();
  // Both the carry and its tangent get tapes, since the reverse sweep needs each at every step.
  EXPECT_TRUE(
      contains(text,
               "morvex_node_4(const float* capture_0, const float* capture_1, const float* "
               "initial_carry, const float* initial_carry_tangent, const float* output_cotangent, const "
               "float* output_cotangent_tangent, float* carry_tape, float* carry_tangent_tape, float* "
               "out, unsigned long long count)"));
  // The carry target's output is the tangent of the cotangent.
  EXPECT_TRUE(contains(text, "out[index] = cotangent_tangent;\n}\n"));
  // A capture target's output is its accumulated directional gradient.
  EXPECT_TRUE(
      contains(fori_vjp_jvp_node_kernel_source(4, plan, captures, TensorForiVjpTarget::capture("w")).value(),
               "out[index] = gradient;\n}\n"));

  TensorForiVjpJvpExecutionPlan without_w = plan;
  // Without w's directional gradient plan, kernel generation for w fails with the reason below.
  without_w.gradient_tangent_plans.erase("w");
  EXPECT_EQ(
      fori_vjp_jvp_node_kernel_source(4, without_w, captures, TensorForiVjpTarget::capture("w")).error(),
      "CUDA Fori VJP JVP has no directional gradient plan for \"w\"");
  // Lowerability runs the generator: the plan the kernel needs but lacks is its reason.
  EXPECT_EQ(fori_vjp_jvp_is_lowerable(without_w, TensorForiVjpTarget::capture("w")).error(),
            "CUDA Fori VJP JVP has no directional gradient plan for \"w\"");
  // The carry target never needs w's plan, so it still lowers.
  EXPECT_TRUE(fori_vjp_jvp_is_lowerable(without_w, TensorForiVjpTarget::carry()).has_value());
  TensorForiVjpJvpExecutionPlan without_carry = plan;
  // Removing the carry's plan, keyed "c", breaks even a capture target, since the cotangent
  // tangent is advanced through it every step.
  without_carry.gradient_tangent_plans.erase("c");
  EXPECT_EQ(fori_vjp_jvp_is_lowerable(without_carry, TensorForiVjpTarget::capture("w")).error(),
            "CUDA Fori VJP JVP has no carry directional gradient plan");
  TensorForiVjpJvpExecutionPlan without_name = plan;
  // The tangent name of the cotangent is required for every target, so the carry target fails too.
  without_name.tangent_names.erase(plan.cotangent_name);
  EXPECT_EQ(fori_vjp_jvp_is_lowerable(without_name, TensorForiVjpTarget::carry()).error(),
            "CUDA Fori VJP JVP has no cotangent tangent name");

  // The first case's scalar capture "s" only broadcasts onto the carry. This lowering refuses
  // that, although the VJP kernels above accept it.
  const TensorForiVjpJvpExecutionPlan broadcast =
      autodiff::fori_vjp_jvp_plan(loop_plan(loop_cases()[0], 5, F32), "ns").value();
  EXPECT_EQ(fori_vjp_jvp_is_lowerable(broadcast, TensorForiVjpTarget::carry()).error(),
            "CUDA Fori VJP JVP capture \"s\" shape [] must match carry shape [2, 3]");
}

// ---- tapes ---------------------------------------------------------------------------------

TEST(CudaCarryTapes, BlocksAndSlotsByTripCount) {
  // The capture "w" has the carry's shape, so checkpointing is allowed in these rows.
  const Shape carry{2, 3};
  const CaptureShapes same{{"w", {2, 3}}};
  struct Case {
    std::size_t span;
    std::optional<std::size_t> block;
    std::size_t slots;
  };
  // Without a block, slots are span + 1, for example 5 for span 4. With block b, the slots are the
  // checkpoints plus b replay slots: span 6, block 3 gives checkpoints after 0 and 3, 2 + 3 = 5;
  // span 10, block 4 gives 3 + 4 = 7; span 100, block 10 gives 10 + 10 = 20.
  for (const Case& c : {Case{0, std::nullopt, 1}, Case{4, std::nullopt, 5}, Case{5, std::nullopt, 6},
                        Case{6, 3, 5}, Case{10, 4, 7}, Case{100, 10, 20}}) {
    SCOPED_TRACE(c.span);
    // Starting at 7 shows that only the span upper - lower matters. The arguments are capture
    // shapes, an optional per-step output shape, and whether checkpointing is allowed.
    const std::optional<std::size_t> block =
        loop_checkpoint_block(7, 7 + c.span, carry, same, std::nullopt, true);
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(loop_tape_states(7, 7 + c.span, block), c.slots);
    // A capture of another shape, a per-step output of another shape, or checkpointing
    // not allowed: every carry is stored.
    const Shape row{1, 3};
    // A [1, 3] capture, a [1, 3] per-step output, or the flag off each disable checkpointing.
    EXPECT_EQ(loop_checkpoint_block(7, 7 + c.span, carry, {{"w", {1, 3}}}, std::nullopt, true), std::nullopt);
    EXPECT_EQ(loop_checkpoint_block(7, 7 + c.span, carry, same, std::span<const std::size_t>(row), true),
              std::nullopt);
    EXPECT_EQ(loop_checkpoint_block(7, 7 + c.span, carry, same, std::nullopt, false), std::nullopt);
  }
  // Upper below lower has no tape.
  EXPECT_EQ(loop_tape_states(5, 4, std::nullopt), std::nullopt);
  // The largest size_t span makes span + 1 overflow, so the count is refused.
  EXPECT_EQ(loop_tape_states(0, std::numeric_limits<std::size_t>::max(), std::nullopt), std::nullopt);
  // Forcing a block of one still yields no countable tape for that span.
  EXPECT_EQ(loop_tape_states(0, std::numeric_limits<std::size_t>::max(), std::size_t{1}), std::nullopt);

  // The tape of a loop plan, for its text and its launch alike.
  const LoopCase& broadcast = loop_cases()[0];
  // These counts match the table's span-100 row: 101 slots for the broadcast case without blocks,
  // 20 for the carry-shaped case with blocks of 10.
  EXPECT_EQ(fori_carry_tape(loop_plan(broadcast, 100, F32)).value().slots, 101u);
  EXPECT_EQ(fori_carry_tape(loop_plan(carry_shaped_case(), 100, F32)).value().slots, 20u);
}

// A tape whose slot count or size does not fit the address space is refused before any
// buffer is asked for.
TEST(CudaCarryTapes, ATapeBeyondTheAddressSpaceIsRefused) {
  // The error text is passed in by the caller, which gets it back unchanged on overflow.
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::string_view kOverflow = "CUDA Fori VJP JVP carry tape size overflowed usize";
  // Without checkpoints (a broadcast capture) the slot count span + 1 overflows.
  TensorForiExecutionPlan endless = loop_plan(loop_cases()[0], 4, F32);
  // Pushing upper to the maximum makes the unblocked slot count overflow.
  endless.upper = kMax;
  EXPECT_EQ(backend::fori_tape_elements(endless, kOverflow).error(), kOverflow);
  // With them, 2^33 slots of a carry of 2^31 elements overflow the product.
  TensorForiExecutionPlan huge = loop_plan(carry_shaped_case(), 4, F32);
  huge.upper = kMax;
  // The carry and w both get 2^31 elements and stay the same shape, so checkpointing remains
  // allowed; the overflow comes from slots times elements.
  huge.body.captures["c"] = Shape{std::size_t{1} << 31};
  huge.external_captures["w"] = Shape{std::size_t{1} << 31};
  EXPECT_EQ(backend::fori_tape_elements(huge, kOverflow).error(), kOverflow);
  // 20 slots of a [2, 3] carry give 120 tape elements.
  EXPECT_EQ(backend::fori_tape_elements(loop_plan(carry_shaped_case(), 100, F32), kOverflow).value(),
            20u * 6u);
}

TEST(CudaCarryTapes, TheFragmentsOfABlockOfFourOverTenSteps) {
  // Span 0 to 10, no tangent, block 4. Slot 0 is stored before the loop, and slots 1 and 2 after
  // offsets 4 and 8. Offset 10 is not stored because it is past the last step.
  const LoopTapeSource source = loop_tape_source(0, 10, "count", "next", std::nullopt, std::size_t{4});
  // Checkpoints after 0, 4 and 8 steps (slots 0 to 2), none after the last step.
  EXPECT_EQ(
      source.forward,
      "carry_tape[(0ULL) * count + index] = carry;\nfor (unsigned long long step = 0ULL; step < 10ULL; "
      "++step) "
      "{ float loop_index = (float)step; carry = next; unsigned long long offset = step - 0ULL + 1ULL; if "
      "(offset % 4ULL == 0ULL && step + 1ULL < 10ULL) { carry_tape[(offset / 4ULL) * count + index] = carry; "
      "} }\n");
  // The last block [8, 10) ends at 10, not 12: its replay runs one step.
  EXPECT_EQ(
      source.restore,
      "unsigned long long block_start = (step - 0ULL) / 4ULL * 4ULL + 0ULL; unsigned long long block_end = "
      "10ULL; if (10ULL - block_start > 4ULL) block_end = block_start + 4ULL; if (step + 1ULL == block_end) "
      "{ "
      "carry = carry_tape[((block_start - 0ULL) / 4ULL) * count + index]; carry_tape[(3ULL) * count + index] "
      "= "
      "carry; for (unsigned long long replay = block_start; replay + 1ULL < block_end; ++replay) { float "
      "loop_index = (float)replay; carry = next; carry_tape[(3ULL + replay - block_start + 1ULL) * count + "
      "index] = carry; } } carry = carry_tape[(3ULL + step - block_start) * count + index];");
  // Span 2 to 3 with a tangent and no block. Every carry and tangent has its own slot, indexed by
  // step - lower.
  const LoopTapeSource tangent =
      loop_tape_source(2, 3, "count", "next", std::string_view("dnext"), std::nullopt);
  EXPECT_EQ(
      tangent.restore,
      "carry = carry_tape[(step - 2ULL) * count + index]; carry_tangent = carry_tangent_tape[(step - 2ULL) * "
      "count + index];");
  // next and dnext are both evaluated into temporaries before carry or carry_tangent changes, so
  // the tangent expression sees the pre-step carry.
  EXPECT_TRUE(contains(tangent.forward,
                       "float checkpoint_next = next; float checkpoint_next_tangent = dnext; carry = "
                       "checkpoint_next; carry_tangent = checkpoint_next_tangent;"));
}

// ---- capture gradients -----------------------------------------------------------------------

TEST(CudaCaptureGradients, WritesAndReductionKernelsByShape) {
  // The arguments are the loop kernel name, capture index, output buffer, per-lane gradient
  // expression, carry shape and capture shape.
  const auto write = [](Shape carry, Shape capture) {
    return capture_gradient_write("morvex_node_7", 0, "out", "gradient", carry, capture);
  };
  // Equal shapes need one write per lane and no reduction kernel.
  EXPECT_EQ(write({4, 3}, {4, 3}).value().statement, "out[index] = gradient;");
  EXPECT_EQ(write({4, 3}, {4, 3}).value().kernel, "");
  for (const auto& [carry, capture] : {std::pair<Shape, Shape>{{4, 3}, {1, 4, 3}}, {{12}, {12, 1}}}) {
    // Shapes that differ only by size-one axes keep one lane per element, so there is still no
    // kernel.
    EXPECT_EQ(write(carry, capture).value().statement, "out[index] = 0.0f + gradient;");
    EXPECT_EQ(write(carry, capture).value().kernel, "");
  }
  for (const auto& [carry, capture] : {std::pair<Shape, Shape>{{4, 3}, {2, 4, 3}}, {{4, 3}, {5}}}) {
    // [2, 4, 3] has more elements than the carry, and [5] does not match its trailing 3; both are
    // refused.
    EXPECT_EQ(write(carry, capture).error(),
              format("CUDA loop VJP capture shape {} does not broadcast to the carry "
                     "shape {}",
                     list_form(capture), list_form(carry)));
  }
  // A [3] capture against [4, 3]: each lane writes its gradient into the lanes buffer. Output j
  // then sums lanes j, j + 3, j + 6 and j + 9 over the four rows.
  const CaptureGradientWrite row = write({4, 3}, {3}).value();
  EXPECT_EQ(row.statement, "out[index] = gradient;");
  EXPECT_EQ(row.kernel,
            "extern \"C\" __global__ void morvex_node_7_capture_0(const float* lanes, float* out, unsigned "
            "long long "
            "count) {\n"
            "    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
            "    if (index >= count) return;\n"
            "    unsigned long long base = ((index / 1ULL) % 3ULL) * 1ULL;\n"
            "    float value = 0.0f;\n"
            "    for (unsigned long long k = 0ULL; k < 4ULL; ++k) value += lanes[base + ((k / 1ULL) % 4ULL) "
            "* 3ULL];\n"
            "    out[index] = value;\n"
            "}\n");
  // 300 lanes per element: one block of 256 threads per element, adding in double.
  const std::string wide =
      capture_gradient_write("morvex_node_2", 3, "out_3", "gradient_3", Shape{2, 300}, Shape{2, 1})
          .value()
          .kernel;
  EXPECT_TRUE(wide.starts_with("extern \"C\" __global__ void morvex_node_2_capture_3(")) << wide;
  EXPECT_TRUE(contains(wide, "    unsigned long long index = blockIdx.x;\n")) << wide;
  EXPECT_TRUE(contains(wide, "__shared__ double partial[256];")) << wide;
  EXPECT_TRUE(contains(wide,
                       "for (unsigned long long k = thread; k < 300ULL; k += 256ULL) value += "
                       "(double)lanes[base + ((k / 1ULL) % 300ULL) * 1ULL];"))
      << wide;
  // The reduction kernel's name is the loop kernel's name plus "_capture_" and the member index.
  EXPECT_EQ(capture_reduction_kernel_name("morvex_node_7", 1), "morvex_node_7_capture_1");
}

TEST(CudaCaptureGradients, TheElementwiseContributionBelowTheReductions) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F32);
  const NodeId contribution = *g.mul(x, x);
  // The [2, 3] product is summed over axis 0 and reshaped to [1, 3], as a broadcast gradient would
  // be.
  const NodeId folded = *g.reshape(*g.sum_axis(contribution, 0), {1, 3});
  // Walking down from the reshaped sum finds the element-wise product of shape [2, 3].
  EXPECT_EQ(vjp_elementwise_output_node(g.nodes(), folded, Shape{1, 3}, Shape{2, 3}), contribution);
  // A node already of element shape is its own contribution.
  EXPECT_EQ(vjp_elementwise_output_node(g.nodes(), contribution, Shape{2, 3}, Shape{2, 3}), contribution);
  // [3, 1] cannot broadcast to [2, 3], so the target shape is refused before any walk.
  EXPECT_EQ(vjp_elementwise_output_node(g.nodes(), folded, Shape{3, 1}, Shape{2, 3}).error(),
            "CUDA VJP target shape [3, 1] cannot broadcast to element shape [2, 3]");
  // Node 99 does not exist in this graph.
  EXPECT_EQ(vjp_elementwise_output_node(g.nodes(), 99, Shape{3}, Shape{2, 3}).error(),
            "CUDA VJP output node 99 is missing");
  // A bare [1, 3] input is no reduction; the walk stops at it and the message shows the node and
  // its shape.
  const NodeId row = input(g, "r", {1, 3}, F32);
  EXPECT_EQ(
      vjp_elementwise_output_node(g.nodes(), row, Shape{1, 3}, Shape{2, 3}).error(),
      "CUDA broadcast VJP reduction did not expose an elementwise contribution of shape [2, 3]; stopped at "
      "Input { name: \"r\" } with shape [1, 3]");
}

// ---- groups and the program's kernels -------------------------------------------------------

TEST(CudaForiVjpGroups, MembersInNodeOrderSharingTheirBindings) {
  const auto plan = std::make_shared<const TensorForiExecutionPlan>(loop_plan(loop_cases()[0], 4, F32));
  TensorIr g;
  // Both members share carry, cotangent, plan, captures and group id 40; only the target differs.
  const NodeId carry = input(g, "c0", {2, 3}, F32);
  const NodeId cotangent = input(g, "g", {2, 3}, F32);
  const NodeId other = input(g, "h", {2, 3}, F32);
  const std::vector<CaptureBinding> captures{{"s", input(g, "s", {}, F32)},
                                             {"w", input(g, "w", {1, 3}, F32)}};
  const NodeId first =
      regions::fori_vjp(g, carry, cotangent, *plan, captures, TensorForiVjpTarget::carry(), 40).value();
  const NodeId second =
      regions::fori_vjp(g, carry, cotangent, *plan, captures, TensorForiVjpTarget::capture("w"), 40).value();
  // Members come back in node order, each with its target.
  const std::vector<GroupMember> members = fori_vjp_group(g.nodes(), 40).value();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].id, first);
  EXPECT_EQ(members[1].id, second);
  EXPECT_EQ(*members[1].target, TensorForiVjpTarget::capture("w"));
  // No node carries group 41.
  EXPECT_EQ(fori_vjp_group(g.nodes(), 41).error(), "CUDA Fori VJP group 41 has no result nodes");

  // The group's kernel at its first member, nothing at the second.
  const TensorExecutionPlan program = cuda_text_test::plan_of(g.nodes(), {first, second});
  const std::string text = program_source(program, {}).value();
  // The kernel is emitted once, under the first member's id.
  EXPECT_EQ(occurrences(text, format("void morvex_node_{}(", first)), 1u);
  // w's reduction kernel is named after the first node and member index 1.
  EXPECT_TRUE(contains(text, format("morvex_node_{}_capture_1(", first)));
  EXPECT_FALSE(contains(text, format("void morvex_node_{}(", second)));
  // Two members give out_0 and out_1.
  EXPECT_TRUE(contains(text, "float* out_0, float* out_1, unsigned long long count)"));

  // A third member binds a different cotangent, so the group's bindings no longer agree.
  regions::fori_vjp(g, carry, other, *plan, captures, TensorForiVjpTarget::capture("s"), 40).value();
  EXPECT_EQ(fori_vjp_group(g.nodes(), 40).error(), "CUDA Fori VJP group 40 mixes incompatible loop bindings");
  // Even a program asking only for the first member is refused, because the group now includes the
  // mismatched node.
  EXPECT_EQ(program_source(cuda_text_test::plan_of(g.nodes(), {first}), {}).error(),
            "CUDA Fori VJP group 40 mixes incompatible loop bindings");
}

TEST(CudaForiVjpGroups, AOneMemberGroupGetsTheOneTargetKernel) {
  const auto plan = std::make_shared<const TensorForiExecutionPlan>(loop_plan(loop_cases()[0], 4, F32));
  TensorIr g;
  const NodeId carry = input(g, "c0", {2, 3}, F32);
  const std::vector<CaptureBinding> captures{{"s", input(g, "s", {}, F32)},
                                             {"w", input(g, "w", {1, 3}, F32)}};
  // A group with one member gets the single-target kernel, not the group form.
  const NodeId only = regions::fori_vjp(g, carry, input(g, "g", {2, 3}, F32), *plan, captures,
                                        TensorForiVjpTarget::capture("s"), 9)
                          .value();
  const std::string text = program_source(cuda_text_test::plan_of(g.nodes(), {only}), {}).value();
  EXPECT_TRUE(contains(text, format("void morvex_node_{}(", only)));
  // The single-target signature has one out instead of out_0.
  EXPECT_TRUE(contains(text, "float* carry_tape, float* out, unsigned long long count)"));
  // The scalar "s" against a [2, 3] carry needs its reduction, named with member index 0.
  EXPECT_TRUE(contains(text, format("morvex_node_{}_capture_0(", only)));
}

TEST(CudaForiKernelParameters, ListsTheTextAndTheLaunchersShare) {
  // With no captures, the forward kernel needs only the carry, the output and the count.
  EXPECT_EQ(loop_parameter_list(fori_kernel_parameters(ForiKernel::Forward, 0)),
            "const float* initial_carry, float* out, unsigned long long count");
  // Two captures and one tangent capture: the tangent is capture_2.
  const std::vector<LoopParameter> jvp = fori_kernel_parameters(ForiKernel::Jvp, 2, 1);
  EXPECT_EQ(
      loop_parameter_list(jvp),
      "const float* capture_0, const float* capture_1, const float* capture_2, const float* initial_carry, "
      "const float* initial_carry_tangent, float* out, unsigned long long count");
  // Three members give out_0 to out_2 after the shared inputs and carry tape.
  EXPECT_EQ(
      loop_parameter_list(fori_kernel_parameters(ForiKernel::VjpGroup, 1, 0, 3)),
      "const float* capture_0, const float* initial_carry, const float* output_cotangent, float* carry_tape, "
      "float* out_0, float* out_1, float* out_2, unsigned long long count");
  // Tangents only count for the kinds that read them.
  EXPECT_EQ(fori_kernel_parameters(ForiKernel::Vjp, 1, 5), fori_kernel_parameters(ForiKernel::Vjp, 1));
}

}  // namespace cuda_fori_loop_text_test_local
}  // namespace morvex::cuda::text
