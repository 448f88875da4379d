"""Hessian-vector products through counted loops and scans from Python: `Program.jvp` of the
programs `Program.vjp` builds (and `_symbolic_jvp` over a `_symbolic_vjp` graph) for losses
that run through `tensor_fori_loop_region` and `tensor_scan_region`, against float64
central differences of the compiled gradient programs, and the symmetry of the mixed
blocks; the same products as gradients of gradients (`Program.vjp` of a gradient program,
`_symbolic_vjp` over a `_symbolic_vjp` graph) and the gradient of a loop's tangent."""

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


def quartic_gradients():
    """The `_symbolic_vjp` graph of loss = sum(x^4 w^3), computed by a counted loop of two
    steps, and its gradients of x and w."""
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [4])
    w = graph.input("w", [4])
    carry = mx.tensor_fori_loop_region(0, 2, lambda i, c, w: c * c * w, x, [w])
    loss = carry.sum()
    reverse, _, grads = graph._symbolic_vjp([loss], [None], [loss])
    return reverse, grads


def assert_quartic_hessian_along_x(got):
    # loss = sum(x^4 w^3): d2/dx2 = 12 x^2 w^3, d2/dw dx = 12 x^3 w^2 (along ones in x).
    assert got[0].tolist() == pytest.approx((12 * X ** 2 * W ** 3).tolist(), rel=1e-12)
    assert got[1].tolist() == pytest.approx((12 * X ** 3 * W ** 2).tolist(), rel=1e-12)


def test_symbolic_jvp_over_a_symbolic_vjp_graph_through_a_loop():
    reverse, grads = quartic_gradients()
    forward, _, tangents = reverse._symbolic_jvp([grads["x"], grads["w"]], {"x": "tx", "w": "tw"})
    run = {"x": tensor(X), "w": tensor(W), "tx": tensor(np.ones(4)), "tw": tensor(np.zeros(4))}
    assert_quartic_hessian_along_x([values(r) for r in forward._as_program(tangents).compile()(run)])


# Losses nonlinear in the loops' results, whose gradient programs read the loops forward as
# well as backward; the cases of a carry that also feeds another node, a scan whose carry
# node is also a capture and a scan with two captures bound to one node.


def fori_square(x, w):
    carry = mx.tensor_fori_loop_region(0, 6, lambda i, c, w: (c * w + 0.5).tanh() - c * 0.5 + w * (i * 0.01), x, [w])
    return (carry * carry).sum()


def fori_square_and_carry(x, w):
    return fori_square(x, w) + (x * x * x).sum() * 0.2


def scan_square(x, w):
    def body(i, c, w):
        n = (c * w + 0.5).tanh() - c * 0.5
        return n, n * w

    carry, outputs = mx.tensor_scan_region(0, 6, body, x, [w])
    return (carry * carry).sum() + (outputs * outputs).sum() * 0.5


def scan_carry_captured(x, w):
    def body(i, c, w, z):
        n = (c * w + 0.5).tanh() - c * 0.5 + z * c * 0.1
        return n, n * w + z * 0.2

    carry, outputs = mx.tensor_scan_region(0, 5, body, x, [w, x])
    return (carry * carry).sum() + (outputs * outputs).sum() * 0.5


def scan_one_node_twice(x, w):
    def body(i, c, a, b):
        n = (c * a + 0.5).tanh() - c * 0.5 + b * b * c * 0.1
        return n, n.tanh() * a * b

    carry, outputs = mx.tensor_scan_region(1, 7, body, x, [w, w])
    return (carry * carry).sum() + (outputs * outputs).sum() * 0.5


SECOND_ORDER = LOSSES + [
    ("fori, squared", fori_square),
    ("fori whose carry feeds another node", fori_square_and_carry),
    ("scan, squared", scan_square),
    ("scan whose carry node is also a capture", scan_carry_captured),
    ("scan with two captures on one node", scan_one_node_twice),
]


