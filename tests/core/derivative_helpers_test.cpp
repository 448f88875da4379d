// The graph-building steps the derivative rules share: the nodes each appends, in order,
// their failures (which append nothing where the checks come first), and the values of the
// constants they make.
#include "tensor_ir/autodiff/derivative_helpers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "eval_checks.hpp"

namespace morvex {
namespace derivative_helpers_test_local {

using namespace eval_test;
using namespace autodiff;

constexpr NodeId m = 0;  // f64 [2, 3]
constexpr NodeId v = 1;  // f32 [3]
constexpr NodeId s = 2;  // f64 []
constexpr NodeId b = 3;  // bool [2, 3]
constexpr NodeId w = 4;  // weak f64 scalar 0.1
constexpr NodeId N = 5;  // the first id a helper appends
constexpr NodeId missing = 99;

TensorIr operands() {
  TensorIr graph;
  input(graph, "m", {2, 3}, F64);
  input(graph, "v", {3}, F32);
  input(graph, "s", {}, F64);
  input(graph, "b", {2, 3}, Bool);
  graph.scalar_constant(0.1);
  EXPECT_EQ(graph.node_count(), N);
  return graph;
}

using G = TensorIr&;

// The value of one node, through its compiled plan.
Result<DynamicTensor> value_of(const TensorIr& graph, NodeId id, const TensorInputs& values = {}) {
  return execute_cpu(plan_of(graph, id), values);
}

TEST(DerivativeHelpers, Accumulate) {
  TensorIr graph = operands();
  CotangentSlots slots(3);
  ASSERT_TRUE(symbolic_accumulate(graph, slots, 1, m).has_value());
  EXPECT_EQ(slots[1], std::optional<NodeId>(m));
  EXPECT_EQ(graph.node_count(), N);
  // The old value is the left operand of the sum.
  ASSERT_TRUE(symbolic_accumulate(graph, slots, 1, s).has_value());
  EXPECT_EQ(listing_from(graph, N), "%5 = add(%0, %2) : tensor<2x3xf64>");
  EXPECT_EQ(slots[1], std::optional<NodeId>(N));
  // A failed sum leaves the slot as it was.
  expect_error(symbolic_accumulate(graph, slots, 1, v),
               "add operands have mismatched dtypes f64 and f32; convert one "
               "of them explicitly with astype");
  EXPECT_EQ(slots[1], std::optional<NodeId>(N));
  EXPECT_THROW((void)symbolic_accumulate(graph, slots, 3, m), InternalError);
}

TEST(DerivativeHelpers, Results) {
  struct Case {
    const char* label;
    std::function<Result<NodeId>(TensorIr&)> build;
    std::string listing;  // the appended nodes, the result last
  };
  const Case cases[] = {
      {"reduce [2, 3] to [3]",
       [](G g) {
         return symbolic_reduce_to_shape(g, m, {2, 3}, {3});
       },
       "%5 = sum(%0, axis=0) : tensor<3xf64>\n"
       "%6 = reshape(%5) : tensor<3xf64>"},
      {"reduce [2, 3] to [1, 3]",
       [](G g) {
         return symbolic_reduce_to_shape(g, m, {2, 3}, {1, 3});
       },
       "%5 = sum(%0, axis=0) : tensor<3xf64>\n"
       "%6 = reshape(%5) : tensor<1x3xf64>"},
      {"reduce [2, 3] to []",
       [](G g) {
         return symbolic_reduce_to_shape(g, m, {2, 3}, {});
       },
       "%5 = sum(%0, axis=1) : tensor<2xf64>\n"
       "%6 = sum(%5, axis=0) : tensor<f64>\n"
       "%7 = reshape(%6) : tensor<f64>"},
      {"reduce [2, 3] to [2, 3]",
       [](G g) {
         return symbolic_reduce_to_shape(g, m, {2, 3}, {2, 3});
       },
       "%5 = reshape(%0) : tensor<2x3xf64>"},
      {"reduce [2, 3] to [2, 1]",
       [](G g) {
         return symbolic_reduce_to_shape(g, m, {2, 3}, {2, 1});
       },
       "%5 = sum(%0, axis=1) : tensor<2xf64>\n"
       "%6 = reshape(%5) : tensor<2x1xf64>"},
      {"broadcast like", [](G g) { return symbolic_broadcast_like(g, s, m); },
       "%5 = constant[value=1] : tensor<f64>\n"
       "%6 = broadcast(%5) : tensor<2x3xf64>\n"
       "%7 = mul(%2, %6) : tensor<2x3xf64>"},
      {"expand axis 0",
       [](G g) {
         return symbolic_expand_reduced_axis(g, v, input(g, "t", {2, 3}, F32), 0);
       },
       "%6 = reshape(%1) : tensor<1x3xf32>\n"
       "%7 = broadcast(%6) : tensor<2x3xf32>"},
      {"transpose of a stack",
       [](G g) {
         return symbolic_transpose_last_two(g, input(g, "t", {2, 3, 4}, F32), {2, 3, 4});
       },
       "%6 = transpose(%5, axes=[0, 2, 1]) : tensor<2x4x3xf32>"},
      {"full like a scalar", [](G g) { return symbolic_full_like(g, s, 2.5); },
       "%5 = constant[value=2.5] : tensor<f64>"},
      {"full like a matrix", [](G g) { return symbolic_full_like(g, m, 0.0); },
       "%5 = constant[value=0] : tensor<f64>\n"
       "%6 = broadcast(%5) : tensor<2x3xf64>"},
      {"full like a bool keeps the value", [](G g) { return symbolic_full_like(g, b, 0.25); },
       "%5 = constant[value=0.25] : tensor<i1>\n"
       "%6 = broadcast(%5) : tensor<2x3xi1>"},
      {"zero tangent of a scalar", [](G g) { return symbolic_zero_tangent(g, {}); },
       "%5 = constant[value=0] : tensor<f64>"},
      {"zero tangent", [](G g) { return symbolic_zero_tangent(g, {4}); },
       "%5 = constant[value=0] : tensor<f64>\n"
       "%6 = broadcast(%5) : tensor<4xf64>"},
      {"pack", [](G g) { return symbolic_pack_tensor_pair(g, v, input(g, "u", {3}, F32), {3}); },
       "%6 = reshape(%1) : tensor<1x3xf32>\n"
       "%7 = reshape(%5) : tensor<1x3xf32>\n"
       "%8 = concat(%6, %7) axis=0 : tensor<2x3xf32>"},
      {"identity", [](G g) { return identity_like(g, 3, v); }, "%5 = constant[dense] : tensor<3x3xf32>"},
      {"zeros of a scalar shape still broadcast", [](G g) { return zeros_like_dtype(g, {}, v); },
       "%5 = constant[value=0] : tensor<f32>\n"
       "%6 = broadcast(%5) : tensor<f32>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    const NodeId first = graph.node_count();
    const auto result = k.build(graph);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, graph.node_count() - 1);
    // Inputs a case makes for itself come before the helper's nodes.
    NodeId start = first;
    while (start < graph.node_count() && std::holds_alternative<ops::Input>(graph.nodes()[start].op)) ++start;
    EXPECT_EQ(listing_from(graph, start), k.listing);
    expect_well_formed(graph.nodes());
  }
}

TEST(DerivativeHelpers, ConstantsTakeTheirTypes) {
  TensorIr graph = operands();
  // full_like: the like node's dtype and weak flag, the value unconverted.
  const NodeId weak_ones = *symbolic_full_like(graph, w, 0.1);
  EXPECT_TRUE(graph.nodes()[weak_ones].weak);
  const NodeId on_f32 = *symbolic_full_like(graph, v, 0.1);
  const TensorNode& scalar = graph.nodes()[std::get<ops::Broadcast>(graph.nodes()[on_f32].op).input];
  EXPECT_EQ(std::get<ops::ScalarConstant>(scalar.op).value, 0.1);
  EXPECT_EQ(scalar.dtype, F32);
  EXPECT_FALSE(scalar.weak);
  // The zero tangent is a weak float64; zeros_like_dtype a strong zero of the like dtype.
  EXPECT_TRUE(graph.nodes()[*symbolic_zero_tangent(graph, {})].weak);
  const NodeId zeros = *zeros_like_dtype(graph, {2}, v);
  const TensorNode& zero = graph.nodes()[std::get<ops::Broadcast>(graph.nodes()[zeros].op).input];
  EXPECT_EQ(zero.dtype, F32);
  EXPECT_FALSE(zero.weak);
  // The identity is a strong constant holding 1 on the diagonal.
  const NodeId identity = *identity_like(graph, 2, m);
  EXPECT_FALSE(graph.nodes()[identity].weak);
  const auto value = value_of(graph, identity);
  expect_tensor(value, F64, {2, 2}, {1, 0, 0, 1});
}

TEST(DerivativeHelpers, Failures) {
  struct Case {
    const char* label;
    std::function<Result<NodeId>(TensorIr&)> build;
    std::string message;
  };
  const Case cases[] = {
      {"reduce to a higher rank",
       [](G g) {
         return symbolic_reduce_to_shape(g, v, {3}, {2, 3});
       },
       "cannot symbolically reduce tensor shape [3] to higher-rank shape [2, 3]"},
      {"reduce to an extent that is neither 1 nor equal",
       [](G g) {
         return symbolic_reduce_to_shape(g, m, {2, 3}, {4, 3});
       },
       "cannot symbolically reduce tensor shape [2, 3] to [4, 3]"},
      {"expand past the rank", [](G g) { return symbolic_expand_reduced_axis(g, v, m, 2); },
       "cannot expand symbolic reduced axis 2 for shape [2, 3]"},
      {"expand a cotangent of the wrong shape",
       [](G g) { return symbolic_expand_reduced_axis(g, input(g, "c", {2}, F64), m, 0); },
       "cannot expand symbolic reduced tensor shape [2] along axis 0 to [2, 3]"},
      {"expand a missing input", [](G g) { return symbolic_expand_reduced_axis(g, v, missing, 0); },
       "node 99 does not exist"},
      {"transpose a vector", [](G g) { return symbolic_transpose_last_two(g, v, {4}); },
       "symbolic VJP matmul requires rank-two operands, got shape [4]"},
      {"full like a missing node", [](G g) { return symbolic_full_like(g, missing, 1.0); },
       "node 99 does not exist"},
      {"identity like a missing node", [](G g) { return identity_like(g, 2, missing); },
       "node 99 does not exist"},
      {"zeros like a missing node", [](G g) { return zeros_like_dtype(g, {2}, missing); },
       "node 99 does not exist"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    const auto result = k.build(graph);
    expect_error(result, k.message);
    // The checks come first: apart from a case's own inputs, nothing is appended.
    for (NodeId id = N; id < graph.node_count(); ++id) {
      EXPECT_TRUE(std::holds_alternative<ops::Input>(graph.nodes()[id].op)) << "node " << id;
    }
  }
}

TEST(DerivativeHelpers, UnpackPairs) {
  TensorIr graph = operands();
  const NodeId u = input(graph, "u", {3}, F32);
  const NodeId packed = *symbolic_pack_tensor_pair(graph, v, u, {3});
  const NodeId first = graph.node_count();
  const TensorPair pair = expect_value(symbolic_unpack_tensor_pair(graph, packed, {3}));
  EXPECT_EQ(listing_from(graph, first),
            "%9 = slice(%8, axis=0, start=0, length=1) : tensor<1x3xf32>\n"
            "%10 = reshape(%9) : tensor<3xf32>\n"
            "%11 = slice(%8, axis=0, start=1, length=1) : tensor<1x3xf32>\n"
            "%12 = reshape(%11) : tensor<3xf32>");
  EXPECT_EQ(pair.first, 10u);
  EXPECT_EQ(pair.second, 12u);
  // Unpacking gives back the two members.
  const auto values = inputs({{"v", value({3}, {1, 2, 3}, F32)}, {"u", value({3}, {4, 5, 6}, F32)}});
  expect_tensor(value_of(graph, pair.first, values), F32, {3}, {1, 2, 3});
  expect_tensor(value_of(graph, pair.second, values), F32, {3}, {4, 5, 6});

  // Along axis 1: [4, 2, 3] holds members of [4, 3].
  const NodeId steps = input(graph, "steps", {4, 2, 3}, F64);
  const TensorPair along = expect_value(symbolic_unpack_tensor_pair_axis(graph, steps, {4, 3}));
  EXPECT_EQ(graph.nodes()[along.first].shape, (Shape{4, 3}));
  EXPECT_EQ(graph.nodes()[along.second].shape, (Shape{4, 3}));
  // A [2, 2, 6] tensor reshapes to [4, 3] but its slices have the wrong layout; the four
  // nodes stay behind.
  const NodeId wrong = input(graph, "wrong", {2, 2, 6}, F64);
  const NodeId before = graph.node_count();
  expect_error(symbolic_unpack_tensor_pair_axis(graph, wrong, {4, 3}),
               "symbolic tensor pair slice has an invalid component shape");
  EXPECT_EQ(graph.node_count(), before + 4);
  EXPECT_THROW((void)symbolic_unpack_tensor_pair_axis(graph, wrong, {}), InternalError);
}

TEST(DerivativeHelpers, ScalarConstantValue) {
  TensorIr graph = operands();
  EXPECT_EQ(scalar_constant_value(graph, w), std::optional<double>(0.1));
  const NodeId narrowed = *graph.cast(w, F32);
  EXPECT_EQ(scalar_constant_value(graph, narrowed), std::optional<double>(static_cast<double>(0.1f)));
  // Through a chain: float32, then float64 again keeps the rounded value.
  EXPECT_EQ(scalar_constant_value(graph, *graph.cast(narrowed, F64)),
            std::optional<double>(static_cast<double>(0.1f)));
  const NodeId as_bool = graph.push_node(ops::Cast{w}, {}, Bool, false);
  EXPECT_EQ(scalar_constant_value(graph, as_bool), std::optional<double>(1.0));
  const NodeId nan = graph.scalar_constant(kNaN);
  EXPECT_EQ(scalar_constant_value(graph, graph.push_node(ops::Cast{nan}, {}, Bool, false)),
            std::optional<double>(1.0));
  const NodeId negative_zero = graph.scalar_constant(-0.0);
  EXPECT_EQ(scalar_constant_value(graph, graph.push_node(ops::Cast{negative_zero}, {}, Bool, false)),
            std::optional<double>(0.0));
  // No value: a constant of another shape, a tensor constant, an input, an id past the end,
  // a cast of something else, and anything appended nothing.
  const NodeId shaped = graph.push_node(ops::ScalarConstant{1.0}, {2}, F64, false);
  EXPECT_FALSE(scalar_constant_value(graph, shaped).has_value());
  EXPECT_FALSE(
      scalar_constant_value(graph, graph.constant(*DynamicTensor::filled({}, 1.0), false)).has_value());
  EXPECT_FALSE(scalar_constant_value(graph, m).has_value());
  EXPECT_FALSE(scalar_constant_value(graph, missing).has_value());
  EXPECT_FALSE(scalar_constant_value(graph, *graph.cast(m, F32)).has_value());
}

// A retained input becomes a zero read from it; the output's value is unchanged, and a
// plan compiled for the new output keeps every named input.
TEST(DerivativeHelpers, RetainInputs) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    NodeId output;
    std::string listing;
  };
  const Case cases[] = {
      {"float32 input, float64 output: the zero is cast to the input's dtype and its sum back",
       {"v"},
       s,
       "%5 = constant[value=0] : tensor<f64>\n"
       "%6 = cast(%5) : tensor<f32>\n"
       "%7 = where(%5, %1, %6) : tensor<3xf32>\n"
       "%8 = sum(%7) : tensor<f32>\n"
       "%9 = cast(%8) : tensor<f64>\n"
       "%10 = constant[value=1] : tensor<f64>\n"
       "%11 = mul(%9, %10) : tensor<f64>\n"
       "%12 = sub(%2, %11) : tensor<f64>"},
      // A sum refuses bool values, so a bool input is read as the condition instead.
      {"bool input",
       {"b"},
       m,
       "%5 = constant[value=0] : tensor<f64>\n"
       "%6 = where(%3, %5, %5) : tensor<2x3xf64>\n"
       "%7 = sum(%6) : tensor<f64>\n"
       "%8 = constant[value=1] : tensor<f64>\n"
       "%9 = broadcast(%8) : tensor<2x3xf64>\n"
       "%10 = mul(%7, %9) : tensor<2x3xf64>\n"
       "%11 = sub(%0, %10) : tensor<2x3xf64>"},
      {"no names", {}, m, ""},
  };
  for (const Case& c : cases) {
    TensorIr graph = operands();
    const Result<NodeId> out = retain_inputs(graph, c.names, c.output);
    ASSERT_TRUE(out.has_value()) << c.label << ": " << out.error();
    EXPECT_EQ(listing_from(graph, N), c.listing) << c.label;
    EXPECT_EQ(*out, c.names.empty() ? c.output : graph.node_count() - 1) << c.label;
  }

