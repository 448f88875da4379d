// The forward-mode transform: the node order of a derivative graph, the seeds and the
// inputs of the new graph, pruning, zero tangents, the checks of the entry points and
// their messages, and the tangent rules whose structure is fixed (products before values,
// zero tangents of comparisons, constants and casts to bool, integer powers).
#include "tensor_ir/autodiff/jvp.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "derivative_programs.hpp"

namespace morvex {
namespace jvp_test_local {

using namespace derivative_test;
using namespace autodiff;

// The names of the Input nodes of a graph, in id order.
std::vector<std::string> input_names(const TensorIr& graph) {
  // Node id order means a comparison of these names also checks the order in which inputs and
  // tangent inputs were created.
  std::vector<std::string> names;
  for (const TensorNode& node : graph.nodes()) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) names.push_back(input->name);
  }
  return names;
}

TEST(Jvp, DerivativeGraphOrder) {
  // f = x * y + x: each input followed by its tangent input, then per source node its
  // rule's nodes; for the product the tangent products come before the value.
  TensorIr source;
  const NodeId x = input(source, "x", {3}, F64);
  const NodeId y = input(source, "y", {3}, F64);
  // f is add(mul(x, y), x); in the listing the add rule rebuilds its value (%8) before its tangent
  // (%9), the reverse of mul.
  const NodeId f = *source.add(*source.mul(x, y), x);
  const SymbolicJvp jvp =
      expect_value(symbolic_jvp_with_tangent_inputs(source, f, {{"x", "dx"}, {"y", "dy"}}));
  EXPECT_EQ(jvp.graph.lower_text(regions::lower_text),
            "%0 = input[name=x] : tensor<3xf64>\n"
            "%1 = input[name=dx] : tensor<3xf64>\n"
            "%2 = input[name=y] : tensor<3xf64>\n"
            "%3 = input[name=dy] : tensor<3xf64>\n"
            "%4 = mul(%1, %2) : tensor<3xf64>\n"
            "%5 = mul(%0, %3) : tensor<3xf64>\n"
            "%6 = mul(%0, %2) : tensor<3xf64>\n"
            "%7 = add(%4, %5) : tensor<3xf64>\n"
            "%8 = add(%6, %0) : tensor<3xf64>\n"
            "%9 = add(%7, %1) : tensor<3xf64>");
  EXPECT_EQ(jvp.value, 8u);
  EXPECT_EQ(jvp.tangent, 9u);
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  const auto values = values_of(jvp.graph, {jvp.value, jvp.tangent},
                                inputs({{"x", value({3}, {1, 2, 3})},
                                        {"y", value({3}, {4, 5, 6})},
                                        {"dx", value({3}, {1, 0, 2})},
                                        {"dy", value({3}, {0, 1, 1})}}));
  ASSERT_EQ(values.size(), 2u);
  // x * y + x is {4 + 1, 10 + 2, 18 + 3} = {5, 12, 21}; the tangent is {4, 0, 12} + {0, 2, 3} +
  // {1, 0, 2} = {5, 2, 17}.
  expect_tensor(values[0], F64, {3}, {5, 12, 21});
  // dx * y + x * dy + dx
  expect_tensor(values[1], F64, {3}, {5, 2, 17});
}

