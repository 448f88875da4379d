"""Programs with traced control flow (counted loops, scans, while loops and conditionals)
batched by `_inline_batched` over every pattern of mapped and unmapped operands, compiled
and run, against the unbatched program run once per member, bit for bit; members that
stop a while loop at different iterations and take different branches; conditionals whose
branches read different operands; the values of non-finite float predicates; and the
derivative programs of losses through loops (per-example gradients, tangents and
Hessian-vector products) batched the same way."""

import itertools

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor, values

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
BATCH = 4


def staged(build, specs):
    """A staged graph over the inputs `specs` ((name, shape, dtype, sampler) tuples) whose
    outputs `build` records as traced control flow."""
    callee = mx.TensorTraceGraph()
    inputs = [callee.input(name, shape, dtype) for name, shape, dtype, _ in specs]
    callee._begin_trace()
    try:
        outputs = build(*inputs)
    finally:
        callee._end_trace()
    return callee, list(outputs) if isinstance(outputs, tuple) else [outputs]


def run_batched(callee, outputs, specs, mapped, arrays):
    """The callee batched with the inputs flagged in `mapped`, compiled and run on `arrays`
    (stacked for a mapped input); its results and their mapped flags."""
    target = mx.TensorTraceGraph()
    names = [spec[0] for spec in specs]
    bindings = [target.input("t_" + name, list(np.shape(arrays[name])), dtype)
                for (name, _, dtype, _), flag in zip(specs, mapped)]
    pairs = callee._inline_batched(names, bindings, list(mapped), BATCH, outputs)
    results = target._compile_cpu([t for t, _ in pairs], ["t_" + n for n in names])([tensor(arrays[n]) for n in names])
    return [values(r) for r in results], [flag for _, flag in pairs]


def check_members(build, specs, mapped, seed):
    """The batched program equals the unbatched one run per member, bit for bit."""
    callee, outputs = staged(build, specs)
    return check_graph_members(callee, outputs, specs, mapped, seed)


def check_graph_members(callee, outputs, specs, mapped, seed):
    """`check_members` for the outputs of a graph already built."""
    rng = np.random.default_rng(seed)
    arrays = {}
    for (name, shape, dtype, sampler), flag in zip(specs, mapped):
        arrays[name] = sampler(rng, [BATCH, *shape] if flag else shape)
    got, flags = run_batched(callee, outputs, specs, mapped, arrays)
    unbatched = callee._compile_cpu(outputs, [spec[0] for spec in specs])
    for member in range(BATCH):
        picked = [arrays[name][member] if flag else arrays[name] for (name, *_), flag in zip(specs, mapped)]
        want = [values(r) for r in unbatched([tensor(a) for a in picked])]
        for result, flag, expected in zip(got, flags, want):
            mine = result[member] if flag else result
            assert mine.dtype == expected.dtype and mine.shape == expected.shape
            assert mine.tobytes() == expected.tobytes(), (member, mine, expected)
    return flags


def any_value(dtype):
    return lambda rng, shape: rng.uniform(-2.0, 2.0, shape).astype(dtype)


def positive(dtype):
    return lambda rng, shape: rng.uniform(0.5, 2.5, shape).astype(dtype)


def growth(dtype):
    return lambda rng, shape: rng.uniform(1.5, 2.5, shape).astype(dtype)


def limit(dtype):
    return lambda rng, shape: rng.uniform(4.0, 60.0, shape).astype(dtype)


def flag(dtype):
    return lambda rng, shape: (rng.uniform(0.0, 1.0, shape) < 0.5).astype(dtype)


