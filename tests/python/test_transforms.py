"""The package's function transforms: jit and its cache, grad and value_and_grad, vjp and
jvp, vmap, jacobian and hessian, checked against NumPy, float64 central differences and
loops of unbatched calls (bit for bit), with their refusals; and the public surface of
the layer (docstrings whose examples run, signatures, `__all__`, `help`)."""

import collections
import doctest
import inspect
import pydoc
import re
import struct
import threading

import numpy as np
import pytest

import morvex as mx
from morvex import _custom_rules, _errors, _morvex, _transforms, linalg

from test_compiler import CUDA_DRIVER


def arr(values, dtype=np.float64):
    return mx.array(np.asarray(values, dtype=dtype))


def npv(tensor):
    return np.asarray(tensor)


def same_bits(a, b):
    return npv(a).dtype == npv(b).dtype and npv(a).shape == npv(b).shape and npv(a).tobytes() == npv(b).tobytes()


def central(f, x, step=1e-6):
    """Central differences of the NumPy function f at the float64 array x: shape out + in."""
    x = np.asarray(x, dtype=np.float64)
    columns = []
    for i in range(x.size):
        plus, minus = x.copy(), x.copy()
        plus.flat[i] += step
        minus.flat[i] -= step
        columns.append((np.asarray(f(plus)) - np.asarray(f(minus))) / (2 * step))
    out_shape = np.shape(f(x))
    return np.stack(columns, axis=-1).reshape(out_shape + x.shape)


RNG = np.random.default_rng(11)
X3 = RNG.uniform(-1, 1, 3)
W32 = RNG.uniform(-1, 1, (3, 2))


def net(x, w):
    return ((x.reshape([1, 3]) @ w).tanh() * 2.0 + x.sum()).sin()


def net_np(x, w):
    return np.sin(np.tanh(x.reshape(1, 3) @ w) * 2.0 + x.sum())


def net_loss(x, w):
    return (net(x, w) ** 2).sum()


def net_loss_np(x, w):
    return (net_np(x, w) ** 2).sum()


# ---- jit ------------------------------------------------------------------------------------

def counting(fn):
    """fn with a count of its Python calls (each one is a trace)."""
    def counted(*args, **kwargs):
        counted.calls += 1
        return fn(*args, **kwargs)
    counted.calls = 0
    return counted


def test_jit_traces_once_per_signature_and_again_on_a_new_one():
    body = counting(lambda x, s: (x * s).sum() + x.max())
    f = mx.jit(body)
    # (x, s, traces so far): a new shape, dtype, number value, number type or structure traces again.
    calls = [
        (arr([1.0, 2.0]), 3.0, 1),
        (arr([5.0, -1.0]), 3.0, 1),
        (arr([1.0, 2.0, 4.0]), 3.0, 2),
        (arr([1.0, 2.0], np.float32), 3.0, 3),
        (arr([1.0, 2.0]), 2.5, 4),
        (arr([1.0, 2.0]), 3, 5),
        (arr([1.0, 2.0]), arr(3.0), 6),
        (arr([7.0, 2.0]), arr(-1.0), 6),
        (arr([1.0, 2.0]), 3.0, 6),
        (arr([1.0, 2.0]), -0.0, 7),
        (arr([1.0, 2.0]), 0.0, 8),
        (arr([1.0, 2.0]), float("nan"), 9),
        (arr([1.0, 2.0]), float("nan"), 9),
    ]
    for x, s, traces in calls:
        got = f(x, s)
        want = (npv(x) * np.asarray(npv(s) if isinstance(s, mx.Tensor) else s, dtype=npv(x).dtype)).sum() + npv(x).max()
        assert got.dtype == x.dtype and np.array_equal(npv(got), want, equal_nan=True)
        assert body.calls == traces, (x, s)


def test_jit_keeps_a_bounded_number_of_programs():
    body = counting(lambda x, s: x * s)
    f = mx.jit(body)
    x = arr([1.0])
    for s in range(300):  # each number is a constant of its own trace
        assert f(x, float(s)).item() == s
    assert body.calls == 300
    f(x, 299.0)
    assert body.calls == 300  # recent programs are kept
    f(x, 0.0)
    assert body.calls == 301  # the oldest went


def test_jit_returns_the_structure_of_the_function():
    Pair = collections.namedtuple("Pair", "low high")

    def fn(tree, scale):
        a, b = tree["a"], tree["b"][0]
        return {"sum": a + b, "pair": Pair(a * scale, b), "list": [a.exp(), 2.5, True], "none": None}

    tree = {"b": [arr([3.0, 4.0])], "a": arr([1.0, 2.0])}
    out = mx.jit(fn)(tree, 2.0)
    assert sorted(out) == ["list", "none", "pair", "sum"] and out["none"] is None
    assert isinstance(out["pair"], Pair) and isinstance(out["list"], list)
    assert npv(out["sum"]).tolist() == [4.0, 6.0]
    assert npv(out["pair"].low).tolist() == [2.0, 4.0] and npv(out["pair"].high).tolist() == [3.0, 4.0]
    assert same_bits(out["list"][0], arr([1.0, 2.0]).exp())
    assert (out["list"][1].item(), out["list"][2].item(), out["list"][2].dtype) == (2.5, True, mx.bool_)


def test_jit_static_arguments_key_the_cache_by_value():
    body = counting(lambda x, power, *, mode: x ** power if mode == "power" else x * power)
    f = mx.jit(body, static_argnums=1, static_argnames="mode")
    x = arr([2.0, 3.0])
    assert npv(f(x, 3, mode="power")).tolist() == [8.0, 27.0]
    assert npv(f(x, 3, mode="power")).tolist() == [8.0, 27.0] and body.calls == 1
    assert npv(f(x, 2, mode="power")).tolist() == [4.0, 9.0] and body.calls == 2
    assert npv(f(x, 2, mode="scale")).tolist() == [4.0, 6.0] and body.calls == 3
    assert npv(f(x, 2.0, mode="scale")).tolist() == [4.0, 6.0] and body.calls == 4  # equal, not the same type


def nan_with_payload(payload):
    return struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000 | payload))[0]


def test_jit_static_floats_key_the_cache_by_their_bits():
    body = counting(lambda x, c: x * (c[0] if isinstance(c, tuple) else c))
    f = mx.jit(body, static_argnums=1)
    x = np.array([1.0, -2.0])
    # (static value, traces so far): zeros of either sign and NaNs of other payloads trace apart.
    calls = [(0.0, 1), (-0.0, 2), (0.0, 2), (nan_with_payload(1), 3), (nan_with_payload(2), 4),
             (nan_with_payload(1), 4), ((0.0,), 5), ((-0.0,), 6), ((-0.0,), 6), (-0.0, 6)]
    for c, traces in calls:
        got = npv(f(arr(x), c))
        assert got.tobytes() == (x * (c[0] if isinstance(c, tuple) else c)).tobytes(), c
        assert body.calls == traces, c