TEST(Jvp, OnesSeedZerosForOtherInputsAndBoolInputs) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F32);
  const NodeId s = input(source, "s", {}, F32);
  const NodeId mask = input(source, "mask", {2}, Bool);
  const NodeId f = *source.where_select(mask, *source.mul(x, x), s);
  // With a single name no tangent input is created: the new graph keeps only x, s and mask as
  // inputs and seeds through constants.
  const SymbolicJvp jvp = expect_value(symbolic_jvp(source, f, "x"));
  // Ones of x's dtype for x, zeros like s for s, a weak float64 zero for the bool input.
  EXPECT_EQ(listing_from(jvp.graph, 0),
            "%0 = input[name=x] : tensor<2xf32>\n"
            "%1 = constant[value=1] : tensor<f32>\n"
            "%2 = broadcast(%1) : tensor<2xf32>\n"
            "%3 = input[name=s] : tensor<f32>\n"
            "%4 = constant[value=0] : tensor<f32>\n"
            "%5 = input[name=mask] : tensor<2xi1>\n"
            "%6 = constant[value=0] : tensor<f64>\n"
            "%7 = broadcast(%6) : tensor<2xf64>\n"
            "%8 = mul(%2, %0) : tensor<2xf32>\n"
            "%9 = mul(%0, %2) : tensor<2xf32>\n"
            "%10 = mul(%0, %0) : tensor<2xf32>\n"
            "%11 = add(%8, %9) : tensor<2xf32>\n"
            "%12 = where(%5, %10, %3) : tensor<2xf32>\n"
            "%13 = where(%5, %11, %4) : tensor<2xf32>");
  // s's zero keeps s's non-weak flag, while the zero for the bool mask is weak.
  EXPECT_FALSE(jvp.graph.nodes()[4].weak);
  EXPECT_TRUE(jvp.graph.nodes()[6].weak);
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  const auto values = values_of(
      jvp.graph, {jvp.tangent},
      inputs(
          {{"x", value({2}, {3, -2}, F32)}, {"s", value({}, {7}, F32)}, {"mask", value({2}, {1, 0}, Bool)}}));
  ASSERT_EQ(values.size(), 1u);
  // The tangent of x * x is ones * x + x * ones = {6, -4}; where keeps it under mask 1 and takes
  // s's zero under mask 0, giving {6, 0}.
  expect_tensor(values[0], F32, {2}, {6, 0});
}

TEST(Jvp, InputsOfTheNewGraphEachFollowedByItsTangent) {
  TensorIr source;
  const NodeId a = input(source, "a", {2}, F64);
  input(source, "b", {3}, F64);  // no output depends on it: re-created all the same
  const NodeId c = input(source, "c", {2}, F32);
  const NodeId f = *source.add(a, *source.cast(c, F64));
  // The map lists c before a, yet the new graph follows the source's input order, with each named
  // input's tangent created right after it.
  const SymbolicJvp jvp =
      expect_value(symbolic_jvp_with_tangent_inputs(source, f, {{"c", "dc"}, {"a", "da"}}));
  // b gets no tangent input because the map does not name it.
  EXPECT_EQ(input_names(jvp.graph), (std::vector<std::string>{"a", "da", "b", "c", "dc"}));
  for (const auto& [name, tangent] :
       std::vector<std::pair<std::string, std::string>>{{"a", "da"}, {"c", "dc"}}) {
    const NodeId input_id = jvp.graph.input_nodes().at(name);
    const NodeId tangent_id = jvp.graph.input_nodes().at(tangent);
    // A tangent input sits at the id just after its input, copies its shape and dtype, and is
    // never weak.
    EXPECT_EQ(tangent_id, input_id + 1) << name;
    EXPECT_EQ(jvp.graph.nodes()[tangent_id].shape, jvp.graph.nodes()[input_id].shape);
    EXPECT_EQ(jvp.graph.nodes()[tangent_id].dtype, jvp.graph.nodes()[input_id].dtype);
    EXPECT_FALSE(jvp.graph.nodes()[tangent_id].weak);
  }
  EXPECT_TRUE(test::graph_verified(jvp.graph));
}

TEST(Jvp, PruningOutputsRequestedTwiceAndZeroTangents) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F64);
  const NodeId y = input(source, "y", {2}, F64);
  const NodeId unused = *source.exp(x);
  const NodeId f = *source.sin(x);
  const NodeId g = *source.mul(y, y);  // depends on no differentiated input
  const NodeId outputs[] = {f, g, f};
  const SymbolicJvpMany many =
      expect_value(symbolic_jvp_many_with_tangent_inputs(source, outputs, {{"x", "dx"}}));
  EXPECT_TRUE(test::graph_verified(many.graph));
  const std::vector<std::string> names = appended_names(many.graph, 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "exp"), 0) << "the unused exp is not emitted";
  ASSERT_EQ(many.values.size(), 3u);
  // Requesting f twice returns the same value and tangent ids rather than a second copy.
  EXPECT_EQ(many.values[0], many.values[2]);
  EXPECT_EQ(many.tangents[0], many.tangents[2]);
  const auto values =
      values_of(many.graph, {many.tangents[0], many.tangents[1]},
                inputs({{"x", value({2}, {0, 1})}, {"dx", value({2}, {2, 3})}, {"y", value({2}, {5, 6})}}));
  ASSERT_EQ(values.size(), 2u);
  // sin's tangent is cos(x) dx: cos(0) * 2 = 2 and cos(1) * 3.
  expect_tensor(values[0], F64, {2}, {2, 3 * std::cos(1.0)});
  // g = y * y depends only on y, which has no tangent input, so its tangent is zeros.
  expect_tensor(values[1], F64, {2}, {0, 0});
  (void)unused;

  // An existing input that no output depends on gets a zero tangent.
  const SymbolicJvp through_y = expect_value(symbolic_jvp(source, f, "y"));
  // Binding x alone is enough to run this tangent, since sin(x) does not reach y.
  const auto zero = values_of(through_y.graph, {through_y.tangent}, inputs({{"x", value({2}, {0, 1})}}));
  ASSERT_EQ(zero.size(), 1u);
  expect_tensor(zero[0], F64, {2}, {0, 0});
}

