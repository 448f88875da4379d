// The scan kernels' text: which bodies lower and why the others do not, the kernel of a
// plain scan, of an output broadcast from the carry and of a packed pair of halves, the
// program text of a scan group (one kernel per Scan node), and the reverse-mode kernels of
// a node alone in its group and of a group of several. Then every scan program of
// the case table through NVRTC in both precisions, with the parameter counts its launcher
// binds.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cuda/backend/real.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/carry_tapes.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "cuda/text/loops/lowering.hpp"
#include "cuda/text/loops/scan_loops.hpp"
#include "cuda/text/loops/scan_vjp.hpp"
#include "cuda/text/loops/scan_vjp_jvp.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_ptx.hpp"
#include "cuda_scan_loop_cases.hpp"
#include "cuda_text_checks.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/regions/derivative_builders.hpp"

namespace morvex::cuda::text {
namespace cuda_scan_loop_text_test_local {

using namespace cuda_scan_loop_cases;

// A scan of span 3 over the carry "c" of `carry` whose body `step` builds.
TensorScanExecutionPlan scan_of(const Shape& carry, const std::vector<std::pair<std::string, Shape>>& captures,
                                const std::function<std::pair<NodeId, NodeId>(TensorIr&)>& step) {
  // Wraps a step that ignores element type in a ScanCase, so every plan from scan_of is compiled
  // for float32. The lambda holds `step` by reference, which holds only because scan_plan builds
  // the body before this function returns. The kernel texts below show that such a scan runs steps
  // 2, 3 and 4.
  ScanCase c{"", carry, captures, [&](TensorIr& g, TensorDType) { return step(g); }, {3}};
  // A span of 3 keeps the generated loops short enough to match against literal kernel text.
  return scan_plan(c, 3, F32);
}

// The id of the first body node whose operation is `Record`.
template <class Record>
NodeId first_node(const TensorScanExecutionPlan& plan) {
  // Only the body's own plan is searched. Ids index this list, so the id returned is the one the
  // lowering's error messages print.
  const NodeList& nodes = *plan.body.plan.nodes;
  // Scans in id order, so the lowest id holding that operation wins. The tests rely on each body
  // having just one node of the kind they look for.
  for (NodeId id = 0; id < nodes.size(); ++id)
    if (std::holds_alternative<Record>(nodes[id].op)) return id;
  // ADD_FAILURE marks the test failed but lets it continue. The fallback id 0 then only makes the
  // expected message disagree.
  ADD_FAILURE() << "no such node";
  return 0;
}

// Each refusal rule is checked against its exact message, so a reworded or reordered rule shows up
// as a changed string.
TEST(CudaScanLowering, EachRuleNamesWhatItRefuses) {
  // The carry input shared by several bodies below. Each call adds a fresh node to the graph it is
  // given.
  const auto c3 = [](TensorIr& g) { return body_input(g, "c", {3}, F32); };
  // Carry [3], output [2]: the carry cannot broadcast onto the output.
  EXPECT_EQ(scan_body_is_lowerable(scan_of({3}, {}, [&](TensorIr& g) {
              const NodeId c = c3(g);
              // A slice of the carry's first two lanes gives an output of [2], which the carry [3]
              // cannot broadcast onto.
              return std::pair{c, *g.slice(c, 0, 0, 2)};
            })).error(),
            "Scan body output shape [2] must broadcast the carry shape [3]");
  // A capture that cannot broadcast onto the carry.
  EXPECT_EQ(scan_body_is_lowerable(scan_of({3}, {{"w", {2}}}, [&](TensorIr& g) {
              const NodeId c = c3(g);
              const NodeId w = body_input(g, "w", {2}, F32);
              // The body also sums `w`, which the sum rule further down would refuse. The expected
              // message is the capture's, so the capture check runs before any node is inspected.
              return std::pair{*g.add(c, *g.broadcast_to(*g.sum(w), {3})), c};
            })).error(),
            "Scan capture \"w\" shape [2] cannot broadcast to carry shape [3]");
  // erfc and a reduction are refused with the op, its shape and its debug text.
  const TensorScanExecutionPlan erfc = scan_of({3}, {}, [&](TensorIr& g) {
    const NodeId c = c3(g);
    return std::pair{*g.erfc(c), c};
  });
  // erfc is the body's only UnaryMath node, so the first one found is the refused node.
  const NodeId e = first_node<ops::UnaryMath>(erfc);
  // The message carries the node id and the op's debug text, so the expectation is formatted from
  // the same plan rather than written out.
  EXPECT_EQ(scan_body_is_lowerable(erfc).error(),
            format("Scan body node {} uses unsupported erfc operation with shape [3]: {}", e,
                   debug_string((*erfc.body.plan.nodes)[e].op)));
  const TensorScanExecutionPlan summing = scan_of({3}, {}, [&](TensorIr& g) {
    const NodeId c = c3(g);
    // The sum reduces [3] to a scalar, and it is that scalar shape, [], that the message reports.
    return std::pair{*g.add(c, *g.broadcast_to(*g.sum(c), {3})), c};
  });
  const NodeId s = first_node<ops::Sum>(summing);
  EXPECT_EQ(scan_body_is_lowerable(summing).error(),
            format("Scan body node {} uses unsupported sum operation with shape []: {}", s,
                   debug_string((*summing.body.plan.nodes)[s].op)));
  // Slice outside a packed pair (the carry does not start with 2).
  const TensorScanExecutionPlan sliced = scan_of({3, 2}, {}, [&](TensorIr& g) {
    const NodeId c = body_input(g, "c", {3, 2}, F32);
    // Slicing one row off a [3, 2] carry gives [1, 2]. Slices lower only when the carry is a
    // packed pair with leading extent 2, so this one is refused.
    return std::pair{c, *g.broadcast_to(*g.slice(c, 0, 0, 1), {3, 2})};
  });
  // Only the prefix is compared, because the rest of the message is the op's debug text.
  EXPECT_TRUE(scan_body_is_lowerable(sliced).error().starts_with(
      format("Scan body node {} uses unsupported slice operation with shape [1, 2]: ", first_node<ops::Slice>(sliced))));
}

TEST(CudaScanLowering, ReshapesLowerWhenTheLaneLayoutStays) {
  // [1, 3] -> [3] drops a leading unit axis: accepted.
  EXPECT_TRUE(scan_body_is_lowerable(scan_of({1, 3}, {}, [](TensorIr& g) {
                const NodeId c = body_input(g, "c", {1, 3}, F32);
                return std::pair{c, *g.reshape(c, {3})};
              })).has_value());
  // [2, 3] -> [3, 2] (a sine) and back on the equal-lane path (output and carry lanes equal, a
  // scalar capture).
  const auto transposing = [](std::string name, Shape capture) {
    return scan_of({2, 3}, {{name, capture}}, [=](TensorIr& g) {
      const NodeId c = body_input(g, "c", {2, 3}, F32);
      const NodeId scaled = *g.mul(c, body_input(g, name, capture, F32));
      return std::pair{*g.reshape(*g.sin(*g.reshape(scaled, {3, 2})), {2, 3}), c};
    });
  };
  // The output is the carry itself, so output and carry lanes are equal, and the capture is
  // scalar. That is the equal-lane path on which the transposing reshape is allowed.
  EXPECT_TRUE(scan_body_is_lowerable(transposing("s", {})).has_value());
  // Off that path (a capture [1, 3] neither scalar nor carry-sized) it changes the layout.
  const TensorScanExecutionPlan refused = transposing("w", {1, 3});
  // The [1, 3] capture broadcasts per lane, so moving lanes through [3, 2] would pair values with
  // the wrong capture element. The message lists the reshapes that are allowed.
  EXPECT_EQ(scan_body_is_lowerable(refused).error(),
            format("Scan body node {} reshape [2, 3] -> [3, 2] changes the per-lane broadcast layout; CUDA Scan "
                   "lowers only reshapes that add or drop leading unit axes, or equal-lane reshapes whose captures "
                   "are scalar or carry-sized",
                   first_node<ops::Reshape>(refused)));
}

TEST(CudaScanLowering, APackedPairOfHalvesLowers) {
  // Case 2 slices its [2, 4] carry into halves and concatenates them again, and that body lowers.
  EXPECT_TRUE(scan_body_is_lowerable(scan_plan(scan_cases()[2], 3, F32)).has_value());
  EXPECT_TRUE(scan_uses_packed_halves(scan_plan(scan_cases()[2], 3, F32)));
  // The element-wise chain has no slice or concat, so it is not treated as a packed pair.
  EXPECT_FALSE(scan_uses_packed_halves(scan_plan(scan_cases()[0], 3, F32)));
}

TEST(CudaScanKernel, ThePlainKernelAdvancesTheCarryAndEachOutputLaneItsOwnCopy) {
  // Case 1 has a carry of [3] and an output broadcast onto [4, 3], so the kernel runs 12 output
  // lanes over 3 carry lanes.
  const TensorScanExecutionPlan plan = scan_plan(scan_cases()[1], 3, F32);
  // The name morvex_node_9 comes from the node id. Capture parameters are numbered by binding
  // position (capture_0), not by the bound node 4.
  const std::string text = scan_node_kernel_source(9, plan, {{"w", 4}}).value();
  // Each thread serves one carry lane, one output lane, or both. An output lane starts from its
  // own copy of carry lane index % 3, so output lane 7 tracks carry lane 1 without reading another
  // thread's state.
  EXPECT_TRUE(text.starts_with(
      "extern \"C\" __global__ void morvex_node_9(const float* capture_0, const float* initial_carry, float* "
      "final_carry, float* outputs, unsigned long long carry_count, unsigned long long output_count) {\n"
      "unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
      "if (index >= carry_count && index >= output_count) return;\n"
      "float carry = index < carry_count ? initial_carry[index] : 0.0f;\n"
      "float output_carry = index < output_count ? initial_carry[((index / 1ULL) % 3ULL) * 1ULL] : 0.0f;\n"
      "for (unsigned long long step = 2ULL; step < 5ULL; ++step) {\n"
      "float loop_index = (float)step;\n"
      "if (index < carry_count) { float next_carry = "))
      << text;
  // The step output is stored before the output lane's carry copy moves on.
  const std::size_t stored = text.find("outputs[(step - 2ULL) * output_count + index] = scan_output; output_carry = ");
  // The output row for step s starts at (s - 2) * output_count, so step 2 fills row 0. Writing the
  // output before output_carry advances records the value from that step's own carry.
  EXPECT_NE(stored, std::string::npos);
  // Only carry lanes write the final carry, and only after the loop. Output-only lanes (3 to 11
  // here) never touch it.
  EXPECT_TRUE(text.ends_with("}\nif (index < carry_count) final_carry[index] = carry;\n}\n"));
}

TEST(CudaScanKernel, ThePackedKernelComputesBothHalvesFromTheOldPair) {
  // In the packed pair, one thread holds both halves of its column. For index 5, (5 / 4) % 2 is 1,
  // so carry_0 reads element 1 and carry_1 reads element 5; index 1 reads the same two.
  const std::string text = scan_node_kernel_source(3, scan_plan(scan_cases()[2], 3, F32), {{"w", 1}}).value();
  for (const char* piece : {
           "float carry_0 = index < carry_count ? initial_carry[(index - ((index / 4ULL) % 2ULL) * 4ULL + 0ULL)] : "
           "0.0f;\n",
           "float carry_1 = index < carry_count ? initial_carry[(index - ((index / 4ULL) % 2ULL) * 4ULL + 4ULL)] : "
           "0.0f;\n",
           "carry_0 = next_carry_0; carry_1 = next_carry_1; }\n",
           "output_carry_0 = next_output_carry_0; output_carry_1 = next_output_carry_1; }\n",
           "if (index < carry_count) final_carry[index] = ((index / 4ULL) % 2ULL) == 0ULL ? carry_0 : carry_1;\n}\n",
       }) {
    // Each piece is searched separately, since order between them is checked only where it
    // matters, on the line that follows.
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin\n" << text;
  }
  // Both next halves are declared before either half is replaced.
  EXPECT_LT(text.find("float next_carry_1 = "), text.find("carry_0 = next_carry_0;"));
}

TEST(CudaScanKernel, ARefusedBodyGivesItsReasonAsTheKernelsFailure) {
  const TensorScanExecutionPlan plan = scan_of({3}, {}, [](TensorIr& g) {
    const NodeId c = body_input(g, "c", {3}, F32);
    // The same refused slice as in the first test, so the kernel error can be compared with a
    // known rule message.
    return std::pair{c, *g.slice(c, 0, 0, 2)};
  });
  // The kernel generator returns the lowering check's reason rather than a message of its own.
  EXPECT_EQ(scan_node_kernel_source(0, plan, {}).error(), scan_body_is_lowerable(plan).error());
  // The plan is wrapped as a region node, so the fused-loop lowering sees it the way a compiled
  // program would.
  const RegionNode region{region::Scan{0, std::make_shared<const TensorScanExecutionPlan>(plan)}};
  const LoopLowering lowering = fused_loop_lowering(ops::Region{Boxed(RegionNode(region))});
  // A refused body falls back to a loop driven from the host. Its reason is the same text the
  // kernel generator reports.
  EXPECT_TRUE(lowering.is_host_driven());
  EXPECT_EQ(lowering.reason, scan_body_is_lowerable(plan).error());
}

// ---- through NVRTC ----------------------------------------------------------------------------

// Kernel name -> the parameter count its launch binds, for every scan node of `plan`.
std::map<std::string, std::size_t> launched_kernels(const TensorExecutionPlan& plan) {
  // Kernels are keyed by name, so a kernel would be counted once even if two nodes produced the
  // same name.
  std::map<std::string, std::size_t> kernels;
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    // Only Region nodes can hold scans, so every other node is skipped.
    const auto* region = std::get_if<ops::Region>(&nodes[id].op);
    if (region == nullptr) continue;
    // The parameter count grows with the node's capture count. For the forward kernel above, one
    // capture gives six parameters.
    const std::size_t n = region->node->captures.size();
    std::visit(Overloaded{
                   [&](const region::Scan&) {
                     kernels[node_kernel_name(id)] = scan_kernel_parameters(ScanKernel::Forward, n).size();
                   },
                   [&](const region::ScanVjp& o) {
                     const std::vector<GroupMember> members = scan_vjp_group(nodes, o.group).value();
                     // Only a group's first member launches a kernel that serves the whole group.
                     // The later members return here, and the program text gives them no kernel of
                     // their own.
                     if (members.front().id != id) return;
                     // A group of one gets the single-target kernel and larger groups the group
                     // kernel. The two have different parameter lists.
                     const ScanKernel kind = members.size() == 1 ? ScanKernel::Vjp : ScanKernel::VjpGroup;
                     kernels[node_kernel_name(id)] = scan_kernel_parameters(kind, n, 0, members.size()).size();
                     const Shape carry = held(o.scan_plan).carry_shape().value();
                     for (std::size_t j = 0; j < members.size(); ++j) {
                       // A target whose element count differs from the carry's, such as a [1, 3]
                       // or scalar capture under a [2, 3] carry, has its gradient folded by a
                       // separate reduction kernel, named by the target's position in the group.
                       if (element_count(nodes[members[j].id].shape) != element_count(carry)) {
                         kernels[capture_reduction_kernel_name(node_kernel_name(id), j)] = 3;
                       }
                     }
                   },
                   [&](const region::ScanVjpJvp& o) {
                     const std::vector<GroupMember> members = scan_vjp_jvp_group(nodes, o.group).value();
                     if (members.front().id != id) return;
                     // Forward over reverse also takes the tangent captures, so their count is
                     // passed beside the capture count and the member count.
                     kernels[node_kernel_name(id)] =
                         scan_kernel_parameters(ScanKernel::VjpJvpGroup, n, region->node->tangent_captures.size(),
                                                members.size())
                             .size();
                     // The carry shape comes from the scan plan inside the forward-over-reverse
                     // plan, and the reduction rule is the same as for the reverse mode.
                     const Shape carry = held(o.plan).scan_plan.carry_shape().value();
                     for (std::size_t j = 0; j < members.size(); ++j) {
                       if (element_count(nodes[members[j].id].shape) != element_count(carry)) {
                         kernels[capture_reduction_kernel_name(node_kernel_name(id), j)] = 3;
                       }
                     }
                   },
                   [](const auto&) {},
               },
               region->node->kind);
  }
  // An empty map means the plan has no scan kernels, which the NVRTC test treats as a failure.
  return kernels;
}

// Whether the body of `c` holds a tanh.
bool uses_tanh(const ScanCase& c) {
  // The body does not depend on the span, so a one-step plan is enough to inspect its nodes.
  const TensorScanExecutionPlan plan = scan_plan(c, 1, F64);
  for (const TensorNode& node : *plan.body.plan.nodes) {
    const auto* math = std::get_if<ops::UnaryMath>(&node.op);
    if (math != nullptr && math->kind == UnaryMathKind::Tanh) return true;
  }
  return false;
}

TEST(CudaScanNvrtc, EveryScanCompilesInBothPrecisionsWithTheLaunchersParameterCounts) {
  // Every case, form and precision is compiled separately, and SCOPED_TRACE names the failing
  // combination.
  for (const TensorDType t : {F32, F64}) {
    for (const ScanCase& c : scan_cases()) {
      // The double tanh of the device library scales by a power of two formed in single
      // precision (exact for the integer exponent it rounds), so the float64 programs, which
      // must compute nothing in single precision, are those of the bodies without tanh.
      if (t == F64 && uses_tanh(c)) continue;
      for (const Form form : {Form::Forward, Form::Vjp, Form::VjpJvp}) {
        // Packed-pair bodies run their reverse modes from the host (see
        // APackedPairsReverseModeRunsFromTheHost), so only their forward program yields device
        // kernels to check.
        if (form != Form::Forward && scan_uses_packed_halves(scan_plan(c, 1, t))) continue;
        SCOPED_TRACE(format("{}, {}, {}", c.name, form_name(form), t == F32 ? "float32" : "float64"));
        ScanCase one = c;
        // Six steps is the first span at which the checkpointed case's reverse modes keep
        // square-root checkpoints.
        one.spans = {6};
        const LoopProgram program = scan_program(one, form, t);
        // The program is compiled into one plan, and its Region nodes are what launched_kernels
        // walks.
        const TensorExecutionPlan plan = compile_plan(program.graph, program.outputs, false).value().plan;
        const std::map<std::string, std::size_t> kernels = launched_kernels(plan);
        // The check fails at once if no scan kernel appears, because the parameter checks below
        // would otherwise pass over an empty map.
        ASSERT_FALSE(kernels.empty());
        std::string source = program_source(plan, {}).value();
        // The float64 source goes through the double backend's rewrite before compilation, so what
        // NVRTC sees is what the double runtime would build.
        if (t == F64) source = backend::Real<double>::program_source(std::move(source)).value();
        // The macro compiles the source or skips the test when no CUDA compiler is available.
        MORVEX_COMPILE_CUDA_OR_SKIP(compiled, source);
        const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(compiled.ptx);
        // Each expected kernel must exist in the PTX with exactly the parameter count its launcher
        // binds. A mismatch would make a launch bind the wrong arguments.
        for (const auto& [name, params] : kernels) {
          const cuda::testing::PtxEntry* entry = ptx.entry(name);
          ASSERT_NE(entry, nullptr) << name;
          EXPECT_EQ(entry->params.size(), params) << name;
        }
        if (t == F64) {
          // An empty set means no PTX function computes in single precision.
          EXPECT_EQ(cuda::testing::functions_computing_in_f32(compiled.ptx), std::set<std::string>{});
        }
        // The ptxas check runs only when the helper can run ptxas at all, and its error text is
        // printed on failure.
        if (const auto report = cuda::testing::run_ptxas(compiled.ptx)) {
          EXPECT_TRUE(report->has_value()) << report->error();
        }
      }
    }
  }
}

}  // namespace cuda_scan_loop_text_test_local
}  // namespace morvex::cuda::text