@pytest.mark.parametrize("static", [False, True])
def test_numpy_floats_key_the_cache_by_their_bits(static):
    body = counting(lambda x, c: x * c)
    f = mx.jit(body, static_argnums=1 if static else ())
    x = np.array([1.0, -2.0])
    # (number, traces so far): NumPy's float64 is a float, keyed by its bits as Python's are.
    calls = [(np.float64(0.0), 1), (np.float64(-0.0), 2), (np.float64(0.0), 2), (np.float64(np.nan), 3),
             (np.float64(np.nan), 3), (np.float64(nan_with_payload(2)), 4), (-0.0, 5)]
    for c, traces in calls:
        assert npv(f(arr(x), c)).tobytes() == (x * float(c)).tobytes(), c
        assert body.calls == traces, c


@pytest.mark.parametrize("passed", ["by number", "by name", "in a tuple"])
def test_numpy_floating_scalars_key_static_values_by_their_bits(passed):
    body = counting(lambda x, c: x * float(c[0] if isinstance(c, tuple) else c))
    if passed == "by name":
        f = mx.jit(body, static_argnames="c")
        call = lambda x, c: f(x, c=c)  # noqa: E731
    else:
        f = mx.jit(body, static_argnums=1)
        call = (lambda x, c: f(x, (c,))) if passed == "in a tuple" else f
    x = np.array([1.0, -2.0])
    # (value, traces so far): zeros of either sign trace apart, a NaN traces once.
    calls = [(np.float32(0.0), 1), (np.float32(-0.0), 2), (np.float32(0.0), 2), (np.float32("nan"), 3),
             (np.float32("nan"), 3), (np.float16(-0.0), 4), (np.float16(0.0), 5), (np.float16(-0.0), 5),
             (np.float16("nan"), 6), (np.float16("nan"), 6)]
    for c, traces in calls:
        assert npv(call(arr(x), c)).tobytes() == (x * float(c)).tobytes(), c
        assert body.calls == traces, c


@pytest.mark.parametrize(
    "make, call, error_class, message",
    [
        (lambda: mx.jit(lambda x, s: x, static_argnums=1), lambda f: f(arr([1.0]), [1, 2]), TypeError,
         "jit static argument 1 must be hashable, got an unhashable list: static arguments key the compilation "
         "cache; pass a hashable value such as a tuple"),
        (lambda: mx.jit(lambda x, s=None: x, static_argnames="s"), lambda f: f(arr([1.0]), s={"a": 1}), TypeError,
         "jit static argument 's' must be hashable, got an unhashable dict: static arguments key the compilation "
         "cache; pass a hashable value such as a tuple"),
        (lambda: mx.jit(lambda x: x, static_argnums="0"), None, TypeError,
         "jit static_argnums must be an int or a tuple of ints, got '0'"),
        (lambda: mx.jit(lambda x: x, static_argnums=True), None, TypeError,
         "jit static_argnums must be an int or a tuple of ints, got True"),
        (lambda: mx.jit(lambda x: x, static_argnames=3), None, TypeError,
         "jit static_argnames must be a str or a tuple of str, got 3"),
        (lambda: mx.jit(lambda x, mode=None: x, static_argnames=("mode", "zz")), None, ValueError,
         "jit static_argnames 'zz' is not a parameter of <lambda>, whose parameters are x, mode"),
        (lambda: mx.jit(lambda x, /: x, static_argnames="x"), None, ValueError,
         "jit static_argnames 'x' is not a parameter of <lambda>, whose parameters take no keyword"),
        (lambda: mx.jit(lambda x, s=2: x * s, static_argnums=1), lambda f: f(arr([1.0])), ValueError,
         "jit static_argnums 1 is out of range for a call with 1 positional argument; pass the static argument "
         "positionally, or name it in static_argnames"),
        (lambda: mx.jit(lambda x, s=2: x * s, static_argnums=(0, -3)), lambda f: f(arr([1.0]), 2), ValueError,
         "jit static_argnums -3 is out of range for a call with 2 positional arguments; pass the static argument "
         "positionally, or name it in static_argnames"),
        (lambda: mx.jit(3), None, TypeError, "jit expects a callable function, got int"),
        (lambda: mx.jit(lambda x: x), lambda f: f("text"), TypeError,
         "jit arguments must be Tensors, Python numbers, or tuples, lists and dicts of them; argument 0 holds a str"),
        (lambda: mx.jit(lambda x: x), lambda f: f(x=[np.zeros(2)]), TypeError,
         "jit arguments must be Tensors, Python numbers, or tuples, lists and dicts of them; keyword argument 'x' "
         "holds a ndarray"),
        (lambda: mx.jit(lambda x: "text"), lambda f: f(arr([1.0])), TypeError,
         "jit needs a function that returns Tensors, Python numbers, or tuples, lists and dicts of them, but it "
         "returned a str"),
        (lambda: mx.jit(lambda x: x, precision="float32"), lambda f: f(arr([1.0])), ValueError,
         'precision must be None or "float64", got "float32"'),
        (lambda: mx.jit(lambda x: x, target="tpu"), lambda f: f(arr([1.0])), ValueError,
         "unknown compilation target"),
        (lambda: mx.jit(lambda x: x * 2.0, target="cuda"), lambda f: f(arr([1.0])), ValueError, CUDA_DRIVER),
        (lambda: mx.jit(lambda x: x, target=None), None, TypeError,
         'jit target must be a str ("cpu", "cuda" or "mlx"), got NoneType'),
        (lambda: mx.jit(lambda x: x, device_ordinal="0"), None, TypeError,
         "jit device_ordinal must be an int, got str"),
        (lambda: mx.jit(lambda x: x, device_ordinal=-1), None, OverflowError,
         "jit device_ordinal must be a non-negative int below 2**64"),
        (lambda: mx.jit(lambda x: x, precision=64), None, TypeError,
         'jit precision must be None or "float64", got int'),
        (lambda: mx.jit(lambda x, n: x * n), lambda f: f(arr([1.0]), 10 ** 400), OverflowError,
         "jit cannot convert argument 1 to float64: it holds an int beyond the float64 range (about 1.8e308); pass a "
         "number within it"),
        (lambda: mx.jit(lambda m, x, n: x * n, static_argnums=0), lambda f: f("mode", arr([1.0]), [2, -10 ** 309]),
         OverflowError, "jit cannot convert argument 2 to float64: it holds an int beyond the float64 range (about "
         "1.8e308); pass a number within it"),
        (lambda: mx.jit(lambda m, x: x, static_argnums=0), lambda f: f("mode", "text"), TypeError,
         "jit arguments must be Tensors, Python numbers, or tuples, lists and dicts of them; argument 1 holds a str"),
        (lambda: Model, lambda model: model().scaled(arr([1.0])), TypeError,
         "jit arguments must be Tensors, Python numbers, or tuples, lists and dicts of them; argument 0 holds a Model: "
         "to jit a method, mark the instance static with static_argnums=0 (it must be hashable, and the trace reads "
         "its attributes once), or remove @jit from the method and jit the bound method instead, "
         "morvex.jit(instance.scaled)"),
    ],
)
def test_jit_refusals(make, call, error_class, message):
    with pytest.raises(error_class) as raised:
        call(make()) if call else make()
    assert type(raised.value) is error_class and str(raised.value) == message