TEST(Jvp, SeedsCalledDirectly) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F32);
  const NodeId mask = input(source, "mask", {2}, Bool);
  // f passes x under the mask and the constant 1 elsewhere, so it reaches both a float32 input and
  // a bool input.
  const NodeId f = *source.where_select(mask, x, source.scalar_constant(1.0));
  const NodeId outputs[] = {f};
  // The zero seed: every tangent a zero; nothing named.
  const SymbolicJvpMany zero = expect_value(symbolic_jvp_many_with_seed(source, outputs, zero_seed()));
  // The zero seed creates no tangent input, so only the source inputs remain.
  EXPECT_EQ(input_names(zero.graph), (std::vector<std::string>{"x", "mask"}));
  // The named seed reaches bool inputs never: inside the transform they get a float64 zero.
  const SymbolicJvpMany named = expect_value(
      symbolic_jvp_many_with_seed(source, outputs, named_tangent_seed({{"x", "dx"}, {"mask", "dm"}})));
  // dx is created right after x with x's float32 dtype; no "dm" input appears although the seed
  // named it.
  EXPECT_EQ(input_names(named.graph), (std::vector<std::string>{"x", "dx", "mask"}));
  EXPECT_EQ(named.graph.nodes()[named.graph.input_nodes().at("dx")].dtype, F32);
  EXPECT_TRUE(test::graph_verified(zero.graph));
  EXPECT_TRUE(test::graph_verified(named.graph));
  // A seed's failure ends the run with its message.
  const JvpSeed failing = [](TensorIr&, const SeedInput& input) -> Result<std::optional<NodeId>> {
    return fail(format("no tangent for {}", quoted_name(input.name)));
  };
  // x is the first input seeded, so the seed fails on it and its message reaches the caller.
  expect_error(symbolic_jvp_many_with_seed(source, outputs, failing), "no tangent for \"x\"");
}

