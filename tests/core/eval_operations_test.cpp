// What each operation computes on the CPU, end to end: graph -> plan -> execute_cpu
// against hand-computed values, and the same graph through `evaluate` (no release, no
// in-place shortcuts), which must agree bit for bit. Then the operations' messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "eval_checks.hpp"
#include "custom_rule_fixtures.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/eval/operations.hpp"

namespace morvex {
namespace eval_operations_test_local {

using namespace eval_test;

// Wraps a list of positions in the shared, immutable index sequence that gather and scatter nodes
// take. The vector is taken by value and moved in, so callers can pass a braced list and nothing
// is copied twice.
IndexList indices(std::vector<std::size_t> list) {
  return std::make_shared<const IndexSequence>(std::move(list));
}

// One row of the operation table. `build` adds nodes to an empty graph and returns the node whose
// value is checked. `inputs` binds the graph's inputs by name, and `dtype`, `shape` and `values`
// are the expected result. Values are written as doubles for every dtype: Bool as 1 and 0, and F32
// as the exact values before float32 rounding (1.0 / 3.0, exp(1)).
struct OpCase {
  std::string name;
  std::function<NodeId(TensorIr&)> build;
  TensorInputs inputs;
  TensorDType dtype;
  Shape shape;
  std::vector<double> values;
};

// The lower-right entry of the Cholesky factor of [[4, .], [2, 3]] in the table. l00 = sqrt(4) =
// 2, l10 = 2 / 2 = 1, and l11 = sqrt(3 - 1 * 1) = sqrt(2).
const double kSqrt2 = std::sqrt(2.0);

// Builds the table afresh on each call, so every test run gets its own builders and inputs.
std::vector<OpCase> op_cases() {
  // Row-major matrices shared by several cases: m23 is [[1, 2, 3], [4, 5, 6]] and m22 is [[1, 2],
  // [3, 4]].
  const DynamicTensor m23 = value({2, 3}, {1, 2, 3, 4, 5, 6});
  const DynamicTensor m22 = value({2, 2}, {1, 2, 3, 4});
  // The builders capture these helpers by copy ([=]), so they stay valid after op_cases returns.
  // x_in declares input "x". xy declares "x" and "y" with their own shapes and one dtype shared by
  // both.
  auto x_in = [](TensorIr& g, const Shape& shape, TensorDType dtype = F64) { return input(g, "x", shape, dtype); };
  auto xy = [](TensorIr& g, const Shape& xs, const Shape& ys, TensorDType dtype = F64) {
    return std::pair{input(g, "x", xs, dtype), input(g, "y", ys, dtype)};
  };
  return {
      {"input f64 bound to f32 node is rounded", [=](TensorIr& g) { return x_in(g, {2}, F32); },
       inputs({{"x", value({2}, {0.1, 1e300})}}), F32, {2}, {0.1, kInf}},
      {"scalar constant f32", [](TensorIr& g) { return node(g, ops::ScalarConstant{0.1}, {}, F32); }, {}, F32, {}, {0.1}},
      {"tensor constant", [=](TensorIr& g) { return g.constant(m22, false); }, {}, F64, {2, 2}, {1, 2, 3, 4}},
      {"cast f64 to bool", [=](TensorIr& g) { return node(g, ops::Cast{x_in(g, {4})}, {4}, Bool); },
       inputs({{"x", value({4}, {1.5, 0.0, -0.0, kNaN})}}), Bool, {4}, {1, 0, 0, 1}},
      {"cast bool to f32", [=](TensorIr& g) { return node(g, ops::Cast{x_in(g, {2}, Bool)}, {2}, F32); },
       inputs({{"x", value({2}, {1, 0}, Bool)}}), F32, {2}, {1, 0}},
      {"add broadcasts", [=](TensorIr& g) { auto [x, y] = xy(g, {2, 1}, {3}); return *g.add(x, y); },
       inputs({{"x", value({2, 1}, {1, 2})}, {"y", value({3}, {10, 20, 30})}}), F64, {2, 3}, {11, 21, 31, 12, 22, 32}},
      {"sub f32 rounds", [=](TensorIr& g) { auto [x, y] = xy(g, {2}, {2}, F32); return *g.sub(x, y); },
       inputs({{"x", value({2}, {1, 1e8}, F32)}, {"y", value({2}, {1e-9, -1}, F32)}}), F32, {2}, {1, 1e8}},
      {"mul scalar rhs", [=](TensorIr& g) { auto [x, y] = xy(g, {3}, {}); return *g.mul(x, y); },
       inputs({{"x", value({3}, {1, -2, kInf})}, {"y", value({}, {0.5})}}), F64, {3}, {0.5, -1, kInf}},
      {"div f32", [=](TensorIr& g) { auto [x, y] = xy(g, {3}, {3}, F32); return *g.div(x, y); },
       inputs({{"x", value({3}, {1, 1, -1}, F32)}, {"y", value({3}, {3, 0, 0}, F32)}}), F32, {3},
       {1.0 / 3.0, kInf, -kInf}},
      {"greater keeps the float dtype", [=](TensorIr& g) { auto [x, y] = xy(g, {3}, {3}); return *g.greater(x, y); },
       inputs({{"x", value({3}, {1, 5, kNaN})}, {"y", value({3}, {3, 3, 0})}}), F64, {3}, {0, 1, 0}},
      {"compare less_equal is bool",
       [=](TensorIr& g) { auto [x, y] = xy(g, {3}, {3}); return *g.compare(x, y, TensorComparison::LessEqual); },
       inputs({{"x", value({3}, {1, kNaN, 3})}, {"y", value({3}, {1, 1, 4})}}), Bool, {3}, {1, 0, 1}},
      {"where",
       [=](TensorIr& g) {
         // c picks per element. c[0] = 1 takes x[0] = 1, and c[1] = 0 takes the scalar y,
         // broadcast, giving {1, -7}.
         const NodeId c = input(g, "c", {2}, Bool);
         auto [x, y] = xy(g, {2}, {});
         return *g.where_select(c, x, y);
       },
       inputs({{"c", value({2}, {1, 0}, Bool)}, {"x", value({2}, {1, 2})}, {"y", value({}, {-7})}}), F64, {2}, {1, -7}},
      {"sum", [=](TensorIr& g) { return node(g, ops::Sum{x_in(g, {2, 2})}, {}); }, inputs({{"x", m22}}), F64, {}, {10}},
      {"sum_axis 0", [=](TensorIr& g) { return node(g, ops::SumAxis{x_in(g, {2, 3}), 0}, {3}); },
       inputs({{"x", m23}}), F64, {3}, {5, 7, 9}},
      {"max_axis 1 with signed zeros and NaN",
       [=](TensorIr& g) { return node(g, ops::ExtremumAxis{x_in(g, {3, 3}), 1, TensorExtremum::Max}, {3}); },
       inputs({{"x", value({3, 3}, {1, 5, 3, -0.0, 0.0, -1, 1, kNaN, 3})}}), F64, {3}, {5, 0.0, kNaN}},
      {"min_axis 0", [=](TensorIr& g) { return node(g, ops::ExtremumAxis{x_in(g, {2, 3}), 0, TensorExtremum::Min}, {3}); },
       inputs({{"x", value({2, 3}, {0.0, 2, 3, -0.0, 1, 4})}}), F64, {3}, {-0.0, 1, 3}},
      {"matmul", [=](TensorIr& g) { auto [x, y] = xy(g, {2, 2}, {2, 1}); return node(g, ops::Matmul{x, y}, {2, 1}); },
       inputs({{"x", m22}, {"y", value({2, 1}, {5, 6})}}), F64, {2, 1}, {17, 39}},
      {"solve", [=](TensorIr& g) { auto [x, y] = xy(g, {2, 2}, {2, 1}); return node(g, ops::Solve{x, y}, {2, 1}); },
       inputs({{"x", value({2, 2}, {0, 1, 1, 0})}, {"y", value({2, 1}, {3, 4})}}), F64, {2, 1}, {4, 3}},
      {"solve stacked",
       [=](TensorIr& g) { auto [x, y] = xy(g, {2, 2, 2}, {2, 2, 1}); return node(g, ops::Solve{x, y}, {2, 2, 1}); },
       inputs({{"x", value({2, 2, 2}, {2, 0, 1, 1, 1, 1, 0, 2})}, {"y", value({2, 2, 1}, {4, 5, 3, 4})}}), F64,
       {2, 2, 1}, {2, 3, 1, 2}},
      {"cholesky ignores the upper triangle",
       [=](TensorIr& g) { return node(g, ops::Cholesky{x_in(g, {2, 2})}, {2, 2}); },
       inputs({{"x", value({2, 2}, {4, 99, 2, 3})}}), F64, {2, 2}, {2, 0, 1, kSqrt2}},
      {"cholesky stack: negative, zero pivots",
       [=](TensorIr& g) { return node(g, ops::Cholesky{x_in(g, {2, 1, 1})}, {2, 1, 1}); },
       inputs({{"x", value({2, 1, 1}, {-1, 0})}}), F64, {2, 1, 1}, {kNaN, 0}},
      {"triangular lower", [=](TensorIr& g) { return node(g, ops::Triangular{x_in(g, {2, 2}), true}, {2, 2}); },
       inputs({{"x", m22}}), F64, {2, 2}, {1, 0, 3, 4}},
      {"triangular upper", [=](TensorIr& g) { return node(g, ops::Triangular{x_in(g, {2, 2}), false}, {2, 2}); },
       inputs({{"x", m22}}), F64, {2, 2}, {1, 2, 0, 4}},
      {"linalg det_sign f32",
       [=](TensorIr& g) { return node(g, ops::Linalg{x_in(g, {2, 2, 2}), LinalgKind::DetSign}, {2}, F32); },
       inputs({{"x", value({2, 2, 2}, {2, 1, 1, -3, 1, 0, 0, 1})}}), F32, {2}, {-1, 1}},
      {"sqrt", [=](TensorIr& g) { return *g.sqrt(x_in(g, {3})); }, inputs({{"x", value({3}, {4, -1, -0.0})}}), F64, {3},
       {2, kNaN, 0}},
      {"sqrt_derivative 1", [=](TensorIr& g) { return node(g, ops::SqrtDerivative{x_in(g, {2}), 1}, {2}); },
       inputs({{"x", value({2}, {4, 0})}}), F64, {2}, {0.25, 0}},
      {"reshape", [=](TensorIr& g) { return node(g, ops::Reshape{x_in(g, {2, 3})}, {3, 2}); }, inputs({{"x", m23}}), F64,
       {3, 2}, {1, 2, 3, 4, 5, 6}},
      {"mean", [=](TensorIr& g) { return node(g, ops::Mean{x_in(g, {2, 2})}, {}); }, inputs({{"x", m22}}), F64, {}, {2.5}},
      {"mean_axis 1", [=](TensorIr& g) { return node(g, ops::MeanAxis{x_in(g, {2, 2}), 1}, {2}); },
       inputs({{"x", value({2, 2}, {1, 2, 3, 5})}}), F64, {2}, {1.5, 4}},
      {"powi 3", [=](TensorIr& g) { return *g.powi(x_in(g, {3}), 3); }, inputs({{"x", value({3}, {2, -1, kNaN})}}), F64,
       {3}, {8, -1, kNaN}},
      {"transpose", [=](TensorIr& g) { return node(g, ops::Transpose{x_in(g, {2, 3}), {1, 0}}, {3, 2}); },
       inputs({{"x", m23}}), F64, {3, 2}, {1, 4, 2, 5, 3, 6}},
      {"unary round halves to even", [=](TensorIr& g) { return *g.unary_math(x_in(g, {4}), UnaryMathKind::Round); },
       inputs({{"x", value({4}, {0.5, 1.5, 2.5, -0.5})}}), F64, {4}, {0, 2, 2, -0.0}},
      {"unary on f32 stays f32", [=](TensorIr& g) { return *g.exp(x_in(g, {2}, F32)); },
       inputs({{"x", value({2}, {0, 1}, F32)}}), F32, {2}, {1, std::exp(1.0)}},
      // An invalid operation gives the C library's NaN, sign and payload included.
      {"binary math pow", [=](TensorIr& g) { auto [x, y] = xy(g, {2}, {2}); return *g.pow(x, y); },
       inputs({{"x", value({2}, {2, -8})}, {"y", value({2}, {10, 1.0 / 3.0})}}), F64, {2},
       {1024, ref::binary(BinaryMathKind::Pow, -8, 1.0 / 3.0)}},
      {"binary math atan2 (y first)", [=](TensorIr& g) { auto [x, y] = xy(g, {}, {}); return *g.atan2(x, y); },
       inputs({{"x", value({}, {1})}, {"y", value({}, {-1})}}), F64, {}, {3 * std::numbers::pi / 4}},
      {"binary math fmod truncates", [=](TensorIr& g) { auto [x, y] = xy(g, {3}, {3}); return *g.fmod(x, y); },
       inputs({{"x", value({3}, {-7, 7, 5.5})}, {"y", value({3}, {3, -3, 0})}}), F64, {3},
       {-1, 1, ref::binary(BinaryMathKind::Fmod, 5.5, 0)}},
      {"stop_gradient of bool", [=](TensorIr& g) { return *g.stop_gradient(x_in(g, {2}, Bool)); },
       inputs({{"x", value({2}, {0, 1}, Bool)}}), Bool, {2}, {0, 1}},
      {"cumsum f32 rounds every step",
       [=](TensorIr& g) { return node(g, ops::CumSum{x_in(g, {3}, F32), 0, false}, {3}, F32); },
       inputs({{"x", value({3}, {1e8, 1, 1}, F32)}}), F32, {3}, {1e8, 1e8, 1e8}},
      {"cumsum f64", [=](TensorIr& g) { return node(g, ops::CumSum{x_in(g, {3}), 0, false}, {3}); },
       inputs({{"x", value({3}, {1e8, 1, 1})}}), F64, {3}, {1e8, 1e8 + 1, 1e8 + 2}},
      {"cumsum reverse", [=](TensorIr& g) { return node(g, ops::CumSum{x_in(g, {3}), 0, true}, {3}); },
       inputs({{"x", value({3}, {1, 2, 3})}}), F64, {3}, {6, 5, 3}},
      {"cumsum axis 0 of a matrix", [=](TensorIr& g) { return node(g, ops::CumSum{x_in(g, {2, 3}), 0, false}, {2, 3}); },
       inputs({{"x", m23}}), F64, {2, 3}, {1, 2, 3, 5, 7, 9}},
      {"cumsum reverse axis 1", [=](TensorIr& g) { return node(g, ops::CumSum{x_in(g, {2, 3}), 1, true}, {2, 3}); },
       inputs({{"x", m23}}), F64, {2, 3}, {6, 5, 3, 15, 11, 6}},
      {"cumsum bool is a running or", [=](TensorIr& g) { return node(g, ops::CumSum{x_in(g, {3}, Bool), 0, false}, {3}, Bool); },
       inputs({{"x", value({3}, {0, 1, 0}, Bool)}}), Bool, {3}, {0, 1, 1}},
      {"concat axis 1",
       [=](TensorIr& g) { auto [x, y] = xy(g, {2, 1}, {2, 2}); return node(g, ops::Concat{{x, y, x}, 1}, {2, 4}); },
       inputs({{"x", value({2, 1}, {1, 2})}, {"y", m22}}), F64, {2, 4}, {1, 1, 2, 1, 2, 3, 4, 2}},
      {"slice", [=](TensorIr& g) { return node(g, ops::Slice{x_in(g, {2, 3}), 1, 1, 2}, {2, 2}); }, inputs({{"x", m23}}),
       F64, {2, 2}, {2, 3, 5, 6}},
      {"pad_slice at the end", [=](TensorIr& g) { return node(g, ops::PadSlice{x_in(g, {2}), 0, 3}, {5}); },
       inputs({{"x", value({2}, {7, 8})}}), F64, {5}, {0, 0, 0, 7, 8}},
      {"pad_slice inner axis", [=](TensorIr& g) { return node(g, ops::PadSlice{x_in(g, {2, 1}), 1, 1}, {2, 3}); },
       inputs({{"x", value({2, 1}, {7, 8})}}), F64, {2, 3}, {0, 7, 0, 0, 8, 0}},
      {"gather repeats rows, keeps f32",
       [=](TensorIr& g) { return node(g, ops::Gather{x_in(g, {3, 2}, F32), indices({2, 0, 2}), 0}, {3, 2}, F32); },
       inputs({{"x", value({3, 2}, {1, 2, 3, 4, 5, 0.1}, F32)}}), F32, {3, 2}, {5, 0.1, 1, 2, 5, 0.1}},
      {"gather axis 1", [=](TensorIr& g) { return node(g, ops::Gather{x_in(g, {2, 3}), indices({1}), 1}, {2, 1}); },
       inputs({{"x", m23}}), F64, {2, 1}, {2, 5}},
      {"scatter_add repeated index accumulates in order",
       [=](TensorIr& g) {
         // Both update rows go to row 1, the first one first. 1 + 10 + 30 = 41 and 1 + 20 + 40 =
         // 61, while rows 0 and 2 keep their 1s.
         auto [x, y] = xy(g, {3, 2}, {2, 2});
         return node(g, ops::ScatterAdd{x, y, indices({1, 1}), 0}, {3, 2});
       },
       inputs({{"x", value({3, 2}, {1, 1, 1, 1, 1, 1})}, {"y", value({2, 2}, {10, 20, 30, 40})}}), F64, {3, 2},
       {1, 1, 41, 61, 1, 1}},
      {"scatter_add f32 rounds after each addition",
       [=](TensorIr& g) {
         // Near 1e8, float32 values are 8 apart, so 1e8 + 1 rounds back to 1e8 after each
         // addition. The two updates leave the target unchanged.
         auto [x, y] = xy(g, {1}, {2}, F32);
         return node(g, ops::ScatterAdd{x, y, indices({0, 0}), 0}, {1}, F32);
       },
       inputs({{"x", value({1}, {1e8}, F32)}, {"y", value({2}, {1, 1}, F32)}}), F32, {1}, {1e8}},
      {"scatter_add axis 1",
       [=](TensorIr& g) {
         // Index 2 along axis 1 adds the column {10, 20} to column 2: 3 + 10 = 13 and 6 + 20 = 26.
         // Columns 0 and 1 are untouched.
         auto [x, y] = xy(g, {2, 3}, {2, 1});
         return node(g, ops::ScatterAdd{x, y, indices({2}), 1}, {2, 3});
       },
       inputs({{"x", m23}, {"y", value({2, 1}, {10, 20})}}), F64, {2, 3}, {1, 2, 13, 4, 5, 26}},
      {"broadcast", [=](TensorIr& g) { return node(g, ops::Broadcast{x_in(g, {2, 1})}, {2, 3}); },
       inputs({{"x", value({2, 1}, {1, 2})}}), F64, {2, 3}, {1, 1, 1, 2, 2, 2}},
      {"broadcast adds leading axes", [=](TensorIr& g) { return node(g, ops::Broadcast{x_in(g, {3})}, {2, 3}, F32); },
       inputs({{"x", value({3}, {1, 2, 0.1})}}), F32, {2, 3}, {1, 2, 0.1, 1, 2, 0.1}},
      {"custom is its value",
       [=](TensorIr& g) {
         // v = exp(x) = exp(0) = 1, and the Custom node takes v as its value. The expected {1, 1}
         // is therefore exp(0), not anything the named rule computes.
         const NodeId x = x_in(g, {2});
         const NodeId v = *g.exp(x);
         const auto rule = custom_test::named_rule("f");
         return node(g, ops::Custom{v, {x}, rule, 0, v + 1}, {2});
       },
       inputs({{"x", value({2}, {0, 0})}}), F64, {2}, {1, 1}},
  };
}

// Each case gets a fresh graph and is run twice: once through a plan and execute_cpu, and once
// through evaluate. Both runs are held to the same expected elements, so the two paths must also
// agree with each other. SCOPED_TRACE puts the case name on any failure.
TEST(EvalOperations, TableThroughPlansAndGraphs) {
  for (const OpCase& c : op_cases()) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g);
    expect_tensor(execute_cpu(plan_of(g, out), c.inputs), c.dtype, c.shape, c.values);
    expect_tensor(evaluate(g, out, c.inputs), c.dtype, c.shape, c.values);
  }
}