namespace morvex::cuda::text {
namespace cuda_scan_vjp_text_test_local {

using namespace cuda_scan_loop_cases;
using cuda_scan_loop_text_test_local::scan_of;

TEST(CudaScanVjp, OutputsOnMoreLanesLowerOnlyAsADirectBroadcastOfTheCarryShape) {
  // [4, 3] from a carry-shaped value: the output plans are seeded at that value.
  const TensorScanExecutionPlan broadcast = scan_plan(scan_cases()[1], 3, F32);
  // The outer result is the check's success; the inner optional holds the carry-shaped value that
  // is broadcast, and it is present here.
  EXPECT_TRUE(scan_direct_broadcast_output_input(broadcast).value().has_value());
  EXPECT_TRUE(scan_vjp_plans(broadcast, TensorScanVjpTarget::capture("w")).has_value());
  // [4, 3] computed lane-wise: not lowered.
  const TensorScanExecutionPlan lane_wise = scan_of({3}, {{"w", {3}}}, [](TensorIr& g) {
    const NodeId c = body_input(g, "c", {3}, F32);
    // Here the carry is broadcast first and then multiplied lane by lane, so the [4, 3] output is
    // not a single direct broadcast.
    return std::pair{c, *g.sin(*g.mul(*g.broadcast_to(c, {4, 3}), body_input(g, "w", {3}, F32)))};
  });
  EXPECT_EQ(scan_vjp_plans(lane_wise, TensorScanVjpTarget::carry()).error(),
            "CUDA Scan VJP with unequal output and carry lanes requires a direct broadcast from the carry shape");
  // As many output lanes as carry lanes in another shape ([6] under [2, 3]): not lowered
  // either, since no output lane can stand for a carry lane.
  const TensorScanExecutionPlan reshaped = scan_of({2, 3}, {}, [](TensorIr& g) {
    const NodeId c = body_input(g, "c", {2, 3}, F32);
    // The output has six lanes like the carry, but flattened to [6], so the VJP's target shape [2,
    // 3] cannot broadcast onto it.
    return std::pair{c, *g.reshape(*g.sin(c), {6})};
  });
  EXPECT_EQ(scan_vjp_plans(reshaped, TensorScanVjpTarget::carry()).error(),
            "CUDA VJP target shape [2, 3] cannot broadcast to element shape [6]");
  // The same body wrapped as a ScanVjp region falls back to the host rather than failing.
  const LoopLowering lowering = fused_loop_lowering(ops::Region{Boxed(RegionNode{region::ScanVjp{
      .scan_plan = std::make_shared<const TensorScanExecutionPlan>(reshaped), .target = TensorScanVjpTarget::carry()}})});
  EXPECT_TRUE(lowering.is_host_driven());
}

TEST(CudaScanVjp, AReservedCotangentNameInTheBodyCollides) {
  // The capture is given exactly the reserved internal name, so the collision check can be seen to
  // fire.
  const std::string reserved(kScanVjpCarryCotangentName);
  const TensorScanExecutionPlan plan = scan_of({3}, {{reserved, {3}}}, [&](TensorIr& g) {
    const NodeId c = body_input(g, "c", {3}, F32);
    // The reserved name is also read as an input inside the body, not only declared as a capture.
    return std::pair{*g.mul(c, body_input(g, reserved, {3}, F32)), c};
  });
  EXPECT_EQ(scan_vjp_plans(plan, TensorScanVjpTarget::carry()).error(),
            "CUDA Scan VJP internal cotangent name collides with a body capture");
}

// The kernel's outputs follow the targets as given, not their kind: out_0 for "s", out_1 for the
// carry, out_2 for "w".
TEST(CudaScanVjp, AGroupKernelHasOneOutputPerTargetInMemberOrder) {
  // Case 0 has a carry of [2, 3] with captures w of [1, 3] and s of [], so both capture gradients
  // must be reduced.
  const TensorScanExecutionPlan plan = scan_plan(scan_cases()[0], 3, F32);
  const std::vector<TensorScanVjpTarget> targets{TensorScanVjpTarget::capture("s"), TensorScanVjpTarget::carry(),
                                                 TensorScanVjpTarget::capture("w")};
  const std::string text = scan_vjp_group_kernel_source(5, plan, {{"s", 1}, {"w", 2}}, targets).value();
  EXPECT_NE(text.find("float* carry_tape, float* out_0, float* out_1, float* out_2, unsigned long long "
                      "carry_count, unsigned long long output_count) {"),
            std::string::npos);
  // Only capture targets accumulate a gradient.
  EXPECT_NE(text.find("float gradient_0 = 0.0f;"), std::string::npos);
  // Position 1 is the carry target, which writes the carry cotangent directly and needs no
  // accumulator.
  EXPECT_EQ(text.find("float gradient_1 = 0.0f;"), std::string::npos);
  EXPECT_NE(text.find("float gradient_2 = 0.0f;"), std::string::npos);
  EXPECT_NE(text.find("out_1[index] = carry_cotangent;"), std::string::npos);
  // Both captures are smaller than the carry: one reduction each, at positions 0 and 2.
  EXPECT_NE(text.find("morvex_node_5_capture_0("), std::string::npos);
  EXPECT_NE(text.find("morvex_node_5_capture_2("), std::string::npos);
  // Equal lane counts: one output cotangent read per lane and step, no scan of the row.
  EXPECT_NE(text.find("float output_cotangent_step = output_cotangent[(step - 2ULL) * output_count + index];"),
            std::string::npos);
  // Case 0's output c * w + s has the carry's shape, so each lane reads only its own output
  // cotangent and no output_index loop is emitted.
  EXPECT_EQ(text.find("output_index"), std::string::npos);
  // A target naming a capture the plan lacks is an error, not an empty gradient.
  EXPECT_EQ(scan_vjp_group_kernel_source(5, plan, {{"s", 1}, {"w", 2}}, {TensorScanVjpTarget::capture("v")}).error(),
            "CUDA Scan VJP has no capture \"v\"");
}

// next = c * w, output = c + w over steps 2 to 5, written out line by line: the reverse
// sweep scans every output lane of a step for the one this carry lane feeds.
TEST(CudaScanVjp, ANodeOfItsOwnGetsTheSingleTargetKernel) {
  // A small body whose reverse pass can be written out in full, with d(next)/dc = w and
  // d(output)/dc = 1.
  const TensorScanExecutionPlan plan = scan_of({3}, {{"w", {3}}}, [](TensorIr& g) {
    const NodeId c = body_input(g, "c", {3}, F32);
    const NodeId w = body_input(g, "w", {3}, F32);
    return std::pair{*g.mul(c, w), *g.add(c, w)};
  });
  // The tape holds span + 1 carries: slot 0 is the initial carry and slot s - 1 the carry after
  // step s. Reverse steps 4, 3 and 2 reload their input carry from slot s - 2. With w = 2, unit
  // output cotangents and final cotangent g, this gives 2g + 1, then 4g + 3, then 8g + 7.
  EXPECT_EQ(
      scan_vjp_node_kernel_source(4, plan, {{"w", 1}}, TensorScanVjpTarget::carry()).value(),
      R"kernel(extern "C" __global__ void morvex_node_4(const float* capture_0, const float* initial_carry, const float* final_carry_cotangent, const float* output_cotangent, float* carry_tape, float* out, unsigned long long carry_count, unsigned long long output_count) {
    unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
    if (index >= carry_count) return;
    float carry = initial_carry[index];
    carry_tape[(0ULL) * carry_count + index] = carry;
for (unsigned long long step = 2ULL; step < 5ULL; ++step) { float loop_index = (float)step; carry = ([&]() -> float { const float morvex_body_value_0 = carry;
const float morvex_body_value_1 = capture_0[index];
const float morvex_body_value_2 = (morvex_body_value_0 * morvex_body_value_1); return morvex_body_value_2; }()); carry_tape[(step - 2ULL + 1ULL) * carry_count + index] = carry; }
    float carry_cotangent = final_carry_cotangent[index];
    float gradient = 0.0f;
    for (unsigned long long reverse = 5ULL; reverse > 2ULL; --reverse) {
    unsigned long long step = reverse - 1ULL;
    float loop_index = (float)step;
    carry = carry_tape[(step - 2ULL) * carry_count + index];
    float output_contribution = 0.0f;
    float output_reverse_contribution = 0.0f;
    float output_cotangent_aggregate = 0.0f;
    for (unsigned long long output_index = 0ULL; output_index < output_count; ++output_index) {
    if (output_index == index) {
    float output_cotangent_step = output_cotangent[(step - 2ULL) * output_count + output_index];
    output_cotangent_aggregate += output_cotangent_step;
    output_contribution += ([&]() -> float { const float morvex_body_value_0 = output_cotangent_step; return morvex_body_value_0; }());
    }
    }
    float contribution = (([&]() -> float { const float morvex_body_value_0 = carry_cotangent;
const float morvex_body_value_1 = capture_0[index];
const float morvex_body_value_2 = (morvex_body_value_0 * morvex_body_value_1); return morvex_body_value_2; }()) + output_contribution);
    carry_cotangent = contribution;
    }
    out[index] = carry_cotangent;
}
)kernel");
  // A capture target accumulates the gradient and moves the carry cotangent through the
  // carry's own plans, its output term summed beside the target's.
  const std::string capture =
      scan_vjp_node_kernel_source(4, plan, {{"w", 1}}, TensorScanVjpTarget::capture("w")).value();
  // For the target w, d(c * w)/dw = c and d(c + w)/dw = 1. Each step adds carry_cotangent * carry
  // plus the output term to the gradient, then moves the cotangent on by w plus
  // output_reverse_contribution.
  const std::string tail = R"kernel(
    output_contribution += ([&]() -> float { const float morvex_body_value_0 = output_cotangent_step; return morvex_body_value_0; }());
    output_reverse_contribution += ([&]() -> float { const float morvex_body_value_0 = output_cotangent_step; return morvex_body_value_0; }());
    }
    }
    float contribution = (([&]() -> float { const float morvex_body_value_0 = carry_cotangent;
const float morvex_body_value_1 = carry;
const float morvex_body_value_2 = (morvex_body_value_0 * morvex_body_value_1); return morvex_body_value_2; }()) + output_contribution);
    gradient += contribution;
    carry_cotangent = ([&]() -> float { const float morvex_body_value_0 = carry_cotangent;
const float morvex_body_value_1 = capture_0[index];
const float morvex_body_value_2 = (morvex_body_value_0 * morvex_body_value_1); return morvex_body_value_2; }()) + output_reverse_contribution;
    }
    out[index] = gradient;
}
)kernel";
  // Only the tail is compared, since the forward sweep matches the carry kernel above.
  EXPECT_TRUE(capture.ends_with(tail)) << capture;
}

