"""Traced counted loops run compiled, against a hand-written C++ loop, JAX and NumPy.

A fori loop of 100,000 steps over a float64 carry of 16 elements, with two bodies:
`(c * 1.0001 + 0.5) - c * 0.5` (arithmetic only: what it costs beyond the hand-written
loop is the loop machinery) and `tanh(c * 1.0001 + 0.5) - c * 0.5`. Ours is traced once
with `tensor_fori_loop_region` through `Compiler.trace` and run as a compiled
`Executable`; the references are, in the same process:

- the same loop hand-written in C++ with the same C library call (the driver
  bench/control_flow_bench_driver.cpp, built with
  `cmake --build build/release --target control_flow_bench_driver`, opened by ctypes);
- `jax.lax.fori_loop` under `jax.jit` with float64 enabled, one thread (skipped with a
  message when JAX is not installed; JAX compiles the body to machine code and has its
  own tanh, so its values are compared within a tolerance);
- a Python loop of NumPy operations on the array.

The results of ours, the hand-written loop and NumPy are checked equal bit for bit (tanh
through the C library on both sides; NumPy's own tanh is compared within a tolerance)
before anything is timed. The protocol of bench_protocol.py holds: pinned to one core,
one thread everywhere, the collector off while timing, JAX waited for; after a warm-up
each side runs in 7 interleaved rounds, and the minimum and the median per iteration are
printed with the ratios ours / reference. Run from the repository root, after
`pip install .`:

    python3 -P bench/control_flow_bench.py [path/to/libcontrol_flow_bench_driver.so]

With JAX in a virtual environment that sees the system's packages (and so the installed
morvex), run that environment's python instead.
"""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("NumPy is not installed: control_flow_bench.py skipped")
    sys.exit(0)

import morvex as mx  # noqa: E402

STEPS = 100_000
N = 16
ROUNDS = 7
BODIES = {
    "arithmetic": (0, lambda c: (c * 1.0001 + 0.5) - c * 0.5),
    "tanh": (1, lambda c: (c * 1.0001 + 0.5).tanh() - c * 0.5),
}


def load_driver():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/libcontrol_flow_bench_driver.so"
    if not os.path.exists(path):
        print(f"driver {path} not found: build it with "
              "`cmake --build build/release --target control_flow_bench_driver`")
        sys.exit(1)
    driver = ctypes.CDLL(path)
    driver.control_flow_bench_hand_loop.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t,
                                                    ctypes.c_size_t]
    driver.control_flow_bench_hand_loop.restype = None
    return driver


def ours(body):
    def traced(x):
        return mx.tensor_fori_loop_region(0, STEPS, lambda i, c: body(c), x, [])

    executable = mx.Compiler().trace(traced, [("x", [N])]).compile()
    return lambda t: executable({"x": t})


def hand(driver, kind):
    def run(x):
        buffer = (ctypes.c_double * N)(*x)
        driver.control_flow_bench_hand_loop(kind, buffer, N, STEPS)
        return np.frombuffer(buffer, dtype=np.float64).copy()

    return run


def numpy_loop(name):
    def run(x):
        c = x.copy()
        if name == "tanh":
            for _ in range(STEPS):
                c = np.tanh(c * 1.0001 + 0.5) - c * 0.5
        else:
            for _ in range(STEPS):
                c = (c * 1.0001 + 0.5) - c * 0.5
        return c

    return run


def jax_loop(jax, name):
    import jax.numpy as jnp

    def step(i, c):
        if name == "tanh":
            return jnp.tanh(c * 1.0001 + 0.5) - c * 0.5
        return (c * 1.0001 + 0.5) - c * 0.5

    compiled = jax.jit(lambda c: jax.lax.fori_loop(0, STEPS, step, c))
    return lambda x: np.asarray(compiled(x).block_until_ready())


SCAN_STEPS = 20_000


def ours_scan():
    """A scan of the arithmetic body whose output per step is the sum of the new carry."""
    def body(i, c):
        n = (c * 1.0001 + 0.5) - c * 0.5
        return n, n.sum()

    graph = mx.TensorTraceGraph()
    carry, outputs = mx.tensor_scan_region(0, SCAN_STEPS, body, graph.input("x", [N]), [])
    executable = graph._as_program([carry, outputs]).compile()
    return lambda t: executable({"x": t})


def ours_fori_of_scan_body():
    """The counted loop with the scan's body, without its output."""
    def traced(x):
        return mx.tensor_fori_loop_region(0, SCAN_STEPS, lambda i, c: (c * 1.0001 + 0.5) - c * 0.5, x, [])

    executable = mx.Compiler().trace(traced, [("x", [N])]).compile()
    return lambda t: executable({"x": t})


