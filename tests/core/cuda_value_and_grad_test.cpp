// The value-and-gradient program of a scalar loss: the checks in their order, the outputs
// in the order the parameters are named, the seed input, and gradients on the CPU.
#include "cuda/value_and_grad.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_checks.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex::cuda {
namespace cuda_value_and_grad_test_local {

using namespace eval_test;

// loss = sum(w * x) + b; "flag" is a bool input and "unused" a float input the loss does
// not read.
struct Loss {
  TensorIr graph;
  NodeId loss;
  Loss() {
    const NodeId w = input(graph, "w", {3}, F64);
    const NodeId x = input(graph, "x", {3}, F64);
    const NodeId b = input(graph, "b", {}, F64);
    input(graph, "flag", {3}, TensorDType::Bool);
    input(graph, "unused", {2, 2}, F64);
    loss = *graph.add(*graph.sum(*graph.mul(w, x)), b);
  }
};

// This only forwards to build_scalar_value_and_grad_program, taking the names by value and moving
// them into the call.
Result<ScalarValueAndGrad> build(const TensorIr& graph, NodeId loss, std::vector<std::string> names) {
  return build_scalar_value_and_grad_program(graph, loss, std::move(names));
}

// The cases show which error wins when several apply. An empty name list is reported before the
// non-scalar loss, and a non-scalar loss before any name problem. Names are then checked one by
// one in order, so in {"w", "zz", "w"} the undeclared "zz" is reported before the later duplicate
// "w".
TEST(CudaValueAndGrad, ChecksInOrder) {
  Loss source;
  TensorIr& g = source.graph;
  // Multiplying by a scalar constant keeps shape [1], so a one-element loss is still not a scalar.
  const NodeId vector = *g.mul(*g.input_typed("v", {1}, F64), g.scalar_constant(2.0));
  const NodeId matrix = *g.input_typed("m", {4, 2}, F64);
  struct Case {
    NodeId loss;
    std::vector<std::string> names;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {matrix, {}, "CUDA value-and-grad requires at least one parameter name"},
           {vector, {"w"}, "CUDA value-and-grad requires a scalar output, got shape [1]"},
           {matrix, {"w"}, "CUDA value-and-grad requires a scalar output, got shape [4, 2]"},
           {source.loss, {"w", "b", "w"}, "duplicate parameter name \"w\""},
           {source.loss, {"w", "zz", "w"}, "parameter \"zz\" is not declared in the loss trace"},
           {source.loss, {"flag"}, "cannot differentiate with respect to bool input \"flag\"; bool values have no tangent"},
           {source.loss, {"b", "flag", "b"}, "cannot differentiate with respect to bool input \"flag\"; bool values have no tangent"},
       }) {
    const Result<ScalarValueAndGrad> program = build(g, c.loss, c.names);
    ASSERT_FALSE(program.has_value()) << c.message;
    EXPECT_EQ(program.error(), c.message);
  }
}

TEST(CudaValueAndGrad, ATraceHoldingTheSeedNameIsRefusedByTheTransform) {
  TensorIr g;
  // An input already named after the seed makes the build fail even when that input is the only
  // parameter.
  const NodeId seed = input(g, "__morvex_loss_cotangent", {}, F64);
  const Result<ScalarValueAndGrad> program = build(g, *g.mul(seed, seed), {"__morvex_loss_cotangent"});
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error(), "cotangent input name \"__morvex_loss_cotangent\" conflicts with an existing input");
}

TEST(CudaValueAndGrad, OutputsFollowTheGivenOrderAndTheSeedIsAScalarOfTheLossDtype) {
  Loss source;
  // The node count is recorded before the build so that a change to the source graph can be
  // detected.
  const std::size_t source_nodes = source.graph.node_count();
  // The requested order differs from the declaration order (w, x, b, flag, unused), and the
  // outputs must follow the request.
  const Result<ScalarValueAndGrad> program = build(source.graph, source.loss, {"unused", "x", "b"});
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_EQ(source.graph.node_count(), source_nodes);  // the source is only read
  EXPECT_EQ(program->names, (std::vector<std::string>{"unused", "x", "b"}));
  // There are four outputs: the loss first, then one gradient per name, in the order given.
  ASSERT_EQ(program->outputs.size(), 4u);
  const TensorIr& g = program->graph;
  const auto seed = g.input_nodes().find(std::string(kLossCotangentName));
  ASSERT_NE(seed, g.input_nodes().end());
  EXPECT_EQ(g.nodes()[seed->second].shape, Shape{});
  EXPECT_EQ(g.nodes()[seed->second].dtype, F64);

  const TensorExecutionPlan plan = [&] {
    auto compiled = compile_plan(g, program->outputs, false);
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
    return std::move(compiled->plan);
  }();
  const Result<std::vector<DynamicTensor>> values =
      evaluate_many(plan, inputs({{"w", value({3}, {1, 2, 3})},
                                  {"x", value({3}, {0.5, -1, 4})},
                                  {"b", value({}, {0.25})},
                                  {"flag", value({3}, {1, 0, 1}, TensorDType::Bool)},
                                  {"unused", value({2, 2}, {7, 7, 7, 7})},
                                  {std::string(kLossCotangentName), value({}, {1.0})}}));
  ASSERT_TRUE(values.has_value()) << values.error();
  // loss = 1·0.5 + 2·(−1) + 3·4 + 0.25 = 10.75.
  expect_tensor((*values)[0], F64, {}, {0.5 - 2 + 12 + 0.25});
  // A parameter the loss never reads still gets a gradient, zeros of its own shape [2, 2].
  expect_tensor((*values)[1], F64, {2, 2}, {0, 0, 0, 0});  // the loss does not read it
  expect_tensor((*values)[2], F64, {3}, {1, 2, 3});        // d loss / d x = w
  // d loss / d b is 1 times the seed of 1.0.
  expect_tensor((*values)[3], F64, {}, {1});
}

// With an F32 loss, both the seed input and the gradient of "w" (output 1, after the loss) are F32
// scalars or tensors.
TEST(CudaValueAndGrad, TheSeedTakesAFloat32LossDtype) {
  TensorIr g;
  const NodeId w = input(g, "w", {2}, TensorDType::F32);
  const Result<ScalarValueAndGrad> program = build(g, *g.sum(*g.mul(w, w)), {"w"});
  ASSERT_TRUE(program.has_value()) << program.error();
  const TensorIr& vjp = program->graph;
  const NodeId seed = vjp.input_nodes().at(std::string(kLossCotangentName));
  EXPECT_EQ(vjp.nodes()[seed].shape, Shape{});
  EXPECT_EQ(vjp.nodes()[seed].dtype, TensorDType::F32);
  EXPECT_EQ(vjp.nodes()[program->outputs[1]].dtype, TensorDType::F32);
}

}  // namespace cuda_value_and_grad_test_local
}  // namespace morvex::cuda
