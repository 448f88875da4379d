"""Batched solves on a GPU: 1,000 systems of 32 x 32 with one right-hand side, float32 and
float64, compiled for "cuda" by morvex against JAX's batched `jnp.linalg.solve` on the
same GPU. Goal (not gating): within 3 times JAX. Our solve issues one LU factorisation
and one triangular solve per matrix on one stream, by design; JAX calls a batched
routine.

Each side is timed per call from host arrays to a host result (morvex: the inputs
uploaded, the plan run, the output read back; JAX: `jax.device_put` of the inputs, the
jitted solve, `block_until_ready` and the copy back), after a warm-up, interleaved, over
seven runs. Both sides' solutions are checked against NumPy's before anything is timed
(1e-3 relative in float32, 1e-9 in float64). The process pins itself to one core.
Skipped, with a note, where morvex cannot compile for a CUDA device or JAX has no GPU.
Run with `python3 -P bench/cuda_linalg_bench.py` from the repository root.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

import numpy as np  # noqa: E402

from morvex import _morvex as mx  # noqa: E402

BATCH, N = 1000, 32


def jax_on_gpu():
    try:
        import jax
    except ImportError:
        return None
    jax.config.update("jax_enable_x64", True)
    try:
        return jax if jax.devices("gpu") else None
    except RuntimeError:
        return None


def main():
    core = protocol.pin_to_one_core()
    try:
        mx.Compiler().trace(lambda x: x * 2.0, [("x", [1])]).compile("cuda")
    except ValueError as error:
        print(f"skipped: no CUDA device can be used here: {error}")
        return
    jax = jax_on_gpu()
    if jax is None:
        print("skipped: JAX with a GPU is not installed here")
        return
    import jax.numpy as jnp

    rng = np.random.default_rng(61)
    print(f"1,000 solves of 32 x 32 on the GPU, pinned to CPU {core} (ms per call); ratio: morvex / JAX of the minima")
    for dtype, precision, element, tolerance in [("float32", None, mx.float32, 1e-3),
                                                 ("float64", "float64", mx.float64, 1e-9)]:
        a = rng.uniform(-1.0, 1.0, size=(BATCH, N, N)) + 8.0 * np.eye(N)
        b = rng.uniform(-1.0, 1.0, size=(BATCH, N, 1))
        expected = np.linalg.solve(a, b)
        graph = mx.TensorTraceGraph()
        x = graph.input("a", [BATCH, N, N], element)
        y = graph.input("b", [BATCH, N, 1], element)
        ours = graph._compile([x.solve(y)], ["a", "b"], "cuda", 0, precision)
        inputs = [mx.Tensor(list(v.shape), v.ravel().tolist(), element) for v in (a, b)]
        solve = jax.jit(jnp.linalg.solve)
        host = (a.astype(dtype), b.astype(dtype))

        def run_ours():
            return np.array(ours(inputs)[0].to_flat_list())

        def run_jax():
            return np.asarray(solve(*(jax.device_put(v) for v in host)).block_until_ready())

        scale = np.max(np.abs(expected))
        for name, run in (("morvex", run_ours), ("JAX", run_jax)):
            if not np.allclose(run().ravel(), expected.ravel(), rtol=0.0, atol=tolerance * scale):
                sys.exit(f"{name}'s {dtype} solutions disagree with NumPy's")
        times = protocol.interleaved({"morvex": run_ours, "JAX": run_jax})
        ours_time, jax_time = times["morvex"], times["JAX"]
        print(f"{dtype}: morvex {ours_time.min * 1e3:.2f} (median {ours_time.median * 1e3:.2f}), "
              f"JAX {jax_time.min * 1e3:.2f} (median {jax_time.median * 1e3:.2f}), "
              f"ratio {ours_time.min / jax_time.min:.2f}")


if __name__ == "__main__":
    main()