// An output broadcast from the carry onto [4, 3]: the matching lanes' cotangents are summed
// first and both output terms formed once from the sum; a capture of [3] under a carry of
// [3] needs no reduction.
TEST(CudaScanVjp, ANodeOfItsOwnSumsTheLanesABroadcastOutputFeeds) {
  // Case 1 with target w: each carry lane feeds four output lanes of the [4, 3] output.
  const TensorScanExecutionPlan plan = scan_plan(scan_cases()[1], 3, F32);
  const std::string text =
      scan_vjp_node_kernel_source(6, plan, {{"w", 1}}, TensorScanVjpTarget::capture("w")).value();
  // The search resumes after each match, so the pieces must appear in this order.
  std::size_t at = 0;
  // Carry lane 0 gathers output lanes 0, 3, 6 and 9, whose (index / 1) % 3 is 0. The contributions
  // are assigned once from the sum rather than accumulated inside the loop.
  for (const std::string piece : {
           "    if (((output_index / 1ULL) % 3ULL) * 1ULL == index) {\n"
           "    float output_cotangent_step = output_cotangent[(step - 2ULL) * output_count + "
           "output_index];\n"
           "    output_cotangent_aggregate += output_cotangent_step;\n"
           "    }\n"
           "    }\n"
           "    output_contribution = ([&]() -> float { const float morvex_body_value_0 = "
           "output_cotangent_aggregate;\n",
           "    output_reverse_contribution = ([&]() -> float { const float morvex_body_value_0 = "
           "output_cotangent_aggregate;\n",
           "    float contribution = (([&]() -> float {",
           "    gradient += contribution;\n    carry_cotangent = ([&]() -> float {",
           "}()) + output_reverse_contribution;\n    }\n    out[index] = gradient;\n}\n",
       }) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nafter " << at << " in\n" << text;
    // The cursor moves past the whole match, so overlapping pieces cannot match the same text
    // twice.
    at = found + piece.size();
  }
  EXPECT_TRUE(text.ends_with("out[index] = gradient;\n}\n"));
  // The scalar capture of the element-wise chain is folded after the loop kernel.
  const std::string scalar =
      scan_vjp_node_kernel_source(6, scan_plan(scan_cases()[0], 3, F32), {{"s", 1}, {"w", 2}},
                                  TensorScanVjpTarget::capture("s"))
          .value();
  // With "s" as the only target, its reduction kernel is position 0 and follows the main kernel
  // directly in the same source.
  EXPECT_NE(
      scalar.find("    out[index] = gradient;\n}\nextern \"C\" __global__ void morvex_node_6_capture_0("),
      std::string::npos)
      << scalar;
}

