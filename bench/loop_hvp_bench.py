"""The Hessian-vector product through a counted loop, against our own gradient and JAX's
Hessian-vector product.

The program: a fori loop of 1,000 steps over a float64 carry c of 16 elements with the body
tanh(c * w + 0.5) - c * 0.5 and loss = sum(c_n * c_n). Ours is traced once with
`tensor_fori_loop_region` on a `TensorTraceGraph`, differentiated by `_symbolic_vjp` (one
ForiVjp group) and that gradient graph by `_symbolic_jvp` along tangents of x and w (the
forward loop's Fori and ForiJvp nodes for the loss's cotangent, and a ForiVjp and a
ForiVjpJvp group: the loop's reverse sweep in forward mode over square-root checkpoints of
(carry, tangent) pairs), compiled into one `Executable` each for the
forward loss, the gradient and the HVP. Compared in the same process with
`jax.jit(jax.jvp(jax.grad(loss)))` over `jax.lax.fori_loop`, float64, one thread (skipped
with a message where JAX is not installed).

The same product as the gradient of a gradient ("RoR", reverse over reverse): s = <grad,
(tx, tw)> traced on the gradient graph and differentiated again by `_symbolic_vjp`, which
turns the ForiVjp group into a ForiVjpJvp group and a ForiJvp node; against JAX's
`jax.jit(jax.grad(lambda x, w: vdot(jax.grad(loss)(x, w), v)))` over the same loop.

Goals: our HVP within 2 times JAX's HVP, and within 4 times our own gradient of the same
loss; our reverse-over-reverse product within 1.5 times our HVP (its ratio to JAX's
reverse-over-reverse product is printed). Peak live (carry, tangent) pairs at 10^5 steps: the C++ driver
bench/loop_hvp_bench_driver.cpp (`cmake --build build/release --target
loop_hvp_bench_driver`) counts the carry-sized blocks alive at once during one HVP run;
goal O(sqrt n): at most 2 (2 ceil(sqrt n) + 8), a carry and a tangent per kept pair.

A labelled diagnostic, not a result: the running cotangent of this loop decays into
subnormal numbers for most of the reverse sweep, which the processor multiplies slowly;
the library computes them exactly, while JAX's CPU runs flush subnormal results to zero
(checked here: JAX gives 0 for the smallest subnormal times 0.75). The driver times the
same HVP in C++ with the processor flushing subnormals (values then differ), and JAX's
forward loop against ours shows what its own tanh costs.

Our HVP is checked against JAX's (1e-10 relative) and against central differences of our
gradient program, and our reverse-over-reverse product against our HVP (1e-12 relative)
and JAX's (1e-10), before anything is timed. The protocol of bench_protocol.py holds: one
core, one thread everywhere, the collector off while timing, JAX waited for; a warm-up,
then 7 interleaved rounds, the minimum and the median printed with the ratios. Run from the
repository root:

    python3 -P bench/loop_hvp_bench.py [path/to/loop_hvp_bench_driver]
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("NumPy is not installed: loop_hvp_bench.py skipped")
    sys.exit(0)

import morvex as mx  # noqa: E402

WIDTH = 16
STEPS = 1000
MEMORY_STEPS = [10**3, 10**4, 10**5]
X = 0.1 * np.arange(WIDTH) - 0.7
W = 0.5 + 0.03125 * np.arange(WIDTH)
TX = np.linspace(-1.0, 1.0, WIDTH)
TW = np.cos(np.arange(WIDTH))


def tensor(array):
    array = np.asarray(array, dtype=np.float64)
    return mx.Tensor(list(array.shape), array.ravel().tolist(), mx.float64)


def square_sum(c):
    return (c * c).sum()


def body(i, c, w):
    return (c * w + 0.5).tanh() - c * 0.5


def ours(steps):
    """The compiled forward loss, gradients (x, w), their tangents along (TX, TW), and the
    gradient of <gradients, (TX, TW)>."""
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [WIDTH])
    w = graph.input("w", [WIDTH])
    loss = square_sum(mx.tensor_fori_loop_region(0, steps, body, x, [w]))
    forward = graph._as_program([loss]).compile()
    reverse, _, gradients = graph._symbolic_vjp([loss], [None], [])
    outputs = [gradients["x"], gradients["w"]]
    gradient = reverse._as_program(outputs).compile()
    tangent_graph, _, tangents = reverse._symbolic_jvp(outputs, {"x": "tx", "w": "tw"})
    hvp = tangent_graph._as_program(tangents).compile()
    weighted = (gradients["x"] * reverse.input("tx", [WIDTH])).sum() + (
        gradients["w"] * reverse.input("tw", [WIDTH])).sum()
    second, _, hessian = reverse._symbolic_vjp([weighted], [None], [])
    ror = second._as_program([hessian["x"], hessian["w"]]).compile()
    inputs = {"x": tensor(X), "w": tensor(W)}
    directions = {**inputs, "tx": tensor(TX), "tw": tensor(TW)}
    return (lambda: forward(inputs)), (lambda: gradient(inputs)), (lambda: hvp(directions)), (
        lambda: ror(directions))


def theirs(jax, steps):
    def loss(x, w):
        c = jax.lax.fori_loop(0, steps, lambda i, c: jax.numpy.tanh(c * w + 0.5) - c * 0.5, x)
        return (c * c).sum()

    grad = jax.grad(loss, argnums=(0, 1))

    def hvp(x, w, tx, tw):
        return jax.jvp(grad, (x, w), (tx, tw))[1]

    def ror(x, w, tx, tw):
        def weighted(x, w):
            gx, gw = grad(x, w)
            return jax.numpy.vdot(gx, tx) + jax.numpy.vdot(gw, tw)

        return jax.grad(weighted, argnums=(0, 1))(x, w)

    x, w, tx, tw = (jax.device_put(a) for a in (X, W, TX, TW))
    compiled = jax.jit(hvp).lower(x, w, tx, tw).compile()
    compiled_ror = jax.jit(ror).lower(x, w, tx, tw).compile()
    forward = jax.jit(loss).lower(x, w).compile()
    return (lambda: [t.block_until_ready() for t in compiled(x, w, tx, tw)],
            lambda: [t.block_until_ready() for t in compiled_ror(x, w, tx, tw)],
            lambda: forward(x, w).block_until_ready())


def values(results):
    return [np.array(r.to_flat_list()) for r in results]


def check_against_differences(gradient_at, hvp):
    h = 1e-5
    up, down = values(gradient_at(X + h * TX, W + h * TW)), values(gradient_at(X - h * TX, W - h * TW))
    for got, a, b in zip(values(hvp()), up, down):
        np.testing.assert_allclose(got, (a - b) / (2 * h), rtol=1e-6, atol=1e-8)


def peak_carries(path):
    if not os.path.exists(path):
        print(f"driver {path} not found: build it with `cmake --build build/release --target "
              "loop_hvp_bench_driver`; peak pairs skipped")
        return {}
    output = subprocess.run([path] + [str(n) for n in MEMORY_STEPS], capture_output=True, text=True, check=False)
    if output.returncode != 0:
        sys.exit(f"the driver failed:\n{output.stderr}")
    peaks = {}
    for line in output.stdout.splitlines():
        match = re.fullmatch(r"n (\d+) block (\d+) carries (\d+)", line.strip())
        if match:
            n, block, carries = map(int, match.groups())
            peaks[n] = (block, carries)
    return peaks


def driver_timing(path):
    """The driver's HVP times in microseconds: IEEE, and with subnormals flushed (or None)."""
    if not os.path.exists(path):
        return None
    output = subprocess.run([path, "--timing", str(STEPS)], capture_output=True, text=True, check=False)
    match = re.search(r"ieee ([\d.]+) ([\d.]+)(?: flushed ([\d.]+) ([\d.]+))?", output.stdout)
    if output.returncode != 0 or not match:
        sys.exit(f"the driver's timing failed:\n{output.stderr}")
    ieee = float(match.group(1))
    flushed = float(match.group(3)) if match.group(3) else None
    return ieee, flushed


