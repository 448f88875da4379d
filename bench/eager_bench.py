"""Eager `Tensor` operations against NumPy, per call.

Measures, in one process run, float64 on both sides:
- `a + b`, `a * 2.0`, `a.exp()`, `a.sum()` and `a.relu()` for 1, 100, 10^4 and 10^6
  elements, against `a + b`, `a * 2.0`, `numpy.exp(a)`, `a.sum()` and
  `numpy.maximum(a, 0.0)`;
- `a @ b` of 4 x 4, 64 x 64 and 256 x 256 matrices against NumPy's `a @ b`.

Goals: at most 1.5 times NumPy's time per call at the small sizes; large element-wise
arithmetic within 1.2 times. The exponential stays the C library's, bit for bit (checked
here against `math.exp`), where NumPy uses its own vectorised one; the sum adds strictly
in order (NumPy sums pairwise, vectorised) and the matrix product accumulates each element
in ascending inner index; those rows are reported as they are.

Protocol (bench_protocol.py): pinned to one core, one thread for every library, the
collector off while timing, a warm-up call, then the minimum and median of seven runs
(each the mean over a batch of calls, ours and NumPy's batches taking turns) for both
sides; the results are checked before
anything is timed (equal bits where both sides compute the same IEEE operations, close
otherwise). Needs NumPy (skips cleanly without it). Run with
`python3 -P bench/eager_bench.py` from the repository root after installing the package.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("eager_bench: NumPy is not installed; skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402


def tensor(array):
    return mx.Tensor._from_buffer(np.ascontiguousarray(array, dtype=np.float64))


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def check(name, ours, reference, exact):
    got = np.asarray(ours)
    if exact:
        assert np.array_equal(bits(got), bits(reference)), name
    else:
        assert np.allclose(got, reference, rtol=1e-12, atol=1e-12), name


def sequential_sum(values):
    total = -0.0
    for x in values.tolist():
        total += x
    return total


def cases(rng):
    """(operation, size label, ours, NumPy's, exact, extra check)."""
    out = []
    for count in (1, 100, 10**4, 10**6):
        a_np, b_np = rng.uniform(-2, 2, count), rng.uniform(-2, 2, count)
        a, b = tensor(a_np), tensor(b_np)
        label = f"{count}"
        out.append(("a + b", label, lambda a=a, b=b: a + b, lambda a=a_np, b=b_np: a + b, True, None))
        out.append(("a * 2.0", label, lambda a=a: a * 2.0, lambda a=a_np: a * 2.0, True, None))

        def exp_check(ours, a=a_np):
            picks = np.linspace(0, len(a) - 1, min(len(a), 1000)).astype(int)
            library = np.array([math.exp(x) for x in a[picks]])
            assert np.array_equal(bits(np.asarray(ours)[picks]), bits(library)), "exp is the C library's"

        out.append(("exp(a)", label, lambda a=a: a.exp(), lambda a=a_np: np.exp(a), False, exp_check))

        def sum_check(ours, a=a_np):
            if len(a) <= 10**4:
                assert ours.item() == sequential_sum(a), "the sum adds in order"

        out.append(("a.sum()", label, lambda a=a: a.sum(), lambda a=a_np: a.sum(), False, sum_check))
        out.append(("relu(a)", label, lambda a=a: a.relu(), lambda a=a_np: np.maximum(a, 0.0), True, None))
    for n in (4, 64, 256):
        a_np, b_np = rng.uniform(-1, 1, (n, n)), rng.uniform(-1, 1, (n, n))
        a, b = tensor(a_np), tensor(b_np)
        out.append(("a @ b", f"{n}x{n}", lambda a=a, b=b: a @ b, lambda a=a_np, b=b_np: a @ b, False, None))
    return out


def main():
    core = protocol.pin_to_one_core()
    print(f"eager_bench: core {core}, NumPy {np.__version__}, float64, {protocol.load_note()}; "
          "times per call in microseconds")
    print(f"{'operation':10s} {'size':>9s} {'ours min':>10s} {'median':>10s} {'NumPy min':>10s} {'median':>10s} "
          f"{'ratio':>7s} {'median':>7s}")
    for name, label, ours, reference, exact, extra in cases(np.random.default_rng(0)):
        result = ours()
        check(f"{name} {label}", result, reference(), exact)
        if extra is not None:
            extra(result)
        measured = protocol.interleaved_per_call({"ours": ours, "NumPy": reference})
        mine, theirs = measured["ours"], measured["NumPy"]
        print(f"{name:10s} {label:>9s} {mine.min * 1e6:10.3f} {mine.median * 1e6:10.3f} {theirs.min * 1e6:10.3f} "
              f"{theirs.median * 1e6:10.3f} {mine.min / theirs.min:7.2f} {mine.median / theirs.median:7.2f}")


if __name__ == "__main__":
    main()
