"""Jitted subscripts against the same subscripts run eagerly, and their gradients.

Measures, in one process run, time per call with warm programs:
- `x[1:]`, `x[::2]`, `x[::-1]` of a vector and `m[:, 1:]`, `m[:, ::2]`, `m[1:-1, 1:-1]`,
  `m[::2, ::2]` of a square matrix of about as many elements, at 2^17, 2^20 and 2^24
  elements (2^24 with `--large`), in float64 and float32: `jit(lambda x: x[key])(x)`
  against the eager `x[key]`;
- the gradient of `(x[key] * 2.0).sum()` under `jit` against the gradient of the same loss
  through `x[1:]` (of `m[:, 1:]` for a matrix), in float64.

Goals: every jitted subscript within 1.25 times the eager one, every gradient within 1.5
times the gradient through `x[1:]`. Every jitted result is checked bit for bit against the
eager one and NumPy's before anything is timed; a gradient is checked against its values
(2 where the subscript reads an element, 0 elsewhere).

With `--memory`, prints instead the peak resident memory of a fresh process that makes a
2^24-element float64 vector and calls `x[::2]` jitted (and, in another process, eagerly)
twice: the peak above the memory resident before the calls, in MiB. The jitted call, its
trace and compilation included, makes no copy of its source and holds no index list as
long as its result, so both peaks are about the result's 64 MiB.

Protocol (bench_protocol.py): pinned to one core, one thread for every library, the
collector off while timing, a warm-up call, then the minimum and median of seven runs
(each a batch of calls of about 20 ms, jitted and eager batches taking turns). Needs NumPy
(skips cleanly without it). Run with `python3 -P bench/subscript_bench.py` from the
repository root after installing the package.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("subscript_bench: NumPy is not installed; skipped")
    sys.exit(0)

import morvex as mx  # noqa: E402

VECTOR_KEYS = {"x[1:]": np.s_[1:], "x[::2]": np.s_[::2], "x[::-1]": np.s_[::-1]}
MATRIX_KEYS = {
    "m[:, 1:]": np.s_[:, 1:],
    "m[:, ::2]": np.s_[:, ::2],
    "m[1:-1, 1:-1]": np.s_[1:-1, 1:-1],
    "m[::2, ::2]": np.s_[::2, ::2],
}


def tensor(array):
    return mx.array(array)


def bits(t):
    return np.ascontiguousarray(np.asarray(t)).view(np.uint8)


def subscript_rows(exponent, dtype):
    rng = np.random.default_rng(exponent)
    n = 2**exponent
    side = int(round(n**0.5))
    vector = rng.standard_normal(n).astype(dtype)
    matrix = rng.standard_normal((side, side)).astype(dtype)
    rows = []
    for keys, source in ((VECTOR_KEYS, vector), (MATRIX_KEYS, matrix)):
        x = tensor(source)
        for name, key in keys.items():
            jitted = mx.jit(lambda v, key=key: v[key])
            ours, eager = jitted(x), x[key]
            if not (np.array_equal(bits(ours), bits(eager)) and np.array_equal(bits(ours), np.ascontiguousarray(source[key]).view(np.uint8))):
                raise SystemExit(f"{name} at 2^{exponent} {dtype.__name__}: jitted result differs")
            times = protocol.interleaved_per_call({"jit": lambda: jitted(x), "eager": lambda: x[key]})
            rows.append((name, times["jit"], times["eager"]))
    return rows


def gradient_rows(exponent):
    rng = np.random.default_rng(exponent)
    n = 2**exponent
    side = int(round(n**0.5))
    rows = []
    for keys, shape, reference in ((VECTOR_KEYS, (n,), np.s_[1:]), (MATRIX_KEYS, (side, side), np.s_[:, 1:])):
        source = rng.standard_normal(shape)
        x = tensor(source)
        base = mx.jit(mx.grad(lambda v: (v[reference] * 2.0).sum()))
        for name, key in keys.items():
            grad = mx.jit(mx.grad(lambda v, key=key: (v[key] * 2.0).sum()))
            expected = np.zeros(shape)
            expected[key] = 2.0
            if not np.array_equal(np.asarray(grad(x)), expected):
                raise SystemExit(f"gradient of {name} at 2^{exponent}: wrong values")
            times = protocol.interleaved_per_call({"grad": lambda: grad(x), "base": lambda: base(x)})
            rows.append((name, times["grad"], times["base"]))
    return rows


def peak_above_source(mode):
    """Peak resident MiB above the resident memory before the calls, in a fresh process
    (see the docstring): the peak is reset through /proc/self/clear_refs first."""
    script = f"""
import morvex as mx
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))
x = mx.Tensor.zeros([2**24]) + 1.0
f = (lambda v: v[::2]) if {mode!r} == "eager" else mx.jit(lambda v: v[::2])
with open("/proc/self/clear_refs", "w") as f_:
    f_.write("5")
before = status("VmRSS")
for _ in range(2):
    y = f(x)
    del y
print((status("VmHWM") - before) / 1024)
"""
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main():
    core = protocol.pin_to_one_core()
    if "--memory" in sys.argv:
        print(f"x[::2] of 2^24 float64, peak MiB above the memory resident before the calls: jitted {peak_above_source('jit'):.0f}, "
              f"eager {peak_above_source('eager'):.0f}")
        return
    print(f"subscript_bench: core {core}; {protocol.load_note()}")
    exponents = (17, 20, 24) if "--large" in sys.argv else (17, 20)
    print("jitted / eager subscript (min, median ms; ratio of minima / of medians):")
    for exponent in exponents:
        for dtype in (np.float64, np.float32):
            for name, ours, eager in subscript_rows(exponent, dtype):
                print(f"  2^{exponent} {dtype.__name__:7} {name:14} jit {ours.min * 1e3:8.3f} {ours.median * 1e3:8.3f}"
                      f"  eager {eager.min * 1e3:8.3f} {eager.median * 1e3:8.3f}  {protocol.ratio_text(ours, eager)}")
    print("gradient of (x[key] * 2.0).sum() / the same through x[1:] (m[:, 1:] for a matrix), jitted, float64:")
    for exponent in exponents:
        for name, grad, base in gradient_rows(exponent):
            print(f"  2^{exponent} {name:14} grad {grad.min * 1e3:8.3f} {grad.median * 1e3:8.3f}"
                  f"  base {base.min * 1e3:8.3f} {base.median * 1e3:8.3f}  {protocol.ratio_text(grad, base)}")


if __name__ == "__main__":
    main()