TEST(Jvp, FailuresOfTheEntryPoints) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F64);
  const NodeId y = input(source, "y", {2}, F64);
  input(source, "mask", {2}, Bool);
  const NodeId f = *source.mul(x, y);
  const std::string bool_mask =
      "cannot differentiate with respect to bool input \"mask\"; bool values have no tangent";
  struct Case {
    const char* label;
    TangentInputs tangents;
    std::string message;
  };
  const Case cases[] = {
      {"no tangent input", {}, "symbolic JVP requires at least one tangent input"},
      {"unknown input", {{"q", "dq"}}, "input \"q\" does not exist"},
      {"bool input", {{"mask", "dm"}}, bool_mask},
      {"tangent named like its own input",
       {{"x", "x"}},
       "tangent input name \"x\" conflicts with an existing input"},
      {"tangent named like another input",
       {{"x", "mask"}},
       "tangent input name \"mask\" conflicts with an existing input"},
      {"one tangent name twice", {{"x", "t"}, {"y", "t"}}, "duplicate tangent input name \"t\""},
      // Checked in byte order of the input names: "mask" before "y", "Z" before "x".
      {"the first input name reported", {{"y", "x"}, {"mask", "dm"}}, bool_mask},
      {"upper case sorts first", {{"x", "x"}, {"Z", "dz"}}, "input \"Z\" does not exist"},
  };
  // Each case goes through both the single-output and the many-output entry point with one
  // expected message, so their checks must agree and run in the same order.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    expect_error(symbolic_jvp_with_tangent_inputs(source, f, k.tangents), k.message);
    const NodeId outputs[] = {f};
    expect_error(symbolic_jvp_many_with_tangent_inputs(source, outputs, k.tangents), k.message);
  }
  expect_error(symbolic_jvp_many_with_seed(source, {}, zero_seed()),
               "symbolic JVP requires at least one output");
  // The source holds only x, y, mask and the product, ids 0 to 3, so 99 names no node even when
  // listed after a valid output.
  const NodeId missing[] = {f, 99};
  expect_error(symbolic_jvp_many_with_seed(source, missing, zero_seed()), "node 99 does not exist");
  expect_error(symbolic_jvp_with_tangent_inputs(source, 99, {{"x", "dx"}}), "node 99 does not exist");
  expect_error(symbolic_jvp(source, f, "mask"), bool_mask);
  expect_error(symbolic_jvp(source, f, "missing"), "input \"missing\" does not exist");
  expect_error(symbolic_jvp(source, 99, "x"), "node 99 does not exist");

  // ensure_differentiable_input rejects only bool inputs; an unknown name passes, so existence is
  // checked by the entry points themselves.
  expect_error(ensure_differentiable_input(source, "mask"), bool_mask);
  EXPECT_TRUE(ensure_differentiable_input(source, "x").has_value());
  EXPECT_TRUE(ensure_differentiable_input(source, "unknown").has_value());
}