@pytest.mark.parametrize("transform, want", [(mx.jit, 5.0), (mx.grad, [2.0, 4.0]), (mx.vmap, [1.0, 4.0]),
                                             (mx.jacobian, [2.0, 4.0]), (mx.checkpoint, 5.0)])
def test_an_error_in_the_traced_function_leaves_no_trace_behind(transform, want):
    calls = []

    def fn(x):
        calls.append(1)
        if len(calls) == 1:
            raise KeyError("first call fails")
        return (x * x).sum()

    wrapped = transform(fn)
    with pytest.raises(KeyError, match="first call fails"):
        mx.jit(lambda x: wrapped(x))(arr([1.0, 2.0]))
    assert not mx.TensorTraceGraph._tracing()
    # Nothing was kept of the failed trace: the next call traces again and succeeds.
    assert npv(mx.jit(lambda x: wrapped(x) * 1.0)(arr([1.0, 2.0]))).tolist() == want
    assert len(calls) == 2


class Model:
    scale = 3.0

    @mx.jit
    def scaled(self, x):
        return x * self.scale

    def plain(self, x):
        return x * self.scale

    static = mx.jit(plain, static_argnums=0)


def test_the_two_ways_to_jit_a_method():
    model, x = Model(), arr([1.0, 2.0])
    assert npv(model.static(x)).tolist() == [3.0, 6.0]
    assert npv(mx.jit(model.plain)(x)).tolist() == [3.0, 6.0]


def test_jit_keeps_the_targets_error_class():
    with pytest.raises(_errors.UnsupportedOperationError) as raised:
        mx.jit(lambda x: x * 2.0, target="mlx")(arr([1.0]))
    error = raised.value
    assert (str(error), error.op, error.device) == ("mlx target is unavailable in this build", "jit", "mlx")


def test_a_jitted_function_inside_other_transforms_is_traced_once_and_spliced():
    body = counting(lambda x, w: net_loss(x, w))
    inner = mx.jit(body)
    x, w = arr(X3), arr(W32)
    direct = mx.grad(net_loss, argnums=(0, 1))(x, w)
    for _ in range(2):
        through = mx.grad(lambda x, w: inner(x, w), argnums=(0, 1))(x, w)
        assert all(same_bits(a, b) for a, b in zip(through, direct))
    assert body.calls == 1
    # jit of jit, and the eager call, give the same bits as the outer program.
    assert same_bits(mx.jit(lambda x, w: inner(x, w) * 2.0)(x, w), inner(x, w) * 2.0)
    assert body.calls == 1


def test_jit_from_eight_threads_gives_the_single_thread_bits():
    body = counting(lambda x, w: (net(x, w) @ w.T).tanh() * x.exp())
    f = mx.jit(body)
    x, w = arr(X3), arr(W32)
    start = threading.Barrier(8)
    results, failures = [None] * 8, []

    def run(i):
        try:
            start.wait()
            results[i] = [f(x, w) for _ in range(50)]
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures and body.calls == 1
    single = f(x, w)
    assert all(same_bits(r, single) for rs in results for r in rs)
    np.testing.assert_allclose(npv(single), np.tanh(net_np(X3, W32) @ W32.T) * np.exp(X3), rtol=1e-13)


# ---- weak tensors ------------------------------------------------------------------------------

WEAK = mx.where(arr([1.0, 0.0]) > 0.5, 1.0, 2.0)  # weak float64: computed from Python numbers alone
F32 = arr([0.25, -0.5], np.float32)


def clipped_sum(a, b):
    return a + b


checkpointed_sum = mx.checkpoint(clipped_sum)
custom_sum = mx.custom_vjp(clipped_sum)
custom_sum.defvjp(lambda a, b: (a + b, None), lambda _, g: (g, g))

MISMATCH = "add operands have mismatched dtypes f64 and f32; convert one of them explicitly with astype"
WEAK_NOTE = ("(computed from Python numbers alone), which enters the trace as a strong input of its dtype, while "
             "an eager call lets it take the other operand's dtype: cast it with astype (for example "
             ".astype(morvex.float32)) or pass a Python number")


@pytest.mark.parametrize(
    "name, call",
    [
        ("jit", lambda a, b: mx.jit(clipped_sum)(a, b)),
        ("grad", lambda a, b: mx.grad(lambda a, b: clipped_sum(a, b).sum(), argnums=1)(a, b)),
        ("vmap", lambda a, b: mx.vmap(clipped_sum)(a, b)),
        ("jvp", lambda a, b: mx.jvp(clipped_sum, (a, b), (a, b))[0]),
        ("vjp", lambda a, b: mx.vjp(clipped_sum, a, b)[0]),
        ("jacobian", lambda a, b: mx.jacobian(clipped_sum, argnums=1)(a, b)),
        ("checkpoint", lambda a, b: mx.jit(lambda b: checkpointed_sum(a, b))(b)),
        ("custom_vjp", lambda a, b: mx.jit(lambda b: custom_sum(a, b))(b)),
    ],
)
def test_a_weak_tensor_argument_under_a_transform_says_why_and_what_to_do(name, call):
    # Eagerly the weak tensor takes float32; entered as a transform's input it is strong.
    assert clipped_sum(WEAK, F32).dtype == mx.float32
    with pytest.raises(ValueError) as raised:
        call(WEAK, F32)
    assert str(raised.value) == f"{MISMATCH}; {name} argument 0 is a weak tensor {WEAK_NOTE}"
    # The remedy the message names works, and a strong float64 argument meets the plain refusal.
    assert call(WEAK.astype(mx.float32), F32).dtype == mx.float32
    with pytest.raises(ValueError) as raised:
        call(arr([1.0, 2.0]), F32)
    assert str(raised.value) == MISMATCH


