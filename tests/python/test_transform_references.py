"""The transforms against reference results that JAX computed once for the same
functions and inputs (transform_references.json, written by transform_references.py;
JAX is not needed here). The two libraries may add and multiply in other orders, so the
comparisons allow a few units in the last place."""

import json
from pathlib import Path

import numpy as np
import pytest

import morvex as mx
from morvex import linalg

from test_transforms import arr

REFERENCES = json.loads(Path(__file__).with_name("transform_references.json").read_text())["cases"]
RTOL, ATOL = 1e-12, 1e-14


def check(got, want, rtol=RTOL):
    np.testing.assert_allclose(np.asarray(got), np.asarray(want, dtype=np.float64), rtol=rtol, atol=ATOL)


def mlp_loss(p, x, y):
    h = (x @ p["w1"] + p["b1"]).tanh()
    d = h @ p["w2"] + p["b2"] - y
    return (d * d).mean()


def test_value_and_gradient_and_per_example_gradients():
    case = REFERENCES["mlp"]
    params = {name: arr(value) for name, value in case["params"].items()}
    x, y = arr(case["x"]), arr(case["y"])
    value, grads = mx.jit(mx.value_and_grad(mlp_loss))(params, x, y)
    check(value, case["value"])
    for name, want in case["grads"].items():
        check(grads[name], want)
    per_example = mx.vmap(mx.grad(mlp_loss), in_axes=(None, 0, 0))(params, x.reshape(6, 1, 5), y.reshape(6, 1, 3))
    for name, want in case["per_example"].items():
        check(per_example[name], want)


def test_jacobians_and_hessian():
    # Four outputs of four inputs take forward mode; four outputs of six inputs reverse mode.
    case = REFERENCES["wave"]
    wave = lambda x: x.sin() * (x * x).sum()  # noqa: E731
    check(mx.jacobian(wave)(arr(case["x"])), case["jacobian"])
    case = REFERENCES["layer"]
    check(mx.jacobian(lambda w, x: (x @ w).tanh())(arr(case["w"]), arr(case["x"])), case["jacobian"])
    case = REFERENCES["energy"]
    energy = lambda x: (x.exp() * x * x * x).sum() + ((x * x).sum() + 1.0).log()  # noqa: E731
    check(mx.grad(energy)(arr(case["x"])), case["grad"])
    check(mx.hessian(energy)(arr(case["x"])), case["hessian"])


def test_jvp_and_vjp_along_given_directions():
    case = REFERENCES["pair"]
    pair = lambda x, y: (x * y.sin(), (x * y).sum())  # noqa: E731
    values, tangents = mx.jvp(pair, (arr(case["x"]), arr(case["y"])), (arr(case["tx"]), arr(case["ty"])))
    for got, want in zip(values + tangents, case["values"] + case["tangents"]):
        check(got, want)
    _, pullback = mx.vjp(pair, arr(case["x"]), arr(case["y"]))
    c0, c1 = case["cotangents"]
    for got, want in zip(pullback((arr(c0), arr(c1))), case["pullback"]):
        check(got, want)


def test_batched_while_loop_and_scan_gradient():
    case = REFERENCES["newton_sqrt"]

    def newton(a):
        return mx.tensor_while_loop_region(lambda c, a: ((c * c - a).abs() > a * 1e-12).any(),
                                           lambda c, a: (c + a / c) * 0.5, a, [a])

    check(mx.vmap(newton)(arr(case["a"])), case["root"], 1e-15)
    case = REFERENCES["scan"]

    def scan_loss(x, w):
        def body(i, c, w):
            n = (c * w + 0.5).tanh() - c * 0.5
            return n, n * n

        carry, outputs = mx.tensor_scan_region(0, 6, body, x, [w])
        return carry.sum() + outputs.sum()

    value, grads = mx.value_and_grad(scan_loss, argnums=(0, 1))(arr(case["x"]), arr(case["w"]))
    check(value, case["value"])
    for got, want in zip(grads, case["grads"]):
        check(got, want)


@pytest.mark.parametrize("quantity", ["log_det", "eigen"])
def test_derivatives_of_decompositions(quantity):
    case = REFERENCES["linalg"]
    a = arr(case["a"])
    if quantity == "log_det":
        value, gradient = mx.value_and_grad(lambda a: linalg.slogdet(a).logabsdet)(a)
    else:
        weights = arr(np.arange(1.0, 5.0))
        value, gradient = mx.value_and_grad(lambda a: (linalg.eigvalsh(a) * weights).sum())(a)
    check(value, case[f"{quantity}_value" if quantity == "eigen" else quantity])
    check(gradient, case[f"{quantity}_grad"], 1e-11)