TEST(Jvp, FailuresOfTheRules) {
  struct Case {
    const char* label;
    std::function<NodeId(TensorIr&, NodeId x)> build;
    std::string message;
  };
  const Case cases[] = {
      {"a rebuilt node of another dtype",
       [](TensorIr& g, NodeId x) {
         // Declares float32 for an Add of two float64 inputs; the transform rebuilds node 1 with
         // dtype f64 and reports the mismatch with the declared dtype.
         return g.push_node(ops::Add{x, x}, {2, 2}, F32, false);
       },
       "symbolic JVP rebuilt node 1 with dtype f64, expected f32"},
      {"the largest sqrt derivative order",
       [](TensorIr& g, NodeId x) { return *g.sqrt_derivative(x, UINT32_MAX); },
       "sqrt derivative order overflows u32"},
      {"a higher Cholesky derivative anywhere, whose expansion fails",
       [](TensorIr& g, NodeId x) {
         // The bool CholeskyAd node is not on the path to exp(x), yet its expansion runs and
         // fails, unlike the unreached sqrt_derivative checked after the loop.
         const NodeId flags = input(g, "flags", {2, 2}, TensorDType::Bool);
         g.push_node(ops::CholeskyAd{{flags, flags, flags, flags}, CholeskyAdKind::VjpJvp}, {2, 2},
                     TensorDType::Bool, false);
         return *g.exp(x);
       },
       "sqrt is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly "
       "with astype"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr source;
    const NodeId x = input(source, "x", {2, 2}, F64);
    const NodeId f = k.build(source, x);
    expect_error(symbolic_jvp(source, f, "x"), k.message);
  }
  // Nodes no output reaches are not emitted, so they cannot fail.
  TensorIr source;
  const NodeId x = input(source, "x", {2, 2}, F64);
  (void)*source.sqrt_derivative(x, UINT32_MAX);
  EXPECT_TRUE(symbolic_jvp(source, *source.exp(x), "x").has_value());
}

// Each case differentiates f along x alone; the expected listing shows every node the rules
// append, including zero tangents no later node reads, such as the comparison's zeros under where
// or the compare's zeros under stop_gradient.
TEST(Jvp, StructureOfRules) {
  struct Case {
    const char* label;
    Shape x_shape;
    TensorDType dtype;
    std::function<NodeId(TensorIr&, NodeId x)> build;
    std::string rule;  // the nodes after x and its tangent input dx (%0 and %1)
  };
  // In the div case %3 is the tangent of y = exp(x), dx * exp(x), and %4 is q = x / y; in the
  // solve case A and B are both x, so dA and dB are both dx (%1); a cast to bool is rebuilt as x
  // != 0 with the 0 cast to x's dtype; x^1 keeps the factor 1 * x^0 unsimplified, while x^0 drops
  // it.
  const Case cases[] = {
      {"matmul: both tangent products before the value",
       {2, 2},
       F64,
       [](TensorIr& g, NodeId x) { return *g.matmul(x, x); },
       "%2 = matmul(%1, %0) : tensor<2x2xf64>\n"
       "%3 = matmul(%0, %1) : tensor<2x2xf64>\n"
       "%4 = matmul(%0, %0) : tensor<2x2xf64>\n"
       "%5 = add(%2, %3) : tensor<2x2xf64>"},
      {"div: (dx - q dy) / y",
       {3},
       F64,
       [](TensorIr& g, NodeId x) { return *g.div(x, *g.exp(x)); },
       "%2 = exp(%0) : tensor<3xf64>\n"
       "%3 = mul(%1, %2) : tensor<3xf64>\n"
       "%4 = div(%0, %2) : tensor<3xf64>\n"
       "%5 = mul(%4, %3) : tensor<3xf64>\n"
       "%6 = sub(%1, %5) : tensor<3xf64>\n"
       "%7 = div(%6, %2) : tensor<3xf64>"},
      {"solve: A^-1 (dB - dA y)",
       {2, 2},
       F64,
       [](TensorIr& g, NodeId x) { return *g.solve(x, x); },
       "%2 = solve(%0, %0) : tensor<2x2xf64>\n"
       "%3 = matmul(%1, %2) : tensor<2x2xf64>\n"
       "%4 = sub(%1, %3) : tensor<2x2xf64>\n"
       "%5 = solve(%0, %4) : tensor<2x2xf64>"},
      {"greater of float32 operands: a float64 zero",
       {3},
       F32,
       [](TensorIr& g, NodeId x) { return *g.greater(x, x); },
       "%2 = greater(%0, %0) : tensor<3xf32>\n"
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<3xf64>"},
      {"compare of float32 operands: a float64 zero",
       {3},
       F32,
       [](TensorIr& g, NodeId x) { return *g.compare(x, x, TensorComparison::LessEqual); },
       "%2 = compare(%0, %0, kind=less_equal) : tensor<3xi1>\n"
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<3xf64>"},
      {"a cast to bool: a float64 zero, like a comparison",
       {3},
       F32,
       [](TensorIr& g, NodeId x) { return g.push_node(ops::Cast{x}, {3}, Bool, false); },
       "%2 = constant[value=0] : tensor<f64>\n"
       "%3 = cast(%2) : tensor<f32>\n"
       "%4 = compare(%0, %3, kind=not_equal) : tensor<3xi1>\n"
       "%5 = constant[value=0] : tensor<f64>\n"
       "%6 = broadcast(%5) : tensor<3xf64>"},
      {"x^0: zeros like the value, no factor",
       {3},
       F32,
       [](TensorIr& g, NodeId x) { return *g.powi(x, 0); },
       "%2 = powi(%0, 0) : tensor<3xf32>\n"
       "%3 = constant[value=0] : tensor<f32>\n"
       "%4 = broadcast(%3) : tensor<3xf32>"},
      {"x^1: still the factor 1 * x^0",
       {3},
       F64,
       [](TensorIr& g, NodeId x) { return *g.powi(x, 1); },
       "%2 = powi(%0, 1) : tensor<3xf64>\n"
       "%3 = constant[value=1] : tensor<f64>\n"
       "%4 = powi(%0, 0) : tensor<3xf64>\n"
       "%5 = mul(%3, %4) : tensor<3xf64>\n"
       "%6 = mul(%1, %5) : tensor<3xf64>"},
      {"sqrt: the first derivative as factor",
       {3},
       F64,
       [](TensorIr& g, NodeId x) { return *g.sqrt(x); },
       "%2 = sqrt(%0) : tensor<3xf64>\n"
       "%3 = sqrt_derivative(%0, order=1) : tensor<3xf64>\n"
       "%4 = mul(%1, %3) : tensor<3xf64>"},
      {"stop_gradient: zeros although dx is not",
       {3},
       F64,
       [](TensorIr& g, NodeId x) { return *g.stop_gradient(x); },
       "%2 = stop_gradient(%0) : tensor<3xf64>\n"
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<3xf64>"},
      {"stop_gradient of a bool: a float64 zero",
       {3},
       F64,
       [](TensorIr& g, NodeId x) { return *g.stop_gradient(*g.compare(x, x, TensorComparison::Less)); },
       "%2 = compare(%0, %0, kind=less) : tensor<3xi1>\n"
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<3xf64>\n"
       "%5 = stop_gradient(%2) : tensor<3xi1>\n"
       "%6 = constant[value=0] : tensor<f64>\n"
       "%7 = broadcast(%6) : tensor<3xf64>"},
      {"concat of three: one concat of the values, one of the tangents",
       {2},
       F64,
       [](TensorIr& g, NodeId x) {
         // Three copies of the 2-element x give one concat of values and one of dx, each 3 * 2 = 6
         // long on axis 0.
         return *g.concat(std::vector<NodeId>{x, x, x}, 0);
       },
       "%2 = concat(%0, %0, %0) axis=0 : tensor<6xf64>\n"
       "%3 = concat(%1, %1, %1) axis=0 : tensor<6xf64>"},
      {"where: the condition's value selects between the tangents",
       {3},
       F64,
       [](TensorIr& g, NodeId x) { return *g.where_select(*g.compare(x, x, TensorComparison::Less), x, x); },
       "%2 = compare(%0, %0, kind=less) : tensor<3xi1>\n"
       "%3 = constant[value=0] : tensor<f64>\n"
       "%4 = broadcast(%3) : tensor<3xf64>\n"
       "%5 = where(%2, %0, %0) : tensor<3xf64>\n"
       "%6 = where(%2, %1, %1) : tensor<3xf64>"},
      {"cholesky: the factor, then its Jvp node",
       {2, 2},
       F64,
       [](TensorIr& g, NodeId x) { return *g.cholesky(x); },
       "%2 = cholesky(%0) : tensor<2x2xf64>\n"
       "%3 = cholesky_Jvp([0, 1]) : tensor<2x2xf64>"},
      {"a Jvp node: its Mixed tangent before its value",
       {2, 2},
       F64,
       [](TensorIr& g, NodeId x) { return *g.sub(*g.cholesky_ad({x, x}, CholeskyAdKind::Jvp), x); },
       "%2 = cholesky_Mixed([0, 0, 1, 1]) : tensor<2x2xf64>\n"
       "%3 = cholesky_Jvp([0, 0]) : tensor<2x2xf64>\n"
       "%4 = sub(%3, %0) : tensor<2x2xf64>\n"
       "%5 = sub(%2, %1) : tensor<2x2xf64>"},
      {"a Vjp node: its VjpJvp tangent before its value",
       {2, 2},
       F32,
       [](TensorIr& g, NodeId x) { return *g.sub(*g.cholesky_ad({x, x}, CholeskyAdKind::Vjp), x); },
       "%2 = cholesky_VjpJvp([0, 1, 0, 1]) : tensor<2x2xf32>\n"
       "%3 = cholesky_Vjp([0, 0]) : tensor<2x2xf32>\n"
       "%4 = sub(%3, %0) : tensor<2x2xf32>\n"
       "%5 = sub(%2, %1) : tensor<2x2xf32>"},
      {"det_sign: zeros like the value",
       {2, 2},
       F64,
       [](TensorIr& g, NodeId x) { return *g.linalg(x, LinalgKind::DetSign); },
       "%2 = det_sign(%0) : tensor<f64>\n"
       "%3 = constant[value=0] : tensor<f64>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr source;
    // x is the only input and dx takes id 1, so every rule listing begins at %2.
    const NodeId x = input(source, "x", k.x_shape, k.dtype);
    const NodeId f = k.build(source, x);
    const SymbolicJvp jvp = expect_value(symbolic_jvp_with_tangent_inputs(source, f, {{"x", "dx"}}));
    EXPECT_TRUE(test::graph_verified(jvp.graph));
    EXPECT_EQ(listing_from(jvp.graph, 2), k.rule);
    // In every case the tangent is the last node appended, after the rebuilt value.
    EXPECT_EQ(jvp.tangent, jvp.graph.node_count() - 1);
  }
}

TEST(Jvp, ZeroTangentsOfConstants) {
  TensorIr source;
  const NodeId x = input(source, "x", {2}, F32);
  // x is %0 with the ones seed at %1 and %2, so the constants and their zeros start at %3.
  const NodeId weak_constant = weak_f32(source, {2});
  const NodeId bool_constant = source.constant(value({2}, {1, 0}, Bool), false);
  const NodeId scalar = source.scalar_constant(2.5);
  const NodeId scaled = *source.mul(*source.mul(x, weak_constant), scalar);
  // The last product passes through a cast of the bool constant, whose tangent is the float64
  // zero.
  const NodeId f = *source.mul(scaled, *source.cast(bool_constant, F32));
  const SymbolicJvp jvp = expect_value(symbolic_jvp(source, f, "x"));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  // A float32 constant: a float32 zero with the constant's weak flag; a scalar constant: a
  // zero scalar of its dtype and weak flag; a bool constant: a weak float64 zero.
  const std::string constants =
      "%3 = constant[dense] : tensor<2xf32>\n"
      "%4 = constant[value=0] : tensor<f32>\n"
      "%5 = broadcast(%4) : tensor<2xf32>\n"
      "%6 = constant[dense] : tensor<2xi1>\n"
      "%7 = constant[value=0] : tensor<f64>\n"
      "%8 = broadcast(%7) : tensor<2xf64>\n"
      "%9 = constant[value=2.5] : tensor<f64>\n"
      "%10 = constant[value=0] : tensor<f64>\n";
  EXPECT_EQ(listing_from(jvp.graph, 3).substr(0, constants.size()), constants);
  for (const NodeId weak : {4, 5, 7, 8, 9, 10}) EXPECT_TRUE(jvp.graph.nodes()[weak].weak) << weak;
  // The bool constant and its float64 zero are each cast to float32 (%21, %22); the product rule
  // then puts the tangent products before the value and sums them in %26.
  EXPECT_EQ(listing_from(jvp.graph, 21),
            "%21 = cast(%6) : tensor<2xf32>\n%22 = cast(%8) : tensor<2xf32>\n"
            "%23 = mul(%20, %21) : tensor<2xf32>\n%24 = mul(%19, %22) : tensor<2xf32>\n"
            "%25 = mul(%19, %21) : tensor<2xf32>\n%26 = add(%23, %24) : tensor<2xf32>");
}

TEST(Jvp, ACastToBoolHasAFloat64ZeroTangent) {
  // f = f64(bool(x)) * x is x wherever x is not 0, so its tangent is dx. A cast of dx to
  // bool as the tangent of bool(x) would read as 1 wherever dx is not 0 and give x + dx.
  TensorIr source;
  const NodeId x = input(source, "x", {3}, F64);
  const NodeId flag = source.push_node(ops::Cast{x}, {3}, Bool, false);
  // A cast from bool to bool is still a cast to bool and gets the same float64 zero tangent.
  const NodeId again = source.push_node(ops::Cast{flag}, {3}, Bool, false);  // bool to bool
  const NodeId f = *source.mul(*source.cast(again, F64), x);
  const SymbolicJvp jvp = expect_value(symbolic_jvp_with_tangent_inputs(source, f, {{"x", "dx"}}));
  EXPECT_TRUE(test::graph_verified(jvp.graph));
  for (const NodeId id : {NodeId{5}, NodeId{8}}) {
    // The tangents of both casts to bool: a weak float64 zero broadcast to [3].
    const TensorNode& tangent = jvp.graph.nodes()[id];
    EXPECT_EQ(tangent.dtype, F64) << id;
    EXPECT_TRUE(tangent.weak) << id;
    EXPECT_EQ(tangent.shape, Shape{3}) << id;
    EXPECT_TRUE(std::holds_alternative<ops::Broadcast>(tangent.op)) << id;
  }
  const auto values = values_of(jvp.graph, {jvp.value, jvp.tangent},
                                inputs({{"x", value({3}, {2, -3, 0.5})}, {"dx", value({3}, {1, 1, 5})}}));
  ASSERT_EQ(values.size(), 2u);
  expect_tensor(values[0], F64, {3}, {2, -3, 0.5});
  // x = {2, -3, 0.5} has no zeros, so bool(x) casts back to 1 everywhere: the value is x and the
  // tangent is dx = {1, 1, 5}.
  expect_tensor(values[1], F64, {3}, {1, 1, 5});
}

}  // namespace jvp_test_local
}  // namespace morvex
