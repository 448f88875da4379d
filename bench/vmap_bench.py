"""A small MLP forward pass batched by `_inline_batched`, against a Python loop of the
unbatched program and against `jax.jit(jax.vmap(f))`.

Program: f(x) = tanh(x @ W1 + b1) @ W2 + b2 for one example x of 64 features, hidden
width 128, one output, float64. morvex records f once on a `TensorTraceGraph`, batches it
over B = 256 examples with `_inline_batched` (x mapped, the parameters shared) and
compiles the batched program once; a call runs all 256 examples. The per-example loop
compiles the unbatched program once and calls it 256 times, one example per call (the
inputs are made before timing). JAX runs `jax.jit(jax.vmap(f, in_axes=(0, None, None,
None, None)))`. Goal: the batched program at least 20 times faster than the loop; the
ratio to JAX is reported (ours / JAX: below 1 is faster). A last line times the hidden
layer's tanh alone, which bounds what any batched form can gain over the loop.

The protocol of bench_protocol.py holds: pinned to one core, one thread everywhere (XLA's
CPU client single-threaded), float64 on both sides (`jax_enable_x64`), the collector off
while timing, JAX waited for; after a warm-up the batched program and the loop take turns
in 7 rounds, and the minimum and median are printed. Before anything is timed, the batched
program is checked equal bit for bit to the loop, and JAX's results within 1e-12 relative
(its matrix products use fused multiply-adds, ours do not). JAX is needed only here; where
it is missing its column is skipped with a note. Run from the repository root, after
`pip install .` (JAX installed beside it):

    python3 -P bench/vmap_bench.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

import numpy as np  # noqa: E402

from morvex import _morvex as mx  # noqa: E402

jax = protocol.load_jax()
jnp = None
if jax is not None:
    import jax.numpy as jnp

BATCH = 256
FEATURES, HIDDEN, OUTPUTS = 64, 128, 1
PARAMS = {"w1": [FEATURES, HIDDEN], "b1": [HIDDEN], "w2": [HIDDEN, OUTPUTS], "b2": [OUTPUTS]}


def forward(x, w1, b1, w2, b2, tanh):
    """The network for one example, written once for both libraries."""
    return tanh(x @ w1 + b1) @ w2 + b2


def tensor(array):
    return mx.Tensor(list(array.shape), np.ascontiguousarray(array, dtype=np.float64).ravel().tolist())


def flat(t):
    return np.array(t.to_flat_list())


def morvex_programs():
    """The unbatched program compiled, and the batched one compiled."""
    callee = mx.TensorTraceGraph()
    x = callee.input("x", [FEATURES])
    params = {name: callee.input(name, shape) for name, shape in PARAMS.items()}
    out = forward(x.reshape([1, FEATURES]), *params.values(), lambda t: t.tanh())
    unbatched = callee._compile_cpu([out], ["x", *PARAMS])

    target = mx.TensorTraceGraph()
    bindings = [target.input("xs", [BATCH, FEATURES])] + [target.input(n, s) for n, s in PARAMS.items()]
    ((batched, mapped),) = callee._inline_batched(["x", *PARAMS], bindings, [True] + [False] * len(PARAMS), BATCH,
                                                  [out])
    assert mapped and batched.shape == [BATCH, 1, OUTPUTS]
    return unbatched, target._compile_cpu([batched], ["xs", *PARAMS])


def timed(run):
    """Minimum and median seconds of one call, after a warm-up."""
    return protocol.interleaved({"run": run})["run"]


def main():
    core = protocol.pin_to_one_core()
    rng = np.random.default_rng(0)
    xs = rng.uniform(-1.0, 1.0, (BATCH, FEATURES))
    arrays = {name: rng.uniform(-1.0, 1.0, shape) / np.sqrt(shape[0]) for name, shape in PARAMS.items()}
    params = [tensor(a) for a in arrays.values()]
    examples = [tensor(row) for row in xs]
    stacked = tensor(xs)

    unbatched, batched = morvex_programs()

    def loop():
        return [unbatched([x, *params])[0] for x in examples]

    def batch():
        return batched([stacked, *params])[0]

    ours = flat(batch()).reshape(BATCH, OUTPUTS)
    looped = np.array([flat(t) for t in loop()]).reshape(BATCH, OUTPUTS)
    if not np.array_equal(ours.view(np.uint64), looped.view(np.uint64)):
        sys.exit("the batched program differs from the per-example loop")

    print(f"MLP {FEATURES}-{HIDDEN}-{OUTPUTS}, tanh, B = {BATCH} examples, float64, core {core}; "
          f"{protocol.load_note()}")
    times = protocol.interleaved({"batched": batch, "loop": loop})
    batch_time, loop_time = times["batched"], times["loop"]
    print(f"batched program, ms (min / median)          {batch_time[0] * 1e3:8.3f} / {batch_time[1] * 1e3:8.3f}")
    print(f"loop of {BATCH} unbatched calls, ms (min / median) {loop_time[0] * 1e3:8.3f} / {loop_time[1] * 1e3:8.3f}"
          f"   loop / batched {loop_time[1] / batch_time[1]:6.1f} (goal: at least 20)")

    # The floor of any batched form: the hidden layer's 32,768 tanh, which the loop computes
    # too, through the same C library function.
    floor_graph = mx.TensorTraceGraph()
    hidden = floor_graph.input("h", [BATCH, HIDDEN])
    tanh_only = floor_graph._compile_cpu([hidden.tanh()], ["h"])
    hidden_values = tensor(rng.uniform(-1.0, 1.0, (BATCH, HIDDEN)))
    floor = timed(lambda: tanh_only([hidden_values]))
    print(f"the {BATCH * HIDDEN} tanh alone, ms (min / median)   {floor[0] * 1e3:8.3f} / {floor[1] * 1e3:8.3f}"
          f"   loop / tanh alone {loop_time[1] / floor[1]:6.1f}")

    if jax is None:
        print("JAX is not installed: its column is skipped (install jax for this benchmark only)")
        return
    device = [jax.device_put(jnp.asarray(a)) for a in arrays.values()]
    device_xs = jax.device_put(jnp.asarray(xs))
    vmapped = jax.jit(jax.vmap(lambda x, *p: forward(x, *p, jnp.tanh), in_axes=(0, None, None, None, None)))
    theirs = np.asarray(vmapped(device_xs, *device)).reshape(BATCH, OUTPUTS)
    np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-14)
    jax_time = timed(lambda: jax.block_until_ready(vmapped(device_xs, *device)))
    print(f"jax.jit(jax.vmap(f)), ms (min / median)     {jax_time[0] * 1e3:8.3f} / {jax_time[1] * 1e3:8.3f}"
          f"   ours / JAX {batch_time[1] / jax_time[1]:6.2f}")


if __name__ == "__main__":
    main()
