"""Traced control flow: conditionals, counted loops, scans and while loops written as Python
functions, recorded as region nodes (or unrolled), compiled and run, against plain Python
loops over NumPy; the parent graphs they leave, and their errors."""

import math

import numpy as np
import pytest

from morvex import _errors
from morvex import _morvex as mx

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
NUMPY = {F32: np.float32, F64: np.float64, BOOL: np.bool_}


def tensor(array):
    array = np.asarray(array)
    dtype = {np.dtype(np.float32): F32, np.dtype(np.float64): F64, np.dtype(np.bool_): BOOL}[array.dtype]
    return mx.Tensor(list(array.shape), array.astype(np.float64).ravel().tolist(), dtype)


def values(t):
    return np.array(t.to_flat_list(), dtype=NUMPY[t.dtype]).reshape(t.shape)


def run(function, **arrays):
    """`function` traced over the arrays' shapes and dtypes, compiled and run on them."""
    specs = [(name, list(np.shape(a)), {np.float32: F32, np.float64: F64, np.bool_: BOOL}[np.asarray(a).dtype.type])
             for name, a in arrays.items()]
    result = mx.Compiler().trace(function, specs).compile()({k: tensor(v) for k, v in arrays.items()})
    return values(result)


def listing(function, *specs):
    return mx.Compiler().trace(function, list(specs)).lower_text().splitlines()


def same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes(), (got, want)


def np_tanh(x):
    """tanh through the C library, element by element, as the evaluator computes it."""
    return np.array([math.tanh(v) for v in x.ravel()], dtype=x.dtype).reshape(x.shape)


RNG = np.random.default_rng(3)
X64 = RNG.uniform(-2, 2, 16)
W64 = RNG.uniform(0.5, 1.5, 16)


# ---- counted loops --------------------------------------------------------------------

# (name, lower, upper, traced body(i, c, w), NumPy body(i, c, w), dtype). The index is a
# tracer of the carry's dtype in the region form and a Python integer in the unrolled form.
FORI_CASES = [
    ("arithmetic with the index", 2, 9, lambda i, c, w: c * w + i * 0.5 - c * 0.25,
     lambda i, c, w: c * w + c.dtype.type(i * 0.5) - c * c.dtype.type(0.25), np.float64),
    ("float32 rounds every step", 0, 12, lambda i, c, w: c * w + 0.1 - i,
     lambda i, c, w: c * w + np.float32(0.1) - np.float32(i), np.float32),
    ("tanh", 0, 25, lambda i, c, w: (c * 1.0001 + 0.5).tanh() - c * 0.5,
     lambda i, c, w: np_tanh(c * 1.0001 + 0.5) - c * 0.5, np.float64),
    ("the benchmark's arithmetic body", 0, 50, lambda i, c, w: (c * 1.0001 + 0.5) - c * 0.5,
     lambda i, c, w: (c * 1.0001 + 0.5) - c * 0.5, np.float64),
    ("empty range", 4, 4, lambda i, c, w: c * 0.0, lambda i, c, w: c * 0.0, np.float64),
]


@pytest.mark.parametrize("name, lower, upper, body, reference, dtype", FORI_CASES, ids=[c[0] for c in FORI_CASES])
def test_fori_loops_match_a_python_loop(name, lower, upper, body, reference, dtype):
    x, w = X64.astype(dtype), W64.astype(dtype)
    want = x.copy()
    for i in range(lower, upper):
        want = reference(i, want, w)
    region = run(lambda x, w: mx.tensor_fori_loop_region(lower, upper, body, x, [w]), x=x, w=w)
    unrolled = run(lambda x, w: mx.tensor_fori_loop(lower, upper, lambda i, c: body(i, c, w), x), x=x, w=w)
    same_bits(region, want)
    same_bits(unrolled, want)


