"""Batched inlining: a staged graph spliced into the graph of its bindings and mapped over a
leading batch axis, compiled and run against a Python loop of the unbatched program, and
each refusal with its class, after which both graphs stay usable."""

import numpy as np
import pytest

from morvex import _errors
from morvex import _morvex as mx

from test_compiler import tensor, values

BATCH = 4


def test_docstring():
    assert mx.TensorTraceGraph._inline_batched.__doc__.split("\n")[-2:] == [
        "`inline_batched_into` for `morvex._transforms` (`morvex.vmap`): a",
        "mapped op without a batching rule raises `UnsupportedOperationError`.",
    ]


def network():
    """A staged graph of a one-layer network over x [3], w [3, 2] and b [2]: the outputs
    tanh(x @ w + b) as [1, 2] and the scalar sum of x * x."""
    graph = mx.TensorTraceGraph()
    x, w, b = graph.input("x", [3]), graph.input("w", [3, 2]), graph.input("b", [2])
    hidden = (x.reshape([1, 3]) @ w + b).tanh()
    return graph, [hidden, (x * x).sum()]


def data(seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1, 1, (BATCH, 3)), rng.uniform(-1, 1, (3, 2)), rng.uniform(-1, 1, (BATCH, 2))


@pytest.mark.parametrize("mapped", [(True, False, False), (True, True, True), (False, False, True)])
def test_batched_program_equals_a_loop_of_the_unbatched_program(mapped):
    callee, outputs = network()
    xs, w, bs = data(sum(mapped))
    arrays = [xs if mapped[0] else xs[0], np.broadcast_to(w, (BATCH, 3, 2)).copy() if mapped[1] else w,
              bs if mapped[2] else bs[0]]
    target = mx.TensorTraceGraph()
    bindings = [target.input(name, list(array.shape)) for name, array in zip(["X", "W", "B"], arrays)]
    pairs = callee._inline_batched(["x", "w", "b"], bindings, list(mapped), BATCH, outputs)
    assert [type(pair) for pair in pairs] == [tuple, tuple]
    (hidden, hidden_mapped), (squares, squares_mapped) = pairs
    assert (hidden_mapped, hidden.shape) == (True, [BATCH, 1, 2])
    assert (squares_mapped, squares.shape) == (mapped[0], [BATCH] if mapped[0] else [])
    batched = target._compile_cpu([hidden, squares], ["X", "W", "B"])([tensor(a) for a in arrays])

    unbatched = callee._compile_cpu(outputs, ["x", "w", "b"])
    for member in range(BATCH):
        pick = [a[member] if m else a for a, m in zip(arrays, mapped)]
        want_hidden, want_squares = unbatched([tensor(a) for a in pick])
        assert np.array_equal(values(batched[0])[member], values(want_hidden))
        got_squares = values(batched[1])[member] if mapped[0] else values(batched[1])
        assert np.array_equal(got_squares, values(want_squares))
        np.testing.assert_allclose(values(want_hidden), np.tanh(pick[0] @ pick[1] + pick[2])[None, :],
                                   rtol=1e-13, atol=1e-15)


def test_all_unmapped_bindings_give_unmapped_outputs_of_the_callee_shapes():
    callee, outputs = network()
    target = mx.TensorTraceGraph()
    bindings = [target.input("X", [3]), target.input("W", [3, 2]), target.input("B", [2])]
    pairs = callee._inline_batched(["x", "w", "b"], bindings, [False, False, False], BATCH, outputs)
    assert [(t.shape, m) for t, m in pairs] == [([1, 2], False), ([], False)]
    assert callee._inline_batched(["x", "w", "b"], bindings, [False, False, False], 2, []) == []


def test_the_gradient_of_a_batched_custom_call_follows_its_rule():
    """A rule whose derivative is three times cos x, not cos x: the gradient of the batched
    program is three times cos x for every member."""
    forward = mx.TensorTraceGraph()
    fx = forward.input("x", [2])
    backward = mx.TensorTraceGraph()
    res = backward.input("res", [2])
    dx = backward.input("ct", [2]) * res * 3.0
    rule = mx.TensorTraceGraph._custom_rule(
        "thrice", forward, ["x"], 1, [fx.sin(), fx.cos()], backward, ["res"], ["ct"], [dx], None, [], [], False)
    primal = mx.TensorTraceGraph()
    px = primal.input("x", [2])
    callee = mx.TensorTraceGraph()
    (call,) = primal._custom_call(rule, ["x"], [callee.input("x", [2])], [px.sin()])
    target = mx.TensorTraceGraph()
    xs = target.input("X", [BATCH, 2])
    ((batched, mapped),) = callee._inline_batched(["x"], [xs], [True], BATCH, [call])
    assert mapped
    new, _, gradients = target._symbolic_vjp([batched.sum()], [None], [])
    points = np.random.default_rng(3).uniform(-2, 2, (BATCH, 2))
    (gradient,) = new._as_program([gradients["X"]]).compile()({"X": tensor(points)})
    np.testing.assert_allclose(values(gradient), 3.0 * np.cos(points), rtol=1e-15)