# (label, build over the inputs, inputs (name, shape, dtype, sampler)).
PROGRAMS = [
    ("fori", lambda x, w: mx.tensor_fori_loop_region(0, 6, lambda i, c, w: (c * w + 0.5).tanh() - c * 0.5 + i, x, [w]),
     [("x", [3], F64, any_value(np.float64)), ("w", [3], F64, any_value(np.float64))]),
    ("fori in float32", lambda x, w: mx.tensor_fori_loop_region(2, 5, lambda i, c, w: c * w + 0.1 - i, x, [w]),
     [("x", [2], F32, any_value(np.float32)), ("w", [2], F32, any_value(np.float32))]),
    ("scan", lambda x, w: mx.tensor_scan_region(1, 4, lambda i, c, w: (c * w + i, c.tanh() * w), x, [w]),
     [("x", [2], F64, any_value(np.float64)), ("w", [2], F64, any_value(np.float64))]),
    ("while", lambda x, lim, w: mx.tensor_while_loop_region(lambda c, lim, w: c < lim, lambda c, lim, w: c * w + 1.0,
                                                            x, [lim, w]),
     [("x", [], F64, positive(np.float64)), ("lim", [], F64, limit(np.float64)), ("w", [], F64, growth(np.float64))]),
    ("cond with branches reading different operands",
     lambda p, a, b: mx.tensor_cond(p, lambda a, b: a * 2.0, lambda a, b: (b - 1.0).tanh(), [a, b]),
     [("p", [], F64, flag(np.float64)), ("a", [3], F64, any_value(np.float64)), ("b", [3], F64, any_value(np.float64))]),
    ("cond on a comparison with a bool operand only one branch reads",
     lambda p, m, x: mx.tensor_cond(p > 0.0, lambda m, x: m * x + 1.0, lambda m, x: x * 2.0, [m, x]),
     [("p", [], F64, any_value(np.float64)), ("m", [3], BOOL, flag(np.bool_)), ("x", [3], F64, any_value(np.float64))]),
    ("cond in a fori body",
     lambda x, s: mx.tensor_fori_loop_region(
         0, 4, lambda i, c, s: mx.tensor_cond(s > i - 1.5, lambda c: c * 0.5 + 1.0, lambda c: c - 2.0, [c]), x, [s]),
     [("x", [2], F64, any_value(np.float64)), ("s", [], F64, any_value(np.float64))]),
]