def test_fori_unrolled_calls_the_body_once_per_index():
    seen = []

    def body(i, c):
        seen.append(i)
        return c + i

    graph = mx.TensorTraceGraph()
    x = graph.input("x", [2])
    out = mx.tensor_fori_loop(2, 5, body, x)
    assert seen == [2, 3, 4] and type(seen[0]) is int
    assert out.shape == [2] and out is not x
    # Equal bounds never call the body and name init's node.
    same = mx.tensor_fori_loop(3, 3, body, x)
    assert seen == [2, 3, 4] and same is not x and same.node_id == x.node_id


def test_fori_region_body_traced_once_with_index_carry_and_operands():
    calls = []

    def body(*args):
        calls.append([(a.shape, a.dtype.name) for a in args])
        return args[1] * args[2]

    graph = mx.TensorTraceGraph()
    x = graph.input("x", [3], F32)
    w = graph.input("w", [3], F32)
    out = mx.tensor_fori_loop_region(0, 1000, body, x, [w, x])
    assert calls == [[([], "float32"), ([3], "float32"), ([3], "float32"), ([3], "float32")]]
    assert out.shape == [3] and out.dtype.name == "float32" and not out._batched


def test_fori_region_body_that_ignores_its_carry():
    # The carry input is kept alive; the value is the operand after the last iteration,
    # or init when no iteration runs.
    x, w = X64[:4], W64[:4]
    same_bits(run(lambda x, w: mx.tensor_fori_loop_region(0, 3, lambda i, c, w: w * 2.0, x, [w]), x=x, w=w), w * 2.0)
    same_bits(run(lambda x, w: mx.tensor_fori_loop_region(3, 3, lambda i, c, w: w * 2.0, x, [w]), x=x, w=w), x)


# ---- scans ----------------------------------------------------------------------------

def scan_body(i, c, w):
    return c * w + i, (c * c - i).tanh()


def scan_reference(lower, upper, c, w):
    outputs = []
    for i in range(lower, upper):
        c, out = c * w + c.dtype.type(i), np_tanh(c * c - c.dtype.type(i))
        outputs.append(out)
    return c, np.stack(outputs)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_scans_match_a_python_loop(dtype):
    x, w = X64[:5].astype(dtype), W64[:5].astype(dtype)
    want_carry, want_outputs = scan_reference(0, 4, x, w)
    assert want_outputs.shape == (4, 5)

    def region(x, w):
        carry, outputs = mx.tensor_scan_region(0, 4, scan_body, x, [w])
        assert carry.shape == [5] and outputs.shape == [4, 5]
        return outputs

    def unrolled(x, w):
        carry, outputs = mx.tensor_scan(4, lambda i, c: scan_body(i, c, w), x)
        assert carry.shape == [5] and outputs.shape == [4, 5]
        return outputs

    same_bits(run(region, x=x, w=w), want_outputs)
    same_bits(run(unrolled, x=x, w=w), want_outputs)
    same_bits(run(lambda x, w: mx.tensor_scan_region(0, 4, scan_body, x, [w])[0], x=x, w=w), want_carry)
    same_bits(run(lambda x, w: mx.tensor_scan(4, lambda i, c: scan_body(i, c, w), x)[0], x=x, w=w), want_carry)


def test_scan_region_bounds_and_a_body_that_ignores_its_carry():
    x, w = X64[:3], W64[:3]
    _, want = scan_reference(2, 5, x, w)
    same_bits(run(lambda x, w: mx.tensor_scan_region(2, 5, scan_body, x, [w])[1], x=x, w=w), want)
    # Returning an operand as the next carry keeps the carry input alive.
    carry = run(lambda x, w: mx.tensor_scan_region(0, 2, lambda i, c, w: (w, c * 1.0), x, [w])[0], x=x, w=w)
    same_bits(carry, w)


def test_scan_unrolled_single_step():
    seen = []

    def body(i, c):
        seen.append(i)
        return c, c * 2.0

    graph = mx.TensorTraceGraph()
    x = graph.input("x", [3])
    carry, outputs = mx.tensor_scan(1, body, x)
    assert seen == [0] and outputs.shape == [1, 3] and carry.shape == [3]


