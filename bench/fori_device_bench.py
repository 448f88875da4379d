"""A counted loop on the GPU: 1,000 steps of `c * 0.5 + w * sin(c)` over a float64 carry
of 10^6 elements, compiled for "cuda" (one device kernel for the whole loop, one thread per
carry element), against `jax.jit` of `jax.lax.fori_loop` on the GPU. Goal: within 1.5
times JAX (not gating: this machine class has no GPU; the figure is for a GPU run).

Both sides take host arrays and return host arrays, so both pay the same copies. Before
timing, both results agree within 1e-10. The protocol of bench_protocol.py holds for the
host side (pinned to one core, one thread, the collector off while timing, JAX waited
for); each side is warmed up and timed in 7 interleaved rounds, minimum and median in ms.
Skipped with a message where no CUDA device can be used or JAX has no GPU backend. Run
from the repository root, after `pip install .`:

    python3 -P bench/fori_device_bench.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("NumPy is not installed: fori_device_bench.py skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402

STEPS = 1000
N = 1_000_000


def ours():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [N], mx.float64)
    w = graph.input("w", [N], mx.float64)
    loop = mx.tensor_fori_loop_region(0, STEPS, lambda i, c, w: c * 0.5 + w * c.sin(), x, [w])
    try:
        return graph._compile([loop], ["x", "w"], "cuda", 0, "float64")
    except ValueError as error:
        message = str(error)
        if message.startswith("CUDA driver library is unavailable") or "CUDA_ERROR_NO_DEVICE" in message:
            print(f"no CUDA device can be used here: fori_device_bench.py skipped ({message})")
            sys.exit(0)
        raise


def theirs():
    try:
        import jax
    except ImportError:
        print("JAX is not installed: fori_device_bench.py skipped")
        sys.exit(0)
    jax.config.update("jax_enable_x64", True)
    if not any(device.platform == "gpu" for device in jax.devices()):
        print("JAX has no GPU backend here: fori_device_bench.py skipped")
        sys.exit(0)
    import jax.numpy as jnp

    @jax.jit
    def loop(x, w):
        return jax.lax.fori_loop(0, STEPS, lambda i, c: c * 0.5 + w * jnp.sin(c), x)

    return lambda x, w: np.asarray(loop(x, w).block_until_ready())


def main():
    core = protocol.pin_to_one_core()
    device_loop = ours()
    jax_loop = theirs()
    rng = np.random.default_rng(5)
    x, w = rng.uniform(-1, 1, N), rng.uniform(-0.5, 0.5, N)
    inputs = [mx.Tensor([N], x.tolist(), mx.float64), mx.Tensor([N], w.tolist(), mx.float64)]
    mine = np.array(device_loop(inputs)[0].to_flat_list())
    assert np.allclose(mine, jax_loop(x, w), rtol=0, atol=1e-10), "the results differ"
    times = protocol.interleaved({"ours": lambda: device_loop(inputs), "jax": lambda: jax_loop(x, w)})
    print(f"fori of {STEPS} steps over {N} float64 elements on the GPU, core {core}, ms (min / median)")
    for name, t in times.items():
        print(f"  {name:5s} {t.min * 1e3:9.2f} / {t.median * 1e3:9.2f}")
    print(f"  ours / jax (medians) {times['ours'].median / times['jax'].median:.2f} (goal: at most 1.5)")


if __name__ == "__main__":
    main()
