// CUDA fusion regions of a plan and the kernel texts of regions and of whole element-wise
// plans; generated kernels of random plans and loop-body expressions compiled by NVRTC.
#include "cuda/text/fusion_regions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "cuda/text/loops/loop_body.hpp"
#include "cuda/text/scalar_text.hpp"
#include "cuda_ptx.hpp"
#include "cuda_text_checks.hpp"
#include "elementwise_graph_gen.hpp"

namespace morvex::cuda::text {
namespace cuda_fusion_regions_test_local {

using namespace cuda_text_test;

constexpr TensorDType F64 = TensorDType::F64;

TensorNode in(std::string name, Shape shape = {3}) { return typed(ops::Input{std::move(name)}, std::move(shape)); }
TensorNode unary(NodeId x, UnaryMathKind kind) { return typed(ops::UnaryMath{x, kind}, {3}); }

using Regions = std::vector<TensorFusionRegion>;

// ---- region selection -----------------------------------------------------------------------

TEST(CudaFusionRegions, SelectionTable) {
  using enum UnaryMathKind;
  struct Case {
    const char* what;
    NodeList nodes;
    std::vector<NodeId> outputs;
    Regions regions;
  };
  // x, y, z, x * y, z + x * y.
  const NodeList product_sum{in("x"), in("y"), in("z"), typed(ops::Mul{0, 1}, {3}), typed(ops::Add{2, 3}, {3})};
  const Case cases[] = {
      {"the product of x and y added to z", product_sum, {4}, {{{3, 4}, {0, 1, 2}, 4}}},
      {"the product is also an output", product_sum, {4, 3}, {}},
      {"the root is one of several outputs", product_sum, {0, 4}, {{{3, 4}, {0, 1, 2}, 4}}},
      {"a shared product is an input of both consumer regions",
       {in("x"), in("y"), typed(ops::Mul{0, 1}, {3}), unary(2, Sin), unary(3, Exp), unary(2, Cos), unary(5, Floor)},
       {4, 6},
       {{{3, 4}, {2}, 4}, {{5, 6}, {2}, 6}}},
      {"a lone fusable node", {in("x"), in("y"), typed(ops::Add{0, 1}, {3})}, {}, {}},
      {"a quotient breaks the chain",
       {in("a"), in("b"), in("c"), typed(ops::Div{0, 1}, {3}), typed(ops::Mul{2, 3}, {3})},
       {},
       {}},
      {"a logarithm is read as an input",
       {in("x"), unary(0, Log), unary(1, Sin), unary(2, Cos)},
       {},
       {{{2, 3}, {1}, 3}}},
      {"a scalar constant is neither member nor input",
       {in("x"), typed(ops::ScalarConstant{2.0}), typed(ops::Mul{0, 1}, {3}), unary(2, Tanh)},
       {},
       {{{2, 3}, {0}, 3}}},
      {"a sum between two chains",
       {in("x"), unary(0, Sin), unary(1, Cos), typed(ops::Sum{2}), typed(ops::UnaryMath{3, Exp}),
        typed(ops::Powi{4, 3})},
       {},
       {{{1, 2}, {0}, 2}, {{4, 5}, {3}, 5}}},
      {"an operand used twice by one member",
       {in("x"), unary(0, Sin), typed(ops::Mul{1, 1}, {3}), typed(ops::Where{2, 1, 0}, {3})},
       {},
       {{{2, 3}, {0, 1}, 3}}},
      {"a stop-gradient is not fused",
       {in("x"), unary(0, Sin), typed(ops::StopGradient{1}, {3}), unary(2, Cos), unary(3, Ceil)},
       {},
       {{{3, 4}, {2}, 4}}},
  };
  // Each case's `what` is streamed into the failure message, so a mismatch names the case that
  // failed rather than only the differing region lists.
  for (const Case& c : cases) {
    EXPECT_EQ(fusion_regions(plan_of(c.nodes, c.outputs)), c.regions) << c.what;
  }
}

// Node 2 adds node 1 to operand 9, which is beyond the three-node plan; selection must not index
// past the node list for that id.
TEST(CudaFusionRegions, ConsumerListsSkipIdsBeyondThePlan) {
  // A malformed operand id leaves every region out instead of reading past the list.
  const TensorExecutionPlan plan = plan_of({in("x"), unary(0, UnaryMathKind::Sin), typed(ops::Add{1, 9}, {3})});
  // Selection still forms the region of nodes 1 and 2 with input 0; the out-of-range operand 9
  // does not show up among the region's inputs.
  EXPECT_EQ(fusion_regions(plan), (Regions{{{1, 2}, {0}, 2}}));
  // The bad id is only reported when the region's text is generated, so selection and source
  // generation fail at different points for the same plan.
  EXPECT_EQ(fusion_region_source(plan, fusion_regions(plan)[0]).error(),
            "CUDA lowering references missing node 9");
}

// ---- kernel texts -----------------------------------------------------------------------------

// Inputs at 4, 9 and 12 (shapes [2, 3], [3] and a scalar) feeding (a * b) + c at node 15.
TensorExecutionPlan sparse_region_plan() {
  // Sixteen [2, 3] inputs are made first so that the region's ids are sparse (4, 9, 12, 13, 15)
  // and the generated names show they come from node ids, not from positions; nodes 14 and the
  // other fillers stay unused inputs.
  NodeList nodes;
  for (NodeId id = 0; id < 16; ++id) nodes.push_back(in("filler" + std::to_string(id), {2, 3}));
  nodes[9] = in("b", {3});
  nodes[12] = in("c", {});
  nodes[13] = typed(ops::Mul{4, 9}, {2, 3});
  nodes[15] = typed(ops::Add{13, 12}, {2, 3});
  return plan_of(std::move(nodes));
}

// The expected text shows one offset function per region input, named by root and node id, and
// kernel parameters in input order followed by the output and the count.
TEST(CudaFusionRegionSource, TheKernelOfARegion) {
  const TensorExecutionPlan plan = sparse_region_plan();
  ASSERT_EQ(fusion_regions(plan), (Regions{{{13, 15}, {4, 9, 12}, 15}}));
  // Offsets map the flat output index into each input's broadcast layout: for index 4 over [2, 3],
  // input 4 reads ((4/3)%2)*3 + ((4/1)%3)*1 = 3 + 1 = 4, input 9 of shape [3] reads (4/1)%3 = 1,
  // and the scalar input 12 always reads 0.
  EXPECT_EQ(fusion_region_source(plan, fusion_regions(plan)[0]).value(),
            "__device__ __forceinline__ unsigned long long morvex_region_15_offset_4(unsigned long long "
            "index) { return "
            "((index / 3ULL) % 2ULL) * 3ULL + ((index / 1ULL) % 3ULL) * 1ULL; }\n"
            "__device__ __forceinline__ unsigned long long morvex_region_15_offset_9(unsigned long long "
            "index) { return "
            "((index / 1ULL) % 3ULL) * 1ULL; }\n"
            "__device__ __forceinline__ unsigned long long morvex_region_15_offset_12(unsigned long long "
            "index) { return "
            "0ULL; }\n"
            "extern \"C\" __global__ void morvex_fused_region_15(const float* input_4, const float* input_9, "
            "const float* "
            "input_12, float* output, unsigned long long count) {\n"
            "const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
            "if (index < count) {\n"
            "        const float morvex_value_4 = input_4[morvex_region_15_offset_4(index)];\n"
            "        const float morvex_value_9 = input_9[morvex_region_15_offset_9(index)];\n"
            "        const float morvex_value_12 = input_12[morvex_region_15_offset_12(index)];\n"
            "        const float morvex_value_13 = (morvex_value_4 * morvex_value_9);\n"
            "        const float morvex_value_15 = (morvex_value_13 + morvex_value_12);\n"
            "        output[index] = morvex_value_15;\n"
            "    }\n"
            "}\n");
}

// Each refusal changes one part of an otherwise valid region against the same sparse plan.
TEST(CudaFusionRegionSource, Refusals) {
  const TensorExecutionPlan plan = sparse_region_plan();
  // The plan holds ids 0 to 15, so root 16 is past its end.
  EXPECT_EQ(fusion_region_source(plan, {{13, 16}, {4, 9, 12}, 16}).error(),
            "CUDA fusion region output node does not exist");
  EXPECT_EQ(fusion_region_source(plan, {{13, 15}, {4, 9, 12, 40}, 15}).error(),
            "CUDA fusion region references missing input node 40");
  // A region that leaves an input out must inline it, which it cannot.
  EXPECT_EQ(fusion_region_source(plan, {{13, 15}, {4, 12}, 15}).error(),
            "CUDA fusion region cannot inline input node 9");
}

// Unlike a region kernel, the whole-plan text carries its own morvex_powi helper, and its offset
// functions are named by input node id without a region prefix.
TEST(CudaSource, TheWholePlanKernel) {
  // x [2, 3], y [3]: powi(x * y, 2) + 2.5.
  TensorExecutionPlan plan = plan_of({in("x", {2, 3}), in("y", {3}), typed(ops::Mul{0, 1}, {2, 3}),
                                      typed(ops::Powi{2, 2}, {2, 3}), typed(ops::ScalarConstant{2.5}),
                                      typed(ops::Add{3, 4}, {2, 3})});
  // The plan must be marked as a fused element-wise output before fused_elementwise_source will
  // produce any text.
  plan.fused_elementwise_output = true;
  // The scalar constant 2.5 becomes an inline float literal rather than an input parameter, and
  // powi with exponent 2 calls the square-and-multiply helper with 2U.
  EXPECT_EQ(
      fused_elementwise_source(plan).value(),
      "__device__ __forceinline__ float morvex_powi(float base, unsigned int exponent) {\n"
      "float result = 1.0f;\n"
      "while (exponent != 0U) {\n"
      "if ((exponent & 1U) != 0U) result *= base;\n"
      "base *= base;\n"
      "exponent >>= 1U;\n"
      "}\n"
      "return result;\n"
      "}\n"
      "__device__ __forceinline__ unsigned long long morvex_offset_0(unsigned long long index) { return "
      "((index / 3ULL) % 2ULL) * 3ULL + ((index / 1ULL) % 3ULL) * 1ULL; }\n"
      "__device__ __forceinline__ unsigned long long morvex_offset_1(unsigned long long index) { return "
      "((index / 1ULL) % 3ULL) * 1ULL; }\n"
      "extern \"C\" __global__ void morvex_fused_elementwise(const float* input_0, const float* input_1, "
      "float* output, unsigned long long count) {\n"
      "const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
      "if (index < count) {\n"
      "        const float morvex_value_0 = input_0[morvex_offset_0(index)];\n"
      "        const float morvex_value_1 = input_1[morvex_offset_1(index)];\n"
      "        const float morvex_value_2 = (morvex_value_0 * morvex_value_1);\n"
      "        const float morvex_value_3 = morvex_powi(morvex_value_2, 2U);\n"
      "        const float morvex_value_4 = 2.5f;\n"
      "        const float morvex_value_5 = (morvex_value_3 + morvex_value_4);\n"
      "        output[index] = morvex_value_5;\n"
      "    }\n"
      "}\n");
}

// The checks run in a fixed order: the flag, then the output node, then op support; each step
// below clears one refusal to expose the next.
TEST(CudaSource, Refusals) {
  // Without the flag nothing else is looked at, not even a missing output node.
  TensorExecutionPlan plan = plan_of({in("x"), typed(ops::Div{0, 0}, {3})});
  // Id 7 is past the two-node plan, yet it is not reported while the flag is unset.
  plan.output_node_id = 7;
  EXPECT_EQ(fused_elementwise_source(plan).error(),
            "CUDA lowering currently requires a pure fused elementwise output graph");
  plan.fused_elementwise_output = true;
  EXPECT_EQ(fused_elementwise_source(plan).error(), "execution plan output node does not exist");
  // With a valid output node, the division node itself is finally rejected.
  plan.output_node_id = 1;
  EXPECT_EQ(fused_elementwise_source(plan).error(), "CUDA lowering does not yet support div");
}

// Builds the same F64 chain sin(x op y + 0.1) twice so that only the middle op differs between the
// two plans.
TEST(CudaSource, ThePlanCompilerFlagsWhatTheKernelComputes) {
  // Division leaves the whole-plan kernel; the same chain with a product compiles.
  for (const bool divide : {false, true}) {
    TensorIr graph;
    const NodeId x = graph.input_typed("x", {4}, F64).value();
    const NodeId y = graph.input_typed("y", {4}, F64).value();
    const NodeId z = divide ? graph.div(x, y).value() : graph.mul(x, y).value();
    const NodeId out = graph.unary_math(graph.add(z, graph.scalar_constant(0.1)).value(), UnaryMathKind::Sin).value();
    const TensorExecutionPlan plan = compile_cpu(graph, out).value();
    // compile_cpu itself clears the fused flag when the graph holds a division, so the whole-plan
    // kernel refuses it.
    EXPECT_EQ(plan.fused_elementwise_output, !divide);
    EXPECT_EQ(fused_elementwise_source(plan).has_value(), !divide);
  }
}

// ---- NVRTC -----------------------------------------------------------------------------------

// Constants at the edges of the literal rule: float32 values in both notations, doubles
// that are not float32 values, the plain/exponent boundaries and float32's extremes.
constexpr double kBoundaryConstants[] = {1e-5,   0.0001, 1152921504606846976.0, -0.0, 0.1, 1e16, 9999999999999998.0,
                                         65536.0, 3.4028234663852886e38, 1.401298464324817e-45, 1e-300, 0.5};

// Returns true if any scalar constant in the plan is NaN or infinite; the random tests use it to
// confirm that a non-finite refusal was justified.
bool has_non_finite_constant(const NodeList& nodes) {
  for (const TensorNode& node : nodes) {
    const auto* constant = std::get_if<ops::ScalarConstant>(&node.op);
    if (constant != nullptr && !std::isfinite(constant->value)) return true;
  }
  return false;
}

// A random element-wise graph whose requested output is extended by a chain through
// boundary constants, compiled to a plan.
TensorExecutionPlan random_plan(std::mt19937_64& rng, bool single_output) {
  // The generated graphs use shape [3, 5], so every broadcast offset function works over a
  // two-dimensional layout.
  test::GraphGenOptions options;
  options.shape = {3, 5};
  // Between 12 and 35 random operations are generated for each plan.
  options.operations = 12 + rng() % 24;
  options.nan_rate = 0.0;
  options.bool_arithmetic = false;
  // Reductions are allowed only in multi-output plans; a single-output plan stays element-wise, so
  // it may qualify for the whole-plan kernel.
  options.sums = !single_output;
  test::GeneratedGraph generated = test::generate_elementwise_graph(rng, options);
  TensorIr& g = generated.graph;
  // The first output is cast to F64 before the constant chain is appended to it.
  NodeId end = test::gen_detail::as_float(g, generated.outputs.front(), F64);
  // The three steps alternate as multiply, add, multiply, each with a constant drawn from the
  // boundary list.
  for (int k = 0; k < 3; ++k) {
    const NodeId constant = g.scalar_constant(kBoundaryConstants[rng() % std::size(kBoundaryConstants)]);
    end = (k % 2 == 0 ? g.mul(end, constant) : g.add(end, constant)).value();
  }
  // The extended chain replaces the first requested output, so the boundary constants always reach
  // the generated text.
  generated.outputs.front() = end;
  if (single_output) generated.outputs.resize(1);
  return compile_plan(g, generated.outputs, false).value().plan;
}

// Pairs a kernel source with the exact entries its compiled PTX must contain.
struct KernelCheck {
  std::string source;
  // Entry name -> parameter count.
  std::map<std::string, std::size_t> entries;
};

// Compiles the source with NVRTC into `program` and checks that the parsed PTX has exactly the
// expected entries and parameter counts; any extra or missing entry fails the check.
void expect_compiles_with_entries(const KernelCheck& check) {
  MORVEX_COMPILE_CUDA_OR_SKIP(program, check.source);
  const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(program.ptx);
  std::map<std::string, std::size_t> found;
  for (const cuda::testing::PtxEntry& entry : ptx.entries) found[entry.name] = entry.params.size();
  EXPECT_EQ(found, check.entries) << check.source;
}

// A region kernel's entry takes three input pointers, then the output pointer, then the element
// count.
TEST(CudaFusionRegionsNvrtc, ARegionKernelTakesItsInputsThenTheOutputAndTheCount) {
  const TensorExecutionPlan plan = sparse_region_plan();
  MORVEX_COMPILE_CUDA_OR_SKIP(program, fusion_region_source(plan, fusion_regions(plan).at(0)).value());
  const cuda::testing::PtxSummary ptx = cuda::testing::parse_ptx(program.ptx);
  ASSERT_EQ(ptx.entries.size(), 1u);
  const cuda::testing::PtxEntry* entry = ptx.entry("morvex_fused_region_15");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->params.size(), 5u);
  // Every parameter is 64 bits wide, because the pointers and the unsigned long long count are all
  // passed as .u64.
  for (const cuda::testing::PtxParam& param : entry->params) EXPECT_EQ(param.type, ".u64");
}

TEST(CudaFusionRegionsNvrtc, RandomPlansGiveRegionKernelsThatCompile) {
  // A fixed seed makes the generated plans the same on every run.
  std::mt19937_64 rng(20261212);
  std::size_t kernels = 0;
  for (int round = 0; round < 24; ++round) {
    const TensorExecutionPlan plan = random_plan(rng, false);
    // Region texts do not include the powi helper, so each round's combined source starts with
    // kPowiFunction.
    KernelCheck check{std::string(kPowiFunction), {}};
    for (const TensorFusionRegion& region : fusion_regions(plan)) {
      const Result<std::string> text = fusion_region_source(plan, region);
      if (!text) {
        // Non-finite constants never reach generated text; everything else must.
        EXPECT_EQ(text.error(), "CUDA fusion region does not support non-finite scalar constants");
        EXPECT_TRUE(has_non_finite_constant(*plan.nodes));
        continue;
      }
      check.source += *text;
      // Each region entry expects one parameter per input, plus the output pointer and the count.
      check.entries[format("morvex_fused_region_{}", region.root)] = region.inputs.size() + 2;
    }
    // A round with no selected regions produces no kernel and is skipped.
    if (check.entries.empty()) continue;
    kernels += check.entries.size();
    expect_compiles_with_entries(check);
    // Stops after the first skip or failure, so an unavailable compiler or a broken kernel does
    // not repeat across later rounds.
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
  }
  // Guards against a seed whose plans never yield a region, which would otherwise let the test
  // pass vacuously.
  EXPECT_GT(kernels, 0u);
}

TEST(CudaFusionRegionsNvrtc, RandomWholePlanKernelsCompile) {
  std::mt19937_64 rng(777);
  std::size_t kernels = 0;
  // Runs up to 200 plans but stops once 12 whole-plan kernels have compiled, since many random
  // plans are not fused.
  for (int round = 0; round < 200 && kernels < 12; ++round) {
    const TensorExecutionPlan plan = random_plan(rng, true);
    const Result<std::string> text = fused_elementwise_source(plan);
    if (!plan.fused_elementwise_output) {
      EXPECT_EQ(text.error(), "CUDA lowering currently requires a pure fused elementwise output graph");
      continue;
    }
    if (!text) {
      EXPECT_EQ(text.error(), "CUDA lowering does not support non-finite scalar constants");
      continue;
    }
    // Every Input node of the plan counts toward the expected parameters, whether or not the
    // output uses it.
    std::size_t inputs = 0;
    for (const TensorNode& node : *plan.nodes) inputs += std::holds_alternative<ops::Input>(node.op) ? 1 : 0;
    expect_compiles_with_entries({*text, {{"morvex_fused_elementwise", inputs + 2}}});
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFailure()) return;
    // Only plans that actually produced and compiled a kernel count toward the limit of 12.
    ++kernels;
  }
  EXPECT_GT(kernels, 0u);
}

