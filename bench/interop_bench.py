"""Cost of moving tensors across the buffer protocol, and of printing them.

Measures, in one process run against NumPy:
- export: `numpy.asarray(t)` and `memoryview(t)` of float64 tensors of 10 to 10^7
  elements (both must copy nothing: the time per call stays flat as the size grows);
  the reference is `memoryview(a)` of a NumPy array of the same size;
- import: `Tensor._from_buffer(a)` of a C-contiguous float64 NumPy array of 10^6
  elements (one copy into the tensor's own storage) against `numpy.array(a, copy=True)`
  (goal: within 1.2x);
- repr of a 10^6-element float64 tensor (goal: under 1 ms), with `repr(a)` of the NumPy
  array beside it.

Protocol: pinned to one core, one thread, float64 on both sides, a warm-up call, then the
minimum and median of at least five runs (each the mean over a batch of calls); results
are checked equal before anything is timed. Needs NumPy (skips cleanly without it). Run
with `python3 -P bench/interop_bench.py` from the repository root.
"""

import os

for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

try:
    import numpy as np
except ImportError:
    print("interop_bench: NumPy is not installed; skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402

RUNS = 7


def pin_to_one_core():
    core = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    return core


def timed(call, batch):
    """Seconds per call: warm-up, then RUNS batches; (minimum, median)."""
    call()
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        for _ in range(batch):
            call()
        samples.append((time.perf_counter() - start) / batch)
    return min(samples), statistics.median(samples)


def report(name, ours, reference):
    print(f"{name:46s} ours {ours[0] * 1e6:10.3f} us (median {ours[1] * 1e6:10.3f})   "
          f"reference {reference[0] * 1e6:10.3f} us   ratio {ours[0] / reference[0]:6.2f}")


def export_benchmark():
    print("export (zero copy): time per call by element count")
    flat = {}
    for count in (10, 10**3, 10**5, 10**7):
        a = np.arange(count, dtype=np.float64)
        t = mx.Tensor._from_buffer(a)
        shared = np.asarray(t)
        assert shared.__array_interface__["data"][0] == np.asarray(t).__array_interface__["data"][0]
        assert np.array_equal(shared, a)
        asarray = timed(lambda: np.asarray(t), 2000)
        view = timed(lambda: memoryview(t), 20000)
        reference = timed(lambda: memoryview(a), 20000)
        report(f"numpy.asarray(t), {count:>8} elements", asarray, reference)
        report(f"memoryview(t),    {count:>8} elements", view, reference)
        flat[count] = (asarray[0], view[0])
    small, large = flat[10], flat[10**7]
    print(f"  10^7 / 10 elements: asarray {large[0] / small[0]:.2f}, memoryview {large[1] / small[1]:.2f} "
          "(flat when nothing is copied)")


def import_benchmark():
    a = np.random.default_rng(0).standard_normal(10**6)
    t = mx.Tensor._from_buffer(a)
    assert np.array_equal(np.asarray(t), a)
    ours = timed(lambda: mx.Tensor._from_buffer(a), 20)
    reference = timed(lambda: np.array(a, copy=True), 20)
    print("import (one copy):")
    report("Tensor._from_buffer(a), 10^6 float64", ours, reference)
    print(f"  goal: within 1.2x of numpy.array(a, copy=True); measured {ours[0] / reference[0]:.2f}")


def repr_benchmark():
    a = np.linspace(-1.0, 1.0, 10**6)
    t = mx.Tensor._from_buffer(a)
    assert "..." in repr(t) and repr(t).startswith("Tensor([-1.")
    ours = timed(lambda: repr(t), 200)
    reference = timed(lambda: repr(a), 200)
    print("repr:")
    report("repr(t), 10^6 float64", ours, reference)
    print(f"  goal: under 1 ms; measured {ours[0] * 1e3:.4f} ms")


def main():
    core = pin_to_one_core()
    print(f"interop_bench: pinned to core {core}, NumPy {np.__version__}")
    export_benchmark()
    import_benchmark()
    repr_benchmark()


if __name__ == "__main__":
    main()
