"""A small recurrent network through a scan and through a counted loop, against JAX.

The network: 200 steps of h' = tanh(h @ W + x_t @ U + b) over a float64 state h of 16
elements (a [1, 16] row), inputs X of 200 rows of 8, each step selecting its row x_t by a
one-hot mask, x_t = mask_t @ X with mask_t = (arange(200) == t) as float64; per step the
output y_t = sum(h' * h'), and loss = sum of the outputs + sum of the final state. The
gradients are those of h0, W, U and b; the Hessian-vector product is the tangent of those
gradients along a direction for each of them.

Ours is traced once on a `TensorTraceGraph` with `tensor_scan_region` (the outputs stacked
by the scan) and once with `tensor_fori_loop_region` (the output sum kept as a 17th element
of the carry, [h, running sum] in one [1, 17] row, so that the loop computes the same
values), differentiated by `_symbolic_vjp` and that gradient graph by `_symbolic_jvp`, and
compiled: the loss with all four gradients in one program, and the product. Compared in
the same process with JAX 0.10.2 (float64, one thread): `jax.jit(jax.value_and_grad)` and
`jax.jit` of `jax.jvp` of `jax.grad` over `jax.lax.scan` with the same one-hot selection
(the same arithmetic on both sides), and, reported beside, JAX's natural `lax.scan` over
the rows of X.

Goals: loss and gradients within 3 times JAX's `value_and_grad` of the masked scan; the
product through the scan and through the counted loop within 4 times JAX's `jvp(grad)`.

Before timing, our losses, gradients and products are checked against JAX's (1e-10
relative: JAX has its own tanh) and the scan's against the counted loop's. The protocol of
bench_protocol.py holds: pinned to one core, one thread everywhere, the collector off while
timing, JAX waited for; a warm-up, then 7 interleaved rounds, the minimum and the median in
microseconds with the ratios. The time of the exact C library tanh over the values of one
forward pass (200 steps of 16), timed in C by the control-flow benchmark's driver, is
printed beside the totals. Run from the repository root, after `pip install .`
and `cmake --build build/release --target control_flow_bench_driver`:

    python3 -P bench/rnn_bench.py [path/to/libcontrol_flow_bench_driver.so]
"""
import ctypes
import os
import sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_protocol as protocol  # noqa: E402

protocol.one_thread_everywhere()

try:
    import numpy as np
except ImportError:
    print("NumPy is not installed: rnn_bench.py skipped")
    sys.exit(0)

import morvex as mx  # noqa: E402

STEPS = 200
HIDDEN = 16
INPUT = 8
RNG = np.random.default_rng(3)
H0 = RNG.uniform(-0.5, 0.5, (1, HIDDEN))
W = RNG.uniform(-0.3, 0.3, (HIDDEN, HIDDEN))
U = RNG.uniform(-0.3, 0.3, (INPUT, HIDDEN))
B = RNG.uniform(-0.1, 0.1, (1, HIDDEN))
X = RNG.uniform(-1.0, 1.0, (STEPS, INPUT))
PARAMS = {"h0": H0, "w": W, "u": U, "b": B}
DIRECTIONS = {name: RNG.uniform(-1.0, 1.0, value.shape) for name, value in PARAMS.items()}
NAMES = list(PARAMS)


def tensor(array):
    array = np.asarray(array, dtype=np.float64)
    return mx.Tensor(list(array.shape), array.ravel().tolist(), mx.float64)


def step_state(i, h, w, u, b, xs, positions):
    mask = positions.equal(i).astype(mx.float64).reshape([1, STEPS])
    x = mask.matmul(xs)
    return (h.matmul(w) + x.matmul(u) + b).tanh()