# ---- while loops ----------------------------------------------------------------------

def test_while_loop_matches_a_python_loop():
    def traced(x, limit, w):
        return mx.tensor_while_loop_region(lambda c, limit, w: c < limit, lambda c, limit, w: c * w + 1.0,
                                           x, [limit, w])

    for start, limit, w in [(0.25, 1000.0, 1.75), (5.0, 1.0, 2.0), (1e-3, 1e300, 1.01)]:
        c = np.float64(start)
        while c < limit:
            c = c * w + 1.0
        same_bits(run(traced, x=np.float64(start), limit=np.float64(limit), w=np.float64(w)), c)


def test_while_loop_operands_read_by_either_callable_are_bound():
    def f(x, a, b, unused):
        return mx.tensor_while_loop_region(lambda c, a, b, u: a < c, lambda c, a, b, u: c - b, x, [a, b, unused])

    lines = listing(f, ("x", []), ("a", []), ("b", []), ("unused", [2]))
    assert lines[4] == (
        '%4 = while(carry=%0, captures=[("__morvex_while_capture_0", 1), ("__morvex_while_capture_1", 2)], '
        'predicate_nodes=3, body_nodes=3) : tensor<f64>'
    )
    same_bits(run(f, x=np.float64(10.0), a=np.float64(2.5), b=np.float64(3.0), unused=np.zeros(2)), np.float64(1.0))


def test_while_body_that_returns_an_operand():
    def f(x, y):
        return mx.tensor_while_loop_region(lambda c, y: c < 3.0, lambda c, y: y, x, [y])

    same_bits(run(f, x=np.float64(0.0), y=np.float64(4.0)), np.float64(4.0))


def test_while_condition_that_ignores_the_carry():
    def f(x, a, b):
        return mx.tensor_while_loop_region(lambda c, a, b: a < b, lambda c, a, b: c + 1.0, x, [a, b])

    assert "while(carry=%0, captures=[(" in listing(f, ("x", [2]), ("a", []), ("b", []))[3]
    same_bits(run(f, x=X64[:2], a=np.float64(5.0), b=np.float64(3.0)), X64[:2])


# ---- conditionals ---------------------------------------------------------------------

def test_cond_takes_the_branch_the_predicate_selects():
    def f(p, x, w):
        return mx.tensor_cond(p, lambda x, w: (x * w).tanh(), lambda x, w: x - w * 0.5, [x, w])

    x, w = X64[:6], W64[:6]
    same_bits(run(f, p=np.float64(1.0), x=x, w=w), np_tanh(x * w))
    same_bits(run(f, p=np.float64(0.0), x=x, w=w), x - w * 0.5)
    same_bits(run(f, p=np.float64(-0.0), x=x, w=w), x - w * 0.5)
    with pytest.raises(ValueError, match="^conditional predicate must be finite$"):
        run(f, p=np.float64(np.nan), x=x, w=w)

    def with_bool(p, x, w):
        return mx.tensor_cond(p > 0.0, lambda x, w: x * w, lambda x, w: x + w, [x, w])

    same_bits(run(with_bool, p=np.float64(2.0), x=x, w=w), x * w)
    same_bits(run(with_bool, p=np.float64(-2.0), x=x, w=w), x + w)


def test_cond_branches_reading_different_operands():
    # Each branch is extended with what only the other reads, so both bind both operands.
    def f(p, a, b):
        return mx.tensor_cond(p, lambda a, b: a * 2.0, lambda a, b: b - 1.0, [a, b])

    lines = listing(f, ("p", []), ("a", [3]), ("b", [3]))
    assert lines[3].startswith(
        '%3 = cond(%0, captures=[("__morvex_cond_capture_0", 1), ("__morvex_cond_capture_1", 2)], '
    )
    a, b = X64[:3], W64[:3]
    same_bits(run(f, p=np.float64(1.0), a=a, b=b), a * 2.0)
    same_bits(run(f, p=np.float64(0.0), a=a, b=b), b - 1.0)


