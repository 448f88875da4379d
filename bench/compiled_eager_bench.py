"""Single-operation compiled programs against NumPy, per call.

The companion of compiled_eager_bench.cpp (compiled against eager, inside the core): here
each program is compiled from Python (`Compiler().trace(f, ...).compile()`) and called as
a user calls it (`executable({"x": x, ...})`), against the same NumPy operation, for
float32 and float64 inputs of 2^10, 2^14, 2^18 and 2^22 elements: x + 1, x * y, exp(x),
tanh(x), where(c, x, y) with a bool c, x cast to the other float dtype and sum(x).

Goal: within 1.2 times NumPy, except where exactness costs: exp and tanh are the C
library's, bit for bit (NumPy uses vectorised approximations of its own), and the sum adds
strictly in order (NumPy sums pairwise, vectorised); those rows are reported as they are.

Protocol (bench_protocol.py): pinned to one core, one thread for every library, the
collector off while timing, a warm-up call, then the minimum and median of seven runs
(each the mean over a batch of calls, both sides' batches taking turns). Before anything
is timed the results are checked: equal bits where both sides compute the same IEEE
operations, close otherwise. Needs NumPy (skips cleanly without it). Run with
`python3 -P bench/compiled_eager_bench.py` from the repository root after installing the
package; `--quick` runs 2^10 and 2^14 only.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("compiled_eager_bench: NumPy is not installed; skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402

DTYPES = {np.float32: mx.float32, np.float64: mx.float64}


def other(np_dtype):
    return np.float64 if np_dtype is np.float32 else np.float32


def cases():
    """(name, traced function, its inputs, NumPy's function, exact)."""
    return [
        ("x + 1", lambda x: x + 1, "x", lambda x: x + x.dtype.type(1), True),
        ("x * y", lambda x, y: x * y, "xy", lambda x, y: x * y, True),
        ("exp(x)", lambda x: x.exp(), "x", np.exp, False),
        ("tanh(x)", lambda x: x.tanh(), "x", np.tanh, False),
        ("where(c, x, y)", lambda c, x, y: mx.where(c, x, y), "cxy", np.where, True),
        ("cast", None, "x", None, True),
        ("sum(x)", lambda x: x.sum(), "x", np.sum, False),
    ]


def main():
    quick = "--quick" in sys.argv[1:]
    core = protocol.pin_to_one_core()
    print(f"compiled_eager_bench.py: core {core}, NumPy {np.__version__}, {protocol.load_note()}; "
          "times per call in microseconds")
    print(f"{'operation':15s} {'type':4s} {'elements':>8s} {'ours min':>10s} {'median':>10s} {'NumPy min':>10s} "
          f"{'median':>10s} {'ratio':>7s} {'median':>7s}")
    rng = np.random.default_rng(0)
    sizes = [1 << 10, 1 << 14] if quick else [1 << 10, 1 << 14, 1 << 18, 1 << 22]
    for name, function, names, reference, exact in cases():
        for np_dtype in (np.float32, np.float64):
            for n in sizes:
                arrays = {
                    "x": rng.uniform(-2, 2, n).astype(np_dtype),
                    "y": rng.uniform(-2, 2, n).astype(np_dtype),
                    "c": rng.integers(0, 2, n).astype(np.bool_),
                }
                dtype = {**DTYPES, np.bool_: mx.bool_}
                declarations = [(k, [n], dtype[arrays[k].dtype.type]) for k in names]
                if name == "cast":
                    target = other(np_dtype)
                    traced, numpy_call = (lambda x, t=DTYPES[target]: x.astype(t)), (
                        lambda x, t=target: x.astype(t))
                else:
                    traced, numpy_call = function, reference
                executable = mx.Compiler().trace(traced, declarations).compile()
                inputs = {k: mx.Tensor._from_buffer(arrays[k]) for k in names}
                operands = [arrays[k] for k in names]
                ours = lambda e=executable, i=inputs: e(i)  # noqa: E731
                theirs = lambda f=numpy_call, a=operands: f(*a)  # noqa: E731
                got, want = np.asarray(ours()), np.asarray(theirs())
                if exact:
                    assert got.dtype == want.dtype and np.array_equal(got.view(np.uint8), want.view(np.uint8)), name
                else:
                    tolerance = 1e-5 if np_dtype is np.float32 else 1e-12
                    assert np.allclose(got, want, rtol=tolerance, atol=tolerance * max(1.0, n ** 0.5)), name
                measured = protocol.interleaved_per_call({"ours": ours, "NumPy": theirs})
                mine, peer = measured["ours"], measured["NumPy"]
                print(f"{name:15s} {'f32' if np_dtype is np.float32 else 'f64':4s} {n:8d} {mine.min * 1e6:10.2f} "
                      f"{mine.median * 1e6:10.2f} {peer.min * 1e6:10.2f} {peer.median * 1e6:10.2f} "
                      f"{mine.min / peer.min:7.2f} {mine.median / peer.median:7.2f}", flush=True)


if __name__ == "__main__":
    main()