// The test-only kernel around one loop-body expression: the variables the expression
// names (carry, halves, loop_index, index) and captures 0 and 1.
std::string body_kernel(std::string_view expression) {
  // The wrapper reads carry from the output buffer and defines state_0 and state_1 from it, plus
  // loop_index as 3.0f, then stores the formatted expression into output[index].
  return format(
      "extern \"C\" __global__ void morvex_test_body(const float* capture_0, const float* capture_1, float* output, "
      "unsigned long long count) {\n"
      "const unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;\n"
      "if (index < count) {\n"
      "const float carry = output[index];\nconst float state_0 = carry;\nconst float state_1 = -carry;\n"
      "const float loop_index = 3.0f;\n"
      "output[index] = {};\n"
      "}\n}\n",
      expression);
}

// Each of the three expression generators is asked for text that must compile inside the same test
// kernel.
TEST(CudaLoopBodyNvrtc, ExpressionsCompileInsideAKernel) {
  // carry * w + powi(sqrt'(carry), 3) - i, w broadcast from [3] against the carry [2, 3].
  const auto fori = loop_of<TensorForiExecutionPlan>({typed(ops::Input{"c"}, {2, 3}), typed(ops::Input{"w"}, {3}),
                            typed(ops::Mul{0, 1}, {2, 3}), typed(ops::SqrtDerivative{0, 2}, {2, 3}),
                            typed(ops::Powi{3, 3}, {2, 3}), typed(ops::Add{2, 4}, {2, 3}), typed(ops::Input{"i"}),
                            typed(ops::Sub{5, 6}, {2, 3}), typed(ops::UnaryMath{7, UnaryMathKind::Round}, {2, 3}),
                            typed(ops::ScalarConstant{0.1}),
                            typed(ops::BinaryMath{8, 9, BinaryMathKind::Atan2}, {2, 3})});
  // Root node 10 is the atan2 at the end of the chain, and the carry shape [2, 3] is what
  // broadcasts w's [3].
  const Result<std::string> fori_text = fori_body_expression(fori, 10, {{"w", 1}}, Shape{2, 3});
  ASSERT_TRUE(fori_text.has_value()) << fori_text.error();

  // A packed pair: the first half times the second, stacked with the first half.
  const auto scan = loop_of<TensorScanExecutionPlan>({typed(ops::Input{"c"}, {2, 4}), typed(ops::Slice{0, 0, 0, 1}, {1, 4}),
                            typed(ops::Slice{0, 0, 1, 1}, {1, 4}), typed(ops::Mul{1, 2}, {1, 4}),
                            typed(ops::Concat{{3, 1}, 0}, {2, 4})});
  // The scan body's root is the concat at node 4, and the generated expression uses the name
  // prefix "state" that the wrapper defines.
  const Result<std::string> scan_text =
      scan_body_expression_in_half(scan, 4, {}, Shape{2, 4}, "state", HalfContext{1, 4});
  ASSERT_TRUE(scan_text.has_value()) << scan_text.error();

  const TensorExecutionPlan tangent = plan_of({typed(ops::Input{"t"}, {2, 3}), typed(ops::Input{"g"}, {2, 1}),
                                               typed(ops::Div{0, 1}, {2, 3}),
                                               typed(ops::UnaryMath{2, UnaryMathKind::Log1p}, {2, 3})});
  // This expression accepts a division, which the whole-plan kernel refuses; t is bound to the
  // carry expression, g to capture 0, and "index" names the index variable.
  const Result<std::string> tangent_text = elementwise_plan_expression_with_index(
      tangent, 3, {{"t", ElementwiseInput::expression("carry")}, {"g", ElementwiseInput::capture(0)}},
      Shape{2, 3}, "index");
  ASSERT_TRUE(tangent_text.has_value()) << tangent_text.error();

  // Each expression is prepended with the powi helper, since bodies may call morvex_powi, and the
  // test kernel always has four parameters.
  for (const std::string* text : {&*fori_text, &*scan_text, &*tangent_text}) {
    expect_compiles_with_entries(
        {std::string(kPowiFunction) + body_kernel(*text), {{"morvex_test_body", 4}}});
    // Only a skip ends the loop early; a failure in one expression still lets the others be
    // checked.
    if (::testing::Test::IsSkipped()) return;
  }
}

}  // namespace cuda_fusion_regions_test_local
}  // namespace morvex::cuda::text