@pytest.mark.parametrize("label, build, specs", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_batched_programs_equal_their_members(label, build, specs):
    for index, mapped in enumerate(itertools.product([False, True], repeat=len(specs))):
        flags = check_members(build, specs, mapped, seed=index)
        if not any(mapped):
            assert not any(flags)


def test_a_batched_scan_stacks_its_outputs_batch_leading():
    specs = [("x", [2], F64, any_value(np.float64)), ("w", [2], F64, any_value(np.float64))]
    callee, outputs = staged(lambda x, w: mx.tensor_scan_region(0, 5, lambda i, c, w: (c + w, c * i), x, [w]), specs)
    arrays = {"x": np.zeros(2), "w": np.arange(BATCH * 2, dtype=np.float64).reshape(BATCH, 2)}
    (carry, stacked), flags = run_batched(callee, outputs, specs, [False, True], arrays)
    assert flags == [True, True]
    assert stacked.shape == (BATCH, 5, 2)
    steps = np.arange(5.0)[:, None]
    for member in range(BATCH):
        np.testing.assert_array_equal(carry[member], 5 * arrays["w"][member])
        np.testing.assert_array_equal(stacked[member], steps * arrays["w"][member] * steps)


def test_a_masked_while_runs_each_member_its_own_number_of_iterations():
    # From 0, c = 2 c + 1 runs 1, 3, 7, 15, 31: the limits stop after 1, 3, 5 and 0 iterations.
    specs = [("x", [], F64, None), ("lim", [], F64, None)]
    callee, outputs = staged(
        lambda x, lim: mx.tensor_while_loop_region(lambda c, lim: c < lim, lambda c, lim: c * 2.0 + 1.0, x, [lim]), specs)
    arrays = {"x": np.float64(0.0), "lim": np.array([1.0, 7.0, 31.0, -1.0])}
    (result,), flags = run_batched(callee, outputs, specs, [False, True], arrays)
    assert flags == [True]
    np.testing.assert_array_equal(result, [1.0, 7.0, 31.0, 0.0])


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_a_non_finite_float_predicate_gives_its_member_nan(dtype):
    mx_dtype = {np.float64: F64, np.float32: F32}[dtype]
    specs = [("p", [], mx_dtype, None), ("a", [2], mx_dtype, None)]
    callee, outputs = staged(lambda p, a: mx.tensor_cond(p, lambda a: a * 2.0, lambda a: a - 1.0, [a]), specs)
    arrays = {"p": np.array([2.0, 0.0, np.nan, -np.inf], dtype=dtype),
              "a": np.array([[1.5, -2.0], [3.0, 4.0], [0.25, 8.0], [1.0, 1.0]], dtype=dtype)}
    (result,), _ = run_batched(callee, outputs, specs, [True, True], arrays)
    assert result.dtype == dtype
    np.testing.assert_array_equal(result[:2], np.array([[3.0, -4.0], [2.0, 3.0]], dtype=dtype))
    assert np.isnan(result[2:]).all()
    # Unbatched, the same predicates are refused.
    with pytest.raises(ValueError, match="^conditional predicate must be finite$"):
        callee._compile_cpu(outputs, ["p", "a"])([tensor(arrays["p"][2]), tensor(arrays["a"][2])])


# ---- derivative programs of loops ----------------------------------------------------------


def fori_loss(x, w):
    c = mx.tensor_fori_loop_region(0, 5, lambda i, c, w: (c * w + 0.5).tanh() - c * 0.5 + i * 0.125, x, [w])
    return (c * c).sum()


def scan_loss(x, w):
    carry, outputs = mx.tensor_scan_region(1, 4, lambda i, c, w: ((c * w).tanh() + i, c.sin() * w), x, [w])
    return (carry * carry).sum() + (outputs * outputs).sum() * 0.5


def cond_in_fori_loss(x, w):
    body = lambda i, c, w: mx.tensor_cond((w * c).sum() > i - 2.0, lambda c, w: (c * w).tanh(),  # noqa: E731
                                          lambda c, w: c - w.sin() * 0.5, [c, w])
    return (mx.tensor_fori_loop_region(0, 4, body, x, [w]) ** 2.0).sum()


# (label, loss, the derivative loop kinds its gradient, tangent and HVP programs hold).
LOSSES = [("fori", fori_loss, ["fori_vjp", "fori_jvp", "fori_vjp_jvp"]),
          ("scan", scan_loss, ["scan_vjp", "scan", "scan_vjp_jvp"]),
          ("cond in a fori body", cond_in_fori_loss, ["fori_vjp", "fori_jvp", "fori_vjp_jvp"])]
LOSS_SPECS = [("x", [3], F64, any_value(np.float64)), ("w", [3], F64, any_value(np.float64))]
TANGENT_SPECS = LOSS_SPECS + [("t" + name, shape, dtype, sampler) for name, shape, dtype, sampler in LOSS_SPECS]


@pytest.mark.parametrize("label, loss, kinds", LOSSES, ids=[label for label, *_ in LOSSES])
def test_batched_derivative_programs_of_loops_equal_their_members(label, loss, kinds):
    """Per-example gradients, tangents of the loss and Hessian-vector products, each
    derivative program batched for every pattern of mapped and shared inputs, against the
    unbatched derivative program run per example, bit for bit."""
    callee, (value,) = staged(loss, LOSS_SPECS)
    names = [spec[0] for spec in LOSS_SPECS]
    tangent_names = {name: "t" + name for name in names}
    reverse, _, gradients = callee._symbolic_vjp([value], [None], [])
    gradients = [gradients[name] for name in names]
    forward, _, tangents = callee._symbolic_jvp([value], tangent_names)
    second, _, hvps = reverse._symbolic_jvp(gradients, tangent_names)
    programs = [(reverse, gradients, LOSS_SPECS), (forward, tangents, TANGENT_SPECS), (second, hvps, TANGENT_SPECS)]
    for (graph, outputs, specs), kind in zip(programs, kinds):
        assert f"= {kind}(" in graph._as_program(outputs).lower_text()
        for index, mapped in enumerate(itertools.product([False, True], repeat=len(specs))):
            flags = check_graph_members(graph, outputs, specs, mapped, seed=index)
            assert all(flags) == any(mapped)
