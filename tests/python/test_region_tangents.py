"""Forward mode through traced control flow: tangents of programs with conditionals, counted
loops, scans and while loops from `Program.jvp` and `TensorTraceGraph._symbolic_jvp`, against
float64 directional differences of the plain program, with the value half equal bit for bit
to the plain program's value; second tangents through conditionals, scans and while loops,
and their refusal wherever a counted loop is involved."""

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor

X = np.array([0.3, 0.2, 0.5])
W = np.array([1.3, 1.1, 1.2])
DX = np.array([0.4, 0.1, -0.3])
DW = np.array([-0.2, 0.5, 0.3])


def fori_body(i, c, w):
    return (c * w + 0.5).tanh() - c * 0.5 + i * 0.01


def scan_body(i, c, w):
    return c * w * 0.5 + i * 0.01, (c * c - i * 0.1).tanh()


def cond(p, x, w):
    return mx.tensor_cond(p, lambda x, w: (x * w).tanh(), lambda x, w: x - w * 0.5, [x, w])


def scan_total(x, w):
    carry, outputs = mx.tensor_scan_region(0, 5, scan_body, x, [w])
    return outputs.sum() + carry.sum()


def grow(x, w):
    """c * w + 0.25 while sum(c) < 4: the trip count depends on the carry."""
    return mx.tensor_while_loop_region(lambda c, w: c.sum() < 4.0, lambda c, w: c * w + 0.25, x, [w])


def grow_to(x, w, limit):
    """The trip count depends on the capture `limit` too."""
    return mx.tensor_while_loop_region(lambda c, w, limit: c.sum() < limit, lambda c, w, limit: c * w + 0.25,
                                       x, [w, limit])


# (name, function, {input: (point, direction)}). Every point lies away from a change of
# branch or trip count.
PROGRAMS = [
    ("cond, true branch", cond, {"p": (1.0, 0.5), "x": (X, DX), "w": (W, DW)}),
    ("cond, false branch", cond, {"p": (-1.0, 0.5), "x": (X, DX), "w": (W, DW)}),
    ("cond on a comparison", lambda x, w: mx.tensor_cond(x.sum() > 0.5, lambda x, w: x * x * w,
                                                         lambda x, w: (x + w).exp(), [x, w]),
     {"x": (X, DX), "w": (W, DW)}),
    ("fori", lambda x, w: mx.tensor_fori_loop_region(0, 7, fori_body, x, [w]), {"x": (X, DX), "w": (W, DW)}),
    ("fori over a cond", lambda p, x, w: mx.tensor_fori_loop_region(0, 4, fori_body, cond(p, x, w), [w]) * x,
     {"p": (-1.0, 0.5), "x": (X, DX), "w": (W, DW)}),
    ("cond inside a fori body",
     lambda x, w: mx.tensor_fori_loop_region(
         0, 5, lambda i, c, w: mx.tensor_cond(i > 1.5, lambda c, w: c * w, lambda c, w: c.sin() + w, [c, w]), x, [w]),
     {"x": (X, DX), "w": (W, DW)}),
    ("scan", scan_total, {"x": (X, DX), "w": (W, DW)}),
    ("scan outputs", lambda x, w: mx.tensor_scan_region(1, 4, scan_body, x, [w])[1], {"x": (X, DX), "w": (W, DW)}),
    ("while, the carry decides", grow, {"x": (X, DX), "w": (W, DW)}),
    ("while, a capture decides", grow_to, {"x": (X, DX), "w": (W, DW), "limit": (6.0, 0.7)}),
    ("scan holding a while loop and a cond",
     lambda x, w: mx.tensor_scan_region(0, 3, lambda i, c, w: (grow(c, w) * 0.25, cond(c.sum() - 0.5, c, w)), x, [w])[1],
     {"x": (X, DX), "w": (W, DW)}),
    ("while after a scan", lambda x, w: grow(mx.tensor_scan_region(0, 2, scan_body, x, [w])[0] + x, w),
     {"x": (X, DX), "w": (W, DW)}),
]
IDS = [p[0] for p in PROGRAMS]


def traced(function, inputs):
    """The function traced into a fresh graph: the graph, its output and the input names."""
    graph = mx.TensorTraceGraph()
    tracers = [graph.input(name, list(np.shape(point))) for name, (point, _) in inputs.items()]
    return graph, function(*tracers)


def run(graph, outputs, values):
    results = graph._as_program(outputs).compile()({k: tensor(np.asarray(v, dtype=np.float64)) for k, v in values.items()})
    if not isinstance(results, list):
        results = [results]
    return [np.array(r.to_flat_list()) for r in results]


def moved(inputs, h):
    return {name: np.asarray(point) + h * np.asarray(direction) for name, (point, direction) in inputs.items()}


def directions(inputs, prefix):
    return {prefix + name: direction for name, (_, direction) in inputs.items()}


