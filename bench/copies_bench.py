"""Copies against NumPy's: subscription copies, import of a NumPy array, concatenation.

Measures, in one process run, float64 on both sides, time per call:
- `a[::2]` and `a[1:]` of 2^24 elements, against NumPy's `a[::2].copy()` and `a[1:].copy()`;
- `m[:, 1:]` of a 4096 x 4096 matrix, against `m[:, 1:].copy()`;
- `morvex.array(a)` of a NumPy array of 2^24 elements, against `numpy.array(a)`;
- `morvex.concat([x, y], 0)` of two halves of 2^22 to 2^26 elements in all, against
  `numpy.concatenate([x, y])`.

Goal: each within 2 times NumPy's copy. Both sides write new results of the same size on
every call (ours may take the block that the previous call's result freed, NumPy asks
the C library for fresh memory); the sources are made once.

Protocol (bench_protocol.py): pinned to one core, one thread for every library, the
collector off while timing, a warm-up call, then the minimum and median of seven runs
(each the mean over a batch of calls of about 20 ms, ours and NumPy's batches taking
turns) for both sides; every result is checked bit for bit against NumPy's before
anything is timed. Needs NumPy (skips cleanly without it). Run with
`python3 -P bench/copies_bench.py` from the repository root after installing the package.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("copies_bench: NumPy is not installed; skipped")
    sys.exit(0)

import morvex  # noqa: E402
from morvex import _morvex as mx  # noqa: E402


def cases(rng):
    """(name, ours, NumPy's): each side a call that makes a new result."""
    a_np = rng.standard_normal(2**24)
    m_np = rng.standard_normal((4096, 4096))
    a, m = mx.Tensor._from_buffer(a_np), mx.Tensor._from_buffer(m_np)
    out = [
        ("a[::2], 2^24", lambda: a[::2], lambda: a_np[::2].copy()),
        ("a[1:], 2^24", lambda: a[1:], lambda: a_np[1:].copy()),
        ("m[:, 1:], 4096 x 4096", lambda: m[:, 1:], lambda: m_np[:, 1:].copy()),
        ("morvex.array(a), 2^24", lambda: morvex.array(a_np), lambda: np.array(a_np)),
    ]
    for power in range(22, 27):
        half = 2 ** (power - 1)
        x_np, y_np = rng.standard_normal(half), rng.standard_normal(half)
        x, y = mx.Tensor._from_buffer(x_np), mx.Tensor._from_buffer(y_np)
        out.append((f"concat of two halves, 2^{power}", lambda x=x, y=y: mx.concat([x, y], 0),
                    lambda x=x_np, y=y_np: np.concatenate([x, y])))
    return out


def check(name, ours, reference):
    got = np.asarray(ours)
    assert got.shape == reference.shape and got.dtype == reference.dtype, name
    assert np.array_equal(got.view(np.uint64), reference.view(np.uint64)), name


def main():
    core = protocol.pin_to_one_core()
    print(f"copies_bench: pinned to core {core}, NumPy {np.__version__}, {protocol.load_note()}; "
          "ms per call, min / median")
    rng = np.random.default_rng(0)
    table = cases(rng)
    for name, ours, reference in table:
        check(name, ours(), reference())
    worst = 0.0
    for name, ours, reference in table:
        timed = protocol.interleaved_per_call({"ours": ours, "numpy": reference})
        mine, theirs = timed["ours"], timed["numpy"]
        worst = max(worst, mine.min / theirs.min)
        print(f"{name:32s} ours {mine.min * 1e3:8.2f} / {mine.median * 1e3:8.2f}   "
              f"NumPy {theirs.min * 1e3:8.2f} / {theirs.median * 1e3:8.2f}   "
              f"ratio {protocol.ratio_text(mine, theirs)}")
    print(f"goal: every copy within 2x of NumPy's; the largest ratio of minima is {worst:.2f}")


if __name__ == "__main__":
    main()
