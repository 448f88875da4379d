"""Forward mode through loops: the JVP of a counted loop and of a scan against our own forward
loop and against `jax.jit` of `jax.jvp`.

The loops: a float64 carry of 16 elements, body `tanh(c * w + 0.5) - c * 0.5` with w a
captured vector, 10^4 steps; the scan emits the new carry as its per-step output. Ours is
built on a `TensorTraceGraph` with `tensor_fori_loop_region` / `tensor_scan_region`; the
forward program computes the loop's results, the JVP program (`_symbolic_jvp` along x and
w) their values and tangents. The fori JVP is a Fori node and a ForiJvp node, which the
evaluator runs as one loop (one run of the body's forward-mode plan per step, whose value
half is the Fori node's value); the scan JVP one Scan
whose body advances the packed [value; tangent] carry. Goal: a JVP step within 3 times a
forward step for both.

Before timing: the value half of each JVP equals our forward results bit for bit, and our
values and tangents equal JAX's within 1e-9 (JAX has its own tanh). The protocol of
bench_protocol.py holds: pinned to one core, one thread everywhere, the collector off while
timing, JAX waited for; after a warm-up each side runs in 7 interleaved rounds, and the
minimum and the median per loop step are printed with the ratios. JAX is skipped with a
message when it is not installed. Run from the repository root, after `pip install .`
(or with the built extension on the path):

    python3 -P bench/loop_jvp_bench.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("NumPy is not installed: loop_jvp_bench.py skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402

STEPS = 10_000
N = 16
ROUNDS = 7


def body(c, w):
    return (c * w + 0.5).tanh() - c * 0.5


def fori(x, w):
    return [mx.tensor_fori_loop_region(0, STEPS, lambda i, c, w: body(c, w), x, [w])]


def scan(x, w):
    return list(mx.tensor_scan_region(0, STEPS, lambda i, c, w: (body(c, w), body(c, w)), x, [w]))


def ours(loop):
    """The compiled forward program and the compiled JVP program (values, then tangents)."""
    graph = mx.TensorTraceGraph()
    outputs = loop(graph.input("x", [N]), graph.input("w", [N]))
    forward = graph._as_program(outputs).compile()
    new, values, tangents = graph._symbolic_jvp(outputs, {"x": "dx", "w": "dw"})
    jvp = new._as_program(values + tangents).compile()
    return forward, jvp


def results(executable, inputs):
    out = executable(inputs)
    return [np.array(t.to_flat_list()) for t in (out if isinstance(out, list) else [out])]


def jax_programs(jax, name):
    import jax.numpy as jnp

    def step(c, w):
        return jnp.tanh(c * w + 0.5) - c * 0.5

    if name == "fori":
        def f(x, w):
            return (jax.lax.fori_loop(0, STEPS, lambda i, c: step(c, w), x),)
    else:
        def f(x, w):
            def scan_step(c, _):
                n = step(c, w)
                return n, n
            return jax.lax.scan(scan_step, x, None, length=STEPS)

    forward = jax.jit(f)
    jvp = jax.jit(lambda x, w, dx, dw: jax.jvp(f, (x, w), (dx, dw)))

    def wait(tree):
        return [np.asarray(leaf.block_until_ready()) for leaf in jax.tree_util.tree_leaves(tree)]

    return (lambda a: wait(forward(a["x"], a["w"]))), (lambda a: wait(jvp(a["x"], a["w"], a["dx"], a["dw"])))


def main():
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    if jax is None:
        print("JAX is not installed: the JAX columns are skipped")
    rng = np.random.default_rng(0)
    arrays = {"x": rng.uniform(-1, 1, N), "w": rng.uniform(0.5, 1.5, N), "dx": rng.uniform(-1, 1, N),
              "dw": rng.uniform(-1, 1, N)}
    tensors = {name: mx.Tensor([N], a.tolist()) for name, a in arrays.items()}
    print(f"JVP of loops of {STEPS} steps on {N} float64 elements, core {core}, {protocol.load_note()}; "
          f"ns per loop step (min / median of {ROUNDS} rounds)")
    for name, loop in (("fori", fori), ("scan", scan)):
        forward, jvp = ours(loop)
        plain = results(forward, {"x": tensors["x"], "w": tensors["w"]})
        derived = results(jvp, tensors)
        values, tangents = derived[:len(plain)], derived[len(plain):]
        for got, want in zip(values, plain):
            if got.tobytes() != want.tobytes():
                raise SystemExit(f"{name}: the JVP's value differs from the forward loop")
        sides = {"ours forward": lambda: forward({"x": tensors["x"], "w": tensors["w"]}),
                 "ours JVP": lambda: jvp(tensors)}
        if jax is not None:
            jax_arrays = {k: jax.numpy.asarray(v) for k, v in arrays.items()}
            jax_forward, jax_jvp = jax_programs(jax, name)
            jax_values, jax_tangents = (jax_jvp(jax_arrays)[:len(plain)], jax_jvp(jax_arrays)[len(plain):])
            for got, want in zip(values + tangents, jax_values + jax_tangents):
                np.testing.assert_allclose(got.ravel(), np.asarray(want).ravel(), rtol=1e-9, atol=1e-9)
            sides["jax forward"] = lambda: jax_forward(jax_arrays)
            sides["jax JVP"] = lambda: jax_jvp(jax_arrays)

        summary = {side: t.scaled(1e9 / STEPS) for side, t in protocol.interleaved(sides, ROUNDS).items()}
        print(f"\n{name}")
        for side, t in summary.items():
            print(f"  {side:13s} {t.min:9.1f} / {t.median:9.1f} ns")
        print(f"  ours JVP / ours forward:    {protocol.ratio_text(summary['ours JVP'], summary['ours forward'])}"
              f"   (goal: at most 3)")
        if jax is not None:
            print(f"  ours JVP / jax JVP:         {protocol.ratio_text(summary['ours JVP'], summary['jax JVP'])}")
            print(f"  ours forward / jax forward: "
                  f"{protocol.ratio_text(summary['ours forward'], summary['jax forward'])}")


if __name__ == "__main__":
    main()