def close(got, want, rel):
    """Equal within `rel` relative to the largest element of `want`."""
    scale = max(np.abs(want).max(), 1e-300)
    return np.abs(got - want).max() <= rel * scale


@pytest.mark.parametrize("name, loss", SECOND_ORDER, ids=[entry[0] for entry in SECOND_ORDER])
def test_vjp_of_vjp_matches_jvp_of_vjp_and_differences_of_the_gradient(name, loss):
    arrays = {"x": X, "w": W}
    gradients = gradient_programs(loss)
    ones = np.ones(4)
    for of in ("x", "w"):
        # The gradients of <d loss / d of, v> along v = ones: d/d along of it is the Hessian
        # block (along, of) times ones.
        second = gradients[of].vjp("v")
        assert sorted(second) == ["ct", "w", "x"]
        args = run_args(arrays)
        args["v"] = tensor(ones)
        gradient = values(gradients[of].compile()(args.copy()))
        for along in ("x", "w"):
            got = values(second[along].compile()(args.copy()))
            assert got.dtype == np.float64 and got.shape == (4,)
            forward = values(gradients[along].jvp(of).compile()(run_args(arrays)))
            assert close(got, forward, 1e-12), (of, along, got, forward)
            want = gradient_differences(gradients[along], arrays, of)
            assert got.tolist() == pytest.approx(want.tolist(), rel=1e-6, abs=1e-8), (of, along)
        # The gradient is linear in the seed: d/d ct <gradient, v> = <gradient, v>.
        by_seed = values(second["ct"].compile()(args.copy()))
        assert by_seed.item() == pytest.approx(float(gradient @ ones), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("loss", [fori_square, scan_square], ids=["fori", "scan"])
def test_float32_gradients_of_gradients_have_float32_values(loss):
    arrays = {"x": X, "w": W}

    def run(dtype):
        args = run_args(arrays, dtype)
        args["v"] = tensor(np.ones(4, dtype=NUMPY[dtype]))
        return values(gradient_programs(loss, dtype)["w"].vjp("v")["x"].compile()(args))

    want, got = run(F64), run(F32)
    assert got.dtype == np.float32
    assert got.astype(np.float64).tolist() == pytest.approx(want.tolist(), rel=2e-3, abs=2e-4)


def test_symbolic_vjp_over_a_symbolic_vjp_graph_through_a_loop():
    reverse, grads = quartic_gradients()
    # s = <d loss/dx, vx> + <d loss/dw, vw>, differentiated again.
    vx = reverse.input("vx", [4])
    vw = reverse.input("vw", [4])
    s = (grads["x"] * vx).sum() + (grads["w"] * vw).sum()
    second, _, hessian = reverse._symbolic_vjp([s], [None], [s])
    run = {"x": tensor(X), "w": tensor(W), "vx": tensor(np.ones(4)), "vw": tensor(np.zeros(4))}
    assert_quartic_hessian_along_x([values(r) for r in second._as_program([hessian["x"], hessian["w"]]).compile()(run)])


@pytest.mark.parametrize("name, loss", [("fori", fori_square), ("fori with checkpoints", fori_long)],
                         ids=["fori", "fori with checkpoints"])
def test_the_gradient_of_a_fori_tangent_matches_second_differences(name, loss):
    arrays = {"x": X, "w": W}
    program = mx.Compiler().trace(loss, [("x", [4], F64), ("w", [4], F64)])
    gradients = program.vjp("ct")
    for along in ("x", "w"):
        # T = <grad loss, ones in `along`>, through the loop's forward mode; its gradient.
        tangent = program.jvp(along)
        second = tangent.vjp("ct")
        for of in ("x", "w"):
            got = values(second[of].compile()(run_args(arrays)))
            # Second differences of the loss: first differences of its gradient.
            want = gradient_differences(gradients[of], arrays, along)
            assert got.tolist() == pytest.approx(want.tolist(), rel=1e-6, abs=1e-8), (along, of)
