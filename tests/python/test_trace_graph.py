"""Trace graphs: inputs, constants, the traces in progress on a thread, and the capture of
tracers of enclosing traces."""

import threading

import pytest

from morvex import _errors
from morvex import _morvex as mx

from test_errors import ESCAPED


@pytest.fixture
def graph():
    return mx.TensorTraceGraph()


def test_a_new_graph_is_empty(graph):
    assert graph._node_count == 0
    assert graph._has_f32_nodes is False
    assert graph._prefers_reverse_mode is False
    assert graph._has_reverse_only_custom_rule is False


def test_inputs(graph):
    x = graph.input("x", [2, 3])
    assert (x.shape, x.dtype, x.node_id, x._batched) == ([2, 3], mx.float64, 0, False)
    again = graph.input("x")
    assert (again.node_id, again.shape, again.dtype) == (0, [2, 3], mx.float64)
    assert graph.input("x", None, None).node_id == 0
    b = graph.input(name="b", shape=(), dtype=mx.bool_)
    assert (b.shape, b.dtype, b.node_id) == ([], mx.bool_, 1)
    f = graph.input("f", range(1, 3), mx.float32)
    assert (f.shape, f.dtype) == ([1, 2], mx.float32)
    assert graph._node_count == 3 and graph._has_f32_nodes is True


@pytest.mark.parametrize(
    "arguments, message",
    [
        (("x", [2]), 'input "x" already exists'),
        (("x", None, mx.float32), "an existing input cannot be retyped; use astype"),
        (("y",), 'input "y" does not exist'),
        (("q\n\"", None), 'input "q\\n\\"" does not exist'),
        (("z", [2, 0]), "tensor extents must be greater than zero"),
    ],
)
def test_input_failures(graph, arguments, message):
    graph.input("x", [2, 3])
    with pytest.raises(ValueError) as raised:
        graph.input(*arguments)
    assert str(raised.value) == message
    assert graph._node_count == 1


def test_constants_keep_their_dtype(graph):
    c = graph._constant(mx.Tensor([2], [1, 2], mx.float32))
    d = graph._constant(mx.Tensor([], [1]))
    assert (c.shape, c.dtype, c.node_id) == ([2], mx.float32, 0)
    assert (d.shape, d.dtype, d.node_id) == ([], mx.float64, 1)
    assert graph._has_f32_nodes is True


def test_tracing_is_per_thread(graph):
    seen = []

    def look():
        seen.append(mx.TensorTraceGraph._tracing())

    assert mx.TensorTraceGraph._tracing() is False
    graph._begin_trace()
    try:
        assert mx.TensorTraceGraph._tracing() is True and graph._tracing() is True
        worker = threading.Thread(target=look)
        worker.start()
        worker.join()
        assert seen == [False]
    finally:
        assert graph._end_trace() == []
    assert mx.TensorTraceGraph._tracing() is False


def test_begin_and_end_rules():
    a, b = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    with pytest.raises(ValueError, match="^this graph is not the innermost trace in progress$"):
        a._end_trace()
    a._begin_trace()
    with pytest.raises(ValueError, match="^this graph is already being traced$"):
        a._begin_trace()
    b._begin_trace()
    with pytest.raises(ValueError, match="^this graph is already being traced$"):
        a._begin_trace()
    # Ending the outer trace first fails and keeps both frames.
    with pytest.raises(ValueError, match="^this graph is not the innermost trace in progress$"):
        a._end_trace()
    assert b._end_trace() == []
    assert a._end_trace() == []
    assert mx.TensorTraceGraph._tracing() is False


def test_a_graph_can_be_traced_again_after_its_trace_ended(graph):
    for _ in range(2):
        graph._begin_trace()
        assert graph._end_trace() == []


def test_lift_captures_tracers_of_enclosing_traces():
    a, b = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    t, u = a.input("t", [2, 3], mx.float32), a.input("u", [])
    b.input("own", [1])
    a._begin_trace()
    b._begin_trace()
    try:
        first = b._lift(t)
        assert (first.node_id, first.shape, first.dtype) == (1, [2, 3], mx.float32)
        assert b._lift(t).node_id == 1  # the same outer node is captured once
        second = b._lift(u)
        assert (second.node_id, second.shape, second.dtype) == (2, [], mx.float64)
        # A tracer of this graph comes back unchanged; nothing is added.
        assert b._lift(first).node_id == 1
        assert b.input("__morvex_capture/1").node_id == 2
        # The inner trace is not an enclosing one of the outer graph.
        with pytest.raises(_errors.TracerError) as raised:
            a._lift(first)
        assert str(raised.value) == ESCAPED
    finally:
        captures = b._end_trace()
        a._end_trace()
    assert [name for name, _ in captures] == ["__morvex_capture/0", "__morvex_capture/1"]
    assert [(c.node_id, c.shape, c.dtype) for _, c in captures] == [
        (t.node_id, t.shape, t.dtype), (u.node_id, u.shape, u.dtype)]
    assert all(type(c) is mx.TraceTensor for _, c in captures)
    assert b._node_count == 3 and a._node_count == 2
    # Both traces ended: lifting again is an escaped tracer.
    with pytest.raises(_errors.TracerError):
        b._lift(t)


def test_lift_of_a_graph_that_is_not_traced():
    a, b = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    t = a.input("t", [2])
    assert a._lift(t).node_id == t.node_id  # the same graph needs no trace
    a._begin_trace()
    try:
        with pytest.raises(_errors.TracerError):
            b._lift(t)  # b is not being traced
    finally:
        a._end_trace()
    assert b._node_count == 0


def test_capture_names_collide_with_user_inputs():
    a, b = mx.TensorTraceGraph(), mx.TensorTraceGraph()
    t = a.input("t", [2])
    b.input("__morvex_capture/0", [2])
    a._begin_trace()
    b._begin_trace()
    try:
        with pytest.raises(_errors.TracerError) as raised:
            b._lift(t)
        assert str(raised.value) == 'input "__morvex_capture/0" already exists'
    finally:
        assert b._end_trace() == []
        a._end_trace()
