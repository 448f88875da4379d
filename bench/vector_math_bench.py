"""Eager elementary functions against NumPy and JAX, in nanoseconds per element.

Measures, in one process run: `a.tanh()`, `a.exp()`, `a.log()`, `a.expm1()` and
`a.log1p()` of eager tensors of 10^3, 10^4 and 10^6 elements, float64 and float32,
against `numpy.tanh(a)` etc. and `jax.jit(jnp.tanh)` etc. (JAX where installed). Ours give
the C library's bits (checked here against `math.tanh` etc., float32 as the float64
function of the widened value rounded once); NumPy and JAX use their own vectorised
functions with other bits, so their results are only checked close.

Goals (per element, on a processor with AVX2): tanh at most 10 ns and exp at most 2.5 ns,
float64 and float32. The C++ driver
vector_math_bench (`cmake --build build/release --target vector_math_bench`) times every
kernel the processor runs (AVX2 and AVX-512), marking the one each function runs on,
against the library call, and is run at the
end when built.

Protocol (bench_protocol.py): pinned to one core, one thread for every library (XLA's CPU
client single-threaded), the collector off while timing, JAX waited for, a warm-up call,
then the minimum and median of seven runs (each the mean over a batch of calls, the sides'
batches taking turns). Run from the repository root after installing the package, JAX
from its own virtual environment: `python -P bench/vector_math_bench.py [driver path]`.
"""

import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("vector_math_bench: NumPy is not installed; skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402

FUNCTIONS = {
    "tanh": (math.tanh, (-3.0, 3.0)),
    "exp": (math.exp, (-3.0, 3.0)),
    "log": (math.log, (0.01, 3.0)),
    "expm1": (math.expm1, (-3.0, 3.0)),
    "log1p": (math.log1p, (-0.99, 3.0)),
}
GOALS = {"tanh": 10.0, "exp": 2.5}
SIZES = (10**3, 10**4, 10**6)


def library_bits(name, values, dtype):
    """The C library function of the widened values, rounded once to `dtype`."""
    function = FUNCTIONS[name][0]
    return np.array([function(float(x)) for x in values], dtype=np.float64).astype(dtype)


def check(name, ours, values, dtype):
    picks = np.linspace(0, len(values) - 1, min(len(values), 2000)).astype(int)
    got = np.asarray(ours)[picks]
    expected = library_bits(name, values[picks], dtype)
    if not np.array_equal(got.view(np.uint8), expected.view(np.uint8)):
        sys.exit(f"{name} ({dtype.__name__}) differs from the C library")


def main():
    driver = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/vector_math_bench"
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    print(f"vector_math_bench: core {core}, NumPy {np.__version__}, "
          f"{'JAX ' + jax.__version__ if jax is not None else 'JAX not installed (its columns skipped)'}, "
          f"{protocol.load_note()}")
    print("ns per element, min / median; ratios ours / theirs of the medians")
    rng = np.random.default_rng(0)
    header = f"{'function':8s} {'dtype':7s} {'n':>8s} {'ours':>15s} {'NumPy':>15s} {'ours/NumPy':>10s}"
    if jax is not None:
        header += f" {'JAX':>15s} {'ours/JAX':>9s}"
    print(header)
    missed = []
    for name, (_, (low, high)) in FUNCTIONS.items():
        numpy_function = getattr(np, name)
        jax_function = jax.jit(getattr(jax.numpy, name)) if jax is not None else None
        for dtype in (np.float64, np.float32):
            for n in SIZES:
                values = rng.uniform(low, high, n).astype(dtype)
                tensor = mx.Tensor._from_buffer(values)
                ours = lambda t=tensor, name=name: getattr(t, name)()  # noqa: E731
                check(name, ours(), values, dtype)
                sides = {"ours": ours, "NumPy": lambda v=values, f=numpy_function: f(v)}
                if jax is not None:
                    device = jax.device_put(values)
                    np.testing.assert_allclose(np.asarray(jax_function(device)), library_bits(name, values, dtype),
                                               rtol=1e-5 if dtype == np.float32 else 1e-12)
                    sides["JAX"] = lambda d=device, f=jax_function: f(d).block_until_ready()
                measured = protocol.interleaved_per_call(sides)
                ns = {side: t.scaled(1e9 / n) for side, t in measured.items()}
                line = (f"{name:8s} {dtype.__name__:7s} {n:8d} {ns['ours'].min:7.2f} /{ns['ours'].median:6.2f} "
                        f"{ns['NumPy'].min:7.2f} /{ns['NumPy'].median:6.2f} "
                        f"{ns['ours'].median / ns['NumPy'].median:10.2f}")
                if jax is not None:
                    line += (f" {ns['JAX'].min:7.2f} /{ns['JAX'].median:6.2f} "
                             f"{ns['ours'].median / ns['JAX'].median:9.2f}")
                goal = GOALS.get(name)
                if goal is not None:
                    line += f"   goal <= {goal}: {'met' if ns['ours'].min <= goal else 'NOT met'}"
                    if ns["ours"].min > goal:
                        missed.append(f"{name} {dtype.__name__} {n}")
                print(line)
    if os.path.exists(driver):
        print()
        sys.stdout.flush()
        subprocess.run([driver], check=True)
    else:
        print(f"\nthe per-kernel driver {driver} is not built (`cmake --build build/release --target "
              "vector_math_bench`); per-kernel figures skipped")
    print("\ngoals (tanh <= 10 ns, exp <= 2.5 ns per element): " + ("met" if not missed else "NOT met: " + ", ".join(missed)))


if __name__ == "__main__":
    main()