@pytest.mark.parametrize("name, transform", [("jit", mx.jit), ("grad", lambda f: mx.grad(
    lambda *args: f(*args).sum(), argnums=1))])
def test_only_weak_arguments_that_take_part_in_a_mismatch_are_named(name, transform):
    # The weak argument 0 is not an operand of the mismatch: no note.
    with pytest.raises(ValueError) as raised:
        transform(lambda w, a, b: a + b)(WEAK, F32, arr([1.0, 2.0]))
    assert str(raised.value) == ("add operands have mismatched dtypes f32 and f64; convert one of them explicitly "
                                 "with astype")
    # Of two weak arguments, the one that meets the float32 operand is named.
    with pytest.raises(ValueError) as raised:
        transform(lambda w, a, v: (w + a) * 2.0 + v.sum().astype(mx.float32))(WEAK, F32, WEAK)
    assert str(raised.value) == f"{MISMATCH}; {name} argument 0 is a weak tensor {WEAK_NOTE}"


@pytest.mark.parametrize("fn, first", [
    (lambda a, b, c: c + (a * b[0]), "f32 and f64"),  # the two meet each other, then a float32
    (lambda a, b, c: (a + c) + (b[0] + c), "f64 and f32"),  # each meets the float32 alone
])
def test_several_weak_arguments_are_named_together(fn, first):
    with pytest.raises(ValueError) as raised:
        mx.jit(fn)(WEAK, (WEAK, F32), F32)
    assert str(raised.value) == (
        f"add operands have mismatched dtypes {first}; convert one of them explicitly with astype; "
        "jit argument 0 and argument 1 are weak tensors (computed from Python numbers alone), which "
        "enter the trace as strong inputs of their dtype, while an eager call lets them take the other operand's "
        "dtype: cast them with astype (for example .astype(morvex.float32)) or pass Python numbers")


# ---- grad and value_and_grad ------------------------------------------------------------------

@pytest.mark.parametrize("argnums", [0, 1, -1, (0, 1), (1, 0), (-2,)])
def test_grad_against_central_differences(argnums):
    x, w = arr(X3), arr(W32)
    value, gradient = mx.value_and_grad(net_loss, argnums=argnums)(x, w)
    assert value.shape == [] and np.isclose(value.item(), net_loss_np(X3, W32), rtol=1e-14)
    numeric = [central(lambda a: net_loss_np(a, W32), X3), central(lambda b: net_loss_np(X3, b), W32)]
    positions = [argnums % 2] if isinstance(argnums, int) else [n % 2 for n in argnums]
    got = [gradient] if isinstance(argnums, int) else list(gradient)
    assert len(got) == len(positions)
    for g, p in zip(got, positions):
        np.testing.assert_allclose(npv(g), numeric[p], rtol=1e-7, atol=1e-9)
    # grad is value_and_grad without the value, bit for bit.
    alone = mx.grad(net_loss, argnums=argnums)(x, w)
    assert all(same_bits(a, b) for a, b in zip([alone] if isinstance(argnums, int) else alone, got))


def test_gradients_keep_structures_dtypes_and_numbers():
    def loss(p, scale, mask):
        return ((p["w"] * scale).sum() * p["v"][0] + (p["v"][1].astype(mx.float64) * mask).sum()).astype(mx.float64)

    params = {"w": arr([1.0, 2.0]), "v": (arr(3.0), arr([0.5, 4.0], np.float32))}
    mask = arr([1.0, 0.0])
    gradient = mx.grad(loss, argnums=(0, 1))(params, 2.0, mask)
    (grads, scale_grad) = gradient
    assert sorted(grads) == ["v", "w"] and isinstance(grads["v"], tuple)
    assert npv(grads["w"]).tolist() == [6.0, 6.0]
    assert grads["v"][0].item() == 6.0
    assert grads["v"][1].dtype == mx.float32 and npv(grads["v"][1]).tolist() == [1.0, 0.0]
    # A Python number differentiated is a float64 scalar: d/dscale = sum(w) * v0.
    assert scale_grad.shape == [] and scale_grad.dtype == mx.float64 and scale_grad.item() == 9.0


def test_has_aux_returns_the_auxiliary_values():
    def loss(x):
        y = x * x
        return y.sum(), {"y": y, "n": 2}

    (value, aux), gradient = mx.value_and_grad(loss, has_aux=True)(arr([1.0, 3.0]))
    assert value.item() == 10.0 and npv(gradient).tolist() == [2.0, 6.0]
    assert npv(aux["y"]).tolist() == [1.0, 9.0] and aux["n"].item() == 2.0
    gradient, aux = mx.grad(loss, has_aux=True)(arr([1.0, 3.0]))
    assert npv(gradient).tolist() == [2.0, 6.0] and npv(aux["y"]).tolist() == [1.0, 9.0]


def test_higher_and_nested_derivatives():
    # d/dx of d/dy (x * y**3) at y = x is d/dx 3 x**3 = 9 x**2: the inner function reads
    # the outer tracer x, which becomes a capture of its trace.
    nested = mx.grad(lambda x: mx.grad(lambda y: x * y ** 3)(x))
    assert nested(arr(2.0)).item() == pytest.approx(36.0, rel=1e-15)
    third = mx.grad(mx.grad(mx.grad(lambda x: x.sin())))
    assert third(arr(0.7)).item() == pytest.approx(-np.cos(0.7), rel=1e-15)
    # A jitted gradient of a gradient.
    twice = mx.jit(mx.grad(lambda x: (mx.grad(lambda y: (y ** 4).sum())(x) * x).sum()))
    np.testing.assert_allclose(npv(twice(arr([1.0, -2.0]))), 16.0 * np.array([1.0, -2.0]) ** 3, rtol=1e-15)


def test_a_constant_output_has_zero_gradients():
    value, gradient = mx.value_and_grad(lambda x: 4.0)(arr([1.0, 2.0]))
    assert value.item() == 4.0 and npv(gradient).tolist() == [0.0, 0.0]