// In a program, a ScanVjp group of one member gets that kernel and one of two members the
// group kernel, each at its first member only.
TEST(CudaScanVjp, TheProgramGivesAGroupOfOneTheSingleTargetKernel) {
  // Case 3 over four steps, so the stacked output cotangent is [4, 2, 3].
  const TensorScanExecutionPlan plan = scan_plan(scan_cases()[3], 4, F32);
  TensorIr g;
  // The captures are bound in name order, which need not match the order in the body.
  const TensorScanVjpBindings bindings{.captures = {{"U", input(g, "U", {2, 3}, F32)},
                                                    {"W", input(g, "W", {2, 3}, F32)},
                                                    {"b", input(g, "b", {2, 3}, F32)}},
                                       .carry = input(g, "c0", {2, 3}, F32),
                                       .final_carry_cotangent = input(g, "g0", {2, 3}, F32),
                                       .output_cotangent = input(g, "g1", {4, 2, 3}, F32)};
  // The last argument is the group. Group 20 has only this node, while the next two nodes share
  // group 21.
  const NodeId alone = regions::scan_vjp(g, plan, bindings, TensorScanVjpTarget::capture("W"), 20).value();
  const NodeId first = regions::scan_vjp(g, plan, bindings, TensorScanVjpTarget::carry(), 21).value();
  const NodeId second = regions::scan_vjp(g, plan, bindings, TensorScanVjpTarget::capture("b"), 21).value();
  // The expected kernels are generated separately with the same ids and bindings, then searched
  // for verbatim in the program text.
  const std::string text =
      program_source(cuda_text_test::plan_of(g.nodes(), {alone, first, second}), {}).value();
  const std::string single =
      scan_vjp_node_kernel_source(alone, plan, bindings.captures, TensorScanVjpTarget::capture("W")).value();
  const std::string group =
      scan_vjp_group_kernel_source(first, plan, bindings.captures,
                                   {TensorScanVjpTarget::carry(), TensorScanVjpTarget::capture("b")})
          .value();
  EXPECT_NE(text.find(single), std::string::npos) << text;
  EXPECT_NE(text.find(group), std::string::npos) << text;
  // The second member of group 21 is served by the group kernel at the first member, so no
  // function carries its name.
  EXPECT_EQ(text.find(format("void {}(", node_kernel_name(second))), std::string::npos);
}