// Each unary kind is checked at a few points chosen for their edges: infinities, signed zeros,
// domain boundaries where the result is infinite or NaN, and rounding of halves.
TEST(EvalOperations, UnaryMathKinds) {
  const double pi = std::numbers::pi;
  struct Case {
    UnaryMathKind kind;
    std::vector<double> x, expected;
  };
  // Signs of zero are part of the expectation. For example, Ceil(-0.5) is -0.0 and Sin(-0.0) is
  // -0.0. Round sends 0.5, 1.5 and -2.5 to 0, 2 and -2.
  const Case cases[] = {
      {UnaryMathKind::Exp, {0, -kInf}, {1, 0}},
      {UnaryMathKind::Log, {1, 0, -1}, {0, -kInf, kNaN}},
      {UnaryMathKind::Log1p, {1e-20, -1}, {1e-20, -kInf}},
      {UnaryMathKind::Expm1, {1e-20, -0.0}, {1e-20, -0.0}},
      {UnaryMathKind::Erf, {0, kInf}, {0, 1}},
      {UnaryMathKind::Erfc, {0, kInf}, {1, 0}},
      {UnaryMathKind::Sin, {-0.0}, {-0.0}},
      {UnaryMathKind::Cos, {0}, {1}},
      {UnaryMathKind::Tanh, {kInf, -0.0}, {1, -0.0}},
      {UnaryMathKind::Tan, {0}, {0}},
      {UnaryMathKind::Arcsin, {1, 2}, {pi / 2, kNaN}},
      {UnaryMathKind::Arccos, {1}, {0}},
      {UnaryMathKind::Arctan, {kInf}, {pi / 2}},
      {UnaryMathKind::Sinh, {-0.0}, {-0.0}},
      {UnaryMathKind::Cosh, {0}, {1}},
      {UnaryMathKind::Arcsinh, {0}, {0}},
      {UnaryMathKind::Arccosh, {1, 0.5}, {0, kNaN}},
      {UnaryMathKind::Arctanh, {0, 1}, {0, kInf}},
      {UnaryMathKind::Log2, {8}, {3}},
      {UnaryMathKind::Log10, {1000}, {3}},
      {UnaryMathKind::Cbrt, {-0.0, -kInf, 1}, {-0.0, -kInf, 1}},
      {UnaryMathKind::Floor, {-1.5}, {-2}},
      {UnaryMathKind::Ceil, {-0.5}, {-0.0}},
      {UnaryMathKind::Round, {0.5, 1.5, -2.5}, {0, 2, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kind_name(c.kind));
    TensorIr g;
    // A one-axis shape with one element per test point of the case.
    const Shape shape{c.x.size()};
    const NodeId out = *g.unary_math(input(g, "x", shape, F64), c.kind);
    const TensorInputs in = inputs({{"x", value(shape, c.x)}});
    // Where the result is NaN its bits are those of the C library function at that point.
    std::vector<double> expected = c.expected;
    // Each entry the table marks NaN is replaced by the reference library's result at that point,
    // so the check covers the NaN's sign and payload bits. The assertion then requires the
    // reference to give NaN at exactly those entries. A reference returning a number where the
    // table says NaN stops the case instead of silently changing what is tested.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (std::isnan(expected[i])) expected[i] = ref::unary(c.kind, c.x[i]);
      ASSERT_EQ(std::isnan(expected[i]), std::isnan(c.expected[i])) << i;
    }
    // The planned path and the graph walk must both produce the same bits as the reference.
    expect_tensor(execute_cpu(plan_of(g, out), in), F64, shape, expected);
    expect_tensor(evaluate(g, out, in), F64, shape, expected);
  }
}

