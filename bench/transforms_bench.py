"""The package's transform layer against JAX: a training step, the dispatch of a jitted
call, and per-example gradients.

1. Step: `morvex.jit(morvex.value_and_grad(loss))` of an MLP 784-256-256-10 (tanh after
   both hidden layers, mean-squared loss, batch 128) against
   `jax.jit(jax.value_and_grad(loss))` over the same parameters (goal: within 1.5 times
   JAX). The loss and the six gradients of both sides are checked against each other
   (1e-9 relative) first.
2. Dispatch: a jitted function of one float64 scalar, `x * 2.0 + 1.0`, called on a
   scalar tensor: the whole call from Python, the cache lookup by signature included,
   against a `jax.jit` function called on a device scalar and waited for (goal: within
   0.5 times JAX's).
3. Per-example gradients of that MLP's loss over 64 examples: `morvex.vmap(morvex.grad(
   loss), in_axes=(None, 0, 0))` against a Python loop of 64 `morvex.grad(loss)` calls
   (goal: 5 times faster; the gradients must be the loop's bit for bit) and against
   `jax.jit(jax.vmap(jax.grad(loss), in_axes=(None, 0, 0)))` (goal: within 2 times).
   The batched program writes 64 copies of every gradient (137 MB of output per call);
   the line after the figures gives the share of the call spent in the three batched
   outer products that make the weight gradients, timed as a program of their own, and
   the time of writing those bytes once (a NumPy fill of a reused array of that size):
   the loop's time over it bounds the speed-up of any batched call that writes its
   results at that rate on this machine.

Protocol (bench_protocol.py): pinned to one core, one thread everywhere (XLA's CPU client
single-threaded), the collector off while timing, JAX results waited for, float64 on both
sides (`jax_enable_x64`), a warm-up first, minimum and median of seven interleaved rounds,
ratios ours / JAX (below 1: faster). JAX is a benchmark-only package: where it is missing
its columns are skipped with a note. Run from the repository root:

    python3 -P bench/transforms_bench.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

import numpy as np  # noqa: E402

import morvex as mx  # noqa: E402

jax = protocol.load_jax()
if jax is not None:
    import jax.numpy as jnp  # noqa: E402

BATCH = 128
EXAMPLES = 64
LAYERS = [784, 256, 256, 10]
NAMES = ["w1", "b1", "w2", "b2", "w3", "b3"]


def loss(p, x, y, tanh):
    """The loss, written once for both libraries."""
    h = tanh(x @ p["w1"] + p["b1"])
    h = tanh(h @ p["w2"] + p["b2"])
    d = h @ p["w3"] + p["b3"] - y
    return (d * d).mean()


def ours_loss(p, x, y):
    return loss(p, x, y, lambda t: t.tanh())


def theirs_loss(p, x, y):
    return loss(p, x, y, jnp.tanh)


def arrays(rng):
    params = {}
    for i in range(3):
        params[f"w{i + 1}"] = rng.uniform(-1.0, 1.0, (LAYERS[i], LAYERS[i + 1])) / np.sqrt(LAYERS[i])
        params[f"b{i + 1}"] = rng.uniform(-0.1, 0.1, LAYERS[i + 1])
    return params


def ms(timing):
    return f"{timing.min * 1e3:8.3f} / {timing.median * 1e3:8.3f} ms"


def us(timing):
    return f"{timing.min * 1e6:7.3f} / {timing.median * 1e6:7.3f} us"


def report(label, ours, theirs, unit, reference="JAX"):
    line = f"{label:<44} morvex {unit(ours)}"
    if theirs is not None:
        line += f"   {reference} {unit(theirs)}   ratio {protocol.ratio_text(ours, theirs)}"
    print(line)


def step_case(params, x, y):
    step = mx.jit(mx.value_and_grad(ours_loss))
    tensors = {name: mx.array(a) for name, a in params.items()}
    tx, ty = mx.array(x), mx.array(y)
    value, grads = step(tensors, tx, ty)
    sides = {"ours": lambda: step(tensors, tx, ty)}
    if jax is not None:
        device = {name: jax.device_put(jnp.asarray(a)) for name, a in params.items()}
        jx, jy = jax.device_put(jnp.asarray(x)), jax.device_put(jnp.asarray(y))
        theirs = jax.jit(jax.value_and_grad(theirs_loss))
        their_value, their_grads = jax.block_until_ready(theirs(device, jx, jy))
        np.testing.assert_allclose(value.item(), float(their_value), rtol=1e-9)
        for name in NAMES:
            np.testing.assert_allclose(np.asarray(grads[name]), np.asarray(their_grads[name]), rtol=1e-9,
                                       atol=1e-12, err_msg=name)
        sides["jax"] = lambda: jax.block_until_ready(theirs(device, jx, jy))
    times = protocol.interleaved_per_call(sides)
    report(f"1. jit(value_and_grad) step, batch {BATCH}", times["ours"], times.get("jax"), ms)


def dispatch_case():
    f = mx.jit(lambda x: x * 2.0 + 1.0)
    scalar = mx.Tensor([], [3.0])
    assert f(scalar).item() == 7.0
    sides = {"ours": lambda: f(scalar)}
    if jax is not None:
        g = jax.jit(lambda x: x * 2.0 + 1.0)
        device = jax.device_put(jnp.float64(3.0))
        assert float(g(device)) == 7.0
        sides["jax"] = lambda: g(device).block_until_ready()
    times = protocol.interleaved_per_call(sides)
    report("2. jitted call on one scalar", times["ours"], times.get("jax"), us)


def outer_products():
    """The weight gradients' batched outer products alone, as one compiled program."""
    def products(h0, h1, h2, d1, d2, d3):
        return [h0.transpose([0, 2, 1]) @ d1, h1.transpose([0, 2, 1]) @ d2, h2.transpose([0, 2, 1]) @ d3]

    shapes = [LAYERS[0], LAYERS[1], LAYERS[2], LAYERS[1], LAYERS[2], LAYERS[3]]
    rng = np.random.default_rng(3)
    operands = [mx.array(rng.uniform(-1, 1, (EXAMPLES, 1, n))) for n in shapes]
    program = mx.jit(products)
    return lambda: program(*operands)