@pytest.mark.parametrize(
    "make, args, error_class, message",
    [
        (lambda: mx.grad(net_loss, argnums=2), (X3, W32), ValueError,
         "grad argnums 2 is out of range for a call with 2 positional arguments"),
        (lambda: mx.grad(net_loss, argnums=(0, -3)), (X3, W32), ValueError,
         "grad argnums -3 is out of range for a call with 2 positional arguments"),
        (lambda: mx.grad(net_loss, argnums=(0, -2)), (X3, W32), ValueError,
         "grad argnums (0, -2) names an argument twice"),
        (lambda: mx.grad(net_loss, argnums=(1, 1)), None, ValueError, "grad argnums (1, 1) names an argument twice"),
        (lambda: mx.value_and_grad(net_loss, argnums="x"), None, TypeError,
         "value_and_grad argnums must be an int or a non-empty tuple of ints, got 'x'"),
        (lambda: mx.grad(net_loss, argnums=()), None, TypeError,
         "grad argnums must be an int or a non-empty tuple of ints, got ()"),
        (lambda: mx.grad(net_loss, argnums=True), None, TypeError,
         "grad argnums must be an int or a non-empty tuple of ints, got True"),
        (lambda: mx.grad(net), (X3, W32), TypeError,
         "grad needs a function with a scalar output, but its output has shape [1, 2]; use jacobian or vjp for "
         "other outputs"),
        (lambda: mx.grad(lambda x, w: x > 0.0), (X3, W32), TypeError,
         "grad needs a function with a scalar output, but its output has shape [3]; use jacobian or vjp for "
         "other outputs"),
        (lambda: mx.grad(lambda x, w: x.sum() > 0.0), (X3, W32), TypeError,
         "grad needs a function with a floating-point output, but its output is a bool tensor"),
        (lambda: mx.grad(lambda x, w: (x.sum(), w.sum())), (X3, W32), TypeError,
         "grad needs a function that returns one scalar, but it returned a tuple"),
        (lambda: mx.grad(lambda x, w: x.sum(), has_aux=True), (X3, W32), TypeError,
         "grad with has_aux=True needs a function that returns a pair (output, auxiliary data), but it returned a "
         "TraceTensor"),
        (lambda: mx.grad(lambda x, w: x.sum()), (X3 > 0, W32), TypeError,
         "grad differentiates floating-point values only, but argument 0 holds a bool tensor; pass it as an "
         "argument that is not differentiated"),
    ],
)
def test_grad_refusals(make, args, error_class, message):
    with pytest.raises(error_class) as raised:
        transformed = make()
        transformed(*[mx.array(a) for a in args])
    assert type(raised.value) is error_class and str(raised.value) == message


# ---- vjp and jvp -------------------------------------------------------------------------------

def pair(x, y):
    return x * y.sin(), (x * y).sum()


def test_jvp_along_given_directions():
    x, y = RNG.uniform(-1, 1, 3), RNG.uniform(-1, 1, 3)
    tx, ty = np.array([1.0, -2.0, 0.5]), np.array([0.25, 3.0, -1.0])
    (v0, v1), (t0, t1) = mx.jvp(pair, (arr(x), arr(y)), (arr(tx), arr(ty)))
    np.testing.assert_allclose(npv(v0), x * np.sin(y), rtol=1e-15)
    np.testing.assert_allclose(npv(t0), tx * np.sin(y) + x * np.cos(y) * ty, rtol=1e-14)
    np.testing.assert_allclose(t1.item(), (tx * y + x * ty).sum(), rtol=1e-14)
    assert v1.item() == pytest.approx((x * y).sum(), rel=1e-15)
    # A Python number primal with a number tangent.
    value, tangent = mx.jvp(lambda s, v: (v * s).sum(), (2.0, arr([1.0, 2.0])), (1.0, arr([0.0, 0.0])))
    assert (value.item(), tangent.item()) == (6.0, 3.0)


def test_vjp_pullback_and_aux():
    x, y = RNG.uniform(-1, 1, 3), RNG.uniform(-1, 1, 3)
    (v0, v1), pullback = mx.vjp(pair, arr(x), arr(y))
    np.testing.assert_allclose(npv(v0), x * np.sin(y), rtol=1e-15)
    c0 = np.array([1.0, 2.0, -1.0])
    gx, gy = pullback((arr(c0), arr(0.5)))
    np.testing.assert_allclose(npv(gx), c0 * np.sin(y) + 0.5 * y, rtol=1e-14)
    np.testing.assert_allclose(npv(gy), c0 * x * np.cos(y) + 0.5 * x, rtol=1e-14)
    out, pullback, aux = mx.vjp(lambda a: (a * 3.0, a + 1.0), arr([2.0]), has_aux=True)
    assert npv(out).tolist() == [6.0] and npv(aux).tolist() == [3.0]
    assert npv(pullback(arr([1.0]))[0]).tolist() == [3.0]


SCALE = 1.0


def vjp_along(fn, w, direction):
    out, pullback = mx.vjp(fn, w)
    return out, pullback(direction)[0]


def jvp_along(fn, w, direction):
    return mx.jvp(fn, (w,), (direction,))


@pytest.mark.parametrize("along", [vjp_along, jvp_along])
def test_vjp_and_jvp_follow_the_values_the_function_reads_at_each_call(along, monkeypatch):
    batch = arr([1.0, 2.0])
    fn = lambda w: w * SCALE + batch  # noqa: E731  (a global and a closure cell)
    w, direction = arr([3.0, -1.0]), arr([1.0, 10.0])
    # (scale, batch): the derivative is scale times the direction, the value w * scale + batch.
    for scale, values in [(1.0, [1.0, 2.0]), (5.0, [1.0, 2.0]), (5.0, [-3.0, 0.5]), (-0.5, [0.0, 4.0])]:
        monkeypatch.setitem(globals(), "SCALE", scale)
        batch = arr(values)
        out, derivative = along(fn, w, direction)
        assert npv(out).tolist() == (np.array([3.0, -1.0]) * scale + values).tolist()
        assert npv(derivative).tolist() == [scale, 10.0 * scale]


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: mx.jvp(pair, (arr(X3), arr(X3)), (arr(X3),)), ValueError,
         "jvp got 2 primals and 1 tangents; give one tangent per primal"),
        (lambda: mx.jvp(pair, (arr(X3), arr(X3)), (arr(X3), arr([1.0]))), ValueError,
         "jvp tangent 1 must be a tensor of shape [3] and dtype float64, its primal's, got a tensor of shape [1] and "
         "dtype float64"),
        (lambda: mx.jvp(pair, (arr(X3), arr(X3)), (arr(X3), arr(X3, np.float32))), ValueError,
         "jvp tangent 1 must be a tensor of shape [3] and dtype float64, its primal's, got a tensor of shape [3] and "
         "dtype float32"),
        (lambda: mx.jvp(pair, (arr(X3), arr(X3)), ([arr(X3)], arr(X3))), ValueError,
         "jvp tangents must have the structure of the primals"),
        (lambda: mx.jvp(pair, arr(X3), arr(X3)), TypeError,
         "jvp primals and tangents must be tuples or lists of arguments, got Tensor and Tensor"),
        (lambda: mx.jvp(lambda s: s * 2.0, (1.0,), (10 ** 400,)), OverflowError,
         "jvp cannot convert tangent 0 to float64: it holds an int beyond the float64 range (about 1.8e308); pass a "
         "number within it"),
        (lambda: mx.vjp(pair, arr(X3), arr(X3))[1]((arr(X3),)), ValueError,
         "vjp cotangents must have the structure of the outputs"),
        (lambda: mx.vjp(pair, arr(X3), arr(X3))[1]((arr(X3), 1.0)), ValueError,
         "vjp cotangent 1 must be a tensor of shape [] and dtype float64, the output's, got a float"),
    ],
)
def test_vjp_and_jvp_refusals(call, error_class, message):
    with pytest.raises(error_class) as raised:
        call()
    assert type(raised.value) is error_class and str(raised.value) == message


