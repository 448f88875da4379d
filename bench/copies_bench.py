"""Copies against NumPy's: subscription copies, import of a NumPy array, concatenation.

Measures, in one process run, float64 on both sides, time per call:
- `a[::2]` and `a[1:]` of 2^24 elements, against NumPy's `a[::2].copy()` and `a[1:].copy()`;
- `m[:, 1:]` of a 4096 x 4096 matrix, against `m[:, 1:].copy()`;
- `morvex.array(a)` of a NumPy array of 2^24 elements, against `numpy.array(a)`;
- `morvex.concat([x, y], 0)` of two halves of 2^22 to 2^26 elements in all, against
  `numpy.concatenate([x, y])`;
- small copies, whose time is the call's own work: `a[5]`, `a[2:10]` of 1,024 elements and
  `m[3]` of 32 x 32 (against NumPy's `.copy()` of the same selection), `morvex.array(v)` of
  16 float64 and 16 float32 elements (against `numpy.array(v)`), and the concatenation of
  two pieces of 8 (against `numpy.concatenate`), each printed in microseconds beside its
  time at 8ed1f30, before copies went through the strided copy (`BEFORE`).

Goal: each large copy within 2 times NumPy's copy; each small copy as fast as at 8ed1f30.
Both sides write new results of the same size on every call (ours may take the block that
the previous call's result freed, NumPy asks the C library for fresh memory); the sources
are made once.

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


# Microseconds per call of the small copies at 8ed1f30, the figures they are held to: the
# minimum and the median of the minima of 16 processes of that build, each timing the rows
# as below, taking turns with processes of later builds on one quiet core (the machine of
# bench/README.md's figures; absolute times differ on other machines). A run's minimum is
# compared with the median, the minimum a typical process of that build measured.
BEFORE = {
    "a[5], 1,024": (0.258, 0.269),
    "m[3], 32 x 32": (0.351, 0.360),
    "a[2:10], 1,024": (0.551, 0.590),
    "morvex.array(v), 16 float64": (0.481, 0.504),
    "morvex.array(v), 16 float32": (0.485, 0.510),
    "concat of two pieces of 8": (1.830, 1.886),
}


# The time a batch of small copies is sized for. The protocol sizes a batch by one call
# timed just after a collection, which leaves the caches cold: a copy of a few hundred
# nanoseconds then takes ten microseconds or more, so this gives batches of about 20 ms of
# warm calls, as the large copies have.
SMALL_RUN_SECONDS = 0.5


def small_cases(rng):
    """(name, ours, NumPy's) of the small copies, named as in `BEFORE`."""
    a_np, m_np = rng.standard_normal(1024), rng.standard_normal((32, 32))
    v64 = rng.standard_normal(16)
    v32 = v64.astype(np.float32)
    x_np, y_np = rng.standard_normal(8), rng.standard_normal(8)
    a, m = mx.Tensor._from_buffer(a_np), mx.Tensor._from_buffer(m_np)
    x, y = mx.Tensor._from_buffer(x_np), mx.Tensor._from_buffer(y_np)
    return [
        ("a[5], 1,024", lambda: a[5], lambda: a_np[5, ...].copy()),
        ("m[3], 32 x 32", lambda: m[3], lambda: m_np[3].copy()),
        ("a[2:10], 1,024", lambda: a[2:10], lambda: a_np[2:10].copy()),
        ("morvex.array(v), 16 float64", lambda: morvex.array(v64), lambda: np.array(v64)),
        ("morvex.array(v), 16 float32", lambda: morvex.array(v32), lambda: np.array(v32)),
        ("concat of two pieces of 8", lambda: mx.concat([x, y], 0), lambda: np.concatenate([x_np, y_np])),
    ]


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
    bits = {8: np.uint64, 4: np.uint32}[got.itemsize]
    assert np.array_equal(got.view(bits), reference.view(bits)), name


def main():
    core = protocol.pin_to_one_core()
    print(f"copies_bench: pinned to core {core}, NumPy {np.__version__}, {protocol.load_note()}; "
          "ms per call, min / median")
    rng = np.random.default_rng(0)
    table, small = cases(rng), small_cases(rng)
    for name, ours, reference in table + small:
        check(name, ours(), reference())
    worst = 0.0
    for name, ours, reference in table:
        timed = protocol.interleaved_per_call({"ours": ours, "numpy": reference})
        mine, theirs = timed["ours"], timed["numpy"]
        worst = max(worst, mine.min / theirs.min)
        print(f"{name:32s} ours {mine.min * 1e3:8.2f} / {mine.median * 1e3:8.2f}   "
              f"NumPy {theirs.min * 1e3:8.2f} / {theirs.median * 1e3:8.2f}   "
              f"ratio {protocol.ratio_text(mine, theirs)}")
    print(f"goal: every large copy within 2x of NumPy's; the largest ratio of minima is {worst:.2f}")
    print("small copies, us per call, min / median")
    for name, ours, reference in small:
        timed = protocol.interleaved_per_call({"ours": ours, "numpy": reference},
                                              run_seconds=SMALL_RUN_SECONDS)
        mine, theirs = timed["ours"].scaled(1e6), timed["numpy"].scaled(1e6)
        before = protocol.Timing(*BEFORE[name])
        print(f"{name:32s} ours {mine.min:6.3f} / {mine.median:6.3f}   at 8ed1f30 {before.min:6.3f} / "
              f"{before.median:6.3f} (ratio {mine.min / before.median:5.2f})   NumPy {theirs.min:6.3f} / "
              f"{theirs.median:6.3f}   ratio {protocol.ratio_text(mine, theirs)}")
    print("goal: every small copy as fast as at 8ed1f30 (ratio to its figure about 1 or below)")


if __name__ == "__main__":
    main()