def per_example_case(params, x, y):
    tensors = {name: mx.array(a) for name, a in params.items()}
    xs, ys = mx.array(x[:EXAMPLES, None, :]), mx.array(y[:EXAMPLES, None, :])
    batched = mx.vmap(mx.grad(ours_loss), in_axes=(None, 0, 0))
    gradient = mx.grad(ours_loss)
    members = [(xs[i], ys[i]) for i in range(EXAMPLES)]
    per_example = batched(tensors, xs, ys)
    for i, (xi, yi) in enumerate(members):
        single = gradient(tensors, xi, yi)
        for name in NAMES:
            if np.asarray(single[name]).tobytes() != np.asarray(per_example[name][i]).tobytes():
                sys.exit(f"per-example gradient {name} of example {i} differs from the loop's")
    result_bytes = sum(np.asarray(per_example[name]).nbytes for name in NAMES)
    written = np.zeros(result_bytes // 8)
    sides = {"ours": lambda: batched(tensors, xs, ys),
             "loop": lambda: [gradient(tensors, xi, yi) for xi, yi in members],
             "products": outer_products(),
             "write": lambda: written.fill(0.5)}
    if jax is not None:
        device = {name: jax.device_put(jnp.asarray(a)) for name, a in params.items()}
        jx, jy = jax.device_put(jnp.asarray(x[:EXAMPLES, None, :])), jax.device_put(jnp.asarray(y[:EXAMPLES, None, :]))
        theirs = jax.jit(jax.vmap(jax.grad(theirs_loss), in_axes=(None, 0, 0)))
        their_grads = jax.block_until_ready(theirs(device, jx, jy))
        for name in NAMES:
            np.testing.assert_allclose(np.asarray(per_example[name]), np.asarray(their_grads[name]), rtol=1e-9,
                                       atol=1e-12, err_msg=name)
        sides["jax"] = lambda: jax.block_until_ready(theirs(device, jx, jy))
    times = protocol.interleaved_per_call(sides, run_seconds=0.2)
    report(f"3. per-example gradients, vmap(grad), {EXAMPLES}", times["ours"], times["loop"], ms, "loop")
    if "jax" in times:
        report("   against jax.jit(jax.vmap(jax.grad))", times["ours"], times["jax"], ms)
    share = times["products"].min / times["ours"].min
    print(f"   the weight gradients' outer products alone: {ms(times['products'])}, {share:.0%} of the batched call")
    write = times["write"]
    print(f"   writing the {result_bytes / 1e6:.0f} MB of gradients once: {ms(write)} "
          f"({result_bytes / write.min / 1e9:.1f} GB/s); loop / that = {times['loop'].min / write.min:.2f} (min), "
          f"a bound on the speed-up of a call writing at that rate")


def main():
    core = protocol.pin_to_one_core()
    print(f"transforms_bench: core {core}, {protocol.load_note()}, JAX {jax.__version__ if jax else 'not installed'}")
    if jax is None:
        print("JAX is not installed: its columns are skipped (install jax for this benchmark only)")
    rng = np.random.default_rng(0)
    params = arrays(rng)
    x, y = rng.uniform(-1, 1, (BATCH, LAYERS[0])), rng.uniform(-1, 1, (BATCH, LAYERS[-1]))
    print(f"MLP {'-'.join(map(str, LAYERS))}, tanh, mean-squared loss, float64, one core; times min / median")
    step_case(params, x, y)
    dispatch_case()
    per_example_case(params, x, y)


if __name__ == "__main__":
    main()
