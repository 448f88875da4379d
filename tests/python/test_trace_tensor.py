"""Traced binary, comparison and logical operations from Python: result dtypes, shapes and
the nodes they record, operand coercion and lifting, and the failures of each."""

import subprocess
import sys

import pytest

from morvex import _errors
from morvex import _morvex as mx

from test_errors import ESCAPED

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
BOOL_ONLY = "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly with astype"
NEEDS_BOOL = "{} requires bool operands, got dtype {}; build a mask with a comparison or convert explicitly with astype"
MISMATCH = "{} operands have mismatched dtypes {} and {}; convert one of them explicitly with astype"


@pytest.fixture
def g():
    """A graph with float32 x [2, 3], float64 y [3], float32 s [] and bool b [2, 3]."""
    graph = mx.TensorTraceGraph()
    graph.input("x", [2, 3], F32)
    graph.input("y", [3])
    graph.input("s", [], F32)
    graph.input("b", [2, 3], BOOL)
    return graph


def operands(graph):
    return {name: graph.input(name) for name in ("x", "y", "s", "b")}


# expression, result dtype, result shape, nodes recorded
RESULTS = [
    ("x + 1.0", F32, [2, 3], 3),  # the weak scalar is cast to float32
    ("1.0 + x", F32, [2, 3], 3),
    ("x * 2", F32, [2, 3], 3),
    ("y * 2", F64, [3], 2),
    ("x - s", F32, [2, 3], 1),
    ("s / x", F32, [2, 3], 1),
    ("y.add(y)", F64, [3], 1),
    ("x.sub(0.5)", F32, [2, 3], 3),
    ("x.mul(x)", F32, [2, 3], 1),
    ("y.div(4)", F64, [3], 2),
    ("x.gt(s)", F32, [2, 3], 1),  # a 0/1 mask of the operands' dtype
    ("y.gt(1)", F64, [3], 2),
    ("x.greater(s)", BOOL, [2, 3], 1),
    ("x < 0.5", BOOL, [2, 3], 3),
    ("0.5 < x", BOOL, [2, 3], 3),
    ("y >= y", BOOL, [3], 1),
    ("y <= 2", BOOL, [3], 2),
    ("x.less_equal(s)", BOOL, [2, 3], 1),
    ("x.equal(1)", BOOL, [2, 3], 3),
    ("b.not_equal(b)", BOOL, [2, 3], 1),
    ("b.equal(True)", BOOL, [2, 3], 3),  # the bool operand is cast to the number's float64
    ("b + 1", F64, [2, 3], 3),
    ("1 - b", F64, [2, 3], 3),
    ("b * x", F32, [2, 3], 2),
    ("b & b", BOOL, [2, 3], 1),
    ("b | (x > 0)", BOOL, [2, 3], 4),
    ("~b", BOOL, [2, 3], 2),
    ("b.logical_and(b)", BOOL, [2, 3], 1),
    ("b.logical_or(b)", BOOL, [2, 3], 1),
    ("b.logical_not()", BOOL, [2, 3], 2),
    ("x ** 2", F32, [2, 3], 1),  # an integer power
    ("x ** True", F32, [2, 3], 1),
    ("y ** 2.0", F64, [3], 2),
    ("y ** -1", F64, [3], 2),
    ("y ** 4294967296", F64, [3], 2),  # beyond the unsigned 32-bit range: pow
    ("x ** s", F32, [2, 3], 1),
    ("2 ** y", F64, [3], 2),
    ("-x", F32, [2, 3], 3),
    ("-y", F64, [3], 2),
    ("x + mx.Tensor([3], [1, 2, 3], F32)", F32, [2, 3], 2),
    ("mx.Tensor([3], [1, 2, 3]) - y", F64, [3], 2),
    ("y * mx.Tensor([], [2])", F64, [3], 2),
    ("mx.Tensor([2, 1], [1, 2], F32) < x", BOOL, [2, 3], 2),
    ("mx.Tensor([3], [1, 0, 1], BOOL) & b", BOOL, [2, 3], 2),
    ("mx.Tensor([], [1], BOOL) | b", BOOL, [2, 3], 2),
]