def test_cond_branch_that_ignores_a_bool_operand():
    # The false branch ignores the mask, and a mask cannot be summed: it is retained as the
    # condition of a zero.
    def f(p, m, x):
        return mx.tensor_cond(p, lambda m, x: m * x + 1.0, lambda m, x: x * 2.0, [m, x])

    m, x = np.array([True, False, True]), X64[:3]
    lines = listing(f, ("p", []), ("m", [3], BOOL), ("x", [3]))
    assert '("__morvex_cond_capture_0", 1), ("__morvex_cond_capture_1", 2)' in lines[3]
    same_bits(run(f, p=np.float64(1.0), m=m, x=x), m * x + 1.0)
    same_bits(run(f, p=np.float64(0.0), m=m, x=x), x * 2.0)


def test_cond_keeps_negative_zero_of_a_branch_extended_by_retained_inputs():
    def f(p, a, b):
        return mx.tensor_cond(p, lambda a, b: a * -1.0, lambda a, b: b, [a, b])

    got = run(f, p=np.float64(1.0), a=np.array([0.0, 2.0]), b=np.array([1.0, 1.0]))
    same_bits(got, np.array([-0.0, -2.0]))


def test_cond_structure():
    graph = mx.TensorTraceGraph()
    p = graph.input("p", [])
    x = graph.input("x", [2])
    calls = []

    def branch(*args):
        calls.append(len(args))
        return p

    before = graph._node_count
    out = mx.tensor_cond(p, lambda x: x + 1.0, lambda x: x, [x])
    again = mx.tensor_cond(p, lambda x: x + 1.0, lambda x: x, [x])
    assert out.shape == [2] and not out._batched and graph._node_count == before + 2
    assert again.node_id == out.node_id + 1
    # With no operands each branch is called without arguments and cannot return a tracer
    # of its own graph.
    with pytest.raises(ValueError, match="^trace_tensor function returned a tensor from a different graph$"):
        mx.tensor_cond(p, branch, branch, [])
    assert calls == [0]


def test_cond_binds_captures_in_name_order():
    def f(p, *xs):
        return mx.tensor_cond(p, lambda *a: sum(a[1:], a[0]), lambda *a: a[0] - a[11], list(xs))

    specs = [("p", [])] + [(f"x{i}", []) for i in range(12)]
    line = listing(f, *specs)[13]
    positions = [0, 1, 10, 11] + list(range(2, 10))
    bindings = ", ".join(f'("__morvex_cond_capture_{k}", {k + 1})' for k in positions)
    assert f"captures=[{bindings}]" in line


# ---- parent graphs --------------------------------------------------------------------

def test_region_forms_leave_one_node_with_the_read_operands_bound():
    def f(x, a, b, c):
        return mx.tensor_fori_loop_region(0, 3, lambda i, carry, a, b, c: carry * a + c, x, [a, b, c])

    assert listing(f, ("x", [2]), ("a", [2]), ("b", [5]), ("c", [2]))[4:] == [
        '%4 = fori(carry=%0, lower=0, upper=3, captures=[("__morvex_fori_capture_0", 1), '
        '("__morvex_fori_capture_2", 3)], body_nodes=5) : tensor<2xf64>'
    ]

    def g(x, a):
        carry, outputs = mx.tensor_scan_region(1, 4, lambda i, carry, a: (carry + a, carry * i), x, [a])
        return outputs

    assert listing(g, ("x", [2]), ("a", [2]))[2:] == [
        '%2 = scan(group=2, target=Carry, lower=1, upper=4, captures=[("__morvex_scan_capture_0", 1)], '
        "body_nodes=5) : tensor<2xf64>",
        '%3 = scan(group=2, target=Outputs, lower=1, upper=4, captures=[("__morvex_scan_capture_0", 1)], '
        "body_nodes=5) : tensor<3x2xf64>",
    ]


# ---- errors ---------------------------------------------------------------------------

