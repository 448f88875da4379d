"""Hessian-vector products through counted loops and scans from Python: `Program.jvp` of the
programs `Program.vjp` builds (and `_symbolic_jvp` over a `_symbolic_vjp` graph) for losses
that run through `tensor_fori_loop_region` and `tensor_scan_region`, against float64
central differences of the compiled gradient programs, and the symmetry of the mixed
blocks."""

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor

F32, F64 = mx.float32, mx.float64
NUMPY = {F32: np.float32, F64: np.float64}

RNG = np.random.default_rng(35)
X = RNG.uniform(-1, 1, 4)
W = RNG.uniform(0.5, 1.2, 4)


def values(t):
    return np.array(t.to_flat_list(), dtype=NUMPY[t.dtype]).reshape(t.shape)


def run_args(arrays, dtype=F64, seed=1.0):
    args = {name: tensor(np.asarray(a, dtype=NUMPY[dtype])) for name, a in arrays.items()}
    args["ct"] = tensor(np.asarray(seed, dtype=NUMPY[dtype]))
    return args


def gradient_programs(function, dtype=F64):
    program = mx.Compiler().trace(function, [("x", [4], dtype), ("w", [4], dtype)])
    return program.vjp("ct")


# The losses are linear in the loops' results, so that their gradient programs read the loops
# only through the loops' reverse nodes.


def fori_loss(x, w):
    # Several loop steps read the index and a capture.
    carry = mx.tensor_fori_loop_region(0, 7, lambda i, c, w: (c * w + 0.5).tanh() - c * 0.5 + w * (i * 0.01), x, [w])
    return carry.sum() * 0.5 + x.sum()


def fori_long(x, w):
    # Long enough for the sweep to keep checkpoints rather than a tape.
    carry = mx.tensor_fori_loop_region(2, 40, lambda i, c, w: (c * w + 0.5).tanh() - c * 0.5, x, [w])
    return carry.sum()


def scan_loss(x, w):
    def body(i, c, w):
        n = (c * w + 0.5).tanh() - c * 0.5
        return n, n * n * w + i

    carry, outputs = mx.tensor_scan_region(1, 8, body, x, [w])
    return carry.sum() + outputs.sum() * 0.5


LOSSES = [("fori", fori_loss), ("fori with checkpoints", fori_long), ("scan", scan_loss)]


def gradient_differences(gradient, arrays, along, step=1e-5):
    """Central differences of the compiled gradient program along ones in input `along`."""
    executable = gradient.compile()

    def at(shift):
        moved = dict(arrays)
        moved[along] = np.asarray(arrays[along], dtype=np.float64) + shift
        return values(executable(run_args(moved))).astype(np.float64)

    return (at(step) - at(-step)) / (2 * step)


@pytest.mark.parametrize("name, loss", LOSSES, ids=[entry[0] for entry in LOSSES])
def test_jvp_of_vjp_matches_differences_of_the_gradient_and_is_symmetric(name, loss):
    arrays = {"x": X, "w": W}
    gradients = gradient_programs(loss)
    products = {}
    for of in ("x", "w"):
        for along in ("x", "w"):
            hvp = values(gradients[of].jvp(along).compile()(run_args(arrays)))
            want = gradient_differences(gradients[of], arrays, along)
            assert hvp.dtype == np.float64 and hvp.shape == (4,)
            assert hvp.tolist() == pytest.approx(want.tolist(), rel=1e-6, abs=1e-8), (of, along)
            products[of, along] = hvp
    # <1_x, H 1_w> = <1_w, H 1_x>: the mixed blocks are transposes of each other.
    mixed_xw, mixed_wx = products["x", "w"].sum(), products["w", "x"].sum()
    assert mixed_xw == pytest.approx(mixed_wx, rel=1e-12, abs=1e-14)


def test_float32_hessian_vector_products_have_float32_values():
    arrays = {"x": X, "w": W}
    want = values(gradient_programs(scan_loss)["w"].jvp("x").compile()(run_args(arrays)))
    got = values(gradient_programs(scan_loss, F32)["w"].jvp("x").compile()(run_args(arrays, F32)))
    assert got.dtype == np.float32
    assert got.astype(np.float64).tolist() == pytest.approx(want.tolist(), rel=2e-3, abs=2e-4)


def test_symbolic_jvp_over_a_symbolic_vjp_graph_through_a_loop():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [4])
    w = graph.input("w", [4])
    carry = mx.tensor_fori_loop_region(0, 2, lambda i, c, w: c * c * w, x, [w])
    loss = carry.sum()
    reverse, _, grads = graph._symbolic_vjp([loss], [None], [loss])
    forward, _, tangents = reverse._symbolic_jvp([grads["x"], grads["w"]], {"x": "tx", "w": "tw"})
    run = {"x": tensor(X), "w": tensor(W), "tx": tensor(np.ones(4)), "tw": tensor(np.zeros(4))}
    got = [values(r) for r in forward._as_program(tangents).compile()(run)]
    # loss = sum(x^4 w^3): d2/dx2 = 12 x^2 w^3, d2/dw dx = 12 x^3 w^2 (along ones in x).
    assert got[0].tolist() == pytest.approx((12 * X ** 2 * W ** 3).tolist(), rel=1e-12)
    assert got[1].tolist() == pytest.approx((12 * X ** 3 * W ** 2).tolist(), rel=1e-12)