// Each step is rounded to float32: l00 = r(sqrt 2), l10 = r(3 / l00), l11 = r(sqrt(r(5 - r(l10 *
// l10)))). The expected factor is built from these rounded steps.
TEST(EvalOperations, CholeskyFloat32RoundsEveryStep) {
  // The factor of [[2, .], [3, 5]] with every product, difference and entry rounded to
  // float32, which differs from the float64 factor rounded once.
  auto r = [](double x) { return ref::as_dtype(x, F32); };
  const double l00 = r(std::sqrt(2.0));
  const double l10 = r(3.0 / l00);
  const double l11 = r(std::sqrt(r(5.0 - r(l10 * l10))));
  const double exact10 = 3.0 / std::sqrt(2.0);
  // Guards the case itself. If rounding l10 step by step gave the same float32 as rounding 3 /
  // sqrt(2) once, the test could not tell the two ways of computing apart.
  ASSERT_NE(l10, r(exact10));
  TensorIr g;
  const NodeId out = node(g, ops::Cholesky{input(g, "x", {2, 2}, F32)}, {2, 2}, F32);
  // The 7 sits in the upper triangle, which the factorization does not read. The factor depends
  // only on 2, 3 and 5.
  const TensorInputs in = inputs({{"x", value({2, 2}, {2, 7, 3, 5}, F32)}});
  expect_tensor(execute_cpu(plan_of(g, out), in), F32, {2, 2}, {l00, 0, l10, l11});
}

