"""Trace + compile time of generated programs, and the call overhead of a compiled program.

Programs: chains of 100, 1,000 and 10,000 element-wise operations on a float64 vector of
16 elements, cycling through y * x, y + 0.5, tanh(y), y - x (x the input). For each size
the time from a Python function to a runnable executable is measured: morvex
`Compiler().trace(f, ...).compile()` and JAX `jax.jit(f).lower(x).compile()`; each run
traces a new function object with its own constant, so no cache serves it. Then the call
overhead: a compiled `x * 2 + 1` on one float64 scalar, called with its input
(`executable({"x": t})` for morvex, `compiled(x)` with an array already on the device for
JAX), time per call. Ratios ours / JAX are printed (below 1: faster).

Protocol (bench_protocol.py): pinned to one core, one thread everywhere (XLA's CPU client
single-threaded), the collector off while timing, JAX results waited for, float64 on both
sides (`jax_enable_x64`), a warm-up first, then the minimum and median of seven runs (the
call overhead: of seven batches of 20,000 calls). Before anything is timed
both sides' results are checked against a NumPy evaluation of the same chain (within 1e-12
relative: the libraries' tanh need not agree to the last bit). JAX is needed only here and
is never a dependency of the package: where it is missing, the JAX columns are skipped
with a note. Run with `python3 -P bench/compile_bench.py` from the repository root.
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

SIZES = [100, 1000, 10000]
RUNS = 7
CALLS = 20000
ELEMENTS = 16


def chain(size, offset, tanh):
    """The program of `size` operations as a function of x, written once for every library;
    `offset` makes each run's program a new one."""

    def f(x):
        y = x
        for i in range(size):
            step = i % 4
            if step == 0:
                y = y * x
            elif step == 1:
                y = y + (0.5 + offset)
            elif step == 2:
                y = tanh(y)
            else:
                y = y - x
        return y

    return f


def morvex_build(size, offset):
    program = mx.Compiler().trace(chain(size, offset, lambda y: y.tanh()), [("x", [ELEMENTS])])
    return program.compile()


def jax_build(size, offset, x):
    return jax.jit(chain(size, offset, jnp.tanh)).lower(x).compile()


def timed(build, runs=RUNS):
    """Seconds of one build, each run a new program (no cache serves it), after a warm-up."""
    build(-1)
    return protocol.timing([protocol.seconds_once(lambda run=run: build(run * 1e-9)) for run in range(runs)])


def per_call(call):
    for _ in range(1000):
        call()
    return protocol.batched(call, CALLS)


def main():
    core = protocol.pin_to_one_core()
    print(f"compile_bench: core {core}, {protocol.load_note()}")
    x_values = np.linspace(-0.9, 0.8, ELEMENTS)
    x_tensor = mx.Tensor([ELEMENTS], x_values.tolist())
    x_device = jax.device_put(jnp.asarray(x_values)) if jax else None
    if jax is None:
        print("JAX is not installed: its columns are skipped (install jax for this benchmark only)")

    for size in SIZES:
        reference = chain(size, 0.0, np.tanh)(x_values)
        ours = np.array(morvex_build(size, 0.0)({"x": x_tensor}).to_flat_list())
        np.testing.assert_allclose(ours, reference, rtol=1e-12, atol=1e-15)
        if jax:
            theirs = np.asarray(jax_build(size, 0.0, x_device)(x_device).block_until_ready())
            np.testing.assert_allclose(theirs, reference, rtol=1e-12, atol=1e-15)

    print(f"trace + compile, ms (min / median of {RUNS} runs), chains on {ELEMENTS} float64 elements")
    for size in SIZES:
        ours = timed(lambda offset: morvex_build(size, offset))
        line = f"{size:6d} ops  morvex {ours.min * 1e3:8.2f} / {ours.median * 1e3:8.2f}"
        if jax:
            runs = RUNS if size < 10000 else 5
            theirs = timed(lambda offset: jax_build(size, offset, x_device), runs)
            line += f"   JAX {theirs.min * 1e3:9.2f} / {theirs.median * 1e3:9.2f}   ratio {protocol.ratio_text(ours, theirs)}"
        print(line)

    scalar = mx.Tensor([], [1.5])
    executable = mx.Compiler().trace(lambda x: x * 2 + 1, [("x", [])]).compile()
    inputs = {"x": scalar}
    assert executable(inputs).to_flat_list() == [4.0]
    ours = per_call(lambda: executable(inputs))
    line = f"call overhead on one scalar, us (min / median)  morvex {ours.min * 1e6:6.3f} / {ours.median * 1e6:6.3f}"
    if jax:
        compiled = jax.jit(lambda x: x * 2 + 1).lower(jnp.float64(1.5)).compile()
        x_scalar = jax.device_put(jnp.float64(1.5))
        assert float(compiled(x_scalar)) == 4.0
        theirs = per_call(lambda: compiled(x_scalar).block_until_ready())
        line += f"   JAX {theirs.min * 1e6:6.3f} / {theirs.median * 1e6:6.3f}   ratio {protocol.ratio_text(ours, theirs)}"
    print(line)


if __name__ == "__main__":
    main()