def jax_scan(jax):
    import jax.numpy as jnp

    def step(c, _):
        n = (c * 1.0001 + 0.5) - c * 0.5
        return n, jnp.sum(n)

    compiled = jax.jit(lambda c: jax.lax.scan(step, c, None, length=SCAN_STEPS))
    return lambda x: [np.asarray(r) for r in jax.block_until_ready(compiled(x))]


def scan_section(jax, x, tensor):
    """The scan with a scalar output per step against JAX's `lax.scan`, and our counted loop
    with the same body: a scan step should cost the loop's step plus writing its output."""
    scan, fori = ours_scan(), ours_fori_of_scan_body()
    carry, outputs = scan(tensor)
    want = x.copy()
    sums = []
    for _ in range(SCAN_STEPS):
        want = (want * 1.0001 + 0.5) - want * 0.5
        sums.append(float(np.sum(want)))
    if np.array(carry.to_flat_list()).tobytes() != want.tobytes():
        raise SystemExit("scan: ours differs from NumPy's carry")
    np.testing.assert_allclose(outputs.to_flat_list(), sums, rtol=1e-13, atol=1e-13)
    sides = {"ours scan": lambda: scan(tensor), "ours fori, same body": lambda: fori(tensor)}
    if jax is not None:
        theirs = jax_scan(jax)
        jax_carry, jax_outputs = theirs(jax.numpy.asarray(x))
        np.testing.assert_allclose(jax_carry, want, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(jax_outputs, sums, rtol=1e-12, atol=1e-12)
        argument = jax.numpy.asarray(x)
        sides["jax.lax.scan"] = lambda: theirs(argument)
    summary = {side: t.scaled(1e9 / SCAN_STEPS) for side, t in protocol.interleaved(sides, ROUNDS).items()}
    print(f"\nscan of {SCAN_STEPS} steps, body (c * 1.0001 + 0.5) - c * 0.5, output sum(new carry) per step")
    for side, t in summary.items():
        line = f"  {side:20s} {t.min:9.1f} / {t.median:9.1f} ns"
        if side != "ours scan":
            line += f"   ours scan / {side}: {protocol.ratio_text(summary['ours scan'], t)}"
        print(line)


def main():
    driver = load_driver()
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    if jax is None:
        print("JAX is not installed: the JAX column is skipped")
    x = np.random.default_rng(0).uniform(-2, 2, N)
    tensor = mx.Tensor([N], x.tolist())
    print(f"fori loops of {STEPS} steps on {N} float64 elements, core {core}, {protocol.load_note()}; "
          f"ns per iteration (min / median of {ROUNDS} rounds)")
    for name, (kind, body) in BODIES.items():
        sides = {"ours": (ours(body), tensor), "hand-written C++": (hand(driver, kind), x),
                 "NumPy loop": (numpy_loop(name), x)}
        if jax is not None:
            sides["jax.lax.fori_loop"] = (jax_loop(jax, name), jax.numpy.asarray(x))

        # Results first: ours equals the hand-written loop bit for bit.
        want = sides["hand-written C++"][0](x)
        got = np.array(sides["ours"][0](tensor).to_flat_list())
        if got.tobytes() != want.tobytes():
            raise SystemExit(f"{name}: ours differs from the hand-written loop: {got} vs {want}")
        numpy_result = sides["NumPy loop"][0](x)
        if name == "arithmetic":
            assert numpy_result.tobytes() == want.tobytes(), "NumPy differs from the hand-written loop"
        else:
            np.testing.assert_allclose(numpy_result, want, rtol=1e-12, atol=1e-12)
        if jax is not None:
            np.testing.assert_allclose(sides["jax.lax.fori_loop"][0](sides["jax.lax.fori_loop"][1]), want,
                                       rtol=1e-12, atol=1e-12)

        calls = {side: (lambda run=run, argument=argument: run(argument)) for side, (run, argument) in sides.items()}
        summary = {side: t.scaled(1e9 / STEPS) for side, t in protocol.interleaved(calls, ROUNDS).items()}
        print(f"\nbody: {name}")
        for side, t in summary.items():
            line = f"  {side:18s} {t.min:9.1f} / {t.median:9.1f} ns"
            if side != "ours":
                line += f"   ours / {side}: {protocol.ratio_text(summary['ours'], t)}"
            print(line)
        mine, written = summary["ours"], summary["hand-written C++"]
        print(f"  loop machinery beyond the hand-written loop: {mine.min - written.min:.1f} ns per iteration (min), "
              f"{mine.median - written.median:.1f} (median)")
    scan_section(jax, x, tensor)


if __name__ == "__main__":
    main()
