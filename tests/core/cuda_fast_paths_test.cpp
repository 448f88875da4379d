// The parts of the CUDA runs that need no device: which plans are the matmul-bias-tanh
// layer, the epilogue kernel's text, the check of host inputs and the host tensors made
// from device values of either element type.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "cuda/backend/execution.hpp"
#include "cuda/backend/fast_paths.hpp"
#include "cuda/backend/plan_tables.hpp"
#include "eval_checks.hpp"

namespace morvex::cuda::backend {
namespace cuda_fast_paths_test_local {

using namespace eval_test;

struct LayerCase {
  const char* name;
  // Builds the program from x [2, 3] and w [3, 4] and returns its outputs.
  std::function<std::vector<NodeId>(TensorIr&, NodeId x, NodeId w)> build;
  std::optional<MatmulBiasTanhEpilogue> expected;
};

// Each case builds its program over x [2, 3] and w [3, 4] and states the epilogue the recogniser
// must return, or nullopt when the plan must not be treated as the layer. The bias lambda makes a
// new input "b" of shape [1, 4] at each call, so where a case calls it decides where the bias node
// sits among the others.
TEST(CudaEpilogue, OnlyTheDenseTanhLayerOfThreeInputsIsRecognised) {
  const auto bias = [](TensorIr& g) { return input(g, "b", {1, 4}, F32); };
  const LayerCase cases[] = {
      {"tanh(x @ w + b)",
       [&](TensorIr& g, NodeId x, NodeId w) {
         const NodeId product = *g.matmul(x, w);
         return std::vector{*g.tanh(*g.add(product, bias(g)))};
       },
       MatmulBiasTanhEpilogue{0, 1, 3, 2, 3, 4}},
      {"tanh(b + x @ w)",
       [&](TensorIr& g, NodeId x, NodeId w) {
         // The bias is made before the product here, so it comes ahead of the matmul node.
         const NodeId b = bias(g);
         return std::vector{*g.tanh(*g.add(b, *g.matmul(x, w)))};
       },
       MatmulBiasTanhEpilogue{0, 1, 2, 2, 3, 4}},
      {"a bias of rank 1",
       [](TensorIr& g, NodeId x, NodeId w) {
         // A bias of shape [4] broadcasts to the same values, but it is not of the [1, cols] shape
         // the kernel indexes.
         return std::vector{*g.tanh(*g.add(*g.matmul(x, w), input(g, "b", {4}, F32)))};
       },
       std::nullopt},
      {"a node between the sum and the tanh",
       [&](TensorIr& g, NodeId x, NodeId w) {
         // The multiply by 2 stands between the sum and the tanh, so the chain no longer ends in
         // tanh(sum).
         return std::vector{*g.tanh(*g.mul(*g.add(*g.matmul(x, w), bias(g)), g.scalar_constant(2.0)))};
       },
       std::nullopt},
      {"a second output",
       [&](TensorIr& g, NodeId x, NodeId w) {
         const NodeId product = *g.matmul(x, w);
         // The product is also an output, so it must stay available, while the fused kernel writes
         // only the tanh.
         return std::vector{*g.tanh(*g.add(product, bias(g))), product};
       },
       std::nullopt},
      {"a product of a computed value",
       [&](TensorIr& g, NodeId x, NodeId w) {
         // The left operand is exp(x), a computed node rather than a plan input.
         return std::vector{*g.tanh(*g.add(*g.matmul(*g.exp(x), w), bias(g)))};
       },
       std::nullopt},
      {"a computed bias",
       [&](TensorIr& g, NodeId x, NodeId w) {
         return std::vector{*g.tanh(*g.add(*g.matmul(x, w), *g.exp(bias(g))))};
       },
       std::nullopt},
      {"another activation",
       [&](TensorIr& g, NodeId x, NodeId w) { return std::vector{*g.sin(*g.add(*g.matmul(x, w), bias(g)))}; },
       std::nullopt},
      {"no bias", [](TensorIr& g, NodeId x, NodeId w) { return std::vector{*g.tanh(*g.matmul(x, w))}; },
       std::nullopt},
  };
  // Every case gets a fresh graph in which x and w are made first; on a mismatch the plan's debug
  // text is printed beside the case name.
  for (const LayerCase& c : cases) {
    TensorIr g;
    const NodeId x = input(g, "x", {2, 3}, F32);
    const NodeId w = input(g, "w", {3, 4}, F32);
    const std::vector<NodeId> outputs = c.build(g, x, w);
    const TensorExecutionPlan plan = compile_plan(g, outputs, false).value().plan;
    EXPECT_EQ(matmul_bias_tanh_epilogue(plan), c.expected) << c.name << "\n" << debug_string(plan);
  }
}

// A batched product has an output of rank 3, and broadcast bias shapes other than [1, cols]
// do not fit the kernel's indexing.
TEST(CudaEpilogue, ShapesOtherThanTheKernelsAreNotRecognised) {
  TensorIr g;
  const NodeId x = input(g, "x", {5, 2, 3}, F32);
  const NodeId w = input(g, "w", {3, 4}, F32);
  const NodeId b = input(g, "b", {1, 4}, F32);
  // The product of [5, 2, 3] by [3, 4] has shape [5, 2, 4], of rank 3.
  EXPECT_EQ(matmul_bias_tanh_epilogue(plan_of(g, *g.tanh(*g.add(*g.matmul(x, w), b)))), std::nullopt);
  TensorIr h;
  const NodeId x2 = input(h, "x", {2, 3}, F32);
  const NodeId w2 = input(h, "w", {3, 4}, F32);
  // A bias of the product's full shape [2, 4] instead of [1, 4].
  const NodeId full = input(h, "b", {2, 4}, F32);
  EXPECT_EQ(matmul_bias_tanh_epilogue(plan_of(h, *h.tanh(*h.add(*h.matmul(x2, w2), full)))), std::nullopt);
}

TEST(CudaEpilogue, TheKernelText) {
  // The head in four lines, then the body indented by four spaces, one output per thread.
  std::ostringstream text;
  text << "\nextern \"C\" __global__ void morvex_matmul_bias_tanh(\n"
       << "    const float* lhs, const float* rhs, const float* bias, float* out,\n"
       << "    unsigned long long rows, unsigned long long inner, unsigned long long cols\n"
       << ") {\n";
  for (const char* line :
       {"unsigned long long index = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;",
        "unsigned long long count = rows * cols;", "if (index >= count) return;",
        "unsigned long long row = index / cols;", "unsigned long long col = index % cols;",
        "float value = 0.0f;",
        "for (unsigned long long k = 0; k < inner; ++k) value += lhs[row * inner + k] * rhs[k * cols + col];",
        "out[index] = tanhf(value + bias[col]);"}) {
    text << "    " << line << "\n";
  }
  text << "}\n";
  EXPECT_EQ(matmul_bias_tanh_epilogue_source(), text.str());
  // The length pins the expected text as well, so an edit to the lines above also fails here.
  EXPECT_EQ(matmul_bias_tanh_epilogue_source().size(), 632u);
}

TEST(CudaRunInputs, EveryInputOfItsShapeDtypesAside) {
  TensorIr g;
  const NodeId x = input(g, "x", {3, 2}, F32);
  const NodeId s = input(g, "s\t", {}, F32);
  const TensorExecutionPlan plan = plan_of(g, *g.mul(x, s));
  // Walked in name order beside the inputs, the same verdict and message as in id order.
  const PlanTables tables = plan_tables(plan);
  // Runs the id-order check and the table-driven check on the same inputs, requires both to give
  // the same result, and returns that result.
  const auto check = [&](TensorInputs in) {
    Result<void> by_id = validate_program_inputs(plan, in);
    EXPECT_EQ(validate_program_inputs(plan, tables, in), by_id);
    return by_id;
  };
  // A dtype other than the node's (Bool for an F32 input) and an extra input "unused" are both
  // accepted.
  EXPECT_TRUE(check(inputs({{"x", value({3, 2}, {1, 2, 3, 4, 5, 6}, TensorDType::Bool)},
                            {"s\t", value({}, {2})},
                            {"unused", value({1}, {0})}})));
  EXPECT_EQ(check(inputs({{"s\t", value({}, {2})}})).error(), "missing input \"x\"");
  EXPECT_EQ(check(inputs({{"x", value({2, 3}, {1, 2, 3, 4, 5, 6})}, {"s\t", value({}, {2})}})).error(),
            "input \"x\" has shape [2, 3], expected [3, 2]");
  // The tab in the input's name appears escaped as \t in the message.
  EXPECT_EQ(check(inputs({{"x", value({3, 2}, {1, 2, 3, 4, 5, 6})}, {"s\t", value({1}, {2})}})).error(),
            "input \"s\\t\" has shape [1], expected []");
  // In node order: x is checked before s.
  EXPECT_EQ(check(inputs({{"x", value({6}, {1, 2, 3, 4, 5, 6})}})).error(),
            "input \"x\" has shape [6], expected [3, 2]");
  // Many names between the plan's.
  TensorInputs crowded = inputs({{"x", value({3, 2}, {1, 2, 3, 4, 5, 6})}, {"s\t", value({}, {2})}});
  // The names "u0" to "u11" sort after "s\t" and before "x", so a walk in name order must pass
  // over all twelve before reaching "x".
  for (int k = 0; k < 12; ++k) crowded.insert_or_assign("u" + std::to_string(k), value({1}, {0}));
  EXPECT_TRUE(check(crowded));
  crowded.erase("x");
  EXPECT_EQ(check(crowded).error(), "missing input \"x\"");
}

TEST(CudaRunInputs, HostTensorsTakeTheNodesDtype) {
  TensorIr g;
  const NodeId f32 = input(g, "a", {4}, F32);
  const NodeId f64 = input(g, "b", {4}, F64);
  const NodeId flag = *g.compare(f32, *g.cast(f64, F32), TensorComparison::Less);
  const TensorExecutionPlan plan = plan_of(g, flag);
  const double third = 1.0 / 3.0;
  // A float plan: float32 nodes as they are, float64 widened, bool 1 for all but zeros.
  expect_tensor(host_tensor<float>(plan, f32, {0.5f, -0.0f, 1e-3f, static_cast<float>(kInf)}), F32, {4},
                {0.5, -0.0, static_cast<double>(1e-3f), kInf});
  // The float64 node receives 0.1f widened, not the double 0.1.
  expect_tensor(host_tensor<float>(plan, f64, {0.1f, 2, 3, 4}), F64, {4},
                {static_cast<double>(0.1f), 2, 3, 4});
  // NaN counts as nonzero and so gives 1, while both 0 and -0 give 0.
  expect_tensor(host_tensor<float>(plan, flag, {std::nanf(""), 0.0f, -0.0f, 2.0f}), TensorDType::Bool, {4},
                {1, 0, 0, 1});
  // A double plan: float32 nodes rounded, float64 as they are.
  expect_tensor(host_tensor<double>(plan, f32, {third, 1, 2, 3}), F32, {4}, {third, 1, 2, 3});
  // The float32 node stores 1/3 after rounding to float, even though the buffer holds the double
  // value.
  EXPECT_EQ(host_tensor<double>(plan, f32, {third, 1, 2, 3})->storage.at(0),
            static_cast<double>(1.0f / 3.0f));
  expect_tensor(host_tensor<double>(plan, f64, {third, 1, 2, 3}), F64, {4}, {third, 1, 2, 3});
  // 1e-300 is nonzero in a double plan, so it maps to 1.
  expect_tensor(host_tensor<double>(plan, flag, {kNaN, 0, -0.0, 1e-300}), TensorDType::Bool, {4},
                {1, 0, 0, 1});
  // Node 9 is not a node of this plan.
  EXPECT_EQ(host_tensor<float>(plan, 9, {}).error(), "CUDA readback node 9 is missing");
  // Two values for a shape of four elements.
  EXPECT_EQ(host_tensor<float>(plan, f32, {1, 2}).error(),
            "tensor data length 2 does not match shape [4] with 4 elements");
}

}  // namespace cuda_fast_paths_test_local
}  // namespace morvex::cuda::backend
