// Gradients of the shared table of programs against float64 central differences: the
// derivative graph is built by the reverse-mode transform, checked by the graph verifier,
// compiled and run on the CPU.
#include <gtest/gtest.h>

#include "derivative_programs.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex {
namespace {

using namespace derivative_test;

TEST(VjpGradients, EveryProgramAgainstCentralDifferences) {
  for (const DerivativeProgram& program : derivative_programs()) {
    SCOPED_TRACE(program.name);
    const BuiltProgram built = build_program(program);
    const Shape output_shape = built.graph.nodes()[built.output].shape;
    const DynamicTensor cotangent = cotangent_for(program, output_shape);

    auto vjp = autodiff::symbolic_vjp(built.graph, built.output, "cotangent");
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

}  // namespace
}  // namespace morvex
