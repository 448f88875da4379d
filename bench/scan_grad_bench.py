"""The gradient of a scan, against our forward scan and JAX's gradient of `lax.scan`.

The program: a scan over a float64 carry c of 16 elements for T = 10^2, 10^3, 10^4, 10^5
steps, with the body n = tanh(c * w + 0.5) - c * 0.5, the per-step output n * n, and
loss = sum of the final carry + sum of the stacked outputs. Ours is traced once per T with
`tensor_scan_region` on a `TensorTraceGraph`, differentiated by `_symbolic_vjp` (one
ScanVjp group: the body's reverse-mode plan run step by step over square-root carry
checkpoints) and compiled into one `Executable` returning the gradients of the initial
carry and of w. Compared in the same process with:

- our forward program (the loss itself, compiled the same way); goal: the gradient within
  6 times it at every T;
- `jax.jit(jax.grad(loss, argnums=(0, 1)))` over `jax.lax.scan`, float64, one thread
  (skipped with a message where JAX is not installed); its ratio is reported at every T.

Peak live carries: the C++ driver bench/scan_grad_bench_driver.cpp (built with
`cmake --build build/release --target scan_grad_bench_driver`) runs the same gradient
program under the tests' allocator counter and prints the most carry-sized blocks alive
at once; goal O(sqrt T): at most 2 ceil(sqrt T) + 8 (the checkpoints, the recomputed
block, and a few transient values of the step being run). JAX keeps every step's
residuals (O(T)).

The gradients are checked against JAX's (1e-10 relative; both accumulate in their own
order) before anything is timed, and ours against central differences of our forward
program at T = 10^2. The protocol of bench_protocol.py holds: pinned to one core, one
thread everywhere, the collector off while timing, JAX waited for; a warm-up, then 7
interleaved rounds, the minimum and the median printed with the ratios. Run from the
repository root:

    python3 -P bench/scan_grad_bench.py [path/to/scan_grad_bench_driver]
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
    print("NumPy is not installed: scan_grad_bench.py skipped")
    sys.exit(0)

import morvex as mx  # noqa: E402

WIDTH = 16
LENGTHS = [10**2, 10**3, 10**4, 10**5]
X = 0.1 * np.arange(WIDTH) - 0.7
W = 0.5 + 0.03125 * np.arange(WIDTH)


def tensor(array):
    array = np.asarray(array, dtype=np.float64)
    return mx.Tensor(list(array.shape), array.ravel().tolist(), mx.float64)


def body(i, c, w):
    n = (c * w + 0.5).tanh() - c * 0.5
    return n, n * n


def ours(steps):
    """The compiled forward loss and the compiled gradients (x, w) of one trace."""
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [WIDTH])
    w = graph.input("w", [WIDTH])
    carry, outputs = mx.tensor_scan_region(0, steps, body, x, [w])
    loss = carry.sum() + outputs.sum()
    forward = graph._as_program([loss]).compile()
    new, _, gradients = graph._symbolic_vjp([loss], [None], [])
    gradient = new._as_program([gradients["x"], gradients["w"]]).compile()
    inputs = {"x": tensor(X), "w": tensor(W)}
    return (lambda: forward(inputs)), (lambda: gradient(inputs))


def theirs(jax, steps):
    def loss(x, w):
        def step(c, _):
            n = jax.numpy.tanh(c * w + 0.5) - c * 0.5
            return n, n * n

        carry, outputs = jax.lax.scan(step, x, None, length=steps)
        return carry.sum() + outputs.sum()

    x, w = jax.device_put(X), jax.device_put(W)
    grad = jax.jit(jax.grad(loss, argnums=(0, 1))).lower(x, w).compile()
    forward = jax.jit(loss).lower(x, w).compile()
    temp = grad.memory_analysis().temp_size_in_bytes if hasattr(grad, "memory_analysis") else None
    return (lambda: forward(x, w).block_until_ready()), (lambda: [g.block_until_ready() for g in grad(x, w)]), temp


def values(results):
    return [np.array(r.to_flat_list()) for r in results]


def check_against_differences():
    """Our gradients at the shortest T against central differences of our forward program."""
    steps, h = LENGTHS[0], 1e-6
    _, gradient = ours(steps)
    got = values(gradient())
    graph = mx.TensorTraceGraph()
    x, w = graph.input("x", [WIDTH]), graph.input("w", [WIDTH])
    carry, outputs = mx.tensor_scan_region(0, steps, body, x, [w])
    program = graph._as_program([carry.sum() + outputs.sum()]).compile()

    def loss(a, b):
        return program({"x": tensor(a), "w": tensor(b)})[0].to_flat_list()[0]

    for k, array in enumerate((X, W)):
        want = np.zeros(WIDTH)
        for e in range(WIDTH):
            plus, minus = array.copy(), array.copy()
            plus[e] += h
            minus[e] -= h
            moved = [(plus, W), (minus, W)] if k == 0 else [(X, plus), (X, minus)]
            want[e] = (loss(*moved[0]) - loss(*moved[1])) / (2 * h)
        np.testing.assert_allclose(got[k], want, rtol=1e-6, atol=1e-7)


def peak_carries(path):
    """n -> (block, carries at 16 elements, carries at 1031 elements) from the driver."""
    if not os.path.exists(path):
        print(f"driver {path} not found: build it with `cmake --build build/release --target "
              "scan_grad_bench_driver`; peak carries skipped")
        return {}
    output = subprocess.run([path] + [str(n) for n in LENGTHS], capture_output=True, text=True, check=False)
    if output.returncode != 0:
        sys.exit(f"the driver failed:\n{output.stderr}")
    peaks = {}
    for line in output.stdout.splitlines():
        match = re.fullmatch(r"n (\d+) block (\d+) carries16 (\d+) carries1031 (\d+)", line.strip())
        if match:
            n, block, c16, c1031 = map(int, match.groups())
            peaks[n] = (block, c16, c1031)
    return peaks


def main():
    driver = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/scan_grad_bench_driver"
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    print(f"scan_grad_bench: core {core}, {protocol.load_note()}")
    print(f"scan over {WIDTH} float64 elements, body n = tanh(c * w + 0.5) - c * 0.5, output n * n,")
    print("loss = sum(final carry) + sum(outputs); gradients of x and w; times in microseconds (min / median)")
    if jax is None:
        print("JAX is not installed: its columns are skipped")
    check_against_differences()
    peaks = peak_carries(driver)
    met = True
    for steps in LENGTHS:
        forward, gradient = ours(steps)
        sides = {"forward": forward, "gradient": gradient}
        temp = None
        if jax is not None:
            jax_forward, jax_gradient, temp = theirs(jax, steps)
            mine = values(gradient())
            peer = [np.asarray(g) for g in jax_gradient()]
            for a, b in zip(mine, peer):
                np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)
            sides["JAX forward"] = jax_forward
            sides["JAX gradient"] = jax_gradient
        t = {name: v.scaled(1e6) for name, v in protocol.interleaved_per_call(sides, run_seconds=0.05).items()}
        line = (f"T={steps:>6}  forward {t['forward'].min:9.1f} / {t['forward'].median:9.1f}"
                f"  gradient {t['gradient'].min:9.1f} / {t['gradient'].median:9.1f}"
                f"  gradient/forward {protocol.ratio_text(t['gradient'], t['forward'])}")
        ratio = t["gradient"].min / t["forward"].min
        met = met and ratio <= 6.0
        if jax is not None:
            line += (f"\n          JAX forward {t['JAX forward'].min:9.1f} / {t['JAX forward'].median:9.1f}"
                     f"  JAX gradient {t['JAX gradient'].min:9.1f} / {t['JAX gradient'].median:9.1f}"
                     f"  ours/JAX gradient {protocol.ratio_text(t['gradient'], t['JAX gradient'])}")
            if temp is not None:
                line += f"  XLA temp {temp / 1024:.1f} KiB"
        if steps in peaks:
            block, c16, c1031 = peaks[steps]
            goal = 2 * block + 8
            line += f"\n          peak live carries {c16} (128 B blocks), {c1031} (1031-element run); goal <= {goal}"
            met = met and c1031 <= goal
        print(line, flush=True)
    print(f"\ngoals (gradient within 6 times our forward scan, peak carries O(sqrt T)): {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