def doubled_past_ten(y):
    return mx.tensor_while_loop_region(lambda c: (c < 10.0).any(), lambda c: mx.where(c < 10.0, c * 2.0, c), y, [])


def scaled_by_loop(a, y, stop):
    loop = doubled_past_ten(y)
    return (a * (loop.stop_gradient() if stop else loop)).sum()


WHILE_REFUSAL = (
    "reverse-mode differentiation through while_loop is not supported because its trip count is data dependent; "
    "use forward mode (jvp) or rewrite it as a bounded fori_loop whose body masks finished iterations with where. "
    "Reverse mode refuses every while loop whose result reaches the differentiated output, even a loop fed only by "
    "values that are not differentiated; call .stop_gradient() on such a loop's result to differentiate the rest")


@pytest.mark.parametrize(
    "gradient",
    [
        lambda stop: lambda a, y: mx.grad(scaled_by_loop)(a, y, stop),
        lambda stop: lambda a, y: mx.value_and_grad(scaled_by_loop)(a, y, stop)[1],
        lambda stop: lambda a, y: mx.vjp(lambda a, y: scaled_by_loop(a, y, stop), a, y)[1](arr(1.0))[0],
        lambda stop: lambda a, y: mx.jit(mx.grad(scaled_by_loop))(a, y, stop),
        lambda stop: lambda a, y: mx.grad(mx.checkpoint(scaled_by_loop))(a, y, stop),
    ],
)
def test_reverse_mode_through_a_while_loop_says_how_to_differentiate_the_rest(gradient):
    # The loop doubles each element of y past ten; y is not differentiated (but by vjp, which
    # differentiates every primal).
    a, y = arr([0.5, -1.0]), arr([1.0, 3.0])
    with pytest.raises(ValueError) as raised:
        gradient(False)(a, y)
    assert str(raised.value) == WHILE_REFUSAL
    assert npv(gradient(True)(a, y)).tolist() == [16.0, 12.0]


# ---- vmap -------------------------------------------------------------------------------------

def loop_of(fn, mapped, shared, axis_of):
    """fn called on each member: slices of the mapped arrays along their axes."""
    size = mapped[0].shape[axis_of[0]]
    return [fn(*[np.take(a, i, axis=ax) for a, ax in zip(mapped, axis_of)], *shared) for i in range(size)]


@pytest.mark.parametrize(
    "fn, arrays, in_axes, out_axes",
    [
        (lambda a, b: (a * b).sum(), [(4, 3), (3,)], (0, None), 0),
        (lambda a, b: (a.reshape([1, 3]) @ b).tanh(), [(3, 5), (3, 2)], (1, None), 0),
        (lambda a, b: (a.reshape([1, 3]) @ b).tanh(), [(3, 5), (5, 3, 2)], (-1, 0), 1),
        (lambda a, b: (a - b).exp(), [(2, 4), (4, 2)], (0, 1), -1),
        (lambda a, b: a.sum() * b, [(4, 3), (2,)], (0, None), 0),
    ],
)
def test_vmap_equals_a_loop_bit_for_bit(fn, arrays, in_axes, out_axes):
    rng = np.random.default_rng(len(arrays[0]))
    data = [rng.uniform(-1, 1, shape) for shape in arrays]
    got = npv(mx.vmap(fn, in_axes=in_axes, out_axes=out_axes)(*[mx.array(d) for d in data]))
    size = [d.shape[ax] for d, ax in zip(data, in_axes) if ax is not None][0]
    members = []
    for i in range(size):
        member = [mx.array(np.take(d, i, axis=ax)) if ax is not None else mx.array(d) for d, ax in zip(data, in_axes)]
        members.append(npv(fn(*member)))
    want = np.stack(members, axis=out_axes)
    assert got.shape == want.shape and got.tobytes() == want.tobytes()


def test_vmap_in_axes_structures_keywords_and_unmapped_outputs():
    def fn(p, scale, *, offset):
        return {"mapped": p["x"] * p["w"] * scale + offset, "shared": p["w"] * 2.0}

    xs, w, offsets = RNG.uniform(-1, 1, (4, 3)), RNG.uniform(-1, 1, 3), RNG.uniform(-1, 1, (4, 3))
    out = mx.vmap(fn, in_axes=({"x": 0, "w": None}, None))({"x": arr(xs), "w": arr(w)}, 0.5, offset=arr(offsets))
    assert npv(out["mapped"]).tobytes() == (xs * w * 0.5 + offsets).tobytes()
    # An output that depends on no mapped argument is broadcast along the batch.
    assert npv(out["shared"]).shape == (4, 3) and (npv(out["shared"]) == w * 2.0).all()
    kept = mx.vmap(fn, in_axes=({"x": 0, "w": None}, None), out_axes={"mapped": 0, "shared": None})
    assert npv(kept({"x": arr(xs), "w": arr(w)}, 0.5, offset=arr(offsets))["shared"]).shape == (3,)


def mlp_loss(params, x, y):
    h = (x @ params["w1"] + params["b1"]).tanh()
    d = h @ params["w2"] + params["b2"] - y
    return (d * d).mean()


def mlp_data(batch=5):
    rng = np.random.default_rng(5)
    params = {"w1": arr(rng.normal(size=(4, 6))), "b1": arr(rng.normal(size=6)), "w2": arr(rng.normal(size=(6, 2))),
              "b2": arr(rng.normal(size=2))}
    return params, arr(rng.normal(size=(batch, 1, 4))), arr(rng.normal(size=(batch, 1, 2)))


