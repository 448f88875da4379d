"""Gradients through conditionals, counted loops and scans from Python: `Program.vjp` of
programs holding `tensor_cond`, `tensor_fori_loop_region` and `tensor_scan_region` (and their
nestings) against float64 central differences through compiled programs, the region forms
against their unrolled forms, `TensorTraceGraph._symbolic_vjp` through regions, and the
refusal of while loops on the gradient path."""

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor

F32, F64 = mx.float32, mx.float64
NUMPY = {F32: np.float32, F64: np.float64}

RNG = np.random.default_rng(11)
X = RNG.uniform(-1, 1, 4)
W = RNG.uniform(0.5, 1.2, 4)
V = np.array(0.3)


def values(t):
    return np.array(t.to_flat_list(), dtype=NUMPY[t.dtype]).reshape(t.shape)


def program_of(function, arrays, dtype):
    specs = [(name, list(np.shape(a)), dtype) for name, a in arrays.items()]
    return mx.Compiler().trace(function, specs)


def run_args(arrays, dtype):
    return {name: tensor(np.asarray(a, dtype=NUMPY[dtype])) for name, a in arrays.items()}


def gradients(function, arrays, dtype=F64):
    """The gradient of each input of the scalar `function`, through `Program.vjp`."""
    program = program_of(function, arrays, dtype)
    seed = {"ct": tensor(np.asarray(1.0, dtype=NUMPY[dtype]))}
    return {name: values(g.compile()({**run_args(arrays, dtype), **seed})) for name, g in program.vjp("ct").items()}


def central_differences(function, arrays, step=1e-6):
    """Float64 central differences of the compiled `function` along every input element."""
    executable = program_of(function, arrays, F64).compile()

    def at(point):
        return values(executable(run_args(point, F64))).item()

    out = {}
    for name, array in arrays.items():
        array = np.asarray(array, dtype=np.float64)
        grad = np.zeros_like(array)
        for k in range(array.size):
            plus, minus = array.copy(), array.copy()
            plus.flat[k] += step
            minus.flat[k] -= step
            grad.flat[k] = (at({**arrays, name: plus}) - at({**arrays, name: minus})) / (2 * step)
        out[name] = grad
    return out


# ---- the programs -------------------------------------------------------------------------


def fori_captures(x, w, v):
    # Several captures, one of them multiplied by the index.
    return mx.tensor_fori_loop_region(1, 7, lambda i, c, w, v: (c * w + v * i).tanh() * 0.5 + c * 0.5, x, [w, v]).sum()


def fori_zero_steps(x, w, v):
    return (mx.tensor_fori_loop_region(3, 3, lambda i, c, w, v: c * w + v, x, [w, v]) * w).sum() + v


def scan_body(i, c, w):
    n = (c * w + 0.5).tanh() - c * 0.5
    return n, n * n + w * i


def scan_final_carry(x, w):
    carry, _ = mx.tensor_scan_region(0, 5, scan_body, x, [w])
    return (carry * carry).sum()


def scan_outputs(x, w):
    _, outputs = mx.tensor_scan_region(2, 6, scan_body, x, [w])
    return outputs.sum()


def scan_both(x, w):
    carry, outputs = mx.tensor_scan_region(0, 5, scan_body, x, [w])
    return carry.sum() + (outputs * outputs).sum()


def cond_program(p, x, w):
    out = mx.tensor_cond(p > 0.0, lambda x, w: (x * w).tanh() * 2.0, lambda x, w: x * x - w * 0.5, [x, w])
    return (out * x).sum()


def cond_in_fori(x, w):
    def body(i, c, w):
        return mx.tensor_cond(i > 1.5, lambda c, w: (c * w).sin(), lambda c, w: c * 0.5 + w, [c, w])

    return mx.tensor_fori_loop_region(0, 4, body, x, [w]).sum()


def fori_in_scan(x, w):
    def body(i, c, w):
        inner = mx.tensor_fori_loop_region(0, 3, lambda j, d, w: (d * w).tanh() + 0.1, c, [w])
        return inner, inner * c

    carry, outputs = mx.tensor_scan_region(0, 3, body, x, [w])
    return carry.sum() + outputs.sum()


def scan_in_cond(p, x, w):
    def taken(x, w):
        carry, outputs = mx.tensor_scan_region(0, 4, scan_body, x, [w])
        return carry + outputs.sum()

    return mx.tensor_cond(p > 0.0, taken, lambda x, w: x * w, [x, w]).sum()


P_UP, P_DOWN = np.array(0.7), np.array(-0.7)

# (name, function, arrays)
PROGRAMS = [
    ("fori with captures", fori_captures, {"x": X, "w": W, "v": V}),
    ("fori of zero steps", fori_zero_steps, {"x": X, "w": W, "v": V}),
    ("scan final carry", scan_final_carry, {"x": X, "w": W}),
    ("scan outputs", scan_outputs, {"x": X, "w": W}),
    ("scan both", scan_both, {"x": X, "w": W}),
    ("cond taken", cond_program, {"p": P_UP, "x": X, "w": W}),
    ("cond not taken", cond_program, {"p": P_DOWN, "x": X, "w": W}),
    ("cond in a fori body", cond_in_fori, {"x": X, "w": W}),
    ("fori in a scan body", fori_in_scan, {"x": X, "w": W}),
    ("scan in a cond branch", scan_in_cond, {"p": P_UP, "x": X, "w": W}),
    ("scan in a cond branch not taken", scan_in_cond, {"p": P_DOWN, "x": X, "w": W}),
]


