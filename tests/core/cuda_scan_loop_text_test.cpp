// The scan kernels' text: which bodies lower and why the others do not, the kernel of a
// plain scan, of an output broadcast from the carry and of a packed pair of halves, and
// the program text of a scan group (one kernel per Scan node). Then every scan program of
// the case table through NVRTC in both precisions, with the parameter counts its launcher
// binds.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cuda/backend/real.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/lowering.hpp"
#include "cuda/text/loops/scan_loops.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda_ptx.hpp"
#include "cuda_scan_loop_cases.hpp"
#include "support/overloaded.hpp"

namespace morvex::cuda::text {
namespace cuda_scan_loop_text_test_local {

using namespace cuda_scan_loop_cases;

// A scan of span 3 over the carry "c" of `carry` whose body `step` builds.
TensorScanExecutionPlan scan_of(const Shape& carry, const std::vector<std::pair<std::string, Shape>>& captures,
                                const std::function<std::pair<NodeId, NodeId>(TensorIr&)>& step) {
  ScanCase c{"", carry, captures, [&](TensorIr& g, TensorDType) { return step(g); }, {3}};
  return scan_plan(c, 3, F32);
}

// The id of the first body node whose operation is `Record`.
template <class Record>
NodeId first_node(const TensorScanExecutionPlan& plan) {
  const NodeList& nodes = *plan.body.plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id)
    if (std::holds_alternative<Record>(nodes[id].op)) return id;
  ADD_FAILURE() << "no such node";
  return 0;
}

TEST(CudaScanLowering, EachRuleNamesWhatItRefuses) {
  const auto c3 = [](TensorIr& g) { return body_input(g, "c", {3}, F32); };
  // Carry [3], output [2]: the carry cannot broadcast onto the output.
  EXPECT_EQ(scan_body_is_lowerable(scan_of({3}, {}, [&](TensorIr& g) {
              const NodeId c = c3(g);
              return std::pair{c, *g.slice(c, 0, 0, 2)};
            })).error(),
            "Scan body output shape [2] must broadcast the carry shape [3]");
  // A capture that cannot broadcast onto the carry.
  EXPECT_EQ(scan_body_is_lowerable(scan_of({3}, {{"w", {2}}}, [&](TensorIr& g) {
              const NodeId c = c3(g);
              const NodeId w = body_input(g, "w", {2}, F32);
              return std::pair{*g.add(c, *g.broadcast_to(*g.sum(w), {3})), c};
            })).error(),
            "Scan capture \"w\" shape [2] cannot broadcast to carry shape [3]");
  // erfc and a reduction are refused with the op, its shape and its debug text.
  const TensorScanExecutionPlan erfc = scan_of({3}, {}, [&](TensorIr& g) {
    const NodeId c = c3(g);
    return std::pair{*g.erfc(c), c};
  });
  const NodeId e = first_node<ops::UnaryMath>(erfc);
  EXPECT_EQ(scan_body_is_lowerable(erfc).error(),
            format("Scan body node {} uses unsupported erfc operation with shape [3]: {}", e,
                   debug_string((*erfc.body.plan.nodes)[e].op)));
  const TensorScanExecutionPlan summing = scan_of({3}, {}, [&](TensorIr& g) {
    const NodeId c = c3(g);
    return std::pair{*g.add(c, *g.broadcast_to(*g.sum(c), {3})), c};
  });
  const NodeId s = first_node<ops::Sum>(summing);
  EXPECT_EQ(scan_body_is_lowerable(summing).error(),
            format("Scan body node {} uses unsupported sum operation with shape []: {}", s,
                   debug_string((*summing.body.plan.nodes)[s].op)));
  // Slice outside a packed pair (the carry does not start with 2).
  const TensorScanExecutionPlan sliced = scan_of({3, 2}, {}, [&](TensorIr& g) {
    const NodeId c = body_input(g, "c", {3, 2}, F32);
    return std::pair{c, *g.broadcast_to(*g.slice(c, 0, 0, 1), {3, 2})};
  });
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
  EXPECT_TRUE(scan_body_is_lowerable(transposing("s", {})).has_value());
  // Off that path (a capture [1, 3] neither scalar nor carry-sized) it changes the layout.
  const TensorScanExecutionPlan refused = transposing("w", {1, 3});
  EXPECT_EQ(scan_body_is_lowerable(refused).error(),
            format("Scan body node {} reshape [2, 3] -> [3, 2] changes the per-lane broadcast layout; CUDA Scan "
                   "lowers only reshapes that add or drop leading unit axes, or equal-lane reshapes whose captures "
                   "are scalar or carry-sized",
                   first_node<ops::Reshape>(refused)));
}

TEST(CudaScanLowering, APackedPairOfHalvesLowers) {
  EXPECT_TRUE(scan_body_is_lowerable(scan_plan(scan_cases()[2], 3, F32)).has_value());
  EXPECT_TRUE(scan_uses_packed_halves(scan_plan(scan_cases()[2], 3, F32)));
  EXPECT_FALSE(scan_uses_packed_halves(scan_plan(scan_cases()[0], 3, F32)));
}

TEST(CudaScanKernel, ThePlainKernelAdvancesTheCarryAndEachOutputLaneItsOwnCopy) {
  const TensorScanExecutionPlan plan = scan_plan(scan_cases()[1], 3, F32);
  const std::string text = scan_node_kernel_source(9, plan, {{"w", 4}}).value();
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
  EXPECT_NE(stored, std::string::npos);
  EXPECT_TRUE(text.ends_with("}\nif (index < carry_count) final_carry[index] = carry;\n}\n"));
}

TEST(CudaScanKernel, ThePackedKernelComputesBothHalvesFromTheOldPair) {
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
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin\n" << text;
  }
  // Both next halves are declared before either half is replaced.
  EXPECT_LT(text.find("float next_carry_1 = "), text.find("carry_0 = next_carry_0;"));
}