TEST(CudaScanVjp, APackedPairsReverseModeRunsFromTheHost) {
  // Case 2 is the packed pair, whose forward kernel lowers (see APackedPairOfHalvesLowers).
  const auto plan = std::make_shared<const TensorScanExecutionPlan>(scan_plan(scan_cases()[2], 3, F32));
  const LoopLowering lowering = fused_loop_lowering(
      ops::Region{Boxed(RegionNode{region::ScanVjp{.scan_plan = plan, .target = TensorScanVjpTarget::carry()}})});
  EXPECT_TRUE(lowering.is_host_driven());
  // The lowering's reason is the VJP planner's refusal, passed on unchanged.
  EXPECT_EQ(lowering.reason, scan_vjp_plans(*plan, TensorScanVjpTarget::carry()).error());
}

// 100 steps keep 20 carries with square-root checkpoints when every capture and the output
// have the carry's shape, and all 101 when the body splits a packed pair.
TEST(CudaScanVjp, TheTapeChecksOnlyBodiesOfCarryShapedValues) {
  // All captures of the recurrent cell and its output are [2, 3], the carry's shape, so its tape
  // is checkpointed.
  ScanCase cell = scan_cases()[3];
  EXPECT_EQ(scan_carry_tape(scan_plan(cell, 100, F32)).value().slots, 20u);
  // The packed pair splits its carry, so every carry of the 100 steps is kept.
  EXPECT_EQ(scan_carry_tape(scan_plan(scan_cases()[2], 100, F32)).value().slots, 101u);
  // The element-wise chain's captures are [1, 3] and [], not carry-shaped, so it keeps every carry
  // too.
  EXPECT_EQ(scan_carry_tape(scan_plan(scan_cases()[0], 100, F32)).value().slots, 101u);
}