def test_per_example_gradients_equal_a_loop_of_gradients_bit_for_bit():
    params, xs, ys = mlp_data()
    per_example = mx.vmap(mx.grad(mlp_loss), in_axes=(None, 0, 0))(params, xs, ys)
    gradient = mx.grad(mlp_loss)
    for i in range(5):
        single = gradient(params, xs[i], ys[i])
        for name in params:
            assert same_bits(per_example[name][i], single[name]), (name, i)
    # The same through jit, and with value_and_grad.
    jitted = mx.jit(mx.vmap(mx.value_and_grad(mlp_loss), in_axes=(None, 0, 0)))
    values, grads = jitted(params, xs, ys)
    for i in range(5):
        assert same_bits(values[i], mlp_loss(params, xs[i], ys[i]))
        assert same_bits(grads["w1"][i], per_example["w1"][i])


def test_vmap_of_jit_and_nested_vmap():
    body = counting(lambda a, b: (a * b).tanh())
    inner = mx.jit(body)
    a, b = RNG.uniform(-1, 1, (3, 2)), RNG.uniform(-1, 1, (4, 2))
    table = mx.vmap(mx.vmap(inner, in_axes=(0, None)), in_axes=(None, 0))(arr(a), arr(b))
    assert npv(table).shape == (4, 3, 2)
    for i in range(4):
        for j in range(3):
            assert npv(table)[i, j].tobytes() == npv(inner(arr(a[j]), arr(b[i]))).tobytes()
    assert body.calls == 1


def fori(x, w):
    return mx.tensor_fori_loop_region(0, 4, lambda i, c, w: (c * w + 0.5).tanh(), x, [w])


def scan(x, w):
    return mx.tensor_scan_region(0, 3, lambda i, c, w: (c * w - 0.25, (c * c).sum()), x, [w])[1]


def cond(x, w):
    return mx.tensor_cond(x.sum() > 0.0, lambda x, w: x * w, lambda x, w: x - w, [x, w])


def newton(x, w):
    return mx.tensor_while_loop_region(lambda c, a: ((c * c - a).abs() > 1e-12 * a).any(),
                                       lambda c, a: (c + a / c) * 0.5, x, [x])


@pytest.mark.parametrize("fn", [fori, scan, cond, newton])
def test_vmap_of_control_flow_equals_a_loop(fn):
    xs = np.array([[2.0, 0.5], [9.0, 3.0], [1e-3, 7.0], [1e6, 2.0]])
    if fn is cond:
        xs[1] *= -1.0
    w = np.array([0.9, -1.1])
    got = npv(mx.vmap(fn, in_axes=(0, None))(arr(xs), arr(w)))
    member = mx.jit(fn)  # the region helpers trace; they take no eager tensor
    for i, x in enumerate(xs):
        assert got[i].tobytes() == npv(member(arr(x), arr(w))).tobytes()
    if fn is newton:
        np.testing.assert_allclose(got, np.sqrt(xs), rtol=1e-12)


@pytest.mark.parametrize(
    "make, args, error_class, message",
    [
        (lambda: mx.vmap(lambda a, b: a, in_axes=(0,)), ((2, 3), (2,)), ValueError,
         "vmap in_axes has 1 entries for a call with 2 positional arguments; give one entry per positional argument"),
        (lambda: mx.vmap(lambda a, b: a, in_axes=[0, None, 0]), ((2, 3), (2,)), ValueError,
         "vmap in_axes has 3 entries for a call with 2 positional arguments; give one entry per positional argument"),
        (lambda: mx.vmap(lambda a: a, in_axes=None), ((2,),), ValueError,
         "vmap needs at least one mapped argument, but every in_axes entry is None"),
        (lambda: mx.vmap(lambda a, b: a, in_axes=(0, 1)), ((2, 3), (2, 4)), ValueError,
         "vmap got mapped axes of different sizes: argument 0 has size 2 on axis 0 and argument 1 has size 4 on "
         "axis 1"),
        (lambda: mx.vmap(lambda a: a, in_axes=2), ((2, 3),), ValueError,
         "vmap in_axes 2 is out of range for argument 0 of shape [2, 3]"),
        (lambda: mx.vmap(lambda a, s: a * s), ((2, 3), 1.5), ValueError,
         "vmap cannot map a Python number (argument 1); give it in_axes None"),
        (lambda: mx.vmap(lambda a: a, out_axes=None), ((2, 3),), ValueError,
         "vmap out_axes None for output 0, which depends on a mapped argument"),
        (lambda: mx.vmap(lambda a: a, out_axes=3), ((2, 3),), ValueError,
         "vmap out_axes 3 is out of range for output 0 of shape [2, 3]"),
        (lambda: mx.vmap(lambda a: a, in_axes=({"x": 0},)), ((2, 3),), ValueError,
         "vmap in_axes entry of argument 0 has a dict where the argument holds a single value"),
        (lambda: mx.vmap(lambda a: a, in_axes="0"), ((2, 3),), TypeError,
         "vmap in_axes must be an int, None, or a tuple with one entry per positional argument, got str"),
        (lambda: mx.vmap(lambda a: a, in_axes=(0.5,)), ((2, 3),), TypeError,
         "vmap in_axes entry of argument 0 holds a float (0.5) where an axis (an int or None) belongs"),
        (lambda: mx.vmap(lambda a: a, in_axes=(True,)), ((2, 3),), TypeError,
         "vmap in_axes entry of argument 0 holds a bool (True) where an axis (an int or None) belongs"),
        (lambda: mx.vmap(lambda p: p["x"], in_axes=({"x": 0, "y": "1"},)), ({"x": (2,), "y": (2,)},), TypeError,
         "vmap in_axes entry of argument 0 holds a str ('1') where an axis (an int or None) belongs"),
        (lambda: mx.vmap(lambda a: a, out_axes=(0,)), ((2, 3),), ValueError,
         "vmap out_axes has a tuple where the output holds a single value"),
        (lambda: mx.vmap(lambda a: (a, a), out_axes=(0, 1, 0)), ((2, 3),), ValueError,
         "vmap out_axes has 3 entries where the output holds 2"),
        (lambda: mx.vmap(lambda a: {"y": a}, out_axes={"z": 0}), ((2, 3),), ValueError,
         "vmap out_axes is a dict whose keys do not match the output's structure"),
        (lambda: mx.vmap(lambda a: (a, a), out_axes=(0, 0.5)), ((2, 3),), TypeError,
         "vmap out_axes holds a float (0.5) where an axis (an int or None) belongs"),
        (lambda: mx.vmap(lambda a, n: a * n, in_axes=(0, None)), ((2, 3), 10 ** 400), OverflowError,
         "vmap cannot convert argument 1 to float64: it holds an int beyond the float64 range (about 1.8e308); pass "
         "a number within it"),
    ],
)
def test_vmap_refusals(make, args, error_class, message):
    def value(a):
        if isinstance(a, dict):
            return {key: value(item) for key, item in a.items()}
        return mx.array(np.ones(a)) if isinstance(a, tuple) else a

    values = [value(a) for a in args]
    with pytest.raises(error_class) as raised:
        make()(*values)
    assert type(raised.value) is error_class and str(raised.value) == message


