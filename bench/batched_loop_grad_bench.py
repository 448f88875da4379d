"""Per-example gradients through a counted loop: one batched gradient program against a
Python loop of calls of the compiled unbatched gradient program and against JAX.

The program: loss = sum(c_n * c_n) after a fori loop of 1,000 steps over a float64 carry c
of 16 elements with the body tanh(c * w + 0.5) - c * 0.5, traced once with
`tensor_fori_loop_region` on a `TensorTraceGraph` and differentiated by `_symbolic_vjp`
(the forward Fori and one ForiVjp group) into the gradients of x and w. The gradient graph
is batched by `_inline_batched` over B = 64 examples whose initial carries x differ, w
shared, and compiled once: one run gives every example's gradients of x and w, [64, 16]
each (the ForiVjp group runs the whole loop per example, w broadcast to the batch).

References, in the same run: a Python loop of 64 calls of the compiled unbatched gradient
program (one example per call, inputs made before timing) and
`jax.jit(jax.vmap(jax.grad(loss, argnums=(0, 1)), in_axes=(0, None)))` over
`jax.lax.fori_loop`. Goal: the batched program at least 5 times faster than our loop of
calls; the ratio to JAX is printed. Peak memory: the C++ driver
bench/batched_loop_grad_bench_driver.cpp (`cmake --build build/release --target
batched_loop_grad_bench_driver`) counts, at the allocator, the carry-sized values alive at
once in one run of the batched and of the unbatched gradient program (at a width of 1031
elements, a block size nothing else allocates), and the batched peak in bytes is printed
against 64 times the unbatched one.

Before anything is timed, the batched gradients are checked equal bit for bit to the loop
of calls, and JAX's within 1e-10 relative (its tanh is not the C library's). The protocol
of bench_protocol.py holds: one core, one thread everywhere, float64, the collector off
while timing, JAX waited for; a warm-up, then 7 interleaved rounds, the minimum and the
median printed with the ratios. Run from the repository root:

    python3 -P bench/batched_loop_grad_bench.py [path/to/batched_loop_grad_bench_driver]
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("NumPy is not installed: batched_loop_grad_bench.py skipped")
    sys.exit(0)

from morvex import _morvex as mx  # noqa: E402

BATCH = 64
WIDTH = 16
STEPS = 1000


def tensor(array):
    array = np.asarray(array, dtype=np.float64)
    return mx.Tensor(list(array.shape), array.ravel().tolist(), mx.float64)


def flat(result):
    return np.array(result.to_flat_list())


def body(i, c, w):
    return (c * w + 0.5).tanh() - c * 0.5


def graphs():
    """The loss graph with its loop result, and the gradient graph with the gradients of x
    and w."""
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [WIDTH])
    w = graph.input("w", [WIDTH])
    c = mx.tensor_fori_loop_region(0, STEPS, body, x, [w])
    reverse, _, gradients = graph._symbolic_vjp([(c * c).sum()], [None], [])
    return (graph, [c]), (reverse, [gradients["x"], gradients["w"]])


def compiled(graph, outputs):
    """The compiled unbatched program and the compiled batched one (x mapped)."""
    target = mx.TensorTraceGraph()
    bindings = [target.input("x", [BATCH, WIDTH]), target.input("w", [WIDTH])]
    pairs = graph._inline_batched(["x", "w"], bindings, [True, False], BATCH, outputs)
    assert all(mapped for _, mapped in pairs) and all(t.shape == [BATCH, WIDTH] for t, _ in pairs)
    return graph._compile_cpu(outputs, ["x", "w"]), target._compile_cpu([t for t, _ in pairs], ["x", "w"])


def theirs(jax, starts, w):
    def loss(x, w):
        c = jax.lax.fori_loop(0, STEPS, lambda i, c: jax.numpy.tanh(c * w + 0.5) - c * 0.5, x)
        return (c * c).sum()

    per_example = jax.vmap(jax.grad(loss, argnums=(0, 1)), in_axes=(0, None))
    xs, shared = jax.device_put(starts), jax.device_put(w)
    compiled = jax.jit(per_example).lower(xs, shared).compile()
    return lambda: [g.block_until_ready() for g in compiled(xs, shared)]


def peak_memory(path):
    if not os.path.exists(path):
        print(f"driver {path} not found: build it with `cmake --build build/release --target "
              "batched_loop_grad_bench_driver`; peak memory skipped")
        return None
    output = subprocess.run([path, str(STEPS), str(BATCH), "1031"], capture_output=True, text=True, check=False)
    if output.returncode != 0:
        sys.exit(f"the driver failed:\n{output.stderr}")
    match = re.search(r"unbatched (\d+) (\d+) batched (\d+) (\d+)", output.stdout)
    if match is None:
        sys.exit(f"unexpected driver output:\n{output.stdout}")
    return tuple(map(int, match.groups()))


def main():
    driver = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/batched_loop_grad_bench_driver"
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    print(f"batched_loop_grad_bench: core {core}, {protocol.load_note()}")
    print(f"per-example gradients of sum(c_n * c_n) after a fori of {STEPS} steps over {WIDTH} float64 elements,")
    print(f"body tanh(c * w + 0.5) - c * 0.5, B = {BATCH} examples, w shared; ms per call (min / median)")
    rng = np.random.default_rng(0)
    starts = rng.uniform(-1.0, 1.0, (BATCH, WIDTH))
    w = rng.uniform(-0.9, 0.9, WIDTH)
    loss, gradient = graphs()
    unbatched, batched = compiled(*gradient)
    forward, batched_forward = compiled(*loss)
    stacked, shared, members = tensor(starts), tensor(w), [tensor(row) for row in starts]

    def loop():
        return [unbatched([x, shared]) for x in members]

    def batch():
        return batched([stacked, shared])

    got = [flat(g).reshape(BATCH, WIDTH) for g in batch()]
    want = [np.array([flat(results[k]) for results in loop()]) for k in range(2)]
    for a, b in zip(got, want):
        if not np.array_equal(a.view(np.uint64), b.view(np.uint64)):
            sys.exit("the batched gradients differ from the loop of unbatched calls")

    # The forward loop alone, batched and as a loop of calls: both run the same 1,024,000
    # tanh of the C library, which bound the batched forms.
    sides = {"batched gradient program": batch, f"loop of {BATCH} unbatched calls": loop,
             "batched forward loop": lambda: batched_forward([stacked, shared]),
             f"loop of {BATCH} unbatched forward calls": lambda: [forward([x, shared]) for x in members]}
    if jax is None:
        print("JAX is not installed: its column is skipped")
    else:
        jax_side = theirs(jax, starts, w)
        for a, b in zip(got, jax_side()):
            np.testing.assert_allclose(a, np.asarray(b), rtol=1e-10, atol=1e-12)
        sides["jax.jit(jax.vmap(jax.grad(loss)))"] = jax_side
    t = {name: v.scaled(1e3) for name, v in protocol.interleaved_per_call(sides, run_seconds=0.2).items()}
    for name, timing in t.items():
        print(f"  {name:<42} {timing.min:9.3f} / {timing.median:9.3f}")
    ours_t, loop_t = t["batched gradient program"], t[f"loop of {BATCH} unbatched calls"]
    speedup = loop_t.min / ours_t.min
    print(f"  loop / batched      {speedup:7.2f} (min) {loop_t.median / ours_t.median:7.2f} (median) (goal >= 5)")
    forward_t, forward_loop_t = t["batched forward loop"], t[f"loop of {BATCH} unbatched forward calls"]
    print(f"  forward: loop / batched {forward_loop_t.min / forward_t.min:7.2f} (min); "
          f"gradient / forward: batched {ours_t.min / forward_t.min:.2f}, loop {loop_t.min / forward_loop_t.min:.2f}")
    if jax is not None:
        print(f"  batched / JAX vmap {protocol.ratio_text(ours_t, t['jax.jit(jax.vmap(jax.grad(loss)))'])}")
    met = speedup >= 5.0
    memory = peak_memory(driver)
    if memory is not None:
        single, single_bytes, many, many_bytes = memory
        ratio = many * many_bytes / (BATCH * single * single_bytes)
        print(f"  peak live carry-sized values at width 1031: unbatched {single} x {single_bytes} bytes, "
              f"batched {many} x {many_bytes} bytes")
        print(f"  batched peak / ({BATCH} x unbatched peak) {ratio:.3f}")
    print(f"\ngoal (the batched gradient program 5 times faster than the loop of calls): {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
