/*
 * Tests for the elementwise builders of the tensor graph and for scalar folding of unary math.
 * Every builder case starts from a fresh graph of eleven fixed operands, calls one builder, and
 * compares the names of the nodes it appended, and the dtype, weak flag, shape and operands of its
 * result, or the error message and the nodes earlier steps left behind. The operand ids are
 * constants that must match the order in which `operands` creates them. A further test follows the
 * constant nodes inside the composite builders, and the last test compares `fold_scalar` with the
 * C math library called at run time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>

#include "graph_checks.hpp"
#include "tensor_ir/autodiff/rules/elementwise.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {
namespace builders_elementwise_test_local {

using namespace graph_test;
using namespace autodiff;

// The operands every case starts from, by id.
constexpr NodeId a = 0;    // f32 [2, 3]
// The ids from a to d are the positions at which `operands` creates the nodes, so any change to
// its order must be mirrored here.
constexpr NodeId b = 1;    // f32 [3]
constexpr NodeId c = 2;    // f64 [2, 3]
constexpr NodeId m = 3;    // bool [2, 3]
constexpr NodeId n = 4;    // bool [3]
// Created by scalar_constant(2.0); the builder makes it weak.
constexpr NodeId w = 5;    // weak f64 scalar
// Created by scalar_constant(0.5).
constexpr NodeId w2 = 6;   // weak f64 scalar
constexpr NodeId c31 = 7;  // f64 [3, 1]
constexpr NodeId t14 = 8;  // f32 [1, 4]
constexpr NodeId f4 = 9;   // f32 [4]
constexpr NodeId d = 10;   // f64 [2, 3]
// Expected node count after `operands`; the first node a builder appends gets this id, so cases
// name appended nodes as N, N + 1 and so on.
constexpr NodeId N = 11;   // the first id a builder appends
// No operand graph reaches this id, so lookups of it fail.
constexpr NodeId missing = 99;

TensorIr operands() {
  TensorIr graph;
  input(graph, "a", {2, 3}, F32);
  input(graph, "b", {3}, F32);
  input(graph, "c", {2, 3}, F64);
  input(graph, "m", {2, 3}, Bool);
  input(graph, "n", {3}, Bool);
  graph.scalar_constant(2.0);
  graph.scalar_constant(0.5);
  input(graph, "c31", {3, 1}, F64);
  input(graph, "t14", {1, 4}, F32);
  input(graph, "f4", {4}, F32);
  input(graph, "d", {2, 3}, F64);
  // Checks that the constants above line up with the built graph.
  EXPECT_EQ(graph.node_count(), N);
  return graph;
}

using Build = std::function<Result<NodeId>(TensorIr&)>;

TEST(ElementwiseBuilders, Results) {
  struct Case {
    const char* label;
    Build build;
    // Recorded from N onwards, so casts and constants a builder adds before its result are
    // included.
    std::vector<std::string> appended;  // printed names in append order, the result last
    TensorDType dtype;
    bool weak;
    Shape shape;
    // Ids at or above N refer to nodes appended by the same builder call.
    std::vector<NodeId> operands;  // of the result node
  };
  using G = TensorIr&;
  const Case cases[] = {
      {"add broadcast", [](G g) { return g.add(a, b); }, {"add"}, F32, false, {2, 3}, {a, b}},
      {"add weak scalar", [](G g) { return g.add(a, w); }, {"cast", "add"}, F32, false, {2, 3}, {a, N}},
      {"add two weak", [](G g) { return g.add(w, w2); }, {"add"}, F64, true, {}, {w, w2}},
      {"sub same precision", [](G g) { return g.sub(c, w); }, {"sub"}, F64, false, {2, 3}, {c, w}},
      {"mul mask by number", [](G g) { return g.mul(m, w); }, {"cast", "mul"}, F64, true, {2, 3}, {N, w}},
      {"mul mask by tensor", [](G g) { return g.mul(m, a); }, {"cast", "mul"}, F32, false, {2, 3}, {N, a}},
      {"div", [](G g) { return g.div(b, a); }, {"div"}, F32, false, {2, 3}, {b, a}},
      {"greater keeps float", [](G g) { return g.greater(a, b); }, {"greater"}, F32, false, {2, 3}, {a, b}},
      {"greater weak", [](G g) { return g.greater(w, w2); }, {"greater"}, F64, true, {}, {w, w2}},
      {"compare greater", [](G g) { return g.compare(a, b, TensorComparison::Greater); }, {"greater"},
       Bool, false, {2, 3}, {a, b}},
      {"compare bools", [](G g) { return g.compare(m, n, TensorComparison::Equal); }, {"equal"}, Bool,
       false, {2, 3}, {m, n}},
      {"compare weak", [](G g) { return g.compare(a, w, TensorComparison::LessEqual); },
       {"cast", "less_equal"}, Bool, false, {2, 3}, {a, N}},
      {"where three shapes", [](G g) { return g.where_select(c31, t14, f4); }, {"where"}, F32, false,
       {3, 4}, {c31, t14, f4}},
      {"where bool branches", [](G g) { return g.where_select(m, m, n); }, {"where"}, Bool, false,
       {2, 3}, {m, m, n}},
      {"where weak branch", [](G g) { return g.where_select(m, a, w); }, {"cast", "where"}, F32, false,
       {2, 3}, {m, a, N}},
      {"cast to same dtype", [](G g) { return g.cast(a, F32); }, {"cast"}, F32, false, {2, 3}, {a}},
      {"cast bool to bool", [](G g) { return g.cast(m, Bool); }, {"cast"}, Bool, false, {2, 3}, {m}},
      {"cast weak is strong", [](G g) { return g.cast(w, F32); }, {"cast"}, F32, false, {}, {w}},
      {"cast bool to float", [](G g) { return g.cast(n, F64); }, {"cast"}, F64, false, {3}, {n}},
      {"cast f32 to bool", [](G g) { return g.cast(a, Bool); }, {"constant", "cast", "not_equal"}, Bool,
       false, {2, 3}, {a, N + 1}},
      {"cast f64 to bool", [](G g) { return g.cast(c, Bool); }, {"constant", "not_equal"}, Bool, false,
       {2, 3}, {c, N}},
      {"logical_and", [](G g) { return g.logical_and(m, n); }, {"where"}, Bool, false, {2, 3}, {m, n, m}},
      {"logical_or", [](G g) { return g.logical_or(m, n); }, {"where"}, Bool, false, {2, 3}, {m, m, n}},
      {"logical_not", [](G g) { return g.logical_not(n); }, {"constant", "equal"}, Bool, false, {3}, {n, N}},
      {"isnan", [](G g) { return g.isnan(a); }, {"not_equal"}, Bool, false, {2, 3}, {a, a}},
      {"isfinite f32", [](G g) { return g.isfinite(a); }, {"sub", "constant", "cast", "equal"}, Bool,
       false, {2, 3}, {N, N + 2}},
      {"isfinite f64", [](G g) { return g.isfinite(c); }, {"sub", "constant", "equal"}, Bool, false,
       {2, 3}, {N, N + 1}},
      {"exp", [](G g) { return g.exp(a); }, {"exp"}, F32, false, {2, 3}, {a}},
      {"log", [](G g) { return g.log(w); }, {"log"}, F64, true, {}, {w}},
      {"log1p", [](G g) { return g.log1p(b); }, {"log1p"}, F32, false, {3}, {b}},
      {"expm1", [](G g) { return g.expm1(c); }, {"expm1"}, F64, false, {2, 3}, {c}},
      {"erf", [](G g) { return g.erf(a); }, {"erf"}, F32, false, {2, 3}, {a}},
      {"erfc", [](G g) { return g.erfc(a); }, {"erfc"}, F32, false, {2, 3}, {a}},
      {"sin", [](G g) { return g.sin(a); }, {"sin"}, F32, false, {2, 3}, {a}},
      {"cos", [](G g) { return g.cos(a); }, {"cos"}, F32, false, {2, 3}, {a}},
      {"tanh", [](G g) { return g.tanh(a); }, {"tanh"}, F32, false, {2, 3}, {a}},
      {"unary_math", [](G g) { return g.unary_math(b, UnaryMathKind::Round); }, {"round"}, F32, false,
       {3}, {b}},
      {"sqrt weak", [](G g) { return g.sqrt(w); }, {"sqrt"}, F64, true, {}, {w}},
      {"powi largest", [](G g) { return g.powi(a, 2147483647u); }, {"powi"}, F32, false, {2, 3}, {a}},
      {"pow weak exponent", [](G g) { return g.pow(a, w); }, {"cast", "pow"}, F32, false, {2, 3}, {a, N}},
      {"atan2 weak first", [](G g) { return g.atan2(w, b); }, {"cast", "atan2"}, F32, false, {3}, {N, b}},
      {"fmod", [](G g) { return g.fmod(c, d); }, {"fmod"}, F64, false, {2, 3}, {c, d}},
      {"stop_gradient bool", [](G g) { return g.stop_gradient(m); }, {"stop_gradient"}, Bool, false,
       {2, 3}, {m}},
      {"stop_gradient weak", [](G g) { return g.stop_gradient(w); }, {"stop_gradient"}, F64, true, {}, {w}},
      {"fmod_y_partial f64", [](G g) { return fmod_y_partial(g, c, d, c); },
       {"sub", "div", "round", "constant", "sub"}, F64, false, {2, 3}, {N + 3, N + 2}},
      {"fmod_y_partial f32", [](G g) { return fmod_y_partial(g, a, b, a); },
       {"sub", "div", "round", "constant", "cast", "sub"}, F32, false, {2, 3}, {N + 4, N + 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    // Each case gets its own fresh graph, so appended ids always start at N.
    auto id = k.build(graph);
    ASSERT_TRUE(id.has_value()) << id.error();
    // The builder's returned id is always its last appended node.
    EXPECT_EQ(*id, graph.node_count() - 1);
    EXPECT_EQ(appended_names(graph, N), k.appended);
    const TensorNode& node = graph.nodes()[*id];
    EXPECT_EQ(node.dtype, k.dtype);
    EXPECT_EQ(node.weak, k.weak);
    EXPECT_EQ(node.shape, k.shape);
    EXPECT_EQ(tensor_op_inputs(node.op), k.operands);
    // Every node of the graph, old and new, must reference only valid ids.
    expect_well_formed(graph.nodes());
  }
}

TEST(ElementwiseBuilders, Failures) {
  struct Case {
    const char* label;
    Build build;
    std::string message;
    // Listed by printed name; empty when the failure comes before any node is appended.
    std::vector<std::string> left_behind = {};  // nodes of steps that succeeded
  };
  using G = TensorIr&;
  // Shared prefix of the logical builders' dtype message, completed with the offending dtype.
  const std::string bool_ops = "requires bool operands, got dtype ";
  const std::string bool_advice = "; build a mask with a comparison or convert explicitly with astype";
  const Case cases[] = {
      {"missing rhs", [](G g) { return g.add(a, missing); }, "node 99 does not exist"},
      {"lhs looked up first", [](G g) { return g.mul(missing, 98); }, "node 99 does not exist"},
      {"shape before dtype", [](G g) { return g.add(a, f4); }, "cannot broadcast tensor shapes [2, 3] and [4]"},
      {"shape before dtype mismatch", [](G g) { return g.sub(c, f4); },
       "cannot broadcast tensor shapes [2, 3] and [4]"},
      {"strong dtypes", [](G g) { return g.add(a, c); }, mismatch_message("add", "f32", "f64")},
      {"div strong dtypes", [](G g) { return g.div(c, b); }, mismatch_message("div", "f64", "f32")},
      {"bool add", [](G g) { return g.add(m, n); }, bool_message("add")},
      {"bool sub", [](G g) { return g.sub(m, n); }, bool_message("sub")},
      {"bool greater", [](G g) { return g.greater(m, n); }, bool_message("greater")},
      {"compare word", [](G g) { return g.compare(a, c, TensorComparison::Less); },
       mismatch_message("less", "f32", "f64")},
      {"compare missing", [](G g) { return g.compare(a, missing, TensorComparison::Equal); },
       "node 99 does not exist"},
      {"where missing condition", [](G g) { return g.where_select(missing, a, a); }, "node 99 does not exist"},
      {"where shapes", [](G g) { return g.where_select(c31, a, a); },
       "cannot broadcast tensor shapes [3, 1] and [2, 3]"},
      {"where shapes second", [](G g) { return g.where_select(m, a, f4); },
       "cannot broadcast tensor shapes [2, 3] and [4]"},
      {"where branch dtypes", [](G g) { return g.where_select(m, a, c); },
       mismatch_message("where", "f32", "f64")},
      {"cast missing", [](G g) { return g.cast(missing, F32); }, "node 99 does not exist"},
      {"cast to bool missing", [](G g) { return g.cast(missing, Bool); }, "node 99 does not exist"},
      {"and names f32 before b", [](G g) { return g.logical_and(a, missing); }, "logical_and " + bool_ops + "f32" + bool_advice},
      {"and second", [](G g) { return g.logical_and(m, c); }, "logical_and " + bool_ops + "f64" + bool_advice},
      {"and missing b", [](G g) { return g.logical_and(m, missing); }, "node 99 does not exist"},
      {"and broadcast", [](G g) { return g.logical_and(m, input(g, "k", {4}, Bool)); },
       "cannot broadcast tensor shapes [2, 3] and [4]"},
      {"or", [](G g) { return g.logical_or(m, b); }, "logical_or " + bool_ops + "f32" + bool_advice},
      {"not", [](G g) { return g.logical_not(w); }, "logical_not " + bool_ops + "f64" + bool_advice},
      {"not missing", [](G g) { return g.logical_not(missing); }, "node 99 does not exist"},
      {"isnan bool", [](G g) { return g.isnan(m); }, "isnan requires a floating operand, got dtype bool"},
      {"isfinite bool", [](G g) { return g.isfinite(n); }, "isfinite requires a floating operand, got dtype bool"},
      {"isfinite missing", [](G g) { return g.isfinite(missing); }, "node 99 does not exist"},
      {"exp bool", [](G g) { return g.exp(m); }, bool_message("exp")},
      {"tanh missing", [](G g) { return g.tanh(missing); }, "node 99 does not exist"},
      {"unary_math bool", [](G g) { return g.unary_math(m, UnaryMathKind::Arctanh); }, bool_message("arctanh")},
      {"sqrt bool", [](G g) { return g.sqrt(m); }, bool_message("sqrt")},
      {"powi exponent first", [](G g) { return g.powi(missing, 2147483648u); },
       "powi exponent must fit in a signed 32-bit integer"},
      {"powi largest exponent", [](G g) { return g.powi(a, 4294967295u); },
       "powi exponent must fit in a signed 32-bit integer"},
      {"powi bool", [](G g) { return g.powi(m, 2); }, bool_message("powi")},
      {"powi missing", [](G g) { return g.powi(missing, 2); }, "node 99 does not exist"},
      {"pow bool lhs", [](G g) { return g.pow(m, a); }, bool_message("pow")},
      {"pow missing before rhs bool", [](G g) { return g.pow(missing, m); }, "node 99 does not exist"},
      {"pow lhs bool before missing rhs", [](G g) { return g.pow(m, missing); }, bool_message("pow")},
      {"atan2 bool rhs", [](G g) { return g.atan2(a, m); }, bool_message("atan2")},
      {"bool before shape", [](G g) { return g.fmod(a, n); }, bool_message("fmod")},
      {"fmod shapes", [](G g) { return g.fmod(a, f4); }, "cannot broadcast tensor shapes [2, 3] and [4]"},
      {"fmod dtypes", [](G g) { return g.fmod(a, c); }, mismatch_message("fmod", "f32", "f64")},
      {"binary_math missing rhs", [](G g) { return g.binary_math(a, missing, BinaryMathKind::Pow); },
       "node 99 does not exist"},
      {"stop_gradient missing", [](G g) { return g.stop_gradient(missing); }, "node 99 does not exist"},
      {"fmod_y_partial stops at y", [](G g) { return fmod_y_partial(g, c, missing, d); },
       "node 99 does not exist", {"sub"}},
      {"fmod_y_partial mismatched", [](G g) { return fmod_y_partial(g, c, b, d); },
       mismatch_message("div", "f64", "f32"), {"sub"}},
      // The bool operand's cast is made before the weak precisions meet.
      {"casts stay behind", [](G g) { return g.add(m, weak_f32(g)); },
       mismatch_message("add", "f64", "f32"), {"tensor_constant", "cast"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    expect_error(k.build(graph), k.message);
    std::vector<std::string> left = appended_names(graph, N);
    // Inputs the case itself made are not the builder's doing.
    std::erase(left, "input");
    EXPECT_EQ(left, k.left_behind);
  }
}

TEST(ElementwiseBuilders, ConstantsOfTheComposites) {
  TensorIr graph = operands();
  // logical_not compares with a strong bool false.
  const NodeId negated = *graph.logical_not(m);
  const TensorNode& false_value = graph.nodes()[std::get<ops::Compare>(graph.nodes()[negated].op).rhs];
  EXPECT_EQ(std::get<ops::ScalarConstant>(false_value.op).value, 0.0);
  EXPECT_EQ(false_value.dtype, Bool);
  EXPECT_FALSE(false_value.weak);
  EXPECT_EQ(false_value.shape, Shape{});

  // A cast to bool and isfinite compare with a weak float64 zero.
  for (const NodeId result : {*graph.cast(c, Bool), *graph.isfinite(c)}) {
    const TensorNode& zero = graph.nodes()[std::get<ops::Compare>(graph.nodes()[result].op).rhs];
    EXPECT_EQ(std::get<ops::ScalarConstant>(zero.op).value, 0.0);
    EXPECT_EQ(zero.dtype, F64);
    EXPECT_TRUE(zero.weak);
  }

  // fmod_y_partial is 0 - round((x - r) / y), built in that order.
  const NodeId r = *graph.fmod(c, d);
  const NodeId partial = *fmod_y_partial(graph, c, d, r);
  // The chain is followed from the outer sub down to the first difference, one op at a time.
  const auto& outer = std::get<ops::Sub>(graph.nodes()[partial].op);
  EXPECT_EQ(std::get<ops::ScalarConstant>(graph.nodes()[outer.lhs].op).value, 0.0);
  const auto& rounded = std::get<ops::UnaryMath>(graph.nodes()[outer.rhs].op);
  EXPECT_EQ(rounded.kind, UnaryMathKind::Round);
  const auto& quotient = std::get<ops::Div>(graph.nodes()[rounded.input].op);
  EXPECT_EQ(quotient.rhs, d);
  const auto& difference = std::get<ops::Sub>(graph.nodes()[quotient.lhs].op);
  EXPECT_EQ(difference.lhs, c);
  EXPECT_EQ(difference.rhs, r);
}

// The C library's value at run time: a volatile operand keeps the compiler from folding
// the call with its own, correctly rounded arithmetic, which differs in the last bit for
// some functions.
double libm(double (*function)(double), double x) {
  // The volatile read makes the compiler unable to know the argument when it compiles the call.
  volatile double operand = x;
  return function(operand);
}

// fold_scalar returns nullopt where no value is folded, and the case says which inputs should give
// none.
TEST(FoldScalar, ValuesOfTheCMathLibrary) {
  struct Case {
    UnaryMathKind kind;
    double x;
    std::optional<double> value;
  };
  using enum UnaryMathKind;
  const double nan = std::nan("");
  const Case cases[] = {
      {Exp, 1.0, libm(::exp, 1.0)},
      {Log, std::numbers::e, 1.0},
      {Log, 0.0, std::nullopt},
      {Log, -0.0, std::nullopt},
      {Log, -1.0, std::nullopt},
      {Log, nan, std::nullopt},
      {Log1p, -0.5, libm(::log1p, -0.5)},
      {Expm1, 1e-10, libm(::expm1, 1e-10)},
      {Erf, 0.5, libm(::erf, 0.5)},
      {Erfc, 0.5, libm(::erfc, 0.5)},
      {Sin, 1.0, libm(::sin, 1.0)},
      {Cos, 1.0, libm(::cos, 1.0)},
      {Tanh, 0.5, libm(::tanh, 0.5)},
      {Tan, 0.5, libm(::tan, 0.5)},
      {Arcsin, 0.5, libm(::asin, 0.5)},
      {Arccos, 0.5, libm(::acos, 0.5)},
      {Arctan, 2.0, libm(::atan, 2.0)},
      {Sinh, 1.0, libm(::sinh, 1.0)},
      {Cosh, 1.0, libm(::cosh, 1.0)},
      {Arcsinh, 1.0, libm(::asinh, 1.0)},
      {Arccosh, 1.0, 0.0},
      {Arctanh, 0.5, libm(::atanh, 0.5)},
      {Log2, 8.0, 3.0},
      {Log10, 1000.0, 3.0},
      {Cbrt, -27.0, libm(::cbrt, -27.0)},
      {Floor, -1.5, -2.0},
      {Ceil, -1.5, -1.0},
      {Round, 0.5, 0.0},
      {Round, 1.5, 2.0},
      {Round, 2.5, 2.0},
      {Round, 3.5, 4.0},
      {Round, -2.5, -2.0},
  };
  for (const Case& k : cases) {
    // to_string prints the operand, so cases with the same kind stay apart in failure output.
    SCOPED_TRACE(std::string(kind_name(k.kind)) + " at " + std::to_string(k.x));
    const std::optional<double> folded = fold_scalar(k.kind, k.x);
    // An assert rather than an expect, so *folded below is read only when the case expects a value
    // and one was produced.
    ASSERT_EQ(folded.has_value(), k.value.has_value());
    if (k.value) {
      EXPECT_EQ(*folded, *k.value);
    }
  }
  // A NaN operand of any other kind folds (to NaN); only the logarithm refuses it.
  EXPECT_TRUE(std::isnan(*fold_scalar(Exp, nan)));
  // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign of round(-0.5) is checked on its own: the
  // result is -0.0.
  EXPECT_TRUE(std::signbit(*fold_scalar(Round, -0.5)));
}

}  // namespace builders_elementwise_test_local
}  // namespace morvex