def trace_graph():
    graph = mx.TensorTraceGraph()
    return graph, graph.input("x", [3]), graph.input("s", []), graph.input("y", [3])


def not_called(*args):
    raise AssertionError("called")


GRAPH, X, S, Y = trace_graph()
OTHER = mx.TensorTraceGraph().input("z", [3])
MASK = GRAPH.input("mask", [3], BOOL)
X32 = GRAPH.input("x32", [3], F32)
BOOL_SCALAR = GRAPH.input("flag", [], BOOL)
P1 = GRAPH.input("p1", [1])
DIFFERENT = "cannot combine TraceTensor values from different graphs"

ERROR_CASES = [
    # counted loops
    ("fori bounds", lambda: mx.tensor_fori_loop(5, 2, not_called, X), ValueError,
     "tensor_fori_loop requires upper >= lower, got 2 < 5"),
    ("fori region bounds", lambda: mx.tensor_fori_loop_region(5, 2, not_called, X, []), ValueError,
     "tensor_fori_loop_region requires upper >= lower, got 2 < 5"),
    ("fori not a tracer", lambda: mx.tensor_fori_loop(0, 1, lambda i, c: 1.0, X), TypeError,
     "tensor_fori_loop body must return a TraceTensor"),
    ("fori other graph", lambda: mx.tensor_fori_loop(0, 1, lambda i, c: OTHER, X), ValueError,
     "tensor_fori_loop body returned a TraceTensor from a different graph"),
    ("fori shape", lambda: mx.tensor_fori_loop(0, 1, lambda i, c: S, X), ValueError, "tensor_fori_loop body changed carry shape from [3] to []"),
    ("fori region not a tracer", lambda: mx.tensor_fori_loop_region(0, 1, lambda i, c: None, X, []), TypeError,
     "tensor_fori_loop_region body must return a TraceTensor"),
    ("fori region other graph", lambda: mx.tensor_fori_loop_region(0, 1, lambda i, c: X, X, []), ValueError,
     "tensor_fori_loop_region body returned a TraceTensor from a different graph"),
    ("fori region shape", lambda: mx.tensor_fori_loop_region(0, 1, lambda i, c: i, X, []), ValueError,
     "tensor_fori_loop_region body changed carry shape from [3] to []"),
    ("fori region operand graph", lambda: mx.tensor_fori_loop_region(0, 1, not_called, X, [OTHER]), ValueError,
     DIFFERENT),
    ("fori region bool carry", lambda: mx.tensor_fori_loop_region(0, 1, lambda i, c: c, MASK, []), ValueError,
     'fori loop input "__morvex_fori_carry" has dtype bool; loop regions accept only floating values, so '
     "convert masks explicitly with astype"),
    ("fori region ignored carry of another dtype", lambda: mx.tensor_fori_loop_region(0, 1, lambda i, c, y: y, X32, [Y]),
     ValueError, "where operands have mismatched dtypes f32 and f64; convert one of them explicitly with astype"),
    ("fori region dtype change",
     lambda: mx.tensor_fori_loop_region(0, 1, lambda i, c, y: (c < 0.0) * y, X32, [Y]),
     ValueError, 'fori loop body returns dtype f64 for carry "__morvex_fori_carry" of dtype f32; convert it '
     "explicitly with astype"),
    ("fori negative bound", lambda: mx.tensor_fori_loop(-1, 2, not_called, X), OverflowError, None),
    ("fori operands not a sequence", lambda: mx.tensor_fori_loop_region(0, 1, not_called, X, X), TypeError,
     None),
    ("fori operand not a tracer", lambda: mx.tensor_fori_loop_region(0, 1, not_called, X, [X, 1.0]), TypeError,
     None),
    # scans
    ("scan length", lambda: mx.tensor_scan(0, not_called, X), ValueError, "tensor_scan length must be positive"),
    ("scan region bounds", lambda: mx.tensor_scan_region(3, 3, not_called, X, []), ValueError,
     "tensor_scan_region requires upper > lower, got 3 <= 3"),
    ("scan list", lambda: mx.tensor_scan(1, lambda i, c: [c, c], X), TypeError,
     "tensor_scan body must return a (carry, output) tuple"),
    ("scan three", lambda: mx.tensor_scan(1, lambda i, c: (c, c, c), X), TypeError,
     "tensor_scan body must return exactly two values"),
    ("scan carry", lambda: mx.tensor_scan(1, lambda i, c: (1.0, c), X), TypeError,
     "tensor_scan carry must be a TraceTensor"),
    ("scan output", lambda: mx.tensor_scan(1, lambda i, c: (c, None), X), TypeError,
     "tensor_scan output must be a TraceTensor"),
    ("scan other graph", lambda: mx.tensor_scan(1, lambda i, c: (c, OTHER), X), ValueError,
     "tensor_scan body returned a TraceTensor from a different graph"),
    ("scan carry shape", lambda: mx.tensor_scan(1, lambda i, c: (S, c), X), ValueError,
     "tensor_scan body changed carry shape from [3] to []"),
    ("scan output shape", lambda: mx.tensor_scan(2, lambda i, c: (c, c if i == 0 else S), X), ValueError,
     "tensor_scan body changed output shape from [3] to []"),
    ("scan region list", lambda: mx.tensor_scan_region(0, 1, lambda i, c: [c, c], X, []), TypeError,
     "tensor_scan_region body must return a (carry, output) tuple"),
    ("scan region three", lambda: mx.tensor_scan_region(0, 1, lambda i, c: (c,), X, []), TypeError,
     "tensor_scan_region body must return exactly two values"),
    ("scan region carry", lambda: mx.tensor_scan_region(0, 1, lambda i, c: (None, c), X, []), TypeError,
     "tensor_scan_region carry must be a TraceTensor"),
    ("scan region output", lambda: mx.tensor_scan_region(0, 1, lambda i, c: (c, 2), X, []), TypeError,
     "tensor_scan_region output must be a TraceTensor"),
    ("scan region other graph", lambda: mx.tensor_scan_region(0, 1, lambda i, c: (c, X), X, []), ValueError,
     "tensor_scan_region body returned a TraceTensor from a different graph"),
    ("scan region carry shape", lambda: mx.tensor_scan_region(0, 1, lambda i, c: (i, c), X, []), ValueError,
     "tensor_scan_region body changed carry shape from [3] to []"),
    ("scan region bool output", lambda: mx.tensor_scan_region(0, 1, lambda i, c: (c, c < 0.0), X, []), ValueError,
     "scan outputs must have a floating dtype, got bool; convert bool values explicitly with astype"),
    ("scan region operand graph", lambda: mx.tensor_scan_region(0, 1, not_called, X, [OTHER]), ValueError,
     DIFFERENT),
    # while loops
    ("while operand graph", lambda: mx.tensor_while_loop_region(not_called, not_called, X, [OTHER]), ValueError,
     DIFFERENT),
    ("while cond not a tracer", lambda: mx.tensor_while_loop_region(lambda c: True, not_called, X, []), TypeError,
     "tensor_while_loop_region cond_fun must return a TraceTensor"),
    ("while cond other graph", lambda: mx.tensor_while_loop_region(lambda c: BOOL_SCALAR, not_called, X, []),
     ValueError, "tensor_while_loop_region cond_fun returned a TraceTensor from a different graph"),
    ("while float cond", lambda: mx.tensor_while_loop_region(lambda c, s: s * 1.0, not_called, S, [S]), TypeError,
     "while_loop cond_fun must return a scalar bool, got shape [] and dtype f64"),
    ("while float32 cond", lambda: mx.tensor_while_loop_region(lambda c: c * 1.0, not_called, X32, []), TypeError,
     "while_loop cond_fun must return a scalar bool, got shape [3] and dtype f32"),
    ("while vector cond", lambda: mx.tensor_while_loop_region(lambda c: c < 1.0, not_called, X, []), TypeError,
     "while_loop cond_fun must return a scalar bool, got shape [3] and dtype bool"),
    ("while body not a tracer", lambda: mx.tensor_while_loop_region(lambda c, s: s < 1.0, lambda c, s: 0, X, [S]),
     TypeError, "tensor_while_loop_region body_fun must return a TraceTensor"),
    ("while body other graph",
     lambda: mx.tensor_while_loop_region(lambda c, s: s < 1.0, lambda c, s: X, X, [S]), ValueError,
     "tensor_while_loop_region body_fun returned a TraceTensor from a different graph"),
    ("while body shape", lambda: mx.tensor_while_loop_region(lambda c, s: s < 1.0, lambda c, s: s, X, [S]),
     ValueError, "tensor_while_loop_region body changed carry shape from [3] to []"),
    ("while bool predicate operand",
     lambda: mx.tensor_while_loop_region(lambda c, m: m & (c < 1.0), lambda c, m: c, S, [BOOL_SCALAR]),
     ValueError, 'while loop predicate input "__morvex_while_capture_0" has dtype bool; loop regions accept only '
     "floating values, so convert masks explicitly with astype"),
    ("while bool body operand",
     lambda: mx.tensor_while_loop_region(lambda c, m: c < 1.0, lambda c, m: c * m, S, [BOOL_SCALAR]),
     ValueError, 'while loop input "__morvex_while_capture_0" has dtype bool; loop regions accept only floating '
     "values, so convert masks explicitly with astype"),
    # conditionals
    ("cond predicate shape", lambda: mx.tensor_cond(P1, not_called, not_called, []),
     ValueError, "tensor_cond predicate must be scalar, got shape [1]"),
    ("cond operand graph", lambda: mx.tensor_cond(S, not_called, not_called, [X, OTHER]), ValueError, DIFFERENT),
    ("cond not a tracer", lambda: mx.tensor_cond(S, lambda x: 1.0, not_called, [X]), TypeError,
     "trace_tensor function must return a TraceTensor"),
    ("cond other graph", lambda: mx.tensor_cond(S, lambda x: x, lambda x: X, [X]), ValueError,
     "trace_tensor function returned a tensor from a different graph"),
    ("cond shapes", lambda: mx.tensor_cond(S, lambda x, s: x, lambda x, s: s, [X, S]), ValueError,
     "conditional branch output shapes differ: [3] versus []"),
    ("cond dtypes", lambda: mx.tensor_cond(S, lambda x, y: x, lambda x, y: y, [X, X32]), ValueError,
     "conditional branch output dtypes differ: f64 versus f32"),
    ("cond bool", lambda: mx.tensor_cond(S, lambda x: x < 0.0, lambda x: x > 0.0, [X]), ValueError,
     "conditional branches must return a floating dtype, got bool; convert bool results explicitly with astype"),
    ("cond predicate kind", lambda: mx.tensor_cond(1.0, not_called, not_called, []), TypeError, None),
]


