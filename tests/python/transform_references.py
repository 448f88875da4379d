"""Writes transform_references.json: inputs and the results JAX computes for them, which
test_transform_references.py compares the transform layer with. The tests never import
JAX; this script is run by hand, once, where JAX is installed, and its output is committed:

    python3 tests/python/transform_references.py

Every number is written with Python's shortest round-trip repr, so the file holds the
float64 values exactly.
"""

import json
from pathlib import Path

import numpy as np

import jax
import jax.numpy as jnp

jax.config.update("jax_enable_x64", True)
jax.config.update("jax_platforms", "cpu")

OUT = Path(__file__).with_name("transform_references.json")


def listed(value):
    return np.asarray(value, dtype=np.float64).tolist()


def mlp_loss(p, x, y):
    h = jnp.tanh(x @ p["w1"] + p["b1"])
    d = h @ p["w2"] + p["b2"] - y
    return (d * d).mean()


def wave(x):
    return jnp.sin(x) * (x * x).sum()


def layer(w, x):
    return jnp.tanh(x @ w)


def energy(x):
    return (jnp.exp(x) * x * x * x).sum() + jnp.log((x * x).sum() + 1.0)


def pair(x, y):
    return x * jnp.sin(y), (x * y).sum()


def newton_sqrt(a):
    def cond(c):
        return jnp.any(jnp.abs(c * c - a) > 1e-12 * a)

    return jax.lax.while_loop(cond, lambda c: (c + a / c) * 0.5, a)


def scan_loss(x, w):
    def body(c, _):
        n = jnp.tanh(c * w + 0.5) - c * 0.5
        return n, n * n

    carry, outputs = jax.lax.scan(body, x, None, length=6)
    return carry.sum() + outputs.sum()


def log_det(a):
    return jnp.linalg.slogdet(a)[1]


def weighted_eigenvalues(a):
    return (jnp.linalg.eigvalsh(a) * jnp.arange(1.0, a.shape[0] + 1.0)).sum()


def main():
    rng = np.random.default_rng(20240613)
    params = {"w1": rng.normal(size=(5, 4)) / 2, "b1": rng.normal(size=4) / 4, "w2": rng.normal(size=(4, 3)) / 2,
              "b2": rng.normal(size=3) / 4}
    x, y = rng.normal(size=(6, 5)), rng.normal(size=(6, 3))
    value, grads = jax.value_and_grad(mlp_loss)(params, x, y)
    per_example = jax.vmap(jax.grad(mlp_loss), in_axes=(None, 0, 0))(params, x[:, None, :], y[:, None, :])

    v = rng.normal(size=4)
    w, xs = rng.normal(size=(3, 2)), rng.normal(size=(2, 3))
    px, py, tx, ty = rng.normal(size=3), rng.normal(size=3), rng.normal(size=3), rng.normal(size=3)
    primal_out, tangent_out = jax.jvp(pair, (px, py), (tx, ty))
    ct = (rng.normal(size=3), 0.75)
    _, pullback = jax.vjp(pair, px, py)
    sqrt_in = np.array([[2.0], [9.0], [1e-3], [1e6]])
    sx, sw = rng.normal(size=4), rng.normal(size=4)
    m = rng.normal(size=(4, 4))
    spd = m @ m.T + 4 * np.eye(4)

    cases = {
        "mlp": {"params": {k: listed(a) for k, a in params.items()}, "x": listed(x), "y": listed(y),
                "value": float(value), "grads": {k: listed(a) for k, a in grads.items()},
                "per_example": {k: listed(a) for k, a in per_example.items()}},
        "wave": {"x": listed(v), "jacobian": listed(jax.jacfwd(wave)(v))},
        "layer": {"w": listed(w), "x": listed(xs), "jacobian": listed(jax.jacrev(layer)(w, xs))},
        "energy": {"x": listed(v), "hessian": listed(jax.hessian(energy)(v)), "grad": listed(jax.grad(energy)(v))},
        "pair": {"x": listed(px), "y": listed(py), "tx": listed(tx), "ty": listed(ty),
                 "values": [listed(primal_out[0]), listed(primal_out[1])],
                 "tangents": [listed(tangent_out[0]), listed(tangent_out[1])],
                 "cotangents": [listed(ct[0]), ct[1]], "pullback": [listed(g) for g in pullback(ct)]},
        "newton_sqrt": {"a": listed(sqrt_in), "root": listed(jax.vmap(newton_sqrt)(sqrt_in))},
        "scan": {"x": listed(sx), "w": listed(sw), "value": float(scan_loss(sx, sw)),
                 "grads": [listed(g) for g in jax.grad(scan_loss, argnums=(0, 1))(sx, sw)]},
        "linalg": {"a": listed(spd), "log_det": float(log_det(spd)), "log_det_grad": listed(jax.grad(log_det)(spd)),
                   "eigen_grad": listed(jax.grad(weighted_eigenvalues)(spd)),
                   "eigen_value": float(weighted_eigenvalues(spd))},
    }
    OUT.write_text(json.dumps({"jax": jax.__version__, "cases": cases}, indent=1) + "\n")
    print(f"wrote {OUT} with JAX {jax.__version__}")


if __name__ == "__main__":
    main()
