// Traced operations recorded from Python, checked through the listings of the graphs
// they build, and the paths Python cannot reach: batched tracers (made natively here),
// poisoned graph locks, operation names the front doors never pass, and the graph
// services later transforms call.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "python/compiler/input_spec.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/kinds.hpp"
#include "tracing_fixture.hpp"

namespace morvex::py {
namespace tensor_trace_test_local {

using test::Tracing;

// One recorded-graph case: the Python statement to run, and the listing lines expected after the
// input node.
struct ListingCase {
  const char* code;
  const char* listing;  // after "%0 = input[name=x] : tensor<2x3xf32>\n"
};

// Each case starts from a graph `g` with the float32 input `x` of shape [2, 3].
TEST_F(Tracing, RecordedGraphs) {
  // Python scalars are recorded as an f64 constant and then cast to the input's f32. An integer
  // exponent of 0 or more gives powi, with no constant, while 2.0 and -1 go through pow. A
  // reflected operator keeps the scalar's side in the operands, except for comparisons, which flip
  // the kind: 0.5 < x records greater(x, 0.5). x == x records nothing, and ~b is recorded as b ==
  // false.
  const ListingCase cases[] = {
      {"x + 1.0",
       "%1 = constant[value=1] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = add(%0, %2) : tensor<2x3xf32>"},
      {"x.sub(2)", "%1 = constant[value=2] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = sub(%0, %2) : tensor<2x3xf32>"},
      {"2 - x", "%1 = constant[value=2] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = sub(%2, %0) : tensor<2x3xf32>"},
      {"2 / x", "%1 = constant[value=2] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = div(%2, %0) : tensor<2x3xf32>"},
      {"True * x", "%1 = constant[value=1] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = mul(%2, %0) : tensor<2x3xf32>"},
      {"x ** 2", "%1 = powi(%0, 2) : tensor<2x3xf32>"},
      {"x ** True", "%1 = powi(%0, 1) : tensor<2x3xf32>"},
      {"x ** 2.0", "%1 = constant[value=2] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = pow(%0, %2) : tensor<2x3xf32>"},
      {"x ** -1", "%1 = constant[value=-1] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = pow(%0, %2) : tensor<2x3xf32>"},
      {"2 ** x", "%1 = constant[value=2] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = pow(%2, %0) : tensor<2x3xf32>"},
      {"x ** x", "%1 = pow(%0, %0) : tensor<2x3xf32>"},
      {"-x", "%1 = constant[value=-1] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n%3 = mul(%0, %2) : tensor<2x3xf32>"},
      {"x.gt(x)", "%1 = greater(%0, %0) : tensor<2x3xf32>"},
      {"x.greater(x)", "%1 = compare(%0, %0, kind=greater) : tensor<2x3xi1>"},
      {"x < 0.5",
       "%1 = constant[value=0.5] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n"
       "%3 = compare(%0, %2, kind=less) : tensor<2x3xi1>"},
      {"0.5 < x",
       "%1 = constant[value=0.5] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n"
       "%3 = compare(%0, %2, kind=greater) : tensor<2x3xi1>"},
      {"x.not_equal(0)",
       "%1 = constant[value=0] : tensor<f64>\n%2 = cast(%1) : tensor<f32>\n"
       "%3 = compare(%0, %2, kind=not_equal) : tensor<2x3xi1>"},
      {"x == x", ""},
      {"b = x.equal(x); b | ~b",
       "%1 = compare(%0, %0, kind=equal) : tensor<2x3xi1>\n%2 = constant[value=0] : tensor<i1>\n"
       "%3 = compare(%1, %2, kind=equal) : tensor<2x3xi1>\n%4 = where(%1, %1, %3) : tensor<2x3xi1>"},
      {"b = x.equal(x); b.logical_and(b)",
       "%1 = compare(%0, %0, kind=equal) : tensor<2x3xi1>\n%2 = where(%1, %1, %1) : tensor<2x3xi1>"},
      {"x + m.Tensor([3], [1, 2, 3], m.float32)",
       "%1 = constant[dense] : tensor<3xf32>\n%2 = add(%0, %1) : tensor<2x3xf32>"},
      {"m.Tensor([3], [1, 2, 3], m.float32) - x",
       "%1 = constant[dense] : tensor<3xf32>\n%2 = sub(%1, %0) : tensor<2x3xf32>"},
      {"y = g.input('y', [3], m.float32); y.mul(x)",
       "%1 = input[name=y] : tensor<3xf32>\n%2 = mul(%1, %0) : tensor<2x3xf32>"},
  };
  // The graph and x are rebuilt for every row, so node numbering always restarts at %1 after the
  // input.
  for (const ListingCase& c : cases) {
    python("g = m.TensorTraceGraph()\nx = g.input('x', [2, 3], m.float32)\n");
    python(c.code);
    std::string expected = "%0 = input[name=x] : tensor<2x3xf32>";
    // An empty listing means the statement must record nothing, as in the x == x row.
    if (*c.listing != '\0') expected += std::string("\n") + c.listing;
    EXPECT_EQ(listing("g"), expected) << c.code;
  }
}

// An operand of an enclosing trace is captured once per frame into the inner graph; the
// outer graph does not change.
TEST_F(Tracing, NestedTracesCaptureOuterOperands) {
  // The inner trace b is ended before a, because only the innermost trace may be ended. xa is used
  // three times, yet it yields one capture input, __morvex_capture/0, which every use shares.
  python(R"py(
a = m.TensorTraceGraph(); xa = a.input('xa', [2])
b = m.TensorTraceGraph(); xb = b.input('xb', [2])
a._begin_trace(); b._begin_trace()
y = xa + xb
z = xb * xa
w = xb.greater(xb + 1.0)
captures = b._end_trace(); a._end_trace()
assert [name for name, _ in captures] == ['__morvex_capture/0']
)py");
  // Capturing writes only into the inner graph, so a still holds just its input.
  EXPECT_EQ(listing("a"), "%0 = input[name=xa] : tensor<2xf64>");
  EXPECT_EQ(listing("b"),
            "%0 = input[name=xb] : tensor<2xf64>\n%1 = input[name=__morvex_capture/0] : tensor<2xf64>\n"
            "%2 = add(%1, %0) : tensor<2xf64>\n%3 = mul(%0, %1) : tensor<2xf64>\n"
            "%4 = constant[value=1] : tensor<f64>\n%5 = add(%0, %4) : tensor<2xf64>\n"
            "%6 = compare(%0, %5, kind=greater) : tensor<2xi1>");
}

// A captured tensor shares its storage with the constant node, and every use records a
// constant of its own; the tensor's weak flag is kept.
TEST_F(Tracing, TensorsAreCapturedAsSharedConstants) {
  // Built natively because the weak flag is set from C++. The tensor is rank 0 with the single
  // value 2.5.
  PyTensor weak = PyTensor::from_shape_data({}, {2.5}).value();
  weak.weak = true;
  set("weak", make_tensor(weak));
  python(R"py(
g = m.TensorTraceGraph()
x = g.input('x', [3])
t = m.Tensor([3], [1, 2, 3])
a = x + t
b = x + t
c = g._constant(t)
d = g._constant(weak)
)py");
  const PyTensor& t = *as_tensor(object("t"));
  graph("g")->with([&](TensorIr& ir) {
    // a and b are each the node right after their own constant, hence node - 1. c is the constant
    // node itself.
    for (const NodeId id : {tracer("a").node - 1, tracer("b").node - 1, tracer("c").node}) {
      const auto& constant = std::get<ops::Constant>(ir.nodes()[id].op).value;
      EXPECT_EQ(constant.tensor().storage.identity(), t.storage.identity()) << id;
      EXPECT_FALSE(ir.nodes()[id].weak) << id;
    }
    // A two-node gap means that b's use of t recorded a new constant instead of reusing a's.
    EXPECT_EQ(tracer("b").node, tracer("a").node + 2);
    const TensorNode& weak_node = ir.nodes()[tracer("d").node];
    EXPECT_TRUE(weak_node.weak);
    EXPECT_EQ(std::get<ops::Constant>(weak_node.op).value.tensor().storage.identity(),
              as_tensor(object("weak"))->storage.identity());
  });
}

// The constructor converts the float64 data to the storage of the requested dtype.
TEST_F(Tracing, TensorStorageFollowsTheDtype) {
  // The data is given as float64 and converted to the requested storage. Bool storage becomes 1
  // for any nonzero value, NaN included.
  python(R"py(
f64 = m.Tensor([2], [0.1, -0.0])
f32 = m.Tensor([1], [0.1], m.float32)
flags = m.Tensor([3], [0.0, -2.0, float('nan')], m.bool_)
)py");
  const PyTensor& f64 = *as_tensor(object("f64"));
  ASSERT_NE(f64.storage.f64(), nullptr);
  EXPECT_EQ(*f64.storage.f64(), (std::vector<double>{0.1, -0.0}));
  // The signbit check matters because -0.0 == 0.0, so the vector comparison alone cannot tell the
  // two apart.
  EXPECT_TRUE(std::signbit((*f64.storage.f64())[1]));
  EXPECT_FALSE(f64.weak);
  const PyTensor& f32 = *as_tensor(object("f32"));
  ASSERT_NE(f32.storage.f32(), nullptr);
  EXPECT_EQ(*f32.storage.f32(), (std::vector<float>{0.1f}));
  EXPECT_EQ(f32.dtype, TensorDType::F32);
  const PyTensor& flags = *as_tensor(object("flags"));
  ASSERT_NE(flags.storage.bools(), nullptr);
  EXPECT_EQ(*flags.storage.bools(), (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_EQ(flags.dtype, TensorDType::Bool);
  // Converting to a dynamic tensor reuses the same storage rather than making a new buffer.
  EXPECT_EQ(flags.to_dynamic_tensor().value().storage.identity(), flags.storage.identity());
}

// ---- batched tracers ------------------------------------------------------------------

TEST_F(Tracing, BatchedOperandsGiveBatchedResults) {
  // add_batched_input gives the tracer batch axis 0 over the full shape [8, 3]. The Python part
  // checks two things: any batched operand, on either side or under unary ops, yields a batched
  // [8, 3] result, and expressions using only y stay unbatched.
  const GraphHandle g = new_graph();
  set("xs", make_trace_tensor(add_batched_input(g, "xs", {8, 3}, TensorDType::F64).value()));
  set("y", make_trace_tensor(add_input(g, "y", {3}, TensorDType::F64).value()));
  EXPECT_EQ(tracer("xs").batch_axis, 0u);
  python(R"py(
batched = ['xs + y', 'y + xs', 'xs * 2', '2 - xs', 'xs ** 2', 'xs ** 0.5', '-xs', 'xs < y', '0.5 < xs',
           '~(xs > 0)', '(xs > 0) & (y > 0)', '(y > 0) | (xs > 0)', 'xs.gt(y)', 'y.greater_equal(xs)']
for expression in batched:
    result = eval(expression)
    assert result._batched and result.shape == [8, 3], expression
for expression in ['y + y', 'y * 2', '~(y > 0)', '-y']:
    assert not eval(expression)._batched, expression
)py");
}

// Absent axes are ignored when merging. Equal axes merge to that axis. Two different present axes
// are an error, whatever their position in the list.
TEST_F(Tracing, BatchAxesMerge) {
  const BatchAxis none, zero = 0, one = 1;
  EXPECT_EQ(merged_batch_axis(std::array{none, none}).value(), none);
  EXPECT_EQ(merged_batch_axis(std::array{none, zero}).value(), zero);
  EXPECT_EQ(merged_batch_axis(std::array{zero, none, zero}).value(), zero);
  EXPECT_EQ(merged_batch_axis(std::array{zero, one}).error(), "cannot combine vmap tensors with different batch axes");

  // A conflict is found after the node was appended, which stays.
  const GraphHandle g = new_graph();
  TraceTensor a = add_batched_input(g, "a", {2, 3}, TensorDType::F64).value();
  TraceTensor b = add_input(g, "b", {2, 3}, TensorDType::F64).value();
  b.batch_axis = 1;
  EXPECT_EQ(binary(a, b, "add").error(), "cannot combine vmap tensors with different batch axes");
  EXPECT_EQ(node_count(g), 3u);
}

// Only a batched tracer prepends its batch extent, 8, to a per-example shape. An empty per-example
// shape therefore becomes [8].
TEST_F(Tracing, ExampleShapesPrependTheBatchExtent) {
  const GraphHandle g = new_graph();
  const TraceTensor batched = add_batched_input(g, "xs", {8, 3}, TensorDType::F64).value();
  const TraceTensor plain = add_input(g, "x", {8, 3}, TensorDType::F64).value();
  const Shape per_example{3};
  EXPECT_EQ(batched.example_shape(per_example), (Shape{8, 3}));
  EXPECT_EQ(plain.example_shape(per_example), (Shape{3}));
  EXPECT_EQ(batched.example_shape({}), (Shape{8}));
}

// A batched tracer of an enclosing trace cannot become a capture input: `_lift` raises a
// tracer error, an operation a ValueError, and nothing is captured.
TEST_F(Tracing, BatchedTracersAreNotCaptured) {
  // The batched tracer belongs to outer while inner is the innermost trace. _lift raises a
  // TracerError and an operation raises a ValueError, both with the same text. Afterwards inner
  // still holds only z, and ending it returns no captures.
  python("outer = m.TensorTraceGraph()\ninner = m.TensorTraceGraph()\nz = inner.input('z', [8, 3])\n");
  set("xs", make_trace_tensor(add_batched_input(graph("outer"), "xs", {8, 3}, TensorDType::F64).value()));
  python(R"py(
message = ('a batched tracer of a tensor_vmap_* helper cannot be captured by a nested transform; '
           'batch with morvex.vmap instead')
outer._begin_trace(); inner._begin_trace()
assert raises(lambda: inner._lift(xs)) == ('TracerError', message), raises(lambda: inner._lift(xs))
assert raises(lambda: z + xs) == ('ValueError', message), raises(lambda: z + xs)
assert inner._node_count == 1
assert inner._end_trace() == []
outer._end_trace()
)py");
}

// ---- poisoned graph locks -------------------------------------------------------------

TEST_F(Tracing, APoisonedGraphRefusesEveryOperation) {
  // Throwing from inside with() leaves g's lock poisoned. After that, every call on g raises the
  // same ValueError, including reading dtype and the underscore properties.
  python(R"py(
g = m.TensorTraceGraph()
x = g.input('x', [2])
b = x > 0
other = m.TensorTraceGraph()
u = other.input('u', [2])
)py");
  const GraphHandle g = graph("g");
  // The lambda returns int only so that with() has a result type. It always throws.
  EXPECT_THROW(g->with([](TensorIr&) -> int { throw InternalError("interrupted update"); }), InternalError);
  python(R"py(
poisoned = ('ValueError', 'tensor trace graph lock is poisoned')
calls = [lambda: x + 1, lambda: x + x, lambda: 1 - x, lambda: x ** 2, lambda: -x, lambda: ~b, lambda: b & b,
         lambda: x < 0, lambda: x.greater(x), lambda: x.dtype, lambda: g.input('y', [1]), lambda: g.input('x'),
         lambda: g._constant(m.Tensor([1], [0])), lambda: x + m.Tensor([1], [0]), lambda: g._node_count,
         lambda: g._has_f32_nodes, lambda: g._prefers_reverse_mode, lambda: g._has_reverse_only_custom_rule]
for call in calls:
    assert raises(call) == poisoned, raises(call)
# Other graphs are not affected; capturing from the poisoned graph fails without a capture.
assert (u + 1).shape == [2]
g._begin_trace(); other._begin_trace()
assert raises(lambda: u + x) == poisoned
assert other._end_trace() == []
g._end_trace()
)py");
}

// ---- names the front doors never pass, and the graph services --------------------------

TEST_F(Tracing, UnknownOperationNames) {
  // An unknown name in binary() is refused before anything is appended. The scalar forms append
  // their constant first, so three refused scalar calls raise the count from 1 to 4.
  const GraphHandle g = new_graph();
  const TraceTensor x = add_input(g, "x", {2}, TensorDType::F64).value();
  EXPECT_EQ(binary(x, x, "bogus").error(), "unsupported trace tensor binary op bogus");
  EXPECT_EQ(node_count(g), 1u);  // nothing recorded
  EXPECT_EQ(scalar_binary(x, "bogus", 1.0).error(), "unsupported trace tensor scalar op bogus");
  EXPECT_EQ(scalar_left_binary(x, "fmod", 1.0).error(), "unsupported left scalar trace op fmod");
  EXPECT_EQ(scalar_left_binary(x, "atan2", 1.0).error(), "unsupported left scalar trace op atan2");
  EXPECT_EQ(node_count(g), 4u);  // each scalar form appended its constant first
  // The named forms that are not reached from operators.
  EXPECT_EQ(binary(x, x, "fmod").value().node, 4u);
  EXPECT_EQ(scalar_binary(x, "atan2", 2.0).value().node, 6u);
  EXPECT_EQ(scalar_left_binary(x, "greater", 2.0).value().node, 8u);
  EXPECT_EQ(listing(g),
            "%0 = input[name=x] : tensor<2xf64>\n%1 = constant[value=1] : tensor<f64>\n"
            "%2 = constant[value=1] : tensor<f64>\n%3 = constant[value=1] : tensor<f64>\n"
            "%4 = fmod(%0, %0) : tensor<2xf64>\n%5 = constant[value=2] : tensor<f64>\n"
            "%6 = atan2(%0, %5) : tensor<2xf64>\n%7 = constant[value=2] : tensor<f64>\n"
            "%8 = greater(%7, %0) : tensor<2xf64>");
}

// Every named kind must round-trip through its name. Unknown and empty names give nullopt.
TEST_F(Tracing, NamedOperationsAndComparisonCodes) {
  for (const NamedBinary op : all_kinds<NamedBinary>()) {
    EXPECT_EQ(named_binary_from_name(kind_name(op)), op);
  }
  EXPECT_EQ(named_binary_from_name("addd"), std::nullopt);
  EXPECT_EQ(named_binary_from_name(""), std::nullopt);
  EXPECT_FALSE(takes_left_scalar(NamedBinary::Fmod));
  EXPECT_TRUE(takes_left_scalar(NamedBinary::Greater));
  // Py_EQ maps to no comparison, which fits x == x recording nothing. CPython's rich comparison
  // codes run from 0 to 5, so 6 is already invalid.
  EXPECT_EQ(comparison_of_richcompare(Py_LT).value(), TensorComparison::Less);
  EXPECT_EQ(comparison_of_richcompare(Py_GE).value(), TensorComparison::GreaterEqual);
  EXPECT_EQ(comparison_of_richcompare(Py_EQ).value(), std::nullopt);
  EXPECT_EQ(comparison_of_richcompare(6).error(), "invalid compareop");

  // The interpreter never passes such a code; the slot refuses it.
  python("g = m.TensorTraceGraph()\nx = g.input('x', [2])\n");
  PyObject* x = object("x");
  // Calls the type's tp_richcompare slot directly with code 99. A null result with a ValueError
  // set is the refusal. Ref::steal takes over the returned reference.
  Ref result = Ref::steal(Py_TYPE(x)->tp_richcompare(x, x, 99));
  EXPECT_FALSE(result);
  EXPECT_EQ(test::describe(test::take_exception().get()), "ValueError: invalid compareop");
}

// A repeated input name and a zero extent are both refused. An unbatched input carries no batch
// axis.
TEST_F(Tracing, GraphServices) {
  const GraphHandle g = new_graph();
  add_input(g, "x", {2, 3}, TensorDType::F32).value();
  const TraceTensor y = add_input(g, "y", {3}, TensorDType::F64).value();
  EXPECT_EQ(add_input(g, "y", {4}, TensorDType::F64).error(), "input \"y\" already exists");
  EXPECT_EQ(add_input(g, "z", {0}, TensorDType::F64).error(), "tensor extents must be greater than zero");
  EXPECT_FALSE(y.batch_axis);

  // tracers() looks up node ids in the order given, repeats included. It fails on the first id
  // that does not exist.
  const std::vector<TraceTensor> found = tracers(g, std::vector<NodeId>{1, 0, 1}).value();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].node, 1u);
  EXPECT_EQ(found[1].shape, (Shape{2, 3}));
  EXPECT_EQ(found[2].graph, g);
  EXPECT_EQ(tracers(g, std::vector<NodeId>{0, 7}).error(), "node 7 does not exist");

  // Traces form a stack: the innermost is the one begun last. end_trace accepts only that graph,
  // and ending h makes g the innermost again.
  EXPECT_EQ(innermost_trace(), nullptr);
  const GraphHandle h = new_graph();
  ASSERT_TRUE(begin_trace(g));
  ASSERT_TRUE(begin_trace(h));
  EXPECT_EQ(innermost_trace(), h);
  EXPECT_EQ(end_trace(g).error(), "this graph is not the innermost trace in progress");
  EXPECT_TRUE(end_trace(h));
  EXPECT_EQ(innermost_trace(), g);
}

// Only a tuple of two or three entries is accepted: a str name, a sequence of non-negative ints
// for the shape, and optionally a morvex dtype, which defaults to F64. Every refused spec gets the
// same TypeError message.
TEST_F(Tracing, InputSpecs) {
  struct Case {
    const char* spec;
    const char* name;  // null: refused
    Shape shape;
    TensorDType dtype;
  };
  const Case cases[] = {
      {"('x', [2, 3])", "x", {2, 3}, TensorDType::F64},
      {"('x', (2,), m.float32)", "x", {2}, TensorDType::F32},
      {"('b', [], m.bool_)", "b", {}, TensorDType::Bool},
      {"('x', range(2, 4))", "x", {2, 3}, TensorDType::F64},
      {"['x', [2]]", nullptr},
      {"('x',)", nullptr},
      {"('x', [2], m.float32, 1)", nullptr},
      {"(1, [2])", nullptr},
      {"('x', 'ab')", nullptr},
      {"('x', [-1])", nullptr},
      {"('x', [2.0])", nullptr},
      {"('x', [2], 'float32')", nullptr},
      {"('x', [2], None)", nullptr},
  };
  for (const Case& c : cases) {
    python((std::string("spec = ") + c.spec + "\n").c_str());
    const Result<TensorInputSpec, BoundaryError> spec = extract_input_spec(object("spec"));
    // Checked before the result, because even a refused spec must leave no Python exception
    // pending.
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.spec;
    if (c.name == nullptr) {
      ASSERT_FALSE(spec) << c.spec;
      EXPECT_EQ(spec.error().kind, BoundaryKind::kTypeError);
      EXPECT_EQ(spec.error().message,
                "tensor input spec must be (name, shape) or (name, shape, dtype) with a morvex dtype");
      continue;
    }
    ASSERT_TRUE(spec) << c.spec;
    EXPECT_EQ(spec->name, c.name);
    EXPECT_EQ(spec->shape, c.shape) << c.spec;
    EXPECT_EQ(spec->dtype, c.dtype) << c.spec;
  }
}

}  // namespace tensor_trace_test_local
}  // namespace morvex::py
