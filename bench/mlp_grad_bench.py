"""Value and gradient of a small MLP: one training step's derivative work, and the time to
build it.

Program: an MLP 784-256-256-10 with tanh after both hidden layers, mean-squared loss
against a target, batch 128, float64. morvex records it on a `TensorTraceGraph`
(`@`, `tanh`, `mean`), differentiates it with `_symbolic_vjp` (the loss seeded with ones,
its value retained), and compiles the loss and the six parameter gradients into one
executable, which a step then runs on a dict of tensors. JAX runs
`jax.jit(jax.value_and_grad(loss))` over the same parameters. Two figures per side: the
step of the compiled program (min and median of seven batches of five calls), and the
time from the Python function to the runnable executable (trace + differentiate +
compile; min and median of seven runs, each a new function so no cache serves it).
Ratios ours / JAX are printed (below 1: faster). JAX's matrix products use fused
multiply-adds and ours do not (bit-exact results), so their results agree to rounding.

Protocol (bench_protocol.py): pinned to one core, one thread everywhere (XLA's CPU client
single-threaded), the collector off while timing, JAX results waited for, float64 on both
sides (`jax_enable_x64`), a warm-up first. Before anything is timed, the
loss and every gradient of both sides are checked against each other (within 1e-9
relative). JAX is needed only here and is never a dependency of the package: where it is
missing its columns are skipped with a note. Run with `python3 -P bench/mlp_grad_bench.py`
from the repository root (JAX for example from a virtual environment with the system's
site packages).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

import numpy as np  # noqa: E402

from morvex import _morvex as mx  # noqa: E402

jax = protocol.load_jax()
if jax is not None:
    import jax.numpy as jnp  # noqa: E402

BATCH = 128
LAYERS = [784, 256, 256, 10]
PARAMS = ["w1", "b1", "w2", "b2", "w3", "b3"]
RUNS = 7
CALLS = 5


def shapes():
    out = {"x": [BATCH, LAYERS[0]], "y": [BATCH, LAYERS[-1]]}
    for i in range(3):
        out[f"w{i + 1}"] = [LAYERS[i], LAYERS[i + 1]]
        out[f"b{i + 1}"] = [LAYERS[i + 1]]
    return out


def loss(p, x, y, tanh, offset=0.0):
    """The loss, written once for both libraries; `offset` makes each build a new program."""
    h = tanh(x @ p["w1"] + p["b1"])
    h = tanh(h @ p["w2"] + p["b2"])
    d = h @ p["w3"] + p["b3"] - y
    return (d * d).mean() + offset


def morvex_build(offset):
    graph = mx.TensorTraceGraph()
    values = {name: graph.input(name, shape) for name, shape in shapes().items()}
    out = loss(values, values["x"], values["y"], lambda t: t.tanh(), offset)
    derivative, (value,), gradients = graph._symbolic_vjp([out], [None], [out])
    return derivative._as_program([value] + [gradients[name] for name in PARAMS]).compile()


def jax_build(offset, arrays):
    def f(p, x, y):
        return loss(p, x, y, jnp.tanh, offset)

    params = {name: arrays[name] for name in PARAMS}
    return jax.jit(jax.value_and_grad(f)).lower(params, arrays["x"], arrays["y"]).compile()


def timed(run, runs=RUNS, calls=1):
    """Seconds per call over `runs` batches of `calls` calls (`run(offset)`, a new offset
    per batch), after a warm-up; the collector off while timing."""
    run(-1.0)

    def batch(offset):
        for _ in range(calls):
            run(offset)

    return protocol.timing([protocol.seconds_once(lambda i=i: batch(i * 1e-9)) / calls for i in range(runs)])


def main():
    core = protocol.pin_to_one_core()
    print(f"mlp_grad_bench: core {core}, {protocol.load_note()}")
    rng = np.random.default_rng(0)
    arrays = {}
    for name, shape in shapes().items():
        scale = 1.0 / np.sqrt(shape[0]) if name.startswith("w") else 1.0
        arrays[name] = rng.uniform(-1.0, 1.0, shape) * scale
    tensors = {name: mx.Tensor(list(a.shape), a.ravel().tolist()) for name, a in arrays.items()}

    executable = morvex_build(0.0)
    ours = [np.array(t.to_flat_list()) for t in executable(tensors)]
    if jax is None:
        print("JAX is not installed: its columns are skipped (install jax for this benchmark only)")
    else:
        device = {name: jax.device_put(jnp.asarray(a)) for name, a in arrays.items()}
        compiled = jax_build(0.0, device)
        params = {name: device[name] for name in PARAMS}

        def jax_step():
            return jax.block_until_ready(compiled(params, device["x"], device["y"]))

        value, grads = jax_step()
        theirs = [np.asarray(value).ravel()] + [np.asarray(grads[name]).ravel() for name in PARAMS]
        for name, a, b in zip(["loss"] + PARAMS, ours, theirs):
            np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12, err_msg=name)

    print(f"MLP {'-'.join(map(str, LAYERS))}, tanh, mean-squared loss, batch {BATCH}, float64, one core")
    step = timed(lambda _: executable(tensors), calls=CALLS)
    line = f"value and gradient step, ms (min / median)  morvex {step.min * 1e3:7.3f} / {step.median * 1e3:7.3f}"
    if jax:
        theirs = timed(lambda _: jax_step(), calls=CALLS)
        line += f"   JAX {theirs.min * 1e3:7.3f} / {theirs.median * 1e3:7.3f}   ratio {protocol.ratio_text(step, theirs)}"
    print(line)

    build = timed(morvex_build)
    line = f"trace + differentiate + compile, ms        morvex {build.min * 1e3:7.3f} / {build.median * 1e3:7.3f}"
    if jax:
        theirs = timed(lambda offset: jax_build(offset, device))
        line += f"   JAX {theirs.min * 1e3:7.3f} / {theirs.median * 1e3:7.3f}   ratio {protocol.ratio_text(build, theirs)}"
    print(line)


if __name__ == "__main__":
    main()
