// The traced shape and layout operations, reductions, stacking and the operations handed
// over by eager tensors, where Python alone cannot see them: batched tracers (made
// natively here) with their per-example axes and batch offsets, the native operations
// called directly as other operations call them, and evaluation of an empty slice under
// the sanitizers.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "python/array_functions/array_functions.hpp"
#include "python/compiler/compiler.hpp"
#include "python/composite/reduction_ops.hpp"
#include "python/eager/traced_binary.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "tracing_fixture.hpp"

namespace morvex::py {
namespace traced_layout_test_local {

using test::BatchedCase;
using test::Tracing;

// Each case starts from a graph with the batched float64 input `xs` (full shape [5, 2, 3]),
// the unbatched float64 input `u` [2, 3] and the batched bool input `bs` [5, 2, 3].
TEST_F(Tracing, BatchedShapesAndReductions) {
  // Run on m before any case calls m.stack or m.concat.
  init_array_functions(object("m"));
  // Per-example axes are shifted past batch axis 0, so axis -1 of the per-example shape [2, 3] is
  // full axis 2. For example, xs.slice(-1, 1, 3) slices full axis 2 from 1 with length 3 - 1 = 2.
  // A zero-length slice is accepted while tracing. Reductions reduce per-example axes from the
  // last one backwards. A further sum on a per-example scalar records nothing. prod is built by
  // multiplying pairs of slices: length 3 becomes 2, then 1, then the axis is dropped by a
  // reshape. bs.all counts false entries via == false, a cast and a sum, then compares the count
  // with 0.
  const BatchedCase cases[] = {
      // shape and layout: axes and shapes count per example
      {"xs.reshape(3, 2)", "%3 = reshape(%0) : tensor<5x3x2xf64>", {5, 3, 2}, true},
      {"xs.reshape(-1)", "%3 = reshape(%0) : tensor<5x6xf64>", {5, 6}, true},
      {"xs.transpose()", "%3 = transpose(%0, axes=[0, 2, 1]) : tensor<5x3x2xf64>", {5, 3, 2}, true},
      {"xs.transpose((1, 0))", "%3 = transpose(%0, axes=[0, 2, 1]) : tensor<5x3x2xf64>", {5, 3, 2}, true},
      {"xs.T", "%3 = transpose(%0, axes=[0, 2, 1]) : tensor<5x3x2xf64>", {5, 3, 2}, true},
      {"xs[:, :1].broadcast_to([2, 4])",
       "%3 = slice(%0, axis=1, start=0, length=2) : tensor<5x2x3xf64>\n"
       "%4 = slice(%3, axis=2, start=0, length=1) : tensor<5x2x1xf64>\n%5 = broadcast(%4) : "
       "tensor<5x2x4xf64>",
       {5, 2, 4},
       true},
      {"xs.slice(-1, 1, 3)",
       "%3 = slice(%0, axis=2, start=1, length=2) : tensor<5x2x2xf64>",
       {5, 2, 2},
       true},
      {"xs.slice(0, 1, 1)", "%3 = slice(%0, axis=1, start=1, length=0) : tensor<5x0x3xf64>", {5, 0, 3}, true},
      {"xs.tril()", "%3 = tril(%0) : tensor<5x2x3xf64>", {5, 2, 3}, true},
      // subscripts
      {"xs[1]",
       "%3 = slice(%0, axis=1, start=1, length=1) : tensor<5x1x3xf64>\n%4 = reshape(%3) : tensor<5x3xf64>",
       {5, 3},
       true},
      {"xs[:, ::-2]",
       "%3 = slice(%0, axis=1, start=0, length=2) : tensor<5x2x3xf64>\n"
       "%4 = slice(%3, axis=2, start=0, length=3) : tensor<5x2x3xf64>\n"
       "%5 = gather(%4, axis=2, indices=[2, 0]) : tensor<5x2x2xf64>",
       {5, 2, 2},
       true},
      {"xs[None, ..., 0]",
       "%3 = slice(%0, axis=1, start=0, length=2) : tensor<5x2x3xf64>\n"
       "%4 = slice(%3, axis=2, start=0, length=1) : tensor<5x2x1xf64>\n"
       "%5 = reshape(%4) : tensor<5x2xf64>\n%6 = reshape(%5) : tensor<5x1x2xf64>",
       {5, 1, 2},
       true},
      // concatenation broadcasts unbatched operands to the batch extent
      {"m.stack([xs, xs], axis=-1)",
       "%3 = reshape(%0) : tensor<5x2x3x1xf64>\n%4 = reshape(%0) : tensor<5x2x3x1xf64>\n"
       "%5 = concat(%3, %4) axis=3 : tensor<5x2x3x2xf64>",
       {5, 2, 3, 2},
       true},
      {"m.concat([u, xs], 1)",
       "%3 = broadcast(%1) : tensor<5x2x3xf64>\n%4 = concat(%3, %0) axis=2 : tensor<5x2x6xf64>",
       {5, 2, 6},
       true},
      {"m.concat([u, u], 0)", "%3 = concat(%1, %1) axis=0 : tensor<4x3xf64>", {4, 3}, false},
      // reductions never reduce the batch axis
      {"xs.sum()", "%3 = sum(%0, axis=2) : tensor<5x2xf64>\n%4 = sum(%3, axis=1) : tensor<5xf64>", {5}, true},
      {"xs.sum(0)", "%3 = sum(%0, axis=1) : tensor<5x3xf64>", {5, 3}, true},
      {"xs.mean(keepdims=True)",
       "%3 = mean(%0, axis=2) : tensor<5x2xf64>\n%4 = mean(%3, axis=1) : tensor<5xf64>\n"
       "%5 = reshape(%4) : tensor<5x1x1xf64>",
       {5, 1, 1},
       true},
      {"xs.sum(-1).sum()",
       "%3 = sum(%0, axis=2) : tensor<5x2xf64>\n%4 = sum(%3, axis=1) : tensor<5xf64>",
       {5},
       true},
      {"xs.sum(-1).sum().sum()",
       "%3 = sum(%0, axis=2) : tensor<5x2xf64>\n%4 = sum(%3, axis=1) : tensor<5xf64>",
       {5},
       true},
      {"xs.max(0)",
       "%3 = transpose(%0, axes=[0, 2, 1]) : tensor<5x3x2xf64>\n%4 = max(%3, axis=2) : tensor<5x3xf64>",
       {5, 3},
       true},
      {"xs.min(keepdims=True)",
       "%3 = reshape(%0) : tensor<5x6xf64>\n%4 = min(%3, axis=1) : tensor<5xf64>\n"
       "%5 = reshape(%4) : tensor<5x1x1xf64>",
       {5, 1, 1},
       true},
      {"xs.prod(1)",
       "%3 = slice(%0, axis=2, start=0, length=1) : tensor<5x2x1xf64>\n"
       "%4 = slice(%0, axis=2, start=1, length=1) : tensor<5x2x1xf64>\n"
       "%5 = mul(%3, %4) : tensor<5x2x1xf64>\n"
       "%6 = slice(%0, axis=2, start=2, length=1) : tensor<5x2x1xf64>\n"
       "%7 = concat(%5, %6) axis=2 : tensor<5x2x2xf64>\n"
       "%8 = slice(%7, axis=2, start=0, length=1) : tensor<5x2x1xf64>\n"
       "%9 = slice(%7, axis=2, start=1, length=1) : tensor<5x2x1xf64>\n"
       "%10 = mul(%8, %9) : tensor<5x2x1xf64>\n%11 = reshape(%10) : tensor<5x2xf64>",
       {5, 2},
       true},
      {"xs.cumsum()",
       "%3 = reshape(%0) : tensor<5x6xf64>\n%4 = cumsum(%3, axis=1, reverse=false) : tensor<5x6xf64>",
       {5, 6},
       true},
      {"xs.cumsum(-2, reverse=True)",
       "%3 = cumsum(%0, axis=1, reverse=true) : tensor<5x2x3xf64>",
       {5, 2, 3},
       true},
      {"bs.all(1)",
       "%3 = constant[value=0] : tensor<i1>\n%4 = compare(%2, %3, kind=equal) : tensor<5x2x3xi1>\n"
       "%5 = cast(%4) : tensor<5x2x3xf64>\n%6 = sum(%5, axis=2) : tensor<5x2xf64>\n"
       "%7 = constant[value=0] : tensor<f64>\n%8 = compare(%6, %7, kind=equal) : tensor<5x2xi1>",
       {5, 2},
       true},
  };
  // A new graph for each row keeps the three inputs at %0 (xs), %1 (u) and %2 (bs), so each
  // listing starts at %3.
  for (const BatchedCase& c : cases) {
    const GraphHandle g = new_graph();
    set("xs", make_trace_tensor(add_batched_input(g, "xs", {5, 2, 3}, TensorDType::F64).value()));
    set("u", make_trace_tensor(add_input(g, "u", {2, 3}, TensorDType::F64).value()));
    set("bs", make_trace_tensor(add_batched_input(g, "bs", {5, 2, 3}, TensorDType::Bool).value()));
    python((std::string("r = ") + c.code + "\n").c_str());
    const TraceTensor& r = tracer("r");
    EXPECT_EQ(r.shape, c.shape) << c.code;
    // Only whether a batch axis is present is compared, not which axis it is.
    EXPECT_EQ(r.batch_axis.has_value(), c.batched) << c.code;
    EXPECT_EQ(listing(g),
              std::string("%0 = input[name=xs] : tensor<5x2x3xf64>\n%1 = input[name=u] : tensor<2x3xf64>\n"
                          "%2 = input[name=bs] : tensor<5x2x3xi1>\n") +
                  c.listing)
        << c.code;
  }
}

// Axis errors quote the per-example rank, 2. The reshape error quotes full shapes, with 5
// prepended. broadcast_to prepends the batch extent to its target as well.
TEST_F(Tracing, BatchedRefusalsCountPerExample) {
  init_array_functions(object("m"));
  const GraphHandle g = new_graph();
  set("xs", make_trace_tensor(add_batched_input(g, "xs", {5, 2, 3}, TensorDType::F64).value()));
  python(R"py(
cases = [
    (lambda: xs.transpose((2, 0)), ('ValueError', 'axis 2 is out of bounds for rank 2')),
    (lambda: xs.slice(2, 0, 1), ('ValueError', 'axis 2 is out of bounds for rank 2')),
    (lambda: xs.sum(2), ('ValueError', 'axis 2 is out of bounds for rank 2')),
    (lambda: xs.max((0, -2)), ('ValueError', 'reduction axes must be unique')),
    (lambda: xs.cumsum(-3), ('ValueError', 'axis -3 is out of bounds for rank 2')),
    (lambda: xs.reshape(7), ('ValueError', 'cannot reshape tensor shape [5, 2, 3] to [5, 7]')),
    (lambda: xs[0, 0, 0], ('IndexError', 'too many indices for tensor of rank 2: got 3')),
    (lambda: xs[:, 3], ('IndexError', 'index 3 is out of bounds for axis 1 with extent 3')),
    (lambda: m.stack([xs, xs], 3), ('ValueError', 'axis 3 is out of bounds for rank 3')),
    # The full shape broadcasts against the full target, aligned from the right.
    (lambda: xs.broadcast_to([4, 2, 3]), ('ValueError', 'cannot broadcast tensor shapes [5, 2, 3] and [5, 4, 2, 3]')),
]
for call, expected in cases:
    assert raises(call) == expected, (raises(call), expected)
)py");
}

// Empty operand lists are refused with their own messages, before any axis or shape check.
TEST_F(Tracing, NativeConcatenationAndStacking) {
  const GraphHandle g = new_graph();
  const TraceTensor x = add_input(g, "x", {2, 3}, TensorDType::F64).value();
  const TraceTensor xs = add_batched_input(g, "xs", {2, 3}, TensorDType::F64).value();
  TraceTensor other_axis = add_input(g, "y", {2, 3}, TensorDType::F64).value();
  other_axis.batch_axis = 1;
  EXPECT_EQ(try_concat(std::span<const TraceTensor>{}, 0).error(), "concat requires at least one TraceTensor");
  EXPECT_EQ(try_stack(std::span<const TraceTensor>{}, 0).error(), "stack requires at least one TraceTensor");
  // Counted after all inputs except z. The +1 expected below is z alone, which shows that none of
  // the refused calls appended a node.
  const std::size_t before = node_count(g);
  const TraceTensor conflicting[2] = {xs, other_axis};
  EXPECT_EQ(try_concat(conflicting, 0).error(), "cannot combine vmap tensors with different batch axes");
  const TraceTensor huge_axis[1] = {x};
  // 1 << 63 is 9223372036854775808. It is reported unchanged as an axis beyond rank 2.
  EXPECT_EQ(try_concat(huge_axis, std::size_t{1} << 63).error(),
            "axis 9223372036854775808 is out of bounds for rank 2");
  const TraceTensor mismatched[2] = {x, add_input(g, "z", {3, 2}, TensorDType::F64).value()};
  EXPECT_EQ(try_stack(mismatched, 0).error(), "stack requires TraceTensor values with identical shapes");
  EXPECT_EQ(node_count(g), before + 1);
  // Equal full shapes, one batched: the axis valid for the first operand's per-example rank
  // may not reach into the other's, which fails with a message.
  const TraceTensor mixed[2] = {x, xs};
  EXPECT_EQ(try_stack(mixed, 2).error(), "axis 2 is out of bounds for rank 2");
  EXPECT_EQ(try_stack(mixed, -1).error(), "axis -1 is out of bounds for rank 2");
  // Axis 0 passes both axis checks. The failure comes from the concatenation, whose operand shapes
  // [2, 1, 2, 3] and [2, 1, 3] differ in rank.
  const Result<TraceTensor> leading = try_stack(mixed, 0);
  ASSERT_FALSE(leading.has_value());
  EXPECT_EQ(leading.error(), "cannot concatenate shapes [2, 1, 2, 3] and [2, 1, 3] along axis 1");
}

TEST_F(Tracing, NormalisedReductionAxes) {
  // Negative axes add the rank, and the result is sorted: {2, -3} at rank 3 gives 2 and 0, so [0,
  // 2].
  EXPECT_EQ(normalize_reduction_axes({2, -3}, 3).value(), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(normalize_reduction_axes({}, 0).value(), std::vector<std::size_t>{});
  // -2 at rank 3 is 1, which is a duplicate of the 1 already given.
  EXPECT_EQ(normalize_reduction_axes({1, -2}, 3).error(), "reduction axes must be unique");
  EXPECT_EQ(normalize_reduction_axes({0, 3}, 3).error(), "axis 3 is out of bounds for rank 3");
  // Axes are checked in order, so -4 is reported even though 9 is also out of range.
  EXPECT_EQ(normalize_reduction_axes({-4, 9}, 3).error(), "axis -4 is out of bounds for rank 3");
  EXPECT_EQ(normalize_reduction_axes({INT64_MIN}, 3).error(),
            "axis -9223372036854775808 is out of bounds for rank 3");
}

// A poisoned graph refuses every recording step before it appends; the representation
// leaves out the dtype it cannot read.
TEST_F(Tracing, APoisonedGraphRefusesLayoutAndReductions) {
  // Each call must fail before appending. repr must still work, but it leaves out the dtype, since
  // reading it from the poisoned graph fails.
  init_array_functions(object("m"));
  python(R"py(
g = m.TensorTraceGraph()
x = g.input('x', [2, 3])
b = x > 0
)py");
  EXPECT_THROW(graph("g")->with([](TensorIr&) -> int { throw InternalError("interrupted update"); }),
               InternalError);
  python(R"py(
poisoned = ('ValueError', 'tensor trace graph lock is poisoned')
calls = [lambda: x.reshape(6), lambda: x.T, lambda: x.transpose((1, 0)), lambda: x.broadcast_to([2, 2, 3]),
         lambda: x.slice(0, 0, 1), lambda: x.tril(), lambda: x[0], lambda: x[::-1], lambda: x[None],
         lambda: m.concat([x, x], 0), lambda: m.stack([x, x]), lambda: m.where(b, x, 0.0),
         lambda: m.einsum('ij,jk->ik', [x, x.T]), lambda: x.sum(), lambda: x.mean(0), lambda: x.prod(),
         lambda: x.max(), lambda: x.min(1), lambda: x.norm(), lambda: b.any(), lambda: b.all(0),
         lambda: x.cumsum(), lambda: x.dtype]
for call in calls:
    assert raises(call) == poisoned, raises(call)
assert repr(x) == 'TraceTensor(node_id=0, shape=[2, 3])', repr(x)
assert x[()].node_id == 0
)py");
}

// ---- operations handed over by eager tensors ---------------------------------------------------

TEST_F(Tracing, TracedBinaryRecordsEveryOperation) {
  using namespace traced_binary;
  // Each operation is applied to two [2, 2] f64 inputs in a new graph. For Maximum, a > b is
  // joined by where(n, n, c), an or, with a != a, which is true only for NaN. The final where then
  // picks a. Minimum does the same with b > a.
  struct Case {
    TracedBinary operation;
    const char* listing;  // the nodes after the inputs
  };
  const Case cases[] = {
      {{Named{NamedBinary::Sub}}, "%2 = sub(%0, %1) : tensor<2x2xf64>"},
      {{Named{NamedBinary::Atan2}}, "%2 = atan2(%0, %1) : tensor<2x2xf64>"},
      {{Named{NamedBinary::Greater}}, "%2 = greater(%0, %1) : tensor<2x2xf64>"},
      {{Compare{TensorComparison::LessEqual}}, "%2 = compare(%0, %1, kind=less_equal) : tensor<2x2xi1>"},
      {{Maximum{}},
       "%2 = compare(%0, %1, kind=greater) : tensor<2x2xi1>\n%3 = compare(%0, %0, kind=not_equal) : "
       "tensor<2x2xi1>\n%4 = where(%3, %3, %2) : tensor<2x2xi1>\n%5 = where(%4, %0, %1) : tensor<2x2xf64>"},
      {{Minimum{}},
       "%2 = compare(%1, %0, kind=greater) : tensor<2x2xi1>\n%3 = compare(%0, %0, kind=not_equal) : "
       "tensor<2x2xi1>\n%4 = where(%3, %3, %2) : tensor<2x2xi1>\n%5 = where(%4, %0, %1) : tensor<2x2xf64>"},
      {{Matmul{}}, "%2 = matmul(%0, %1) : tensor<2x2xf64>"},
      {{Solve{}}, "%2 = solve(%0, %1) : tensor<2x2xf64>"},
      {{SolveTriangular{false, true}},
       "%2 = triu(%0) : tensor<2x2xf64>\n%3 = transpose(%2, axes=[1, 0]) : tensor<2x2xf64>\n"
       "%4 = solve(%3, %1) : tensor<2x2xf64>"},
      {{SolveTriangular{true, false}},
       "%2 = tril(%0) : tensor<2x2xf64>\n%3 = solve(%2, %1) : tensor<2x2xf64>"},
  };
  for (const Case& c : cases) {
    const GraphHandle g = new_graph();
    const TraceTensor a = add_input(g, "a", {2, 2}, TensorDType::F64).value();
    const TraceTensor b = add_input(g, "b", {2, 2}, TensorDType::F64).value();
    const TraceTensor r = c.operation.apply(a, b).value();
    // The result is always the last node appended, including for the operations that expand into
    // several nodes.
    EXPECT_EQ(r.node, node_count(g) - 1);
    EXPECT_EQ(listing(g),
              std::string("%0 = input[name=a] : tensor<2x2xf64>\n%1 = input[name=b] : tensor<2x2xf64>\n") +
                  c.listing);
  }
  const GraphHandle g = new_graph();
  const TraceTensor p = add_input(g, "p", {2}, TensorDType::Bool).value();
  const TraceTensor q = add_input(g, "q", {2}, TensorDType::Bool).value();
  // Logical{false} records where(p, p, q), that is p or q. Logical{true} applied to (q, p) records
  // where(q, p, q), that is q and p.
  EXPECT_EQ(TracedBinary{Logical{false}}.apply(p, q).value().node, 2u);
  EXPECT_EQ(TracedBinary{Logical{true}}.apply(q, p).value().node, 3u);
  EXPECT_EQ(listing(g),
            "%0 = input[name=p] : tensor<2xi1>\n%1 = input[name=q] : tensor<2xi1>\n"
            "%2 = where(%0, %0, %1) : tensor<2xi1>\n%3 = where(%1, %0, %1) : tensor<2xi1>");
  // Arithmetic on two bool tracers is refused with a hint to use the logical forms.
  EXPECT_EQ(TracedBinary{Named{NamedBinary::Add}}.apply(p, q).error(),
            "add is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert "
            "explicitly with astype");
}

// An f32 eager tensor t meets the f32 tracer x.
TEST_F(Tracing, EagerTensorsMeetingTracers) {
  python(R"py(
g = m.TensorTraceGraph()
x = g.input('x', [3], m.float32)
t = m.Tensor([3], [1, 2, 3], m.float32)
)py");
  const PyTensor& t = *as_tensor(object("t"));
  const TracedBinary sub{traced_binary::Named{NamedBinary::Sub}};
  // Not a tracer: nothing recorded.
  for (PyObject* other : {object("t"), Py_None, object("m")}) {
    EXPECT_FALSE(eager_traced_binary(t, other, sub, true).value().has_value());
  }
  EXPECT_EQ(node_count(graph("g")), 1u);
  // The tensor is a constant sharing its storage, on the side the flag says.
  const TraceTensor left = eager_traced_binary(t, object("x"), sub, true).value().value();
  const TraceTensor right = eager_traced_binary(t, object("x"), sub, false).value().value();
  EXPECT_EQ(left.shape, (Shape{3}));
  EXPECT_FALSE(left.batch_axis.has_value());
  EXPECT_EQ(listing("g"),
            "%0 = input[name=x] : tensor<3xf32>\n%1 = constant[dense] : tensor<3xf32>\n"
            "%2 = sub(%1, %0) : tensor<3xf32>\n%3 = constant[dense] : tensor<3xf32>\n%4 = sub(%0, %3) : "
            "tensor<3xf32>");
  EXPECT_EQ(right.node, 4u);
  // with() returns a copy of node 1, taken under the lock, so the node can be inspected outside
  // it.
  const TensorNode constant = graph("g")->with([](TensorIr& ir) { return ir.nodes()[1]; }).value();
  EXPECT_EQ(std::get<ops::Constant>(constant.op).value.tensor().storage.identity(), t.storage.identity());
  // A capture that succeeded stays when the operation fails.
  python("f64 = m.Tensor([3], [1, 2, 3])\n");
  // The f64 constant is appended before the dtype check fails. It stays, which brings the count
  // from 5 to 6.
  EXPECT_EQ(eager_traced_binary(*as_tensor(object("f64")), object("x"), sub, true).error(),
            "sub operands have mismatched dtypes f64 and f32; convert one of them explicitly with astype");
  EXPECT_EQ(node_count(graph("g")), 6u);
}

// ---- empty slices at evaluation ---------------------------------------------------------------

class EmptySlices : public Tracing {
 protected:
  // The compiler and the array functions are added to m after the base setup, so that the Python
  // below can trace, compile and call m.concat.
  void SetUp() override {
    Tracing::SetUp();
    init_compiler(object("m"));
    init_array_functions(object("m"));
  }
};

// Each program contains a zero-length slice. It traces and compiles, and it fails only when called
// on t, with the same message as a zero-extent input.
TEST_F(EmptySlices, BuildAndFailAtEvaluation) {
  python(R"py(
t = m.Tensor([3, 4], list(range(12)))
programs = [
    lambda x: x.slice(0, 2, 2),
    lambda x: x.slice(1, 4, 4) * 2.0 + x.sum(),
    lambda x: m.concat([x.slice(0, 0, 0), x], 0),
    lambda x: x.slice(0, 1, 1).sum(0),
    lambda x: x.slice(1, 3, 3).transpose().exp(),
]
for function in programs:
    executable = m.Compiler().trace(function, [('x', [3, 4])]).compile()
    assert raises(lambda: executable({'x': t})) == ('ValueError', 'tensor extents must be greater than zero')
)py");
}

}  // namespace traced_layout_test_local
}  // namespace morvex::py