// The first system [[1, 2], [2, 4]] has determinant 1 * 4 - 2 * 2 = 0, and the second is the
// identity. The whole stacked node fails with the singular-matrix message, even though the later
// system could be solved.
TEST(EvalOperations, SolveStackStopsAtTheFirstSingularSystem) {
  TensorIr g;
  const NodeId a = input(g, "a", {2, 2, 2}, F64);
  const NodeId b = input(g, "b", {2, 2, 1}, F64);
  const NodeId out = node(g, ops::Solve{a, b}, {2, 2, 1});
  const TensorInputs in =
      inputs({{"a", value({2, 2, 2}, {1, 2, 2, 4, 1, 0, 0, 1})}, {"b", value({2, 2, 1}, {1, 1, 1, 1})}});
  expect_error(execute_cpu(plan_of(g, out), in), "solve requires a non-singular coefficient matrix");
}

// Each case's node fails with its message, through a plan and through `evaluate`.
TEST(EvalOperations, Messages) {
  // A case is the exact message expected, a builder for the failing node, and the inputs it runs
  // on.
  struct Case {
    std::string message;
    std::function<NodeId(TensorIr&)> build;
    TensorInputs inputs;
  };
  // Unlike the table's helper, this one is always F64. The messages below are about shapes, axes
  // and indices, not dtypes.
  auto x_in = [](TensorIr& g, const Shape& shape) { return input(g, "x", shape, F64); };
  const DynamicTensor v3 = value({3}, {1, 2, 3});
  const DynamicTensor m32 = value({3, 2}, {1, 2, 3, 4, 5, 6});
  // The inputs are deliberately wrong for their graphs. The first case binds "y" where "x" is
  // declared, and the second binds shape [3] where [3, 1] is declared.
  const std::vector<Case> cases = {
      {"missing input \"x\"", [&](TensorIr& g) { return x_in(g, {3}); }, inputs({{"y", v3}})},
      {"input \"x\" has shape [3], expected [3, 1]", [&](TensorIr& g) { return x_in(g, {3, 1}); }, inputs({{"x", v3}})},
      {"cumsum axis 1 is out of bounds for [3]",
       [&](TensorIr& g) { return node(g, ops::CumSum{x_in(g, {3}), 1, false}, {3}); }, inputs({{"x", v3}})},
      {"cannot broadcast tensor shapes [3] and [2, 2]",
       [&](TensorIr& g) { return node(g, ops::Broadcast{x_in(g, {3})}, {2, 2}); }, inputs({{"x", v3}})},
      {"cannot broadcast tensor shape [3, 2] to [2]",
       [&](TensorIr& g) { return node(g, ops::Broadcast{x_in(g, {3, 2})}, {2}); }, inputs({{"x", m32}})},
      {"cannot pad tensor shape [3] into [5] along axis 0",
       [&](TensorIr& g) { return node(g, ops::PadSlice{x_in(g, {3}), 0, 3}, {5}); }, inputs({{"x", v3}})},
      {"cannot pad tensor shape [3, 2] into [4, 3] along axis 0",
       [&](TensorIr& g) { return node(g, ops::PadSlice{x_in(g, {3, 2}), 0, 0}, {4, 3}); }, inputs({{"x", m32}})},
      {"cannot pad tensor shape [3] into [4, 3] along axis 0",
       [&](TensorIr& g) { return node(g, ops::PadSlice{x_in(g, {3}), 0, 0}, {4, 3}); }, inputs({{"x", v3}})},
      {"cannot pad tensor shape [3] into [5] along axis 0",
       [&](TensorIr& g) { return node(g, ops::PadSlice{x_in(g, {3}), 0, SIZE_MAX}, {5}); }, inputs({{"x", v3}})},
      {"gather axis 1 is out of bounds for [3]",
       [&](TensorIr& g) { return node(g, ops::Gather{x_in(g, {3}), indices({0}), 1}, {1}); }, inputs({{"x", v3}})},
      {"gather index 3 is out of bounds for axis 0 with extent 3",
       [&](TensorIr& g) { return node(g, ops::Gather{x_in(g, {3}), indices({0, 3, 4}), 0}, {3}); }, inputs({{"x", v3}})},
      {"scatter axis 2 is out of bounds for [3, 2]",
       [&](TensorIr& g) {
         // Axis 2 does not exist on a rank-2 tensor, so the scatter is refused before any update
         // is read.
         const NodeId x = x_in(g, {3, 2});
         return node(g, ops::ScatterAdd{x, x, indices({0}), 2}, {3, 2});
       },
       inputs({{"x", m32}})},
      {"cannot scatter updates of shape [3, 2] into [3, 2] along axis 0 at 2 indices",
       [&](TensorIr& g) {
         // Along axis 0, the updates have 3 rows but only 2 indices are given, so the counts
         // disagree.
         const NodeId x = x_in(g, {3, 2});
         return node(g, ops::ScatterAdd{x, x, indices({0, 1}), 0}, {3, 2});
       },
       inputs({{"x", m32}})},
      {"cannot scatter updates of shape [3, 2] into [3, 2] along axis 1 at 2 indices",
       [&](TensorIr& g) {
         // Here the counts agree (2 columns, 2 indices), but index 2 is past the extent 2 of axis
         // 1. That case is reported with the same scatter message.
         const NodeId x = x_in(g, {3, 2});
         return node(g, ops::ScatterAdd{x, x, indices({0, 2}), 1}, {3, 2});
       },
       inputs({{"x", m32}})},
      {"triangular projection requires at least rank two, got [3]",
       [&](TensorIr& g) { return node(g, ops::Triangular{x_in(g, {3}), true}, {3}); }, inputs({{"x", v3}})},
      {"cannot reshape tensor with 6 elements to shape [4]",
       [&](TensorIr& g) { return node(g, ops::Reshape{x_in(g, {3, 2})}, {4}); }, inputs({{"x", m32}})},
      // Results no host can store, refused where their storage would be sized.
      {"cannot allocate a tensor of 1099511627776 elements",
       [&](TensorIr& g) { return *g.broadcast_to(x_in(g, {1}), {std::size_t{1} << 20, std::size_t{1} << 20}); },
       inputs({{"x", value({1}, {1})}})},
      {"cannot allocate a tensor of 1099511627776 elements",
       [&](TensorIr& g) {
         // Padding into one axis of 2^40 = 1099511627776 elements is refused when the result would
         // be sized. The input holds only one element.
         return *g.pad_slice(x_in(g, {1}), {std::size_t{1} << 40}, 0, 0);
       },
       inputs({{"x", value({1}, {1})}})},
      {"cannot allocate a tensor of 1099511627776 elements",
       [&](TensorIr& g) {
         // A [2^20, 1] column times its [1, 2^20] transpose would give 2^20 * 2^20 = 2^40
         // elements. Each input is only 2^20 elements.
         const NodeId column = input(g, "c", {std::size_t{1} << 20, 1}, F64);
         return *g.matmul(column, *g.transpose(column, std::nullopt));
       },
       inputs({{"c", *DynamicTensor::filled({std::size_t{1} << 20, 1}, 1.0)}})},
      {"cannot allocate a tensor of 1099511627776 elements",
       [&](TensorIr& g) { return *g.linalg(input(g, "c", {std::size_t{1} << 20, 1}, F64), LinalgKind::SvdUFull); },
       inputs({{"c", *DynamicTensor::filled({std::size_t{1} << 20, 1}, 1.0)}})},
      {"cannot allocate a tensor of 1099511627776 elements",
       [&](TensorIr& g) {
         // 2^20 copies of index 0 along axis 1 of a [2^20, 1] column would give a [2^20, 2^20]
         // result, again 2^40 elements.
         const NodeId column = input(g, "c", {std::size_t{1} << 20, 1}, F64);
         return *g.gather(column, indices(std::vector<std::size_t>(std::size_t{1} << 20, 0)), 1);
       },
       inputs({{"c", *DynamicTensor::filled({std::size_t{1} << 20, 1}, 1.0)}})},
      {"svd_s requires a stack of matrices [..., m, n], got [3]",
       [&](TensorIr& g) { return node(g, ops::Linalg{x_in(g, {3}), LinalgKind::SvdS}, {1}); }, inputs({{"x", v3}})},
  };
  // Every case must fail with the same message on both the planned path and the graph walk.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TensorIr g;
    const NodeId out = c.build(g);
    expect_error(execute_cpu(plan_of(g, out), c.inputs), c.message);
    expect_error(evaluate(g, out, c.inputs), c.message);
  }
}

