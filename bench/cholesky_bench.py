"""Gradient and Hessian-vector product of log det(A) through the Cholesky factor.

f(A) = 2 sum(log(diag(cholesky(A)))) for symmetric positive definite float64 matrices
A = M M^T / n + I, n = 64 and 256; the Hessian-vector product along a symmetric
direction V. Three sides, timed in one process:

- ours, direct: the derivative graph built by the transforms (`autodiff::symbolic_vjp`,
  then `autodiff::symbolic_jvp_with_tangent_inputs` over it), compiled with
  `compile_cpu` and run with `execute_cpu`; its Cholesky derivatives are CholeskyAd nodes
  evaluated by the jet evaluator (a Vjp node for the gradient; a Jvp and a VjpJvp node
  for the Hessian-vector product). Reached through the driver library
  bench/cholesky_bench_driver.cpp (ctypes), built with
  `cmake --build build/release --target cholesky_bench_driver`.
- ours, expanded: the same derivative graph with every Cholesky and CholeskyAd node
  written out in elementary nodes (`autodiff::expand_all_cholesky`), of the order of n^3
  nodes. Run at n = 64 only: at n = 256 the graph would hold some 10^8 nodes.
- JAX: `jax.grad(f)` and `jax.jvp(jax.grad(f), (A,), (V,))` under `jax.jit`, float64,
  one thread (skipped with a message when JAX is not installed).

Our derivative is taken with respect to the lower triangle of A (the factor reads no
other entry); JAX's cholesky symmetrises its input, so its derivative G is the symmetric
one. The two are compared as tril(2 G) - diag(G) against ours, within 1e-9 relative,
and the direct against the expanded form within 1e-10, before anything is timed. Ours is
timed against each reference in interleaved rounds of their own (at least 5, after a
warm-up): the expanded graph's millions of nodes sweep every cache between two of its
calls, which would slow whatever runs next. The minimum and median time per call are
printed with the ratios ours / reference. The protocol of bench_protocol.py holds: the
script pins itself to one core, gives every library one thread, turns the collector off
while timing and waits for JAX's results. Run from the repository root:

    python3 -P bench/cholesky_bench.py [path/to/libcholesky_bench_driver.so]

With JAX in a virtual environment, run that environment's python instead.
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
    print("NumPy is not installed: cholesky_bench.py skipped")
    sys.exit(0)

SIZES = [64, 256]
EXPANDED_UP_TO = 64
ORDERS = {1: "gradient", 2: "Hessian-vector product"}
DIRECT, EXPANDED = 0, 1


def rounds(n):
    return 21 if n <= 64 else 7


def load_driver():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/release/bench/libcholesky_bench_driver.so"
    if not os.path.exists(path):
        print(f"driver {path} not found: build it with "
              "`cmake --build build/release --target cholesky_bench_driver`")
        sys.exit(1)
    driver = ctypes.CDLL(os.path.abspath(path))
    driver.cholesky_bench_error.restype = ctypes.c_char_p
    driver.cholesky_bench_prepare.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    driver.cholesky_bench_prepare.restype = ctypes.c_void_p
    driver.cholesky_bench_graph_nodes.argtypes = [ctypes.c_void_p]
    driver.cholesky_bench_graph_nodes.restype = ctypes.c_size_t
    driver.cholesky_bench_build_seconds.argtypes = [ctypes.c_void_p]
    driver.cholesky_bench_build_seconds.restype = ctypes.c_double
    pointer = ctypes.POINTER(ctypes.c_double)
    driver.cholesky_bench_run.argtypes = [ctypes.c_void_p, pointer, pointer, pointer]
    driver.cholesky_bench_run.restype = ctypes.c_int
    driver.cholesky_bench_free.argtypes = [ctypes.c_void_p]
    return driver


def ours(driver, n, form, order):
    handle = driver.cholesky_bench_prepare(n, form, order)
    if not handle:
        raise SystemExit(f"preparing n={n} form={form} order={order} failed: {driver.cholesky_bench_error().decode()}")
    out = np.empty((n, n))
    pointer = ctypes.POINTER(ctypes.c_double)

    def run(a, v):
        status = driver.cholesky_bench_run(handle, a.ctypes.data_as(pointer), v.ctypes.data_as(pointer),
                                           out.ctypes.data_as(pointer))
        if status != 0:
            raise SystemExit(f"run failed: {driver.cholesky_bench_error().decode()}")
        return out.copy()

    return handle, run


def jax_side(jax, order):
    import jax.numpy as jnp

    def logdet(a):
        return 2.0 * jnp.sum(jnp.log(jnp.diagonal(jnp.linalg.cholesky(a))))

    if order == 1:
        compiled = jax.jit(jax.grad(logdet))
        return lambda a, v: np.asarray(compiled(a).block_until_ready())
    compiled = jax.jit(lambda a, v: jax.jvp(jax.grad(logdet), (a,), (v,))[1])
    return lambda a, v: np.asarray(compiled(a, v).block_until_ready())


def lower_derivative(symmetric):
    """The derivative with respect to the lower triangle, from the symmetric one."""
    return np.tril(2.0 * symmetric) - np.diag(np.diag(symmetric))


def close(got, want, tolerance):
    return np.max(np.abs(got - want)) <= tolerance * max(1.0, np.max(np.abs(want)))


def timed(sides, count):
    """Min and median ms per call of each side, after a warm-up, over interleaved rounds."""
    calls = {side: (lambda run=run, x=x, y=y: run(x, y)) for side, (run, x, y) in sides.items()}
    return {side: t.scaled(1e3) for side, t in protocol.interleaved(calls, count).items()}


def main():
    driver = load_driver()
    core = protocol.pin_to_one_core()
    print(f"cholesky_bench: core {core}, {protocol.load_note()}")
    jax = protocol.load_jax()
    if jax is None:
        print("JAX is not installed: the JAX column is skipped")
    else:
        print(f"JAX {jax.__version__}")
    rng = np.random.default_rng(0)
    print("log det through the Cholesky factor, float64; ms per call (min / median)")
    for n in SIZES:
        m = rng.standard_normal((n, n))
        a = m @ m.T / n + np.eye(n)
        w = rng.standard_normal((n, n))
        v = (w + w.T) / 2.0
        for order, name in ORDERS.items():
            sides = {}
            handles = []
            handle, run = ours(driver, n, DIRECT, order)
            handles.append(handle)
            sides["ours"] = (run, a, v)
            built = [f"direct graph {driver.cholesky_bench_graph_nodes(handle)} nodes, "
                     f"built in {driver.cholesky_bench_build_seconds(handle) * 1e3:.1f} ms"]
            if n <= EXPANDED_UP_TO:
                handle, run = ours(driver, n, EXPANDED, order)
                handles.append(handle)
                sides["expanded"] = (run, a, v)
                built.append(f"expanded graph {driver.cholesky_bench_graph_nodes(handle)} nodes, "
                             f"built in {driver.cholesky_bench_build_seconds(handle):.1f} s")
            if jax is not None:
                sides["JAX"] = (jax_side(jax, order), jax.numpy.asarray(a), jax.numpy.asarray(v))

            want = sides["ours"][0](a, v)
            if "expanded" in sides and not close(sides["expanded"][0](a, v), want, 1e-10):
                raise SystemExit(f"n={n} {name}: the expanded graph differs from the direct one")
            if "JAX" in sides:
                run, ja, jv = sides["JAX"]
                if not close(lower_derivative(run(ja, jv)), want, 1e-9):
                    raise SystemExit(f"n={n} {name}: JAX differs from ours")

            # The expanded graph, of millions of nodes, sweeps every cache between two
            # of its calls; it is timed against ours in rounds of its own, and JAX against
            # ours in others.
            print(f"\nn = {n}, {name} ({'; '.join(built)})")
            for reference in ("JAX", "expanded"):
                if reference not in sides:
                    continue
                group = {"ours": sides["ours"], reference: sides[reference]}
                summary = timed(group, rounds(n))
                mine, theirs = summary["ours"], summary[reference]
                print(f"  ours {mine.min:10.3f} / {mine.median:10.3f} ms   {reference:8s} {theirs.min:10.3f} / "
                      f"{theirs.median:10.3f} ms   ours / {reference}: {protocol.ratio_text(mine, theirs)}")
            if n > EXPANDED_UP_TO:
                print("  expanded  skipped: its graph grows with n^3")
            for handle in handles:
                driver.cholesky_bench_free(handle)


if __name__ == "__main__":
    main()