# ---- jacobian and hessian ---------------------------------------------------------------------

def test_jacobians_in_both_modes_against_central_differences():
    x, w = arr(X3), arr(W32)
    # One output of two elements against nine inputs (reverse mode), and a wide output (forward).
    blocks = mx.jacobian(net, argnums=(0, 1))(x, w)
    np.testing.assert_allclose(npv(blocks[0]), central(lambda a: net_np(a, W32), X3), rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(npv(blocks[1]), central(lambda b: net_np(X3, b), W32), rtol=1e-7, atol=1e-9)
    wide = mx.jacobian(lambda x: (x.reshape([3, 1]) * x.reshape([1, 3])).exp())(x)
    want = central(lambda a: np.exp(a.reshape(3, 1) * a.reshape(1, 3)), X3)
    assert npv(wide).shape == (3, 3, 3)
    np.testing.assert_allclose(npv(wide), want, rtol=1e-7, atol=1e-9)


def test_jacobian_keeps_output_and_argument_structures():
    out = mx.jacobian(lambda p: {"a": p[0] * p[1], "b": p[0].sum()})((arr([1.0, 2.0]), arr(3.0)))
    assert sorted(out) == ["a", "b"]
    assert npv(out["a"][0]).tolist() == [[3.0, 0.0], [0.0, 3.0]] and npv(out["a"][1]).tolist() == [1.0, 2.0]
    assert npv(out["b"][0]).tolist() == [1.0, 1.0] and out["b"][1].item() == 0.0


def test_jacobian_falls_back_to_forward_mode_through_a_while_loop():
    # Reverse mode refuses a while loop; two outputs against three inputs would choose it.
    got = npv(mx.jacobian(lambda x: newton(x, x).slice(0, 0, 2))(arr([4.0, 9.0, 2.0])))
    np.testing.assert_allclose(got, [[0.25, 0.0, 0.0], [0.0, 1.0 / 6.0, 0.0]], rtol=1e-12)


def test_hessian_against_analytic_values():
    x = np.array([0.3, -1.2, 0.8])
    f = lambda x: (x.exp() * x * x * x).sum() + ((x * x).sum() + 1.0).log()  # noqa: E731
    got = npv(mx.hessian(f)(arr(x)))
    s = (x * x).sum() + 1.0
    want = np.diag(np.exp(x) * (x ** 3 + 6 * x ** 2 + 6 * x)) + 2 * np.eye(3) / s - 4 * np.outer(x, x) / s ** 2
    np.testing.assert_allclose(got, want, rtol=1e-13)
    # With two arguments the blocks nest: ((d2/dx2, d2/dxdy), (d2/dydx, d2/dy2)).
    blocks = mx.hessian(lambda a, b: (a * a * b).sum(), argnums=(0, 1))(arr([1.0, 2.0]), arr([3.0, 4.0]))
    assert npv(blocks[0][1]).tolist() == [[2.0, 0.0], [0.0, 4.0]] and npv(blocks[1][1]).tolist() == [[0.0] * 2] * 2


# ---- the public surface -------------------------------------------------------------------------

PUBLIC = [(name, getattr(_transforms, name)) for name in _transforms.__all__] + [
    (f"linalg.{name}", getattr(linalg, name)) for name in linalg.__all__]


@pytest.mark.parametrize("name, value", PUBLIC, ids=[name for name, _ in PUBLIC])
def test_public_functions_document_themselves_with_an_example(name, value):
    assert value.__doc__ and ">>> import morvex as mx" in value.__doc__
    assert str(inspect.signature(value)).startswith("(")


@pytest.mark.parametrize("module", [_transforms, _custom_rules, linalg])
def test_docstring_examples_print_what_they_show(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0


def test_the_layer_is_in_the_package_namespace_and_in_help():
    for name in _transforms.__all__:
        assert name in mx.__all__ and getattr(mx, name) is getattr(_transforms, name)
    assert "linalg" in mx.__all__ and mx.linalg is linalg
    text = pydoc.render_doc(mx, renderer=pydoc.plaintext)
    for name in _transforms.__all__:
        assert re.search(rf"^    {name}\(", text, re.MULTILINE) or re.search(rf"^    class {name}\b", text, re.M), name
    # Transformed functions keep the signature of the function they wrap.
    def loss(params, x, *, scale=1.0):
        return params
    for transform in (mx.jit, mx.grad, mx.value_and_grad, mx.vmap, mx.jacobian, mx.hessian, mx.checkpoint):
        assert str(inspect.signature(transform(loss))) == "(params, x, *, scale=1.0)"


def extension_texts():
    """The extension's documentation and the texts of two of its refusals."""
    texts = []
    for name in dir(_morvex):
        value = getattr(_morvex, name)
        texts.append(getattr(value, "__doc__", "") or "")
        if isinstance(value, type):
            texts.extend((getattr(value, member).__doc__ or "") for member in vars(value))
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [2])
    staged = mx.TensorTraceGraph()
    fx = staged.input("x", [2])
    rule = mx.TensorTraceGraph._custom_rule("r", staged, ["x"], 1, [fx * 1.0], staged, [], ["x"], [None], None, [],
                                            [], False)
    texts.append(type(rule).__doc__)
    reverse_only = mx.custom_vjp(lambda a: a * 2.0)
    reverse_only.defvjp(lambda a: (a * 2.0, None), lambda _, g: (g * 2.0,))
    for refused in (lambda: bool(x > 0.0), lambda: mx.jvp(reverse_only, (arr([1.0]),), (arr([1.0]),))):
        try:
            refused()
        except Exception as error:  # noqa: BLE001 - the text is what is read
            texts.append(str(error))
    return "\n".join(texts)


def test_names_the_extension_sends_users_to_exist():
    texts = extension_texts()
    named = set(re.findall(r"\bmorvex\.([A-Za-z_]\w*)", texts)) - {"_transforms", "_morvex", "_errors"}
    assert {"vmap", "where", "jacobian", "custom_vjp", "custom_jvp", "checkpoint", "linalg", "array"} <= named
    for name in named:
        assert hasattr(mx, name), name
    assert "`jit`" in texts and callable(mx.jit)
