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

Protocol (bench_protocol.py): pinned to one core, one thread, the collector off while
timing, float64 on both sides, a warm-up call, then the minimum and median of seven runs
(each the mean over a batch of calls) for both sides; results are checked equal before
anything is timed. Needs NumPy (skips cleanly without it). Run with
`python3 -P bench/interop_bench.py` from the repository root.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("interop_bench: NumPy is not installed; skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402


def timed(call, batch):
    """Seconds per call over batches of `batch` calls, after a warm-up: minimum, median."""
    return protocol.batched(call, batch)


def report(name, ours, reference):
    print(f"{name:46s} ours {ours.min * 1e6:10.3f} / {ours.median * 1e6:10.3f} us   "
          f"reference {reference.min * 1e6:10.3f} / {reference.median * 1e6:10.3f} us   "
          f"ratio {protocol.ratio_text(ours, reference)}")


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
        flat[count] = (asarray.min, view.min)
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
    print(f"  goal: within 1.2x of numpy.array(a, copy=True); measured {ours.min / reference.min:.2f}")


def repr_benchmark():
    a = np.linspace(-1.0, 1.0, 10**6)
    t = mx.Tensor._from_buffer(a)
    assert "..." in repr(t) and repr(t).startswith("Tensor([-1.")
    ours = timed(lambda: repr(t), 200)
    reference = timed(lambda: repr(a), 200)
    print("repr:")
    report("repr(t), 10^6 float64", ours, reference)
    print(f"  goal: under 1 ms; measured {ours.min * 1e3:.4f} ms")


def main():
    core = protocol.pin_to_one_core()
    print(f"interop_bench: pinned to core {core}, NumPy {np.__version__}, {protocol.load_note()}; "
          "min / median per call")
    export_benchmark()
    import_benchmark()
    repr_benchmark()


if __name__ == "__main__":
    main()