TEST(CudaScanKernel, ARefusedBodyGivesItsReasonAsTheKernelsFailure) {
  const TensorScanExecutionPlan plan = scan_of({3}, {}, [](TensorIr& g) {
    const NodeId c = body_input(g, "c", {3}, F32);
    return std::pair{c, *g.slice(c, 0, 0, 2)};
  });
  EXPECT_EQ(scan_node_kernel_source(0, plan, {}).error(), scan_body_is_lowerable(plan).error());
  const RegionNode region{region::Scan{0, std::make_shared<const TensorScanExecutionPlan>(plan)}};
  const LoopLowering lowering = fused_loop_lowering(ops::Region{Boxed(RegionNode(region))});
  EXPECT_TRUE(lowering.is_host_driven());
  EXPECT_EQ(lowering.reason, scan_body_is_lowerable(plan).error());
}

// ---- through NVRTC ----------------------------------------------------------------------------

TEST(CudaScanNvrtc, EveryScanCompilesInBothPrecisionsWithTheLaunchersParameterCounts) {
  for (const TensorDType t : {F32, F64}) {
    for (const ScanCase& c : scan_cases()) {
      SCOPED_TRACE(format("{}, {}", c.name, t == F32 ? "float32" : "float64"));
      ScanCase one = c;
      one.spans = {6};
      const LoopProgram program = scan_program(one, Form::Forward, t);
      const TensorExecutionPlan plan = compile_plan(program.graph, program.outputs, false).value().plan;
      std::map<std::string, std::size_t> kernels;
      for (NodeId id = 0; id < plan.nodes->size(); ++id) {
        const auto* region = std::get_if<ops::Region>(&(*plan.nodes)[id].op);
        if (region == nullptr) continue;
        kernels[node_kernel_name(id)] =
            scan_kernel_parameters(ScanKernel::Forward, region->node->captures.size()).size();
      }
      ASSERT_EQ(kernels.size(), 2u);
      std::string source = program_source(plan, {}).value();
      if (t == F64) source = backend::Real<double>::program_source(std::move(source)).value();
      MORVEX_COMPILE_CUDA_OR_SKIP(compiled, source);
      const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(compiled.ptx);
      for (const auto& [name, params] : kernels) {
        const cuda::testing::PtxEntry* entry = ptx.entry(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->params.size(), params) << name;
      }
      // The double tanh of the device library scales by a power of two formed in single
      // precision (exact for the integer exponent it rounds); bodies without tanh compute
      // nothing in single precision at all.
      if (t == F64 && !std::string(c.name).contains("recurrent") && !std::string(c.name).contains("broadcast")) {
        EXPECT_EQ(cuda::testing::functions_computing_in_f32(compiled.ptx), std::set<std::string>{});
      }
      if (const auto report = cuda::testing::run_ptxas(compiled.ptx)) {
        EXPECT_TRUE(report->has_value()) << report->error();
      }
    }
  }
}

}  // namespace cuda_scan_loop_text_test_local
}  // namespace morvex::cuda::text