@pytest.mark.parametrize("expression, dtype, shape, recorded", RESULTS)
def test_results(g, expression, dtype, shape, recorded):
    before = g._node_count
    result = eval(expression, {"mx": mx, "F32": F32, "BOOL": BOOL}, operands(g))
    assert type(result) is mx.TraceTensor
    assert (result.dtype, result.shape, result._batched) == (dtype, shape, False)
    assert g._node_count == before + recorded
    assert result.node_id == g._node_count - 1


# expression, exception class, message
FAILURES = [
    ("x + y", ValueError, MISMATCH.format("add", "f32", "f64")),
    ("y.sub(x)", ValueError, MISMATCH.format("sub", "f64", "f32")),
    ("x < y", ValueError, MISMATCH.format("less", "f32", "f64")),
    ("x + mx.Tensor([3], [1, 2, 3])", ValueError, MISMATCH.format("add", "f32", "f64")),
    ("x * mx.Tensor([2], [1, 2], F32)", ValueError, "cannot broadcast tensor shapes [2, 3] and [2]"),
    ("b + b", ValueError, BOOL_ONLY.format("add")),
    ("b.sub(b)", ValueError, BOOL_ONLY.format("sub")),
    ("b.gt(b)", ValueError, BOOL_ONLY.format("greater")),
    ("b ** 2", ValueError, BOOL_ONLY.format("powi")),
    ("b ** 0.5", ValueError, BOOL_ONLY.format("pow")),
    ("-b", ValueError, BOOL_ONLY.format("negative")),
    ("x & b", ValueError, NEEDS_BOOL.format("logical_and", "f32")),
    ("mx.Tensor([3], [1, 0, 1]) & b", ValueError, NEEDS_BOOL.format("logical_and", "f64")),
    ("b | x", ValueError, NEEDS_BOOL.format("logical_or", "f32")),
    ("~x", ValueError, NEEDS_BOOL.format("logical_not", "f32")),
    ("x.logical_not()", ValueError, NEEDS_BOOL.format("logical_not", "f32")),
    ("x ** 3000000000", ValueError, "powi exponent must fit in a signed 32-bit integer"),
    ("pow(x, 2, 5)", TypeError, "modulo argument is not supported for TraceTensor power"),
    ("pow(2, x, 5)", TypeError, "modulo argument is not supported for TraceTensor power"),
    ("x + 'a'", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("x.add([1.0])", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("x.add(10**400)", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("x < 'a'", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("x.greater(None)", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("x ** 'a'", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("'a' + x", TypeError, "expected a Tensor or numeric scalar as the left TraceTensor operand"),
    ("[1.0] * x", TypeError, "expected a Tensor or numeric scalar as the left TraceTensor operand"),
    ("'a' ** x", TypeError, "expected a Tensor or numeric scalar as the left TraceTensor operand"),
    ("b & True", TypeError, "logical_and expects a TraceTensor or Tensor operand"),
    ("True & b", TypeError, "logical_and expects a TraceTensor or Tensor operand"),
    ("b | 1.0", TypeError, "logical_or expects a TraceTensor or Tensor operand"),
    ("b.logical_or('b')", TypeError, "logical_or expects a TraceTensor or Tensor operand"),
    ("x.add()", TypeError, "add() missing required argument 'rhs'"),
    ("x.logical_not(1)", TypeError, "logical_not() takes at most 0 arguments (1 given)"),
]


@pytest.mark.parametrize("expression, error_class, message", FAILURES)
def test_failures(g, expression, error_class, message):
    with pytest.raises(error_class) as raised:
        eval(expression, {"mx": mx, "F32": F32, "BOOL": BOOL}, operands(g))
    assert type(raised.value) is error_class
    assert str(raised.value) == message


def test_failures_record_only_what_the_steps_before_them_recorded(g):
    x, b = g.input("x"), g.input("b")
    before = g._node_count
    for expression in ["x & b", "~x", "x + 'a'", "pow(x, 2, 5)", "-b", "b & True"]:
        with pytest.raises((ValueError, TypeError)):
            eval(expression, {}, {"x": x, "b": b})
    assert g._node_count == before
    # A number operand is recorded before the operation fails, and stays.
    with pytest.raises(ValueError):
        b ** 0.5
    assert g._node_count == before + 1


def test_equality_is_identity_and_records_nothing(g):
    x, y = g.input("x"), g.input("y")
    before = g._node_count
    assert (x == x) is True and (x != x) is False
    assert (x == 0.0) is False and (x != 0.0) is True
    assert (x == y) is False and (x == g.input("x")) is False
    assert g._node_count == before


def test_tracers_hash_by_identity(g):
    x = g.input("x")
    other = g.input("x")
    assert hash(x) == hash(x) and hash(x) != hash(other)
    table = {x: "first", other: "second"}
    assert table[x] == "first" and len({x, other, x}) == 2


def test_tracers_cannot_be_made_or_changed_from_python(g):
    x = g.input("x")
    with pytest.raises(AttributeError):
        x.shape = [1]
    with pytest.raises(TypeError):
        type(x)()


def test_escaped_tracers(g):
    x = g.input("x")
    other = mx.TensorTraceGraph()
    u = other.input("u", [2, 3], F32)
    for call in [lambda: x + u, lambda: u - x, lambda: x.greater(u), lambda: x.mul(u), lambda: (x > 0) & (u > 0)]:
        with pytest.raises(_errors.TracerError) as raised:
            call()
        assert str(raised.value) == ESCAPED
    # A trace that has ended leaves its tracers usable with their own graph only.
    other._begin_trace()
    kept = u * 2
    other._end_trace()
    assert (kept + u).shape == [2, 3]
    g._begin_trace()
    try:
        with pytest.raises(_errors.TracerError):
            x + kept
    finally:
        g._end_trace()


def test_operands_of_enclosing_traces_are_lifted_into_the_innermost():
    outer, middle, inner = mx.TensorTraceGraph(), mx.TensorTraceGraph(), mx.TensorTraceGraph()
    a, a2 = outer.input("a", [2]), outer.input("a2", [2])
    m = middle.input("m", [2])
    i = inner.input("i", [2])
    for graph in (outer, middle, inner):
        graph._begin_trace()
    try:
        first = a + m  # outer and middle: the middle trace captures a
        again = m * a  # the same capture input
        mask = (m > a) & (m > 0)
        third = a2 - m
        assert inner._node_count == 1  # the innermost trace is not involved
        assert first.node_id > m.node_id and again.dtype == F64 and mask.dtype == BOOL
        deep = i + a  # the innermost trace captures a directly
        assert inner._node_count == 3
        assert deep.shape == [2]
    finally:
        inner_captures = inner._end_trace()
        middle_captures = middle._end_trace()
        outer._end_trace()
    assert [name for name, _ in inner_captures] == ["__morvex_capture/0"]
    assert [name for name, _ in middle_captures] == ["__morvex_capture/0", "__morvex_capture/1"]
    assert [tracer.node_id for _, tracer in middle_captures] == [a.node_id, a2.node_id]
    assert outer._node_count == 2
    # middle: m, capture of a, add, mul, compare, compare with its constant, and, capture of a2, sub
    assert middle._node_count == 1 + 1 + 2 + 1 + 2 + 1 + 1 + 1


def test_a_tensor_operand_is_recorded_once_per_use(g):
    x = g.input("x")
    t = mx.Tensor([3], [1, 2, 3], F32)
    before = g._node_count
    x + t
    t + x
    assert g._node_count == before + 4


def test_recording_after_a_poisoned_lock_fails(tmp_path):
    # A memory failure while a graph's lock is held (the node list cannot grow) poisons
    # the lock: the failing operation raises MemoryError, every later one the poisoned
    # lock's message. The limit applies to a child process only.
    code = r"""
import resource
from morvex import _morvex as mx
g = mx.TensorTraceGraph()
x = g.input('x', [])
y = x + x
used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (96 << 20), resource.RLIM_INFINITY))
try:
    for _ in range(10**8):
        y = x + x
    print('no failure')
except MemoryError:
    pass
for call in (lambda: x + x, lambda: x * 2, lambda: g._node_count, lambda: g.input('z', [1]), lambda: x.dtype):
    try:
        call()
        print('recorded')
    except ValueError as error:
        print(error)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["tensor trace graph lock is poisoned"] * 5


def test_tanh_records_one_node_of_the_operands_type():
    g = mx.TensorTraceGraph()
    x = g.input("x", [2, 3], mx.float32)
    t = x.tanh()
    assert (t.shape, t.dtype, t.node_id, g._node_count) == ([2, 3], mx.float32, 1, 2)
    with pytest.raises(ValueError) as raised:
        (x > 0).tanh()
    assert str(raised.value) == (
        "tanh is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert "
        "explicitly with astype"
    )