// The ScanVjpJvp plan of `c`'s forward over reverse, from lower 2 to upper 7.
std::shared_ptr<const TensorScanVjpJvpExecutionPlan> vjp_jvp_plan(const ScanCase& c) {
  ScanCase one = c;
  // A span of 5 from step 2 gives the upper bound 7 that the kernel's reverse loop starts from.
  one.spans = {5};
  const LoopProgram program = scan_program(one, Form::VjpJvp, F32);
  for (NodeId id = 0; id < program.graph.node_count(); ++id) {
    // The first forward-over-reverse scan in node order is returned, and its plan is shared with
    // the graph node.
    const auto* region = std::get_if<ops::Region>(&program.graph.node(id).value()->op);
    if (region == nullptr) continue;
    if (const auto* node = std::get_if<region::ScanVjpJvp>(&region->node->kind)) return node->plan;
  }
  // Callers assert on nullptr, so a missing node stops them after this failure is reported.
  ADD_FAILURE() << "no forward-over-reverse scan";
  return nullptr;
}

TEST(CudaScanVjpJvp, TheGroupKernelWalksBackFromUpperAndReadsRowsFromLower) {
  const auto plan = vjp_jvp_plan(scan_cases()[3]);
  ASSERT_NE(plan, nullptr);
  // An empty target list is refused before anything is generated.
  EXPECT_EQ(scan_vjp_jvp_group_kernel_source(9, *plan, {}, {}).error(), "CUDA Scan VJP JVP group has no targets");
  const std::vector<CaptureBinding> captures{{"U", 1}, {"W", 2}, {"b", 3}};
  const std::string text = scan_vjp_jvp_group_kernel_source(
                               9, *plan, captures, {TensorScanVjpTarget::carry(), TensorScanVjpTarget::capture("W")})
                               .value();
  // Three bindings give six capture pointers in the signature. The carry, cotangents and tapes
  // each come with a tangent counterpart.
  for (const std::string& piece : {
           std::string("extern \"C\" __global__ void morvex_node_9(const float* capture_0, const float* capture_1, "
                       "const float* capture_2, const float* capture_3, const float* capture_4, const float* capture_5, "
                       "const float* initial_carry, const float* initial_carry_tangent, const float* "
                       "final_carry_cotangent, const float* final_carry_cotangent_tangent, const float* "
                       "output_cotangent, const float* output_cotangent_tangent, float* carry_tape, float* "
                       "carry_tangent_tape, float* out_0, float* out_1, unsigned long long carry_count, unsigned long "
                       "long output_count) {"),
           std::string("for (unsigned long long reverse_step = 7ULL; reverse_step > 2ULL; --reverse_step) {"),
           std::string("float output_cotangent_step = output_cotangent[(step - 2ULL) * carry_count + index];"),
           std::string("out_0[index] = carry_cotangent_tangent;"),
           std::string("out_1[index] = gradient_1;"),
       }) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin\n" << text;
  }
}