// The copies stop for requests between blocks of `interrupt::kCheckedItems` elements, so a
// longer row is copied in several pieces, which must land where the whole row would.
TEST(EvalOperations, StructuralCopiesOfRowsLongerThanACheckedBlock) {
  // Each row holds one checked block and 37 elements more, so copying a row is split and its last
  // piece is partial.
  const std::size_t n = interrupt::kCheckedItems + 37;
  // at(row, col) is the element of x at that position: its flat index plus 0.5. The 0.5 keeps
  // every copied element nonzero, so it cannot be confused with padding zeros; without it the
  // element at index 0 would be 0.
  const auto at = [n](std::size_t row, std::size_t col) { return static_cast<double>(row * n + col) + 0.5; };
  // Rows are numbered the same way as x, so rows_of(1) equals x's first row and rows_of(2) equals
  // x's first two rows.
  const auto rows_of = [&](std::size_t count) {
    std::vector<double> values;
    for (std::size_t i = 0; i < count * n; ++i) values.push_back(static_cast<double>(i) + 0.5);
    return value({count, n}, values);
  };
  const DynamicTensor x = rows_of(3);

  // Broadcasting [1, n] to [3, n] repeats row 0 three times.
  std::vector<double> repeated;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < n; ++col) repeated.push_back(at(0, col));
  }
  expect_tensor(eval_detail::broadcast_to(rows_of(1), {3, n}), F64, {3, n}, repeated);

  // Padding along axis 0 at offset 1 into 5 rows gives one row of zeros, x's 3 rows read in flat
  // order through at(0, i), and 5 - 1 - 3 = 1 row of zeros.
  std::vector<double> padded_rows(n, 0.0);  // a row of zeros, x, another row of zeros
  for (std::size_t i = 0; i < 3 * n; ++i) padded_rows.push_back(at(0, i));
  padded_rows.resize(5 * n, 0.0);
  expect_tensor(eval_detail::pad_slice(x, 0, 1, {5, n}), F64, {5, n}, padded_rows);
  // Padding along axis 1 at offset 3 into n + 5 columns leaves 3 zeros before each row and (n + 5)
  // - 3 - n = 2 zeros after it.
  std::vector<double> padded_columns;  // three zeros, a row of x, two zeros
  for (std::size_t row = 0; row < 3; ++row) {
    padded_columns.insert(padded_columns.end(), 3, 0.0);
    for (std::size_t col = 0; col < n; ++col) padded_columns.push_back(at(row, col));
    padded_columns.insert(padded_columns.end(), 2, 0.0);
  }
  expect_tensor(eval_detail::pad_slice(x, 1, 3, {3, n + 5}), F64, {3, n + 5}, padded_columns);

  // Rows 2, 0, 2 are picked, so one source row is copied twice and the result keeps the order of
  // the picks.
  const std::vector<std::size_t> picks{2, 0, 2};
  std::vector<double> gathered;
  for (const std::size_t row : picks) {
    for (std::size_t col = 0; col < n; ++col) gathered.push_back(at(row, col));
  }
  expect_tensor(eval_detail::gather(x, picks, 0), F64, {3, n}, gathered);

  // Both updates go to row 2, the first one first; every sum is exact.
  const std::vector<std::size_t> targets{2, 2};
  // The updates rows_of(2) equal x's rows 0 and 1, and both are added to row 2. Every other row is
  // left as it was.
  std::vector<double> summed;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t col = 0; col < n; ++col) summed.push_back(row == 2 ? at(2, col) + at(0, col) + at(1, col) : at(row, col));
  }
  expect_tensor(eval_detail::scatter_add(x, rows_of(2), targets, 0, F64), F64, {3, n}, summed);
}