@pytest.mark.parametrize("name, function, inputs", PROGRAMS, ids=IDS)
def test_symbolic_jvp_against_directional_differences(name, function, inputs):
    graph, out = traced(function, inputs)
    new, values, tangents = graph._symbolic_jvp([out], {n: "d" + n for n in inputs})
    value, tangent = run(new, values + tangents, {**moved(inputs, 0.0), **directions(inputs, "d")})
    (plain,) = run(graph, [out], moved(inputs, 0.0))
    assert value.tobytes() == plain.tobytes()
    h = 1e-6
    (plus,), (minus,) = run(graph, [out], moved(inputs, h)), run(graph, [out], moved(inputs, -h))
    assert tangent == pytest.approx((plus - minus) / (2 * h), rel=1e-6, abs=1e-8)


@pytest.mark.parametrize("name, function, inputs", PROGRAMS, ids=IDS)
def test_program_jvp_along_one_input(name, function, inputs):
    program = mx.Compiler().trace(function, [(n, list(np.shape(p))) for n, (p, _) in inputs.items()])
    at = moved(inputs, 0.0)
    ones = {n: (p, np.ones_like(np.asarray(p, dtype=float)) if n == "x" else np.zeros_like(np.asarray(p, dtype=float)))
            for n, (p, _) in inputs.items()}
    got = np.array(program.jvp("x").compile()({k: tensor(np.asarray(v, dtype=np.float64)) for k, v in at.items()})
                   .to_flat_list())
    graph, out = traced(function, inputs)
    h = 1e-6
    (plus,), (minus,) = run(graph, [out], moved(ones, h)), run(graph, [out], moved(ones, -h))
    assert got == pytest.approx((plus - minus) / (2 * h), rel=1e-6, abs=1e-8)


# Conditionals, scans and while loops with no counted loop anywhere.
SECOND_ORDER = [p for p in PROGRAMS if p[0].startswith(("cond", "scan", "while")) and "fori" not in p[0]]


@pytest.mark.parametrize("name, function, inputs", SECOND_ORDER, ids=[p[0] for p in SECOND_ORDER])
def test_jvp_of_jvp_against_second_differences(name, function, inputs):
    graph, out = traced(function, inputs)
    first, _, (tangent,) = graph._symbolic_jvp([out], {n: "d" + n for n in inputs})
    second, values, tangents = first._symbolic_jvp([tangent], {n: "e" + n for n in inputs})
    at = {**moved(inputs, 0.0), **directions(inputs, "d"), **directions(inputs, "e")}
    value, curvature = run(second, values + tangents, at)
    (first_tangent,) = run(first, [tangent], at)
    assert value.tobytes() == first_tangent.tobytes()
    h = 1e-4
    (plus,), (mid,), (minus,) = (run(graph, [out], moved(inputs, s * h)) for s in (1, 0, -1))
    assert curvature == pytest.approx((plus - 2 * mid + minus) / h**2, rel=1e-4, abs=1e-6)


def fori_of(c, w):
    return mx.tensor_fori_loop_region(0, 3, fori_body, c, [w])


# Outputs that depend on a counted loop: a jvp of their jvp is refused wherever the loop
# sits, in a body too, and even where the tangents do not reach it (x is the direction).
HOLDING_A_FORI = [
    ("fori", lambda x, w: mx.tensor_fori_loop_region(0, 7, fori_body, x, [w])),
    ("fori off the differentiated path", lambda x, w: x * fori_of(w, w)),
    ("fori in a scan body", lambda x, w: mx.tensor_scan_region(0, 2, lambda i, c, w: (fori_of(c, w), c), x, [w])[0]),
    ("fori in a while body", lambda x, w: mx.tensor_while_loop_region(lambda c, w: c.sum() < 4.0,
                                                                      lambda c, w: fori_of(c, w) + c + 0.5, x, [w])),
    ("fori in a cond branch", lambda x, w: mx.tensor_cond(x.sum() > 0.0, fori_of, lambda x, w: x - w, [x, w])),
    ("fori in a scan body in a scan body",
     lambda x, w: mx.tensor_scan_region(
         0, 2, lambda i, c, w: (mx.tensor_scan_region(0, 2, lambda j, d, w: (fori_of(d, w), d), c, [w])[0], c), x, [w])[0]),
]


@pytest.mark.parametrize("name, function", HOLDING_A_FORI, ids=[p[0] for p in HOLDING_A_FORI])
def test_jvp_of_a_jvp_through_a_fori_is_refused(name, function):
    message = "^symbolic JVP through a Fori JVP result is not implemented$"
    graph, out = traced(function, {"x": (X, DX), "w": (W, DW)})
    first, _, (tangent,) = graph._symbolic_jvp([out], {"x": "dx"})
    with pytest.raises(ValueError, match=message):
        first._symbolic_jvp([tangent], {"x": "ex"})
    program = mx.Compiler().trace(function, [("x", [3]), ("w", [3])])
    with pytest.raises(ValueError, match=message):
        program.jvp("x").jvp("x")


def test_the_while_jvp_runs_the_source_iterations():
    # 1 -> 3 -> 7 -> 15 with c * 2 + 1 below 10: three steps, so dc' = 2^3 dc.
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [])
    out = mx.tensor_while_loop_region(lambda c: c < 10.0, lambda c: c * 2.0 + 1.0, x, [])
    new, values, tangents = graph._symbolic_jvp([out], {"x": "dx"})
    assert [v.tolist() for v in run(new, values + tangents, {"x": 1.0, "dx": 1.0})] == [[15.0], [8.0]]