@pytest.mark.parametrize("name, call, error, message", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors(name, call, error, message):
    before = GRAPH._node_count
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    # Region tracers change the parent graph only by their last step.
    assert GRAPH._node_count == before


def test_batching_messages_of_unbatched_callers():
    # A while loop refuses batched values first; with none, the graph check follows.
    with pytest.raises(ValueError, match="^cannot combine TraceTensor values from different graphs$"):
        mx.tensor_while_loop_region(not_called, not_called, X, [Y, OTHER])


# ---- the float32 loop index -----------------------------------------------------------

INDEX_LIMIT = (
    "{} body reads the loop index, but a float32 loop carry represents loop indices exactly only up to "
    "16777216, and the largest index is {}; use a float64 carry"
)


@pytest.mark.parametrize("form", ["fori", "scan"])
def test_float32_loop_index_beyond_two_to_the_24(form):
    def trace(upper, init, body):
        graph_before = GRAPH._node_count
        if form == "fori":
            out = mx.tensor_fori_loop_region(0, upper, body, init, [])
        else:
            out = mx.tensor_scan_region(0, upper, lambda i, c: (body(i, c), c * 1.0), init, [])[0]
        assert GRAPH._node_count > graph_before
        return out

    def reads_index(i, c):
        return c + i

    def ignores_index(i, c):
        return c * 0.5

    name = "tensor_fori_loop_region" if form == "fori" else "tensor_scan_region"
    # The largest index 2^24 is exact in float32; 2^24 + 1 is not.
    trace(2 ** 24 + 1, X32, reads_index)
    for upper in [2 ** 24 + 2, 2 ** 40]:
        before = GRAPH._node_count
        with pytest.raises(ValueError) as raised:
            trace(upper, X32, reads_index)
        assert str(raised.value) == INDEX_LIMIT.format(name, upper - 1)
        assert GRAPH._node_count == before
    # Bodies that do not read the index and float64 carries are unaffected.
    trace(2 ** 40, X32, ignores_index)
    trace(2 ** 40, X, reads_index)
    if form == "fori":
        # A range far above 2^24 that is empty never reaches an index.
        mx.tensor_fori_loop_region(2 ** 40, 2 ** 40, reads_index, X32, [])


def test_index_values_of_a_float64_carry_are_exact():
    big = 2 ** 24
    got = run(lambda x: mx.tensor_fori_loop_region(big, big + 3, lambda i, c: c * 0.0 + i, x, []), x=np.zeros(2))
    same_bits(got, np.full(2, float(big + 2)))


# ---- raising bodies -------------------------------------------------------------------

class Boom(Exception):
    pass


def boom(*args):
    raise Boom("boom")


RAISING_CALLS = [
    ("cond true", lambda x: mx.tensor_cond(GRAPH_P[0], boom, not_called, [x])),
    ("cond false", lambda x: mx.tensor_cond(GRAPH_P[0], lambda x: x, boom, [x])),
    ("fori", lambda x: mx.tensor_fori_loop(0, 2, boom, x)),
    ("fori region", lambda x: mx.tensor_fori_loop_region(0, 2, boom, x, [x])),
    ("scan", lambda x: mx.tensor_scan(2, boom, x)),
    ("scan region", lambda x: mx.tensor_scan_region(0, 2, boom, x, [x])),
    ("while cond", lambda x: mx.tensor_while_loop_region(boom, not_called, x, [x])),
    ("while body", lambda x: mx.tensor_while_loop_region(lambda c, x: c < 1.0, boom, x, [x])),
]
GRAPH_P = []  # the predicate of the conditionals, set per test


@pytest.mark.parametrize("name, call", RAISING_CALLS, ids=[c[0] for c in RAISING_CALLS])
def test_a_raising_body_leaves_nothing_behind(name, call):
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [])
    GRAPH_P[:] = [graph.input("p", [])]
    graph._begin_trace()
    try:
        before = graph._node_count
        with pytest.raises(Boom):
            call(x)
        assert graph._node_count == before
        assert mx.TensorTraceGraph._tracing()
    finally:
        assert graph._end_trace() == []
    assert not mx.TensorTraceGraph._tracing()


def test_a_body_cannot_use_tracers_of_the_enclosing_trace():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [2])
    w = graph.input("w", [2])
    graph._begin_trace()
    try:
        before = graph._node_count
        with pytest.raises(_errors.TracerError) as raised:
            mx.tensor_fori_loop_region(0, 3, lambda i, c: c * w, x, [])
        assert "it meets a tensor_* helper or region trace, which cannot capture it" in str(raised.value)
        assert graph._node_count == before
    finally:
        assert graph._end_trace() == []


def test_an_eager_tensor_in_a_body_becomes_a_constant_of_the_region():
    w = tensor(W64[:4])
    x = X64[:4]
    same_bits(run(lambda x: mx.tensor_fori_loop_region(0, 3, lambda i, c: c * w, x, []), x=x), x * W64[:4] * W64[:4] * W64[:4])