// Each missing piece is reported by name.
TEST(CudaScanVjpJvp, MissingDirectionalPlansAndCapturesThatCannotBroadcastAreNamed) {
  const auto plan = vjp_jvp_plan(scan_cases()[3]);
  ASSERT_NE(plan, nullptr);
  TensorScanVjpJvpExecutionPlan without = *plan;
  // Removing W's output directional plan makes the generator name exactly which plan is missing.
  without.output_gradient_tangent_plans.erase("W");
  EXPECT_EQ(scan_vjp_jvp_group_kernel_source(0, without, {{"U", 1}, {"W", 2}, {"b", 3}},
                                             {TensorScanVjpTarget::capture("W")})
                .error(),
            "CUDA Scan VJP JVP has no output directional plan for \"W\"");
  // The scan's own rule sees a capture that cannot broadcast onto the carry first.
  TensorScanVjpJvpExecutionPlan narrow = *plan;
  // A capture of [2] is added under the [2, 3] carry, which the scan's own broadcast rule refuses.
  narrow.scan_plan.external_captures.insert_or_assign("w", Shape{2});
  // The forward-over-reverse check reports the scan's capture message before any directional plan
  // is examined.
  EXPECT_EQ(scan_vjp_jvp_is_lowerable(narrow).error(),
            "Scan capture \"w\" shape [2] cannot broadcast to carry shape [2, 3]");
}

}  // namespace cuda_scan_vjp_text_test_local
}  // namespace morvex::cuda::text