def ours_scan():
    graph = mx.TensorTraceGraph()
    inputs = {name: graph.input(name, list(value.shape)) for name, value in PARAMS.items()}
    xs = graph.input("xs", [STEPS, INPUT])
    positions = graph.input("positions", [STEPS])

    def body(i, h, w, u, b, xs, positions):
        n = step_state(i, h, w, u, b, xs, positions)
        return n, (n * n).sum()

    carry, outputs = mx.tensor_scan_region(
        0, STEPS, body, inputs["h0"], [inputs["w"], inputs["u"], inputs["b"], xs, positions])
    loss = outputs.sum() + carry.sum()
    return graph, loss


def ours_fori():
    graph = mx.TensorTraceGraph()
    inputs = {name: graph.input(name, list(value.shape)) for name, value in PARAMS.items()}
    xs = graph.input("xs", [STEPS, INPUT])
    positions = graph.input("positions", [STEPS])
    zero = graph.input("zero", [1, 1])

    def body(i, c, w, u, b, xs, positions):
        h = c.slice(1, 0, HIDDEN)
        n = step_state(i, h, w, u, b, xs, positions)
        total = c.slice(1, HIDDEN, HIDDEN + 1) + (n * n).sum().reshape([1, 1])
        return mx.concat([n, total], 1)

    start = mx.concat([inputs["h0"], zero], 1)
    final = mx.tensor_fori_loop_region(0, STEPS, body, start, [inputs["w"], inputs["u"], inputs["b"], xs, positions])
    loss = final.slice(1, HIDDEN, HIDDEN + 1).sum() + final.slice(1, 0, HIDDEN).sum()
    return graph, loss


def programs(build):
    """The compiled loss with the four gradients (one program), and the product."""
    graph, loss = build()
    reverse, kept, gradients = graph._symbolic_vjp([loss], [None], [loss])
    outputs = [gradients[name] for name in NAMES]
    value_and_gradients = reverse._as_program([kept[0]] + outputs).compile()
    tangent_graph, _, tangents = reverse._symbolic_jvp(outputs, {name: "t_" + name for name in NAMES})
    hvp = tangent_graph._as_program(tangents).compile()
    inputs = {**{name: tensor(value) for name, value in PARAMS.items()}, "xs": tensor(X),
              "positions": tensor(np.arange(STEPS, dtype=np.float64)), "zero": tensor(np.zeros((1, 1)))}
    directions = {**inputs, **{"t_" + name: tensor(value) for name, value in DIRECTIONS.items()}}
    return (lambda: value_and_gradients(inputs)), (lambda: hvp(directions))


def values(results):
    return [np.array(r.to_flat_list()) for r in results]


def theirs(jax):
    jnp = jax.numpy
    positions = jnp.arange(STEPS, dtype=jnp.float64)

    def masked_loss(h0, w, u, b, xs):
        def step(h, i):
            mask = (positions == i).astype(jnp.float64).reshape(1, STEPS)
            n = jnp.tanh(h @ w + (mask @ xs) @ u + b)
            return n, (n * n).sum()

        final, outputs = jax.lax.scan(step, h0, jnp.arange(STEPS, dtype=jnp.float64))
        return outputs.sum() + final.sum()

    def natural_loss(h0, w, u, b, xs):
        def step(h, x):
            n = jnp.tanh(h @ w + x.reshape(1, INPUT) @ u + b)
            return n, (n * n).sum()

        final, outputs = jax.lax.scan(step, h0, xs)
        return outputs.sum() + final.sum()

    args = tuple(jax.device_put(PARAMS[name]) for name in NAMES) + (jax.device_put(X),)
    tangents = tuple(jax.device_put(DIRECTIONS[name]) for name in NAMES)
    out = {}
    for name, loss in (("masked", masked_loss), ("natural", natural_loss)):
        grad = jax.grad(loss, argnums=(0, 1, 2, 3))
        vg = jax.jit(jax.value_and_grad(loss, argnums=(0, 1, 2, 3))).lower(*args).compile()

        def hvp(h0, w, u, b, xs, th0, tw, tu, tb, grad=grad):
            return jax.jvp(lambda *p: grad(*p, xs), (h0, w, u, b), (th0, tw, tu, tb))[1]

        product = jax.jit(hvp).lower(*args, *tangents).compile()
        out[name] = (
            lambda vg=vg: jax.block_until_ready(vg(*args)),
            lambda product=product: jax.block_until_ready(product(*args, *tangents)),
        )
    return out