@pytest.mark.parametrize("dtype", [F64, F32], ids=["f64", "f32"])
@pytest.mark.parametrize("name, function, arrays", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_gradients_against_central_differences(name, function, arrays, dtype):
    got = gradients(function, arrays, dtype)
    want = central_differences(function, arrays)
    assert list(got) == sorted(arrays)
    tolerance = {F64: dict(rel=1e-6, abs=1e-8), F32: dict(rel=2e-3, abs=2e-4)}[dtype]
    for key in arrays:
        assert got[key].dtype == NUMPY[dtype] and got[key].shape == np.shape(arrays[key])
        assert got[key].astype(np.float64).ravel().tolist() == pytest.approx(want[key].ravel().tolist(), **tolerance), key


# ---- region against unrolled ---------------------------------------------------------------


def relative_agreement(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(np.max(np.abs(a - b) / np.maximum(1.0, np.abs(b))))


def fori_body(i, c, w, v):
    return (c * w + v * i).tanh() * 0.5 + c * 0.5


def scan_step(i, c, w):
    n = (c * w + 0.5).tanh() - c * 0.5
    return n, n * n * w + i


# (name, region form, unrolled form)
FORMS = [
    ("fori",
     lambda x, w, v: mx.tensor_fori_loop_region(0, 9, fori_body, x, [w, v]).sum(),
     lambda x, w, v: mx.tensor_fori_loop(0, 9, lambda i, c: fori_body(i, c, w, v), x).sum()),
    ("scan",
     lambda x, w, v: (lambda r: r[0].sum() * v + r[1].sum())(mx.tensor_scan_region(0, 7, scan_step, x, [w])),
     lambda x, w, v: (lambda r: r[0].sum() * v + r[1].sum())(mx.tensor_scan(7, lambda i, c: scan_step(i, c, w), x))),
]


@pytest.mark.parametrize("name, region, unrolled", FORMS, ids=[f[0] for f in FORMS])
def test_region_and_unrolled_gradients_agree(name, region, unrolled):
    arrays = {"x": X, "w": W, "v": V}
    looped, flat = gradients(region, arrays), gradients(unrolled, arrays)
    for key in arrays:
        assert relative_agreement(looped[key], flat[key]) <= 1e-12, key


# ---- trace graphs, while loops -----------------------------------------------------------


def test_symbolic_vjp_of_a_trace_graph_through_regions():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [4])
    w = graph.input("w", [4])
    y = mx.tensor_fori_loop_region(0, 3, lambda i, c, w: c * w, x, [w])
    carry, outputs = mx.tensor_scan_region(0, 2, lambda i, c, w: (c + w, c * 2.0), y, [w])
    z = mx.tensor_cond(x.sum() > 0.0, lambda c: c * 3.0, lambda c: c * 4.0, [carry])
    new, kept, grads = graph._symbolic_vjp([z, outputs], [None, None], [z])
    assert list(grads) == ["w", "x"]
    run = run_args({"x": np.abs(X), "w": W}, F64)
    got = [values(r) for r in new._as_program([grads["x"], grads["w"]]).compile()(run)]
    # y = x w^3; carry = y + 2w; outputs = [2y, 2(y + w)]; z = 3 carry (sum of x > 0).
    # d/dx = (3 + 2 + 2) w^3; d/dw = 7 * 3 x w^2 + 3 * 2 + 2.
    x0, w0 = np.abs(X), W
    assert got[0].tolist() == pytest.approx((7 * w0 ** 3).tolist(), rel=1e-12)
    assert got[1].tolist() == pytest.approx((21 * x0 * w0 ** 2 + 8).tolist(), rel=1e-12)


WHILE_REFUSAL = (
    "^reverse-mode differentiation through while_loop is not supported because its trip count is data dependent; "
    "use forward mode \\(jvp\\) or rewrite it as a bounded fori_loop whose body masks finished iterations with where$")


def test_a_while_loop_on_the_gradient_path_is_refused_and_one_off_it_is_fine():
    def looped(x, w):
        return mx.tensor_while_loop_region(lambda c, w: c.sum() < 10.0, lambda c, w: c * 2.0 + w, x, [w])

    on_path = mx.Compiler().trace(lambda x, w: looped(x, w).sum(), [("x", [4]), ("w", [4])])
    with pytest.raises(ValueError, match=WHILE_REFUSAL):
        on_path.vjp("ct")
    off_path = mx.Compiler().trace(
        lambda x, w: (looped(x, w).stop_gradient() * w).sum() + mx.tensor_fori_loop_region(
            0, 2, lambda i, c, w: c * w, x, [w]).sum(),
        [("x", [4]), ("w", [4])])
    arrays = {"x": np.abs(X) + 1.0, "w": W}
    got = {k: values(g.compile()({**run_args(arrays, F64), "ct": tensor(np.array(1.0))}))
           for k, g in off_path.vjp("ct").items()}
    x0, w0 = arrays["x"], arrays["w"]
    c = x0.copy()
    while c.sum() < 10.0:
        c = c * 2.0 + w0
    assert got["x"].tolist() == pytest.approx((w0 ** 2).tolist(), rel=1e-12)
    assert got["w"].tolist() == pytest.approx((c + 2 * x0 * w0).tolist(), rel=1e-12)