def jax_flushes_subnormals(jax):
    tiny = np.array([5e-324 * 4])
    return float(np.asarray(jax.jit(lambda x: x * 0.75)(tiny))[0]) == 0.0


def main():
    driver = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/loop_hvp_bench_driver"
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    print(f"loop_hvp_bench: core {core}, {protocol.load_note()}")
    print(f"fori of {STEPS} steps over {WIDTH} float64 elements, body tanh(c * w + 0.5) - c * 0.5,")
    print("loss = sum(c_n * c_n); HVP with respect to (x, w); times in microseconds (min / median)")
    forward, gradient, hvp, ror = ours(STEPS)

    graph = mx.TensorTraceGraph()
    gx, gw = graph.input("x", [WIDTH]), graph.input("w", [WIDTH])
    loss = square_sum(mx.tensor_fori_loop_region(0, STEPS, body, gx, [gw]))
    reverse, _, grads = graph._symbolic_vjp([loss], [None], [])
    gradient_program = reverse._as_program([grads["x"], grads["w"]]).compile()
    check_against_differences(lambda a, b: gradient_program({"x": tensor(a), "w": tensor(b)}), hvp)
    # Relative to the whole product: its x half decays to subnormal values over 1,000 steps.
    by_ror, by_hvp = np.concatenate(values(ror())), np.concatenate(values(hvp()))
    assert np.abs(by_ror - by_hvp).max() <= 1e-12 * np.abs(by_hvp).max(), "reverse over reverse differs from the HVP"

    sides = {"forward": forward, "gradient": gradient, "HVP": hvp, "RoR": ror}
    if jax is None:
        print("JAX is not installed: its columns are skipped")
    else:
        jax_hvp, jax_ror, jax_forward = theirs(jax, STEPS)
        for ours_side, theirs_side in ((hvp, jax_hvp), (ror, jax_ror)):
            for a, b in zip(values(ours_side()), theirs_side()):
                np.testing.assert_allclose(a, np.asarray(b), rtol=1e-10, atol=1e-12)
        sides["JAX HVP"] = jax_hvp
        sides["JAX RoR"] = jax_ror
        sides["JAX forward"] = jax_forward
    t = {name: v.scaled(1e6) for name, v in protocol.interleaved_per_call(sides, run_seconds=0.05).items()}
    for name, timing in t.items():
        print(f"  {name:<11} {timing.min:9.1f} / {timing.median:9.1f}")
    met = True
    own = t["HVP"].min / t["gradient"].min
    print(f"  HVP / our gradient {protocol.ratio_text(t['HVP'], t['gradient'])} (goal <= 4)")
    print(f"  HVP / our forward  {protocol.ratio_text(t['HVP'], t['forward'])}")
    print(f"  RoR / our HVP      {protocol.ratio_text(t['RoR'], t['HVP'])} (goal <= 1.5)")
    met = met and own <= 4.0
    ror_met = t["RoR"].min / t["HVP"].min <= 1.5
    if jax is not None:
        print(f"  HVP / JAX HVP      {protocol.ratio_text(t['HVP'], t['JAX HVP'])} (goal <= 2)")
        print(f"  RoR / JAX RoR      {protocol.ratio_text(t['RoR'], t['JAX RoR'])}")
        print(f"  forward / JAX forward {protocol.ratio_text(t['forward'], t['JAX forward'])}")
        met = met and t["HVP"].min / t["JAX HVP"].min <= 2.0
    timed = driver_timing(driver)
    if timed is not None and timed[1] is not None:
        ieee, flushed = timed
        print(f"  diagnostic (values differ): the driver's HVP {ieee:.1f} us, with subnormals flushed "
              f"{flushed:.1f} us ({flushed / ieee:.2f} of it)")
        if jax is not None:
            print(f"  diagnostic: JAX flushes subnormal results to zero: {jax_flushes_subnormals(jax)}; "
                  f"our HVP scaled by that share / JAX HVP {t['HVP'].min * flushed / ieee / t['JAX HVP'].min:.2f} (min)")
    for steps, (block, carries) in sorted(peak_carries(driver).items()):
        goal = 2 * (2 * block + 8)
        print(f"  n={steps:>6}  peak live carry-sized values {carries} (pairs {carries / 2:.1f}); goal <= {goal}")
        met = met and carries <= goal
    print(f"\ngoal (RoR within 1.5 times our HVP): {'met' if ror_met else 'NOT met'}")
    print(f"goals (HVP within 2 times JAX's and 4 times our gradient, peak pairs O(sqrt n)): "
          f"{'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