def tanh_microseconds(count):
    """The exact C library tanh over `count` values, timed in C by the control-flow
    benchmark's driver (bench/control_flow_bench_driver.cpp); None without the driver."""
    path = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/libcontrol_flow_bench_driver.so"
    if not os.path.exists(path):
        return None
    driver = ctypes.CDLL(path)
    driver.control_flow_bench_tanh_ns.argtypes = [ctypes.c_size_t, ctypes.c_int]
    driver.control_flow_bench_tanh_ns.restype = ctypes.c_double
    return driver.control_flow_bench_tanh_ns(count, 21) / 1e3


def main():
    core = protocol.pin_to_one_core()
    jax = protocol.load_jax()
    print(f"rnn_bench: core {core}, {protocol.load_note()}")
    print(f"{STEPS} steps, hidden {HIDDEN}, input {INPUT}, float64, one-hot input selection; "
          "microseconds (min / median)")
    scan_vg, scan_hvp = programs(ours_scan)
    fori_vg, fori_hvp = programs(ours_fori)
    mine_scan = values(scan_vg())
    mine_fori = values(fori_vg())
    for a, b in zip(mine_scan, mine_fori):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-13)
    for a, b in zip(values(scan_hvp()), values(fori_hvp())):
        np.testing.assert_allclose(a, b, rtol=1e-11, atol=1e-12)
    sides = {"ours scan: loss and gradients": scan_vg, "ours fori: loss and gradients": fori_vg,
             "ours scan: HVP": scan_hvp, "ours fori: HVP": fori_hvp}
    if jax is None:
        print("JAX is not installed: its columns are skipped")
    else:
        peer = theirs(jax)
        loss, grads = peer["masked"][0]()
        np.testing.assert_allclose(mine_scan[0][0], np.asarray(loss), rtol=1e-10)
        for a, b in zip(mine_scan[1:], grads):
            np.testing.assert_allclose(a, np.asarray(b).ravel(), rtol=1e-10, atol=1e-12)
        for a, b in zip(values(scan_hvp()), peer["masked"][1]()):
            np.testing.assert_allclose(a, np.asarray(b).ravel(), rtol=1e-9, atol=1e-11)
        sides.update({"JAX masked scan: value_and_grad": peer["masked"][0],
                      "JAX masked scan: jvp(grad)": peer["masked"][1],
                      "JAX natural scan: value_and_grad": peer["natural"][0],
                      "JAX natural scan: jvp(grad)": peer["natural"][1]})
    t = {name: v.scaled(1e6) for name, v in protocol.interleaved_per_call(sides, run_seconds=0.05).items()}
    for name, v in t.items():
        print(f"  {name:36s} {v.min:10.1f} / {v.median:10.1f}")
    tanh = tanh_microseconds(STEPS * HIDDEN)
    if tanh is None:
        print("  (the control-flow driver is not built: the C library tanh time is skipped)")
    else:
        print(f"  exact C library tanh over the {STEPS * HIDDEN} values of one forward pass: {tanh:.1f} "
              "(a forward pass, its recomputation and the reverse step each take it once)")
    if jax is not None:
        vg, product = t["JAX masked scan: value_and_grad"], t["JAX masked scan: jvp(grad)"]
        print("ratios ours / JAX masked scan:")
        for name, goal, peer_time in (("ours scan: loss and gradients", 3, vg),
                                      ("ours fori: loss and gradients", 3, vg),
                                      ("ours scan: HVP", 4, product), ("ours fori: HVP", 4, product)):
            print(f"  {name:36s} {protocol.ratio_text(t[name], peer_time)}   goal <= {goal}")


if __name__ == "__main__":
    main()
