"""Inlining a staged graph into the trace in progress: bindings of tracers, numbers and
tensors, the choice of the target graph, lifting, and the failures, after each of which
both graphs stay usable."""

import pytest

from morvex import _errors
from morvex import _morvex as mx

from test_compiler import tensor
from test_errors import ESCAPED


def callee():
    """A staged graph computing y = a * b + 1 over float64 inputs a [2] and b [], with an
    input `unused` that no output needs."""
    graph = mx.TensorTraceGraph()
    a, b = graph.input("a", [2]), graph.input("b", [])
    graph.input("unused", [5])
    return graph, a * b + 1


def listing_from(graph, first):
    return mx.TensorTraceGraph._as_program(graph, []).lower_text().split("\n")[first:-2]


def test_tracer_and_number_bindings_splice_the_needed_nodes():
    g, y = callee()
    target = mx.TensorTraceGraph()
    x = target.input("x", [2])
    (result,) = g._inline(["a", "b"], [x, 3], [y])
    assert (result.shape, result.dtype, result._batched) == ([2], mx.float64, False)
    assert listing_from(target, 1) == [
        "%1 = constant[value=3] : tensor<f64>",
        "%2 = mul(%0, %1) : tensor<2xf64>",
        "%3 = constant[value=1] : tensor<f64>",
        "%4 = add(%2, %3) : tensor<2xf64>",
    ]
    assert result.node_id == 4
    # The spliced program computes the callee's values; the callee is unchanged.
    assert target._compile_cpu([result], ["x"])([tensor([1.0, 2.0])])[0].to_flat_list() == [4.0, 7.0]
    assert g._node_count == 6


def test_numbers_take_the_callee_inputs_dtype():
    g = mx.TensorTraceGraph()
    f, d = g.input("f", [], mx.float32), g.input("d", [])
    target = mx.TensorTraceGraph()
    target._begin_trace()
    try:
        out = g._inline(["f", "d"], [True, True], [f, d])
    finally:
        target._end_trace()
    assert [t.dtype for t in out] == [mx.float32, mx.float64]
    assert listing_from(target, 0) == [
        "%0 = constant[value=1] : tensor<f64>",
        "%1 = cast(%0) : tensor<f32>",
        "%2 = constant[value=1] : tensor<f64>",
    ]
    assert [t.node_id for t in out] == [1, 2]


def test_tensor_bindings_are_strong_constants():
    g, y = callee()
    target = mx.TensorTraceGraph()
    x = target.input("x", [])
    (result,) = g._inline(["a", "b"], [tensor([2.0, 5.0]), x], [y])
    assert listing_from(target, 1)[0] == "%1 = constant[dense] : tensor<2xf64>"
    assert target._compile_cpu([result], ["x"])([tensor(10.0)])[0].to_flat_list() == [21.0, 51.0]


def test_the_same_tracer_may_bind_two_inputs():
    g = mx.TensorTraceGraph()
    p, q = g.input("p", []), g.input("q", [])
    target = mx.TensorTraceGraph()
    s = target.input("s", [])
    (result,) = g._inline(["q", "p"], [s, s], [p - q * 2])
    assert listing_from(target, 1) == [
        "%1 = constant[value=2] : tensor<f64>",
        "%2 = mul(%0, %1) : tensor<f64>",
        "%3 = sub(%0, %2) : tensor<f64>",
    ]
    assert target._compile_cpu([result], ["s"])([tensor(3.0)])[0].to_flat_list() == [-3.0]


def test_empty_outputs_still_validate_the_bindings():
    g, _ = callee()
    target = mx.TensorTraceGraph()
    x = target.input("x", [2])
    assert g._inline(["a"], [x], []) == []
    with pytest.raises(TypeError):
        g._inline(["a"], ["x"], [])


def test_without_traced_bindings_the_innermost_trace_is_the_target():
    g = mx.TensorTraceGraph()
    c = g.input("c", [])
    outer, inner = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    outer._begin_trace()
    inner._begin_trace()
    try:
        (result,) = g._inline(["c"], [2.5], [c * 2])
    finally:
        inner._end_trace()
        outer._end_trace()
    assert (inner._node_count, outer._node_count) == (3, 0)
    assert result.node_id == 2
    assert inner._compile_cpu([result], [])([])[0].to_flat_list() == [5.0]


def test_tracers_of_one_untraced_graph_need_no_trace():
    g, y = callee()
    target = mx.TensorTraceGraph()
    x, s = target.input("x", [2]), target.input("s", [])
    assert not mx.TensorTraceGraph._tracing()
    (result,) = g._inline(["a", "b"], [x, s], [y])
    assert result.node_id > s.node_id


