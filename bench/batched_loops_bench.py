"""Batched loops: a counted loop and a while loop batched by `_inline_batched`, against a
Python loop of calls of the compiled unbatched program and against JAX.

(a) A fori loop of 1,000 steps over a carry of 16 float64 elements with the body
`tanh(c * w + 0.5) - c * 0.5` (w shared), batched over B = 64 members whose initial carries
differ. The batched program runs the loop once with a carry of [64, 16].
(b) A while loop of Newton steps x = 0.5 * (x + a / x) for sqrt(a) on 16 float64 elements,
from x = 1, until every element has converged (|x * x - a| <= 1e-12 * a), batched over
B = 64 members whose a spans different magnitudes, so that members need between 4 and 20
iterations: the batched program is a masked while that runs until the last member has
converged while the finished ones keep their carry.

Each is traced once on a `TensorTraceGraph` with `tensor_fori_loop_region` or
`tensor_while_loop_region`, batched with the carry (a) or a (b) mapped, and compiled once.
References, in the same run: a Python loop of 64 calls of the compiled unbatched program
(one member per call, inputs made before timing); `jax.jit(jax.vmap(f))` with
`jax.lax.fori_loop` / `jax.lax.while_loop`; and a Python loop of 64 calls of `jax.jit(f)`.
Goals: each batched program at least 5 times faster than our own loop of calls; (a) within
3 times JAX's vmap (our tanh is the C library's, JAX's its own vectorised one). Every ratio
is printed.

The protocol of bench_protocol.py holds: pinned to one core, one thread everywhere (XLA's
CPU client single-threaded), float64 on both sides (`jax_enable_x64`), the collector off
while timing, JAX waited for; after a warm-up the batched program and the loop of calls
take turns in 7 rounds, and the minimum and median are printed. Before anything is timed,
the batched programs are checked equal bit for bit to the loops of calls, and JAX's
results within 1e-12 relative (its tanh is not the C library's). Where JAX is missing its
columns are skipped with a note. Run from the repository root, after `pip install .` (JAX
installed beside it):

    python3 -P bench/batched_loops_bench.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

import numpy as np  # noqa: E402

# The conversions, JAX and the timing of the MLP vmap benchmark beside this file.
from vmap_bench import flat, jax, jnp, mx, tensor, timed  # noqa: E402

BATCH = 64
N = 16
STEPS = 1000
TOLERANCE = 1e-12


def staged(build, names):
    """The unbatched program traced over inputs of shape [N] and its output."""
    callee = mx.TensorTraceGraph()
    inputs = [callee.input(name, [N]) for name in names]
    callee._begin_trace()
    try:
        out = build(*inputs)
    finally:
        callee._end_trace()
    return callee, out


def programs(build, names, mapped):
    """The compiled unbatched program, and the compiled batched one with the inputs flagged
    in `mapped` carrying the batch axis."""
    callee, out = staged(build, names)
    unbatched = callee._compile_cpu([out], names)
    target = mx.TensorTraceGraph()
    bindings = [target.input(name, [BATCH, N] if m else [N]) for name, m in zip(names, mapped)]
    ((batched, is_mapped),) = callee._inline_batched(names, bindings, list(mapped), BATCH, [out])
    assert is_mapped and batched.shape == [BATCH, N]
    return unbatched, target._compile_cpu([batched], names)


def fori_body(i, c, w):
    return (c * w + 0.5).tanh() - c * 0.5


def newton_converging(x, a):
    return ((x * x - a).abs() > a * TOLERANCE).any()


def newton_step(x, a):
    return (x + a / x) * 0.5


def newton_iterations(a):
    """The iterations the while loop runs for one member, counted in NumPy."""
    x, count = np.ones_like(a), 0
    while (np.abs(x * x - a) > a * TOLERANCE).any():
        x, count = (x + a / x) * 0.5, count + 1
    return count


def batch_and_loop(batch, loop):
    """The times of the batched program and of the loop of calls, taking turns."""
    times = protocol.interleaved({"batched": batch, "loop": loop})
    return times["batched"], times["loop"]


def row(label, times, extra=""):
    print(f"{label:46s} {times[0] * 1e3:9.3f} / {times[1] * 1e3:9.3f} ms{extra}")


def compare(label, ours, loop, goal):
    """Times of the batched program and of the loop of calls, with their ratio."""
    row(f"{label}: batched program", ours)
    row(f"{label}: loop of {BATCH} unbatched calls", loop,
        f"   loop / batched {loop[1] / ours[1]:6.1f} (min {loop[0] / ours[0]:.1f}; goal: at least {goal})")


def bench_fori(rng):
    print(f"(a) fori of {STEPS} steps, body tanh(c * w + 0.5) - c * 0.5, {N} elements, B = {BATCH}")
    unbatched, batched = programs(
        lambda x, w: mx.tensor_fori_loop_region(0, STEPS, fori_body, x, [w]), ["x", "w"], [True, False])
    starts = rng.uniform(-1.0, 1.0, (BATCH, N))
    w = rng.uniform(-0.9, 0.9, N)
    stacked, shared, members = tensor(starts), tensor(w), [tensor(row) for row in starts]

    def loop():
        return [unbatched([x, shared])[0] for x in members]

    def batch():
        return batched([stacked, shared])[0]

    ours = flat(batch()).reshape(BATCH, N)
    if not np.array_equal(ours.view(np.uint64), np.array([flat(t) for t in loop()]).view(np.uint64)):
        sys.exit("(a) the batched program differs from the loop of calls")
    ours_time, loop_time = batch_and_loop(batch, loop)
    compare("(a)", ours_time, loop_time, 5)
    # The floor of the batched form: the same loop over the same [64, 16] carry with the
    # body tanh(c) alone, whose 1,024,000 tanh go through the same C library function.
    _, tanh_only = programs(lambda x, w: mx.tensor_fori_loop_region(0, STEPS, lambda i, c, w: c.tanh() + w * 0.0,
                                                                    x, [w]), ["x", "w"], [True, False])
    floor = timed(lambda: tanh_only([stacked, shared]))
    row("(a): the same loop with the body tanh(c) alone", floor,
        f"   batched / tanh alone {ours_time[1] / floor[1]:5.2f}; loop / tanh alone {loop_time[1] / floor[1]:5.2f}")
    if jax is None:
        return
    body = lambda c, w: jax.lax.fori_loop(0, STEPS, lambda i, c: jnp.tanh(c * w + 0.5) - c * 0.5, c)  # noqa: E731
    vmapped = jax.jit(jax.vmap(body, in_axes=(0, None)))
    single = jax.jit(body)
    device_starts, device_w = jax.device_put(jnp.asarray(starts)), jax.device_put(jnp.asarray(w))
    device_members = [jax.device_put(jnp.asarray(r)) for r in starts]
    np.testing.assert_allclose(ours, np.asarray(vmapped(device_starts, device_w)), rtol=1e-12, atol=1e-14)
    jax_vmap = timed(lambda: jax.block_until_ready(vmapped(device_starts, device_w)))
    jax_loop = timed(lambda: [jax.block_until_ready(single(x, device_w)) for x in device_members])
    row("(a): jax.jit(jax.vmap(f))", jax_vmap,
        f"   ours / JAX vmap {ours_time[1] / jax_vmap[1]:6.2f} (min {ours_time[0] / jax_vmap[0]:.2f}; goal: at most 3)")
    row(f"(a): loop of {BATCH} jax.jit(f) calls", jax_loop,
        f"   ours / JAX loop {ours_time[1] / jax_loop[1]:6.2f}; our loop / JAX loop {loop_time[1] / jax_loop[1]:6.2f}")


def bench_while(rng):
    # a = 10^e with e per member from 0 to 9.5 (and a little spread within a member). From
    # x = 1 the first step lands near a / 2 and each later one about halves x until it nears
    # sqrt(a), so a member needs a few more than log2(sqrt(a)) iterations.
    exponents = np.linspace(0.0, 9.5, BATCH)[:, None] + rng.uniform(-0.1, 0.1, (BATCH, N))
    a = 10.0 ** exponents
    counts = [newton_iterations(member) for member in a]
    print(f"(b) while loop of Newton steps for sqrt(a), {N} elements, B = {BATCH}, "
          f"members needing {min(counts)} to {max(counts)} iterations")
    unbatched, batched = programs(
        lambda x, a: mx.tensor_while_loop_region(newton_converging, newton_step, x, [a]), ["x", "a"], [False, True])
    ones, stacked, members = tensor(np.ones(N)), tensor(a), [tensor(row) for row in a]

    def loop():
        return [unbatched([ones, m])[0] for m in members]

    def batch():
        return batched([ones, stacked])[0]

    ours = flat(batch()).reshape(BATCH, N)
    if not np.array_equal(ours.view(np.uint64), np.array([flat(t) for t in loop()]).view(np.uint64)):
        sys.exit("(b) the batched program differs from the loop of calls")
    np.testing.assert_allclose(ours, np.sqrt(a), rtol=1e-12)
    ours_time, loop_time = batch_and_loop(batch, loop)
    compare("(b)", ours_time, loop_time, 5)
    if jax is None:
        return

    def newton(x, a):
        return jax.lax.while_loop(lambda x: jnp.any(jnp.abs(x * x - a) > a * TOLERANCE),
                                  lambda x: (x + a / x) * 0.5, x)

    vmapped = jax.jit(jax.vmap(newton, in_axes=(None, 0)))
    single = jax.jit(newton)
    device_ones, device_a = jax.device_put(jnp.ones(N)), jax.device_put(jnp.asarray(a))
    device_members = [jax.device_put(jnp.asarray(r)) for r in a]
    np.testing.assert_allclose(ours, np.asarray(vmapped(device_ones, device_a)), rtol=1e-12)
    jax_vmap = timed(lambda: jax.block_until_ready(vmapped(device_ones, device_a)))
    jax_loop = timed(lambda: [jax.block_until_ready(single(device_ones, m)) for m in device_members])
    row("(b): jax.jit(jax.vmap(f))", jax_vmap,
        f"   ours / JAX vmap {ours_time[1] / jax_vmap[1]:6.2f} (min {ours_time[0] / jax_vmap[0]:.2f})")
    row(f"(b): loop of {BATCH} jax.jit(f) calls", jax_loop,
        f"   ours / JAX loop {ours_time[1] / jax_loop[1]:6.2f}; our loop / JAX loop {loop_time[1] / jax_loop[1]:6.2f}")


def main():
    core = protocol.pin_to_one_core()
    print(f"float64, one thread, core {core}; times min / median of {protocol.RUNS} runs; {protocol.load_note()}")
    bench_fori(np.random.default_rng(0))
    bench_while(np.random.default_rng(1))
    if jax is None:
        print("JAX is not installed: its columns are skipped (install jax for this benchmark only)")


if __name__ == "__main__":
    main()
