// The traced unary, composite, selection and matrix operations where Python alone cannot
// see them: the kind codes and weak flags of the recorded nodes, batched tracers (made
// natively here), the native operations called directly as other operations call them,
// and poisoned graph locks.
#include <gtest/gtest.h>

#include <string>

#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/unary_ops.hpp"
#include "tracing_fixture.hpp"

namespace morvex::py {
namespace traced_ops_test_local {

using test::BatchedCase;
using test::Tracing;

// A copy of the node, read under the graph's lock.
TensorNode node_of(const GraphHandle& graph, NodeId id) {
  // The lambda returns the node by value, so the copy stays usable after `with` releases the lock;
  // `id` must name a node already recorded in the graph.
  return graph->with([&](TensorIr& ir) { return ir.nodes()[id]; }).value();
}

// Each unary method must record a single UnaryMath node whose kind converts to a fixed integer.
// The table therefore pins the numeric order of the kind enumeration, and inserting a kind in the
// middle shifts every later code.
TEST_F(Tracing, UnaryMethodsRecordTheirKindCodes) {
  struct Case {
    const char* method;
    int code;
  };
  // The codes run from 0 to 23 in table order, one for each of the 24 methods.
  const Case cases[] = {
      {"exp", 0},     {"log", 1},    {"log1p", 2}, {"expm1", 3},    {"erf", 4},      {"erfc", 5},
      {"sin", 6},     {"cos", 7},    {"tanh", 8},  {"tan", 9},      {"arcsin", 10},  {"arccos", 11},
      {"arctan", 12}, {"sinh", 13},  {"cosh", 14}, {"arcsinh", 15}, {"arccosh", 16}, {"arctanh", 17},
      {"log2", 18},   {"log10", 19}, {"cbrt", 20}, {"floor", 21},   {"ceil", 22},    {"round", 23},
  };
  // The float32 input `x` of shape [2, 3] is node 0. Every method below is called on it, which is
  // why each recorded UnaryMath must name input 0.
  python("g = m.TensorTraceGraph()\nx = g.input('x', [2, 3], m.float32)\n");
  for (const Case& c : cases) {
    // `r` is rebound for each method, but earlier results stay in the graph, so nodes build up
    // across the loop.
    python((std::string("r = x.") + c.method + "()\n").c_str());
    const TraceTensor& r = tracer("r");
    const TensorNode node = node_of(graph("g"), r.node);
    // An ASSERT is used here because the `std::get` calls below would throw if `op` held a
    // different alternative.
    ASSERT_TRUE(std::holds_alternative<ops::UnaryMath>(node.op)) << c.method;
    EXPECT_EQ(static_cast<int>(std::get<ops::UnaryMath>(node.op).kind), c.code) << c.method;
    EXPECT_EQ(std::get<ops::UnaryMath>(node.op).input, 0u) << c.method;
    // A unary method keeps both the operand's dtype and its shape.
    EXPECT_EQ(node.dtype, TensorDType::F32) << c.method;
    EXPECT_EQ(r.shape, (Shape{2, 3})) << c.method;
  }
  // One input plus 24 unary results gives 25. A method that also recorded a helper node, such as a
  // cast, would raise this count.
  EXPECT_EQ(node_count(graph("g")), 25u);
}

// Unary math, composites and the derivative barrier keep a weak operand weak; the
// conversions and tests clear the flag.
TEST_F(Tracing, WeakFlagsOfResults) {
  // The eager tensor holds -1.5 and 2.0. Its weak flag is set before `_constant` records it, so
  // the constant node `w` is weak.
  PyTensor weak = PyTensor::from_shape_data({2}, {-1.5, 2.0}).value();
  weak.weak = true;
  set("weak", make_tensor(weak));
  python("g = m.TensorTraceGraph()\nw = g._constant(weak)\nb = g.input('b', [2], m.bool_)\n");
  struct Case {
    const char* expression;
    bool weak;
  };
  // Only the node bound to `r` is checked. For composites such as `maximum` or `sigmoid`, that is
  // the last node recorded, not the helpers before it.
  const Case cases[] = {
      {"w.exp()", true},
      {"w.round()", true},
      {"w.sqrt()", true},
      {"w.powi(3)", true},
      {"w.stop_gradient()", true},
      {"w.abs()", true},
      {"w.maximum(1.0)", true},
      {"w.sigmoid()", true},
      {"w.gather([1])", true},
      {"w.astype(m.float64)", false},
      {"w.isnan()", false},
      {"w.isfinite()", false},
      {"w.astype(m.bool_)", false},
      // A bool tracer beside a number is cast to weak float64.
      {"b.maximum(0.5)", true},
      {"b.minimum(g.input('y', [2]))", false},
  };
  // All cases share one graph, and `w` and `b` are reused unchanged.
  for (const Case& c : cases) {
    python((std::string("r = ") + c.expression + "\n").c_str());
    EXPECT_EQ(node_of(graph("g"), tracer("r").node).weak, c.weak) << c.expression;
  }
}

// ---- batched tracers -----------------------------------------------------------------------

// Each case starts from a graph with the batched float64 input `xs` (full shape [5, 3, 3])
// and the unbatched float64 inputs `a` [3, 3] and `v` [3].
TEST_F(Tracing, BatchedOperations) {
  // Python-level axes are per example, while the listings show full shapes with the batch axis 0
  // in front. For example, `gather([1])` at the default axis 0 is recorded at axis 1 with shape
  // [5, 1, 3], and axis -1 becomes 2. `solve` broadcasts an unbatched operand to [5, 3, 3], but
  // `matmul` does not. `a.solve(a)` involves no batched tracer, so its result has no batch axis.
  const BatchedCase cases[] = {
      {"xs.exp()", "%3 = exp(%0) : tensor<5x3x3xf64>", {5, 3, 3}, true},
      {"xs.astype(m.float32)", "%3 = cast(%0) : tensor<5x3x3xf32>", {5, 3, 3}, true},
      {"xs.isnan()", "%3 = compare(%0, %0, kind=not_equal) : tensor<5x3x3xi1>", {5, 3, 3}, true},
      {"xs.cholesky()", "%3 = cholesky(%0) : tensor<5x3x3xf64>", {5, 3, 3}, true},
      {"xs._linalg('svd_s')", "%3 = svd_s(%0) : tensor<5x3xf64>", {5, 3}, true},
      {"xs.gather([2, 0], axis=-1)",
       "%3 = gather(%0, axis=2, indices=[2, 0]) : tensor<5x3x2xf64>",
       {5, 3, 2},
       true},
      {"xs.gather([1])", "%3 = gather(%0, axis=1, indices=[1]) : tensor<5x1x3xf64>", {5, 1, 3}, true},
      {"(v > 0).where_select(xs, v)",
       "%3 = constant[value=0] : tensor<f64>\n%4 = compare(%2, %3, kind=greater) : tensor<3xi1>\n"
       "%5 = where(%4, %0, %2) : tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
      {"(xs > 0).where_select(v, v)",
       "%3 = constant[value=0] : tensor<f64>\n%4 = compare(%0, %3, kind=greater) : tensor<5x3x3xi1>\n"
       "%5 = where(%4, %2, %2) : tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
      {"xs @ a", "%3 = matmul(%0, %1) : tensor<5x3x3xf64>", {5, 3, 3}, true},
      {"a.matmul(xs)", "%3 = matmul(%1, %0) : tensor<5x3x3xf64>", {5, 3, 3}, true},
      {"xs.solve(a)",
       "%3 = broadcast(%1) : tensor<5x3x3xf64>\n%4 = solve(%0, %3) : tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
      {"a.solve(xs)",
       "%3 = broadcast(%1) : tensor<5x3x3xf64>\n%4 = solve(%3, %0) : tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
      {"a.solve(a)", "%3 = solve(%1, %1) : tensor<3x3xf64>", {3, 3}, false},
      {"xs.solve_triangular(xs, transpose=True)",
       "%3 = tril(%0) : tensor<5x3x3xf64>\n%4 = transpose(%3, axes=[0, 2, 1]) : tensor<5x3x3xf64>\n"
       "%5 = solve(%4, %0) : tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
      {"a.solve_triangular(xs, lower=False)",
       "%3 = triu(%1) : tensor<3x3xf64>\n%4 = broadcast(%3) : tensor<5x3x3xf64>\n"
       "%5 = solve(%4, %0) : tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
      {"xs.scatter_add([0, 0], xs.gather([1, 2]), axis=0)",
       "%3 = gather(%0, axis=1, indices=[1, 2]) : tensor<5x2x3xf64>\n"
       "%4 = scatter_add(%0, %3, axis=1, indices=[0, 0]) : tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
      {"xs.maximum(v)",
       "%3 = compare(%0, %2, kind=greater) : tensor<5x3x3xi1>\n%4 = compare(%0, %0, kind=not_equal) : "
       "tensor<5x3x3xi1>\n%5 = where(%4, %4, %3) : tensor<5x3x3xi1>\n%6 = where(%5, %0, %2) : "
       "tensor<5x3x3xf64>",
       {5, 3, 3},
       true},
  };
  for (const BatchedCase& c : cases) {
    // A fresh graph for each case restarts the numbering, so every case listing begins at %3 after
    // the three inputs.
    const GraphHandle g = new_graph();
    set("xs", make_trace_tensor(add_batched_input(g, "xs", {5, 3, 3}, TensorDType::F64).value()));
    set("a", make_trace_tensor(add_input(g, "a", {3, 3}, TensorDType::F64).value()));
    set("v", make_trace_tensor(add_input(g, "v", {3}, TensorDType::F64).value()));
    python((std::string("r = ") + c.code + "\n").c_str());
    const TraceTensor& r = tracer("r");
    EXPECT_EQ(r.shape, c.shape) << c.code;
    // `batched` only says whether a batch axis is present, not which axis it is.
    EXPECT_EQ(r.batch_axis.has_value(), c.batched) << c.code;
    // The inputs are always listed as xs, a, v in the order they were added, followed by the nodes
    // the case recorded.
    EXPECT_EQ(listing(g),
              std::string("%0 = input[name=xs] : tensor<5x3x3xf64>\n%1 = input[name=a] : tensor<3x3xf64>\n"
                          "%2 = input[name=v] : tensor<3xf64>\n") +
                  c.listing)
        << c.code;
  }
}

TEST_F(Tracing, BatchedFailures) {
  // `xs` has the full shape [5, 3, 4], which is [3, 4] per example. `vs` is [3] per example, so it
  // is not a matrix.
  const GraphHandle g = new_graph();
  set("xs", make_trace_tensor(add_batched_input(g, "xs", {5, 3, 4}, TensorDType::F64).value()));
  set("u", make_trace_tensor(add_input(g, "u", {3, 4}, TensorDType::F64).value()));
  set("vs", make_trace_tensor(add_batched_input(g, "vs", {5, 3}, TensorDType::F64).value()));
  // `raises(call)` returns the exception's class name and message. Bounds messages use per-example
  // ranks and extents: `axis=2` is out of range for rank 2, and index 4 is out of range for extent
  // 4.
  python(R"py(
cases = [
    (lambda: xs.gather([0], axis=2), ('ValueError', 'axis 2 is out of bounds for rank 2')),
    (lambda: xs.gather([4], axis=1), ('IndexError', 'index 4 is out of bounds for axis extent 4')),
    (lambda: xs.scatter_add([0, 1, 2], u), ('ValueError',
        'scatter updates shape [3, 4] is incompatible with base shape [5, 3, 4], axis 0, and 3 indices')),
    (lambda: vs.cholesky(), ('ValueError', 'cholesky requires a stack of square matrices [..., n, n], got [5, 3]')),
    (lambda: vs.solve_triangular(vs, transpose=True), ('ValueError',
        'solve_triangular with transpose requires a stack of matrices [..., n, n] per example, got [3]')),
]
for call, expected in cases:
    assert raises(call) == expected, (raises(call), expected)
)py");
  // Different batch axes: the solve refuses before anything is appended, the product
  // after its node.
  TraceTensor a = add_batched_input(g, "a", {2, 2}, TensorDType::F64).value();
  // `b` starts unbatched and is given batch axis 1 by hand, so `a` and `b` carry different batch
  // axes.
  TraceTensor b = add_input(g, "b", {2, 2}, TensorDType::F64).value();
  b.batch_axis = 1;
  // `before` already counts the inputs `a` and `b`.
  const std::size_t before = node_count(g);
  EXPECT_EQ(solve_tensor(a, b).error(), "cannot combine vmap tensors with different batch axes");
  // `solve_tensor` checks the batch axes before recording anything, so the node count does not
  // change.
  EXPECT_EQ(node_count(g), before);
  EXPECT_EQ(matmul_tensor(a, b).error(), "cannot combine vmap tensors with different batch axes");
  // `matmul_tensor` records its node before it detects the mismatch. That node stays in the graph,
  // adding one.
  EXPECT_EQ(node_count(g), before + 1);
  EXPECT_EQ(where_tensor(a, a, b).error(), "cannot combine vmap tensors with different batch axes");
  // `where_tensor` likewise leaves one node behind, bringing the count to `before + 2`.
  EXPECT_EQ(node_count(g), before + 2);
}

// ---- native operations as other operations call them -----------------------------------------

TEST_F(Tracing, NativeSelectionChecks) {
  // These are the native functions called with C++ arguments. Their messages name the axis as it
  // was given (for example -2) and are worded differently from the Python-level ones.
  const GraphHandle g = new_graph();
  const TraceTensor x = add_input(g, "x", {3, 4}, TensorDType::F64).value();
  const TraceTensor xs = add_batched_input(g, "xs", {2, 3, 4}, TensorDType::F64).value();
  EXPECT_EQ(gather_tensor(x, {4}, 1).error(), "gather index is out of bounds for axis 1 with extent 4");
  EXPECT_EQ(gather_tensor(x, {3}, -2).error(), "gather index is out of bounds for axis -2 with extent 3");
  EXPECT_EQ(gather_tensor(x, {}, 0).error(), "gather indices must not be empty");
  // `xs` is rank 2 per example, so -3 is out of range, while -2 on `x` resolves to axis 0.
  EXPECT_EQ(gather_tensor(xs, {0}, -3).error(), "axis -3 is out of bounds for rank 2");
  EXPECT_EQ(scatter_add_tensor(x, {3}, x, 0).error(),
            "scatter index is out of bounds for axis 0 with extent 3");
  EXPECT_EQ(scatter_add_tensor(x, {}, x, 0).error(), "scatter indices must not be empty");
  EXPECT_EQ(scatter_add_tensor(x, {0}, x, 5).error(), "axis 5 is out of bounds for rank 2");
  // None of the rejected calls recorded a node, so only the inputs `x` and `xs` remain.
  EXPECT_EQ(node_count(g), 2u);
  // A batched base and an unbatched update of its full shape differ in batch axes.
  const TraceTensor flat = add_input(g, "flat", {2, 1, 4}, TensorDType::F64).value();
  // One index at per-example axis 0 would need batched updates of full shape [2, 1, 4]. `flat` has
  // that shape but no batch axis, so it is refused.
  EXPECT_EQ(
      scatter_add_tensor(xs, {0}, flat, 0).error(),
      "scatter updates shape [2, 1, 4] is incompatible with base shape [2, 3, 4], axis 0, and 1 indices");
  // Two indices at per-example axis 0 of [3, 4] give [2, 4], and the batch extent 2 stays in
  // front.
  EXPECT_EQ(gather_tensor(xs, {2, 0}, 0).value().shape, (Shape{2, 2, 4}));
}

// Axes are per example. The recorded permutation puts 0 first and shifts each given axis up by
// one.
TEST_F(Tracing, NativeTransposes) {
  const GraphHandle g = new_graph();
  const TraceTensor xs = add_batched_input(g, "xs", {5, 2, 3, 4}, TensorDType::F64).value();
  const TraceTensor x = add_input(g, "x", {2, 3}, TensorDType::F64).value();
  // With no axes, the per-example shape [2, 3, 4] is reversed to [4, 3, 2], recorded as axes [0,
  // 3, 2, 1].
  EXPECT_EQ(transpose_tensor(xs, std::nullopt).value().shape, (Shape{5, 4, 3, 2}));
  // Per example, -1, 0 and 1 pick the extents 4, 2 and 3, so the recorded axes are [0, 3, 1, 2].
  EXPECT_EQ(transpose_tensor(xs, std::vector<std::int64_t>{-1, 0, 1}).value().shape, (Shape{5, 4, 2, 3}));
  // Per-example rank 3 allows axes 0 to 2. The refusal records no node.
  EXPECT_EQ(transpose_tensor(xs, std::vector<std::int64_t>{3, 0, 1}).error(),
            "axis 3 is out of bounds for rank 3");
  EXPECT_EQ(transpose_tensor(x, std::nullopt).value().shape, (Shape{3, 2}));
  EXPECT_EQ(transpose_tensor(x, std::vector<std::int64_t>{0}).error(),
            "transpose axes must have length 2, got 1");
  // `false` selects the upper triangle, recorded as `triu` in the listing, and the result keeps
  // batch axis 0.
  EXPECT_EQ(triangular_tensor(xs, false).value().batch_axis, 0u);
  // Exactly four result nodes follow the inputs, which confirms that the two refused transposes
  // left nothing behind.
  EXPECT_EQ(listing(g),
            "%0 = input[name=xs] : tensor<5x2x3x4xf64>\n%1 = input[name=x] : tensor<2x3xf64>\n"
            "%2 = transpose(%0, axes=[0, 3, 2, 1]) : tensor<5x4x3x2xf64>\n"
            "%3 = transpose(%0, axes=[0, 3, 1, 2]) : tensor<5x4x2x3xf64>\n"
            "%4 = transpose(%1, axes=[1, 0]) : tensor<3x2xf64>\n%5 = triu(%0) : tensor<5x2x3x4xf64>");
}

// ---- poisoned graph locks -------------------------------------------------------------------

TEST_F(Tracing, APoisonedGraphRefusesTheOperations) {
  // `b` is a bool tracer, so `where_select` can be tried after the lock is poisoned.
  python(R"py(
g = m.TensorTraceGraph()
x = g.input('x', [2, 2])
b = x > 0
)py");
  // The InternalError thrown inside `with` propagates out. The rest of the test relies on this
  // leaving the graph's lock poisoned.
  EXPECT_THROW(graph("g")->with([](TensorIr&) -> int { throw InternalError("interrupted update"); }),
               InternalError);
  // Every listed operation must then fail with the same ValueError, covering unary methods,
  // composites, selection, matmul, solves and `_linalg`.
  python(R"py(
poisoned = ('ValueError', 'tensor trace graph lock is poisoned')
calls = [lambda: x.exp(), lambda: x.sqrt(), lambda: x.powi(2), lambda: x.astype(m.float32), lambda: x.isnan(),
         lambda: x.isfinite(), lambda: x.cholesky(), lambda: x.stop_gradient(), lambda: x.relu(), lambda: x.abs(),
         lambda: x.sigmoid(), lambda: x.softplus(), lambda: x.maximum(x), lambda: x.minimum(1.0),
         lambda: x.fmod(2.0), lambda: x.atan2(x), lambda: x.gather([0]), lambda: x.scatter_add([0], x.gather([1])),
         lambda: b.where_select(x, x), lambda: x @ x, lambda: x.solve(x), lambda: x.solve_triangular(x),
         lambda: x._linalg('qr_r')]
for call in calls:
    assert raises(call) == poisoned, raises(call)
)py");
}

}  // namespace traced_ops_test_local
}  // namespace morvex::py
