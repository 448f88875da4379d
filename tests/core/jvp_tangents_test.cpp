// Forward mode over the shared table of programs: tangents against float64 central
// differences along random directions, the adjoint identity <v, J u> = <J^T v, u> between
// the forward and the reverse derivative graphs, and Hessian-vector products (forward mode
// over a reverse-mode graph) against central differences of gradients. Every derivative
// graph is checked by the graph verifier, compiled and run on the CPU.
#include <gtest/gtest.h>

#include <cmath>

#include "derivative_programs.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/vjp.hpp"

namespace morvex {
namespace jvp_tangents_test_local {

using namespace derivative_test;
using namespace autodiff;

// Tangent inputs of the forward graph are named with this suffix, and tangent values are bound
// under the same derived names, so both sides stay in step only while every caller goes through
// this function; input "x" becomes "x_tangent".
std::string tangent_name(const std::string& input) { return input + "_tangent"; }

// Maps every program input to its tangent name, so each forward transform differentiates along all
// inputs at once; the map is keyed by input name, not by input order.
TangentInputs tangent_inputs_of(const DerivativeProgram& program) {
  TangentInputs names;
  for (const ProgramInput& input : program.inputs) names.emplace(input.name, tangent_name(input.name));
  return names;
}

// Random tangents of every input, by input name.
TensorInputs tangents_of(const DerivativeProgram& program) {
  TensorInputs tangents;
  for (const ProgramInput& input : program.inputs) {
    // tangent_for is given the input's own shape, so each random direction has the element count
    // of the value it perturbs.
    tangents.insert_or_assign(input.name, tangent_for(program, input.name, input.shape));
  }
  return tangents;
}

// `values` with each tangent bound under its tangent input's name.
TensorInputs with_tangents(TensorInputs values, const TensorInputs& tangents) {
  // values is taken by copy, so the caller's program values stay without tangents; a tangent for
  // "x" is added under "x_tangent", next to the unchanged "x".
  for (const auto& [name, tangent] : tangents) values.insert_or_assign(tangent_name(name), tangent);
  return values;
}

// The elements of `outputs` of `graph` at `values`, each float64.
std::vector<std::vector<double>> run(const TensorIr& graph, const std::vector<NodeId>& outputs,
                                     const TensorInputs& values) {
  std::vector<std::vector<double>> elements;
  for (const DynamicTensor& result : values_of(graph, outputs, values)) {
    // A dtype other than float64 is reported but not fatal; the elements are still read, so the
    // comparisons that follow still show the numbers.
    EXPECT_EQ(result.dtype, TensorDType::F64);
    elements.push_back(ref::read_elements(result));
  }
  return elements;
}

// The reverse-mode graph of a program seeded by the input "cotangent", and its gradient
// nodes in input order.
struct Gradients {
  TensorIr graph;
  std::vector<NodeId> nodes;
};

Gradients gradients_of(const DerivativeProgram& program, const BuiltProgram& built) {
  // Reverse mode seeded by a graph input named "cotangent"; callers must bind a tensor of the
  // output's shape under that exact name before running the returned graph.
  auto vjp = symbolic_vjp(built.graph, built.output, "cotangent");
  EXPECT_TRUE(vjp.has_value()) << vjp.error();
  // The test is already marked failed here; an empty Gradients with no nodes lets the caller's
  // size checks stop it.
  if (!vjp) return {};
  Gradients gradients{std::move(vjp->graph), {}};
  // at() throws if the transform has no gradient for an input; pushing in program.inputs order is
  // what lets callers pair nodes[k] with inputs[k].
  for (const ProgramInput& input : program.inputs) gradients.nodes.push_back(vjp->gradients.at(input.name));
  return gradients;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double total = 0.0;
  // Iterates over a's length, so b must hold at least as many elements.
  for (std::size_t i = 0; i < a.size(); ++i) total += a[i] * b[i];
  return total;
}

// Sums the magnitudes of the products that dot adds, because rounding error grows with these terms
// and not with the result: a = {1, -1}, b = {1e8, 1e8} gives a dot of 0 but a scale of 2e8.
double magnitude_of_terms(const std::vector<double>& a, const std::vector<double>& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) total += std::fabs(a[i] * b[i]);
  return total;
}

TEST(JvpTangents, EveryProgramAgainstCentralDifferences) {
  for (const DerivativeProgram& program : derivative_programs()) {
    SCOPED_TRACE(program.name);
    const BuiltProgram built = build_program(program);
    const TensorInputs tangents = tangents_of(program);

    // The forward graph holds both the rebuilt value and the tangent, so one run yields f and J u
    // together.
    auto jvp = symbolic_jvp_with_tangent_inputs(built.graph, built.output, tangent_inputs_of(program));
    ASSERT_TRUE(jvp.has_value()) << jvp.error();
    EXPECT_TRUE(test::graph_verified(jvp->graph));
    const auto results = run(jvp->graph, {jvp->value, jvp->tangent}, with_tangents(built.values, tangents));
    ASSERT_EQ(results.size(), 2u);

    // The value is the source program's, bit for bit.
    const auto source_value = execute_cpu(plan_of(built.graph, built.output), built.values);
    ASSERT_TRUE(source_value.has_value()) << source_value.error();
    const std::vector<double> expected_value = ref::read_elements(*source_value);
    ASSERT_EQ(results[0].size(), expected_value.size());
    for (std::size_t i = 0; i < expected_value.size(); ++i) {
      // Forward mode must rebuild the primal with the same operations, so the value is compared by
      // bits rather than within a tolerance.
      EXPECT_TRUE(same_bits(results[0][i], expected_value[i])) << "value element " << i;
    }

    // Built once and captured by reference, so each perturbed evaluation inside the callback only
    // executes.
    const TensorExecutionPlan plan = plan_of(built.graph, built.output);
    // directional_differences runs the callback at inputs moved along the tangents and returns one
    // element list per output; a failed run is reported here and contributes an empty list.
    const auto expected =
        directional_differences(program, built.values, tangents, [&](const TensorInputs& at) {
          const auto output = execute_cpu(plan, at);
          EXPECT_TRUE(output.has_value()) << output.error();
          return std::vector<std::vector<double>>{output ? ref::read_elements(*output)
                                                         : std::vector<double>{}};
        });
    expect_close(results[1], expected.front(), program.tolerance, "tangent");
  }
}

TEST(JvpTangents, AdjointIdentityWithReverseMode) {
  for (const DerivativeProgram& program : derivative_programs()) {
    SCOPED_TRACE(program.name);
    const BuiltProgram built = build_program(program);
    const Shape output_shape = built.graph.nodes()[built.output].shape;
    // v must be the same tensor that is later bound as "cotangent" for the reverse graph; both
    // come from cotangent_for with this program and shape.
    const std::vector<double> v = ref::read_elements(cotangent_for(program, output_shape));
    const TensorInputs tangents = tangents_of(program);

    auto jvp = symbolic_jvp_with_tangent_inputs(built.graph, built.output, tangent_inputs_of(program));
    ASSERT_TRUE(jvp.has_value()) << jvp.error();
    const auto forward = run(jvp->graph, {jvp->tangent}, with_tangents(built.values, tangents));
    ASSERT_EQ(forward.size(), 1u);

    const Gradients gradients = gradients_of(program, built);
    TensorInputs values = built.values;
    values.insert_or_assign("cotangent", cotangent_for(program, output_shape));
    const auto reverse = run(gradients.graph, gradients.nodes, values);
    ASSERT_EQ(reverse.size(), program.inputs.size());

    // The output-side product; the loop builds the input-side one, where u is every input's
    // tangent together, so the products of all inputs are summed.
    const double v_ju = dot(v, forward[0]);
    double jtv_u = 0.0;
    double scale = magnitude_of_terms(v, forward[0]);
    for (std::size_t k = 0; k < program.inputs.size(); ++k) {
      const std::vector<double> u = ref::read_elements(tangents.at(program.inputs[k].name));
      jtv_u += dot(reverse[k], u);
      scale += magnitude_of_terms(reverse[k], u);
    }
    // The tolerance grows with the total term magnitude of both sides; the added 1 keeps a floor
    // of analytic_tolerance when every term is 0.
    EXPECT_NEAR(v_ju, jtv_u, program.analytic_tolerance * (1.0 + scale));
  }
}

TEST(JvpTangents, HessianVectorProductsAgainstDifferencesOfGradients) {
  for (const DerivativeProgram& program : derivative_programs()) {
    SCOPED_TRACE(program.name);
    const BuiltProgram built = build_program(program);
    const Shape output_shape = built.graph.nodes()[built.output].shape;
    const TensorInputs tangents = tangents_of(program);
    TensorInputs values = built.values;
    // "cotangent" has no entry in the tangent map, so the differences below never move it and it
    // enters the Hessian graph as a plain input.
    values.insert_or_assign("cotangent", cotangent_for(program, output_shape));

    // Forward over reverse: the tangents of the gradients of <cotangent, f> along u.
    const Gradients gradients = gradients_of(program, built);
    EXPECT_TRUE(test::graph_verified(gradients.graph));
    // Each gradient node becomes an output, so products[k] is the derivative of the k-th gradient
    // along u, the k-th block of H u for the Hessian H of <cotangent, f>.
    auto hvp =
        symbolic_jvp_many_with_tangent_inputs(gradients.graph, gradients.nodes, tangent_inputs_of(program));
    ASSERT_TRUE(hvp.has_value()) << hvp.error();
    EXPECT_TRUE(test::graph_verified(hvp->graph));
    const auto products = run(hvp->graph, hvp->tangents, with_tangents(values, tangents));
    ASSERT_EQ(products.size(), program.inputs.size());

    auto compiled = compile_plan(gradients.graph, gradients.nodes, false);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    const auto expected = directional_differences(program, values, tangents, [&](const TensorInputs& at) {
      auto results = evaluate_many(compiled->plan, at);
      EXPECT_TRUE(results.has_value()) << results.error();
      std::vector<std::vector<double>> elements;
      // A failed evaluation is reported here and yields no element lists.
      for (const DynamicTensor& result : results.value_or(std::vector<DynamicTensor>{})) {
        elements.push_back(ref::read_elements(result));
      }
      return elements;
    });
    ASSERT_EQ(expected.size(), program.inputs.size());
    for (std::size_t k = 0; k < program.inputs.size(); ++k) {
      expect_close(products[k], expected[k], program.tolerance, program.inputs[k].name);
    }
  }
}

}  // namespace jvp_tangents_test_local
}  // namespace morvex