def fori_callee():
    """A staged graph whose output is a counted loop over x [2] with capture w [2]."""
    callee = mx.TensorTraceGraph()
    x, w = callee.input("x", [2]), callee.input("w", [2])
    callee._begin_trace()
    try:
        out = mx.tensor_fori_loop_region(0, 3, lambda i, c, w: c * w, x, [w])
    finally:
        callee._end_trace()
    return callee, x, w, out


def test_a_loop_on_a_mapped_path_runs_once_for_the_batch():
    callee, x, w, out = fori_callee()
    target = mx.TensorTraceGraph()
    xs, ws = target.input("X", [BATCH, 2]), target.input("W", [2])
    ((batched, mapped),) = callee._inline_batched(["x", "w"], [xs, ws], [True, False], BATCH, [out])
    assert (batched.shape, mapped) == ([BATCH, 2], True)
    starts = np.arange(BATCH * 2, dtype=np.float64).reshape(BATCH, 2) - 3.0
    result = target._compile_cpu([batched], ["X", "W"])([tensor(starts), tensor([0.5, 3.0])])
    np.testing.assert_array_equal(values(result[0]), starts * np.array([0.5, 3.0]) ** 3)
    # An unmapped carry stays unmapped, and the loop is copied as it is.
    ((copied, mapped),) = callee._inline_batched(["x", "w"], [xs[0], ws], [False, False], BATCH, [out])
    assert (copied.shape, mapped) == ([2], False)
    result = target._compile_cpu([copied], ["X", "W"])([tensor(np.ones((BATCH, 2)) * 2.0), tensor([1.0, 3.0])])
    assert result[0].to_flat_list() == [2.0, 54.0]


def refusals():
    callee, outputs = network()
    target = mx.TensorTraceGraph()
    bound = [target.input("X", [BATCH, 3]), target.input("W", [3, 2]), target.input("B", [2])]
    other = mx.TensorTraceGraph()
    foreign = other.input("x", [3])
    names, flags = ["x", "w", "b"], [True, False, False]
    return callee, outputs, bound, foreign, names, flags


BATCH_MESSAGE = (
    "vmap binds callee input \"w\" (f64[3, 2], mapped) to node 1 (f64[3, 2]); a mapped binding must have "
    "shape [4, *input shape] and an unmapped one the input shape, both with the input dtype")

# (label, call of the method given the fixture, exception class, exact message).
REFUSALS = [
    ("an output of another graph", lambda c, o, b, f, n, m: c._inline_batched(n, b, m, BATCH, [f]), ValueError,
     "a traced output belongs to a different graph; a tracer escaped from another trace"),
    ("counts differ", lambda c, o, b, f, n, m: c._inline_batched(n, b, m[:2], BATCH, o), ValueError,
     "3 callee inputs with 3 bindings and 2 mapped flags"),
    ("no binding", lambda c, o, b, f, n, m: c._inline_batched([], [], [], BATCH, o), ValueError,
     "vmap needs at least one traced binding"),
    ("bindings of two graphs", lambda c, o, b, f, n, m: c._inline_batched(n, [b[0], b[1], f], m, BATCH, o),
     ValueError, "the bindings of a vmap splice belong to different traces"),
    ("the callee as target", lambda c, o, b, f, n, m: c._inline_batched(["x"], [o[1]], [False], BATCH, o),
     ValueError, "a staged graph cannot be inlined into itself"),
    ("a name bound twice", lambda c, o, b, f, n, m: c._inline_batched(["x", "w", "x"], b, m, BATCH, o),
     ValueError, 'callee input "x" is bound twice'),
    ("batch size zero after the front-end checks", lambda c, o, b, f, n, m: c._inline_batched(n, b, m, 0, o),
     ValueError, "vmap requires a batch size above zero"),
    ("a mapped binding without the batch axis",
     lambda c, o, b, f, n, m: c._inline_batched(n, b, [True, True, False], BATCH, o), ValueError, BATCH_MESSAGE),
    ("an eager tensor as a binding",
     lambda c, o, b, f, n, m: c._inline_batched(n, [b[0], b[1], tensor([1.0, 2.0])], m, BATCH, o), TypeError, None),
    ("a negative batch size", lambda c, o, b, f, n, m: c._inline_batched(n, b, m, -1, o), OverflowError, None),
]


@pytest.mark.parametrize("label, call, error_class, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_in_order_with_their_classes(label, call, error_class, message):
    callee, outputs, bound, foreign, names, flags = refusals()
    with pytest.raises(error_class) as raised:
        call(callee, outputs, bound, foreign, names, flags)
    assert type(raised.value) is error_class
    if message is not None:
        assert raised.value.args == (message,)
    # Both graphs are usable afterwards.
    pairs = callee._inline_batched(names, bound, flags, BATCH, outputs)
    assert [m for _, m in pairs] == [True, True]
    callee.input("after", [1])
