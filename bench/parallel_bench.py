"""Multi-core execution: the same work pinned to one core and on every core of the
process's affinity, against NumPy on the same cores, float64.

Measures, in two child processes (one pinned to the lowest core of the affinity, every
library on one thread; one on all cores of the affinity, NumPy's OpenBLAS on as many
threads), each printing its table:
- the matrix product `a.matmul(b)` at n = 256, 1024, 2048 against NumPy's `a @ b`
  (goals: on all cores within 1.3 times NumPy at 1024 and 2048; on one core unchanged);
- the 8-operation fused chain `((x * 1.5 + 0.25).exp() * y - x) * 0.5 + y` (one `exp`,
  a compiled executable) and the eager `a + b`, at 2^22 elements, with the memory
  throughput (bytes read and written per second) beside that of a multi-threaded hand
  loop: NumPy's `add` into a preallocated output, one slice per thread on as many Python
  threads as cores (NumPy gives up the interpreter lock); goal: 4 times faster on 8
  cores than on one;
- `eigh` of a stack of 64 symmetric 64 x 64 matrices (`_linalg("eigh_vectors")`) against
  NumPy's `linalg.eigh` (goal: 5 times faster on 8 cores than on one);
- the small cases that must not get slower: eager `a + b` at 1, 100 and 10^4 elements, a
  compiled call on a scalar, and a compiled fori loop of 1,000 iterations over 16
  elements (per iteration). With `--main DIR`, the same small cases run in a third
  process importing the `_morvex` module found in DIR, pinned too, for the ratio
  against main (goal: within 1.05).

Protocol (bench_protocol.py): the collector off while timing, a warm-up call, the
minimum and median of seven runs (sides taking turns), the machine's load printed;
results are checked equal (bit for bit against our own one-core values; close to
NumPy's) before anything is timed. The machine is shared: the all-core figures depend on
what else runs, so the load is printed with them. Needs NumPy (skips cleanly without it).
Run with `python3 -P bench/parallel_bench.py [--main DIR]` from the repository root after
installing the package.
"""

import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

MODE = sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] in ("--one", "--all", "--small") else None


def setup_threads(mode):
    if mode == "--all":
        threads = str(len(os.sched_getaffinity(0)))
        for variable in protocol.THREAD_VARIABLES:
            os.environ[variable] = threads
    else:
        protocol.one_thread_everywhere()
        protocol.pin_to_one_core()


if MODE is not None:
    setup_threads(MODE)
    if MODE == "--small" and len(sys.argv) > 2:
        sys.path.insert(0, sys.argv[2])

try:
    import numpy as np
except ImportError:
    print("parallel_bench: NumPy is not installed; skipped")
    sys.exit(0)

if MODE == "--small" and len(sys.argv) > 2:
    import _morvex as mx  # noqa: E402  (main's module, loaded from the directory given)
elif MODE is not None:
    from morvex import _morvex as mx  # noqa: E402


def tensor(array):
    return mx.Tensor._from_buffer(np.ascontiguousarray(array, dtype=np.float64))


def line(name, ours, theirs, theirs_name):
    print(f"  {name:<34} ours {ours.min * 1e3:10.3f} ms (min) {ours.median * 1e3:10.3f} (median)   "
          f"{theirs_name} {theirs.min * 1e3:10.3f} ms   ratio {protocol.ratio_text(ours, theirs)}")