// The [2, 0] tensor has no elements, so any read of the reduced axis would go past its storage.
// The reduction must fail with its message instead.
TEST(EvalOperations, ExtremumOverAnEmptyAxisFailsBeforeReading) {
  // No constructor makes a value with a zero extent; one assembled by hand stands for it.
  const DynamicTensor empty{HostTensorStorage::from_f64({}, F64), {2, 0}, F64};
  expect_error(eval_detail::extremum_axis(empty, 1, TensorExtremum::Max),
               "max/min reduction requires a non-empty reduced axis");
}

// The order of the pair matters, so the result cannot simply be the first or last element. Max of
// either order of {-0.0, 0.0} is 0.0 and min is -0.0. Once a NaN appears, both max and min return
// the first NaN met, with its bits kept: {nan_a, nan_b} gives nan_a and {2, nan_b, nan_a} gives
// nan_b.
TEST(EvalOperations, ExtremumSignedZerosAndNaNPayloadsInEitherOrder) {
  // Two NaNs with different bits, so the result's bits show which operand was kept.
  const double nan_a = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001});
  const double nan_b = std::bit_cast<double>(std::uint64_t{0x7ff8000000000002});
  struct Case {
    std::vector<double> x;
    double max, min;
  };
  const Case cases[] = {
      {{-0.0, 0.0}, 0.0, -0.0},
      {{0.0, -0.0}, 0.0, -0.0},
      {{1, kNaN, 3}, kNaN, kNaN},
      {{nan_a, nan_b}, nan_a, nan_a},
      {{2, nan_b, nan_a}, nan_b, nan_b},
  };
  for (const Case& c : cases) {
    const DynamicTensor x = value({c.x.size()}, c.x);
    // Each case is checked for both max and min, each against its own expected value.
    for (const auto& [kind, expected] : {std::pair{TensorExtremum::Max, c.max}, std::pair{TensorExtremum::Min, c.min}}) {
      const auto result = eval_detail::extremum_axis(x, 0, kind);
      ASSERT_TRUE(result.has_value());
      // Bits are compared because == cannot tell -0.0 from 0.0, and no NaN compares equal to
      // anything.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(result->storage.at(0)), std::bit_cast<std::uint64_t>(expected))
          << extremum_op_name(kind) << " of element " << c.x.front();
    }
  }
}

// A scalar's truth is whether it is nonzero after conversion to its dtype. -0.0 counts as false,
// and 1e-300 stored as F32 rounds to 0, so it is false too. A non-scalar shape, a NaN or an
// infinity is an error rather than a truth value.
TEST(EvalOperations, ScalarPredicate) {
  EXPECT_EQ(tensor_scalar_predicate(value({}, {2})), true);
  EXPECT_EQ(tensor_scalar_predicate(value({}, {-0.0})), false);
  EXPECT_EQ(tensor_scalar_predicate(value({}, {1}, Bool)), true);
  EXPECT_EQ(tensor_scalar_predicate(value({}, {1e-300}, F32)), false);
  expect_error(tensor_scalar_predicate(value({1}, {1})), "conditional predicate must be scalar, got shape [1]");
  expect_error(tensor_scalar_predicate(value({}, {kNaN})), "conditional predicate must be finite");
  expect_error(tensor_scalar_predicate(value({}, {-kInf})), "conditional predicate must be finite");
}

}  // namespace eval_operations_test_local
}  // namespace morvex