def test_tracers_of_enclosing_traces_are_lifted_into_the_innermost():
    g, y = callee()
    outer, inner = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    a = outer.input("a_outer", [2])
    b = inner.input("b_inner", [])
    outer._begin_trace()
    inner._begin_trace()
    try:
        (result,) = g._inline(["a", "b"], [a, b], [y])
    finally:
        captures = inner._end_trace()
        outer._end_trace()
    assert [(name, t.node_id) for name, t in captures] == [("__morvex_capture/0", a.node_id)]
    assert inner.input("__morvex_capture/0").node_id == 1
    program = inner._as_program([result])
    assert program.output_shapes == [[2]]
    values = program.compile()({"b_inner": tensor(2.0), "__morvex_capture/0": tensor([1.0, 3.0])})
    assert values[0].to_flat_list() == [3.0, 7.0]


def other_tracer():
    return mx.TensorTraceGraph().input("z", [2])


@pytest.mark.parametrize(
    "names, bindings, outputs, error_class, message",
    [
        (["a", "b"], lambda t, x: [x, "3"], lambda y: [y], TypeError,
         "an inline binding must be a TraceTensor, a Tensor, or a Python number, got str"),
        (["a", "b"], lambda t, x: [x, None], lambda y: [y], TypeError,
         "an inline binding must be a TraceTensor, a Tensor, or a Python number, got NoneType"),
        (["a", "b"], lambda t, x: [x, 2**2000], lambda y: [y], OverflowError,
         "int too large to convert to float"),
        (["a", "b"], lambda t, x: [x, other_tracer()], lambda y: [y], _errors.TracerError, ESCAPED),
        (["a", "b"], lambda t, x: [x, 1], lambda y: [other_tracer()], ValueError,
         "a traced output belongs to a different graph; a tracer escaped from another trace"),
        (["a"], lambda t, x: [x, 1], lambda y: [y], ValueError, "1 callee inputs with 2 bindings"),
        (["a", "b"], lambda t, x: [tensor([1.0, 2.0]), 1], lambda y: [y], ValueError,
         "inlining needs at least one traced binding"),
        (["a", "a"], lambda t, x: [x, x], lambda y: [y], ValueError, 'callee input "a" is bound twice'),
        (["a", "q"], lambda t, x: [x, 1], lambda y: [y], ValueError, 'input "q" does not exist'),
        (["a", "q"], lambda t, x: [x, x], lambda y: [y], ValueError, 'inline binds "q", which is not a callee input'),
        (["a"], lambda t, x: [x], lambda y: [y], ValueError, 'inline leaves callee input "b" unbound'),
        (["a", "b"], lambda t, x: [x, x], lambda y: [y], ValueError,
         'inline binds callee input "b" (f64[]) to node 0 (f64[2]); the shape and dtype must match'),
        (["a", "b"], lambda t, x: [x, tensor([1.0], )], lambda y: [y], ValueError,
         'inline binds callee input "b" (f64[]) to node 1 (f64[1]); the shape and dtype must match'),
        (["a", "b"], lambda t, x: [True, x], lambda y: [y], ValueError,
         'inline binds callee input "a" (f64[2]) to node 1 (f64[]); the shape and dtype must match'),
        ("ab", lambda t, x: [x, 1], lambda y: [y], TypeError,
         "_inline() argument 'input_names': expected a sequence, got str"),
        (["a", "b"], lambda t, x: [x, 1], lambda y: [y, 2], TypeError,
         "_inline() argument 'outputs[1]': expected TraceTensor, got int"),
    ],
)
def test_inline_failures(names, bindings, outputs, error_class, message):
    g, y = callee()
    target = mx.TensorTraceGraph()
    x = target.input("x", [2])
    with pytest.raises(error_class) as raised:
        g._inline(names, bindings(target, x), outputs(y))
    assert type(raised.value) is error_class and str(raised.value) == message
    # Both locks were released: both graphs record and inline again.
    assert (x + 1).shape == [2] and (y * 2).shape == [2]
    assert len(g._inline(["a", "b"], [x, 2.0], [y])) == 1


def test_a_graph_cannot_be_inlined_into_itself():
    g, y = callee()
    a = g.input("a")
    with pytest.raises(ValueError, match="^a staged graph cannot be inlined into itself$"):
        g._inline(["a", "b"], [a, 1], [y])
    assert (a * 2).shape == [2]


def test_lifting_failures_are_value_errors():
    g, y = callee()
    a_graph, b_graph = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    a = a_graph.input("x", [2])
    b = b_graph.input("s", [])
    b_graph.input("__morvex_capture/0", [7])  # the capture input's name is taken
    a_graph._begin_trace()
    b_graph._begin_trace()
    try:
        with pytest.raises(ValueError) as raised:
            g._inline(["a", "b"], [a, b], [y])
    finally:
        b_graph._end_trace()
        a_graph._end_trace()
    assert type(raised.value) is ValueError
    assert str(raised.value) == 'input "__morvex_capture/0" already exists'


def test_signature_and_documentation():
    method = mx.TensorTraceGraph._inline
    assert method.__text_signature__ == "($self, input_names, bindings, outputs)"
    assert method.__doc__ == (
        "`inline_into` for `morvex._transforms`: each binding is a tracer of\n"
        "the enclosing trace, a Python number, or an eager array."
    )
