// Gradients of the shared table of programs against float64 central differences: the
// derivative graph is built by the reverse-mode transform, checked by the graph verifier,
// compiled and run on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "derivative_programs.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex {
namespace vjp_gradients_test_local {

using namespace derivative_test;
using namespace autodiff;

TEST(VjpGradients, EveryProgramAgainstCentralDifferences) {
  for (const DerivativeProgram& program : derivative_programs()) {
    SCOPED_TRACE(program.name);
    const BuiltProgram built = build_program(program);
    const Shape output_shape = built.graph.nodes()[built.output].shape;
    const DynamicTensor cotangent = cotangent_for(program, output_shape);

    auto vjp = symbolic_vjp(built.graph, built.output, "cotangent");
    ASSERT_TRUE(vjp.has_value()) << vjp.error();
    EXPECT_TRUE(test::graph_verified(vjp->graph));

    // The recomputed value, then one gradient per input, in input order.
    std::vector<NodeId> outputs{vjp->value};
    for (const ProgramInput& input : program.inputs) outputs.push_back(vjp->gradients.at(input.name));
    auto compiled = compile_plan(vjp->graph, outputs, false);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    TensorInputs values = built.values;
    values.insert_or_assign("cotangent", cotangent);
    auto results = evaluate_many(compiled->plan, values);
    ASSERT_TRUE(results.has_value()) << results.error();

    const auto source_value = execute_cpu(plan_of(built.graph, built.output), built.values);
    ASSERT_TRUE(source_value.has_value()) << source_value.error();
    expect_tensor(results->front(), TensorDType::F64, output_shape, ref::read_elements(*source_value));

    const std::vector<std::vector<double>> expected = central_differences(program, built, cotangent);
    for (std::size_t k = 0; k < program.inputs.size(); ++k) {
      const DynamicTensor& gradient = (*results)[k + 1];
      EXPECT_EQ(gradient.shape, program.inputs[k].shape);
      EXPECT_EQ(gradient.dtype, TensorDType::F64);
      expect_close(ref::read_elements(gradient), expected[k], program.tolerance, program.inputs[k].name);
    }
  }
}

// The gradients of `f(x...)` at the given input values, with a cotangent of ones.
std::vector<std::vector<double>> gradients_at(
    const std::vector<std::pair<std::string, std::vector<double>>>& points,
    const std::function<NodeId(TensorIr&, ProgramInputs)>& f) {
  TensorIr source;
  std::vector<NodeId> ids;
  TensorInputs values;
  for (const auto& [name, data] : points) {
    ids.push_back(input(source, name, {data.size()}, F64));
    values.insert_or_assign(name, value({data.size()}, data));
  }
  const NodeId output = f(source, ids);
  const VjpRequest request[] = {{output, SymbolicCotangent::ones()}};
  auto vjp = symbolic_vjp_many_impl(source, request, true);
  EXPECT_TRUE(vjp.has_value()) << vjp.error();
  if (!vjp) return {};
  EXPECT_TRUE(test::graph_verified(vjp->graph));
  std::vector<NodeId> outputs;
  for (const auto& point : points) outputs.push_back(vjp->gradients.at(point.first));
  auto compiled = compile_plan(vjp->graph, outputs, false);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  auto results = evaluate_many(compiled->plan, values);
  EXPECT_TRUE(results.has_value()) << results.error();
  std::vector<std::vector<double>> out;
  for (const DynamicTensor& gradient : results.value_or(std::vector<DynamicTensor>{})) {
    out.push_back(ref::read_elements(gradient));
  }
  return out;
}

TEST(VjpGradients, HardPoints) {
  // arcsinh at huge arguments: 1/|x|, not 0 from an overflowed square.
  const auto arcsinh = gradients_at({{"x", {1e200, -1e200, 1e-300}}}, [](TensorIr& g, ProgramInputs x) {
    return *g.unary_math(x[0], UnaryMathKind::Arcsinh);
  });
  ASSERT_EQ(arcsinh.size(), 1u);
  EXPECT_EQ(arcsinh[0], (std::vector<double>{1.0 / 1e200, 1.0 / 1e200, 1.0}));

  // atan2 at the origin and at an infinite operand: both gradients 0; elsewhere b/(a^2 + b^2)
  // and -a/(a^2 + b^2).
  const auto atan2 = gradients_at({{"a", {0.0, 1.0, 1.0}}, {"b", {0.0, kInf, 2.0}}},
                                  [](TensorIr& g, ProgramInputs x) { return *g.atan2(x[0], x[1]); });
  ASSERT_EQ(atan2.size(), 2u);
  EXPECT_EQ(atan2[0][0], 0.0);
  EXPECT_EQ(atan2[1][0], 0.0);
  EXPECT_EQ(atan2[0][1], 0.0);
  EXPECT_EQ(atan2[1][1], 0.0);
  EXPECT_NEAR(atan2[0][2], 0.4, 1e-16);
  EXPECT_NEAR(atan2[1][2], -0.2, 1e-16);

  // pow at a zero base with the exponent 0.5, as a constant and as an input: 0, not an
  // infinity; the exponent's gradient is 0 where the base is not positive.
  const auto constant_exponent = gradients_at(
      {{"x", {0.0, 4.0}}}, [](TensorIr& g, ProgramInputs x) { return *g.pow(x[0], g.scalar_constant(0.5)); });
  ASSERT_EQ(constant_exponent.size(), 1u);
  EXPECT_EQ(constant_exponent[0], (std::vector<double>{0.0, 0.25}));
  const auto input_exponent = gradients_at({{"x", {0.0, 4.0}}, {"p", {0.5, 0.5}}},
                                           [](TensorIr& g, ProgramInputs x) { return *g.pow(x[0], x[1]); });
  ASSERT_EQ(input_exponent.size(), 2u);
  EXPECT_EQ(input_exponent[0], (std::vector<double>{0.0, 0.25}));
  EXPECT_EQ(input_exponent[1][0], 0.0);
  EXPECT_NEAR(input_exponent[1][1], 2.0 * std::log(4.0), 1e-15);
}

}  // namespace vjp_gradients_test_local
}  // namespace morvex