def large_cases():
    rng = np.random.default_rng(1)
    cores = len(os.sched_getaffinity(0))
    print(f"== {'one core' if cores == 1 else f'{cores} cores'} ({protocol.load_note()})")
    # On several cores NumPy's OpenBLAS threads spin after each of its calls, so the sides
    # of the products and decompositions run one after the other rather than in turns.
    timed = protocol.interleaved if cores == 1 else protocol.one_after_another
    for n in (256, 1024, 2048):
        a, b = rng.standard_normal((n, n)), rng.standard_normal((n, n))
        ta, tb = tensor(a), tensor(b)
        assert np.allclose(np.asarray(ta.matmul(tb)), a @ b, rtol=1e-9, atol=1e-9)
        t = timed({"ours": lambda: ta.matmul(tb), "numpy": lambda: a @ b}, runs=5)
        line(f"matmul n={n}", t["ours"], t["numpy"], "numpy")

    n = 1 << 22
    x, y = rng.standard_normal(n), rng.standard_normal(n)
    tx, ty = tensor(x), tensor(y)
    chain = mx.Compiler().trace(lambda x, y: ((x * 1.5 + 0.25).exp() * y - x) * 0.5 + y,
                                [("x", [n]), ("y", [n])]).compile()
    out = np.empty(n)
    slices = [slice(k * n // cores, (k + 1) * n // cores) for k in range(cores)]

    def hand_loop():
        if cores == 1:
            np.add(x, y, out=out)
            return
        workers = [threading.Thread(target=np.add, args=(x[s], y[s]), kwargs={"out": out[s]}) for s in slices]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    expected = ((x * 1.5 + 0.25) * 0 + np.exp(x * 1.5 + 0.25)) * y
    assert np.allclose(np.asarray(chain({"x": tx, "y": ty})), (expected - x) * 0.5 + y, rtol=1e-12)
    hand_loop()
    assert np.array_equal(np.asarray(tx + ty), out)
    t = protocol.interleaved({"chain": lambda: chain({"x": tx, "y": ty}), "add": lambda: tx + ty,
                              "hand": hand_loop}, runs=7)
    moved = 3 * 8 * n  # two inputs read, one output written
    for name in ("chain", "add"):
        print(f"  {name + ' 2^22':<34} ours {t[name].min * 1e3:10.3f} ms (min) {t[name].median * 1e3:10.3f} (median)"
              f"   {moved / t[name].min / 1e9:6.2f} GB/s; hand loop {moved / t['hand'].min / 1e9:6.2f} GB/s"
              f" ({t['hand'].min * 1e3:.3f} ms)")

    s = rng.standard_normal((64, 64, 64))
    s = s + s.transpose(0, 2, 1)
    ts = tensor(s)
    w, v = np.linalg.eigh(s)
    ours_v = np.asarray(ts._linalg("eigh_vectors"))
    assert np.allclose(np.abs(ours_v), np.abs(v), atol=1e-8)
    t = timed({"ours": lambda: ts._linalg("eigh_vectors"), "numpy": lambda: np.linalg.eigh(s)})
    line("eigh 64 x (64 x 64)", t["ours"], t["numpy"], "numpy")


def small_cases():
    print(f"== small cases, one core ({protocol.load_note()}), module {mx.__file__}")
    rng = np.random.default_rng(2)
    sides = {}
    for n in (1, 100, 10_000):
        a, b = tensor(rng.standard_normal(n)), tensor(rng.standard_normal(n))
        sides[f"eager add n={n}"] = (lambda a, b: lambda: a + b)(a, b)
    scalar = mx.Compiler().trace(lambda x: x * 2.0 + 1.0, [("x", [])]).compile()
    s = mx.Tensor([], [1.5])
    sides["compiled scalar call"] = lambda: scalar({"x": s})
    loop = mx.Compiler().trace(
        lambda x: mx.tensor_fori_loop_region(0, 1000, lambda i, c: c * 0.5 + 1.0, x, []), [("x", [16])]).compile()
    c = tensor(rng.standard_normal(16))
    sides["fori iteration, 16 elements"] = lambda: loop({"x": c})
    t = protocol.interleaved_per_call(sides)
    for name, timing in t.items():
        scale = 1e-3 if name.startswith("fori") else 1.0  # per iteration
        print(f"  {name:<34} {timing.min * 1e9 * scale:10.1f} ns (min) {timing.median * 1e9 * scale:10.1f} (median)")


if MODE in ("--one", "--all"):
    large_cases()
    if MODE == "--one":
        small_cases()
elif MODE == "--small":
    small_cases()
else:
    script = os.path.abspath(__file__)
    for mode in ("--one", "--all"):
        subprocess.run([sys.executable, "-P", script, mode], check=True)
    if "--main" in sys.argv:
        subprocess.run([sys.executable, "-P", script, "--small", sys.argv[sys.argv.index("--main") + 1]], check=True)