  // Both inputs retained at once: the value of m, negative zeros, infinities and NaN
  // payloads included, and a region plan that reads m, v and b.
  TensorIr graph = operands();
  const std::vector<std::string> names{"v", "b"};
  const NodeId out = retain_inputs(graph, names, m).value();
  const TensorExecutionPlan plan = compile_region(graph, out).value();
  for (const char* name : {"m", "v", "b"}) EXPECT_TRUE(plan.input_nodes->contains(name)) << name;
  const double nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  const std::vector<double> data{-0.0, 0.0, 1.5, -kInf, nan, -3.25};
  const TensorInputs values = inputs({{"m", value({2, 3}, data)},
                                      {"v", value({3}, {kNaN, kInf, -0.0}, F32)},
                                      {"b", value({2, 3}, {1, 0, 1, 0, 1, 0}, Bool)}});
  const DynamicTensor result = execute_cpu(plan, values).value();
  ASSERT_EQ(result.shape, (Shape{2, 3}));
  const std::vector<double>& got = *result.storage.f64();
  for (std::size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(same_bits(got[i], data[i])) << i;

  // An unknown name fails; the nodes of the names before it stay.
  TensorIr failing = operands();
  const std::vector<std::string> unknown{"s", "nope"};
  expect_error(retain_inputs(failing, unknown, m), "input \"nope\" does not exist");
  EXPECT_GT(failing.node_count(), N);
}

}  // namespace derivative_helpers_test_local
}  // namespace morvex
