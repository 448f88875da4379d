"""Host SGD and Adam/AdamW leaf updates, against float64 references written here, and the
CPU trainer's Adam moments written in place, against the chained leaf updates."""

import math
import struct
import threading

import pytest

from morvex import _morvex as mx

T = mx.Tensor
INF, NAN = float("inf"), float("nan")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(values):
    return [struct.pack("<d", x) for x in values]


def adam_reference(p, g, m, v, lr, beta1, beta2, eps, c1, c2, wd):
    """One Adam/AdamW element in float64, one rounded operation at a time."""
    m2 = (m * beta1) + (g * (1.0 - beta1))
    v2 = (v * beta2) + ((g * g) * (1.0 - beta2))
    delta = (m2 / c1) / (math.sqrt(v2 / c2) + eps)
    if wd != 0.0:
        delta = delta + (wd * p)
    return p - (delta * lr), m2, v2


PARAMS = [0.5, -1.25, 3.0, 1e-3, -7.5, 0.0]
GRADS = [0.1, -0.3, 2.5, -1e-4, 0.0, 4.0]
FIRST = [0.01, 0.0, -0.2, 1e-5, 0.3, -0.05]
SECOND = [1e-4, 0.0, 0.5, 1e-9, 0.02, 0.1]
HYPER = (0.001, 0.9, 0.999, 1e-8, 1.0 - 0.9**3, 1.0 - 0.999**3)


@pytest.mark.parametrize("weight_decay", [0.0, 0.01])
@pytest.mark.parametrize("param_dtype, grad_dtype", [(mx.float64, mx.float64), (mx.float32, mx.float64),
                                                      (mx.float32, mx.float32), (mx.float64, mx.float32)])
def test_adam_against_the_reference(weight_decay, param_dtype, grad_dtype):
    p = T([2, 3], PARAMS, param_dtype)
    g = T([2, 3], GRADS, grad_dtype)
    m, v = T([2, 3], FIRST, mx.float32), T([2, 3], SECOND)
    new_p, new_m, new_v = p._adam_update(g, m, v, HYPER, weight_decay)
    assert new_p.dtype == param_dtype and new_m.dtype == mx.float64 and new_v.dtype == mx.float64
    assert new_p.shape == new_m.shape == new_v.shape == [2, 3]
    expected = [adam_reference(*args, *HYPER, weight_decay) for args in zip(
        p.to_flat_list(), g.to_flat_list(), m.to_flat_list(), v.to_flat_list())]
    rounding = f32 if param_dtype == mx.float32 else float
    assert bits(new_p.to_flat_list()) == bits(rounding(e[0]) for e in expected)
    assert bits(new_m.to_flat_list()) == bits(e[1] for e in expected)
    assert bits(new_v.to_flat_list()) == bits(e[2] for e in expected)
    # The inputs are unchanged.
    assert p.to_flat_list() == T([2, 3], PARAMS, param_dtype).to_flat_list()


def test_adam_steps_chain_in_float64_moments():
    p = T([2], [1.0, -1.0], mx.float32)
    m, v = T.zeros([2]), T.zeros([2])
    reference = [(1.0, 0.0, 0.0), (-1.0, 0.0, 0.0)]
    for step in range(1, 4):
        hyper = (0.1, 0.9, 0.999, 1e-8, 1.0 - 0.9**step, 1.0 - 0.999**step)
        g = T([2], [0.3 * step, -0.2])
        p, m, v = p._adam_update(g, m, v, hyper)
        reference = [adam_reference(rp, gi, rm, rv, *hyper, 0.0) for (rp, rm, rv), gi in
                     zip(reference, g.to_flat_list())]
        reference = [(f32(rp), rm, rv) for rp, rm, rv in reference]
        assert p.dtype == mx.float32 and m.dtype == mx.float64
        assert bits(p.to_flat_list()) == bits(r[0] for r in reference)
        assert bits(m.to_flat_list()) == bits(r[1] for r in reference)


@pytest.mark.parametrize("weight_decay", [0.0, 0.01])
def test_adam_of_many_elements_matches_the_reference_in_every_lane(weight_decay):
    # Long enough for the update's wide lanes and a tail after them, with special values
    # scattered over both.
    count = 1027
    special = [INF, -INF, NAN, -0.0, 0.0, 1e308, -1e-308, 5e-324]
    params = [special[i % 8] if i % 7 == 3 else math.sin(i) for i in range(count)]
    grads = [special[i % 8] if i % 11 == 5 else math.cos(i) * 3.0 for i in range(count)]
    firsts = [0.1 * math.sin(i * 0.5) for i in range(count)]
    seconds = [abs(math.cos(i * 0.3)) for i in range(count)]
    p, g, m, v = (T([count], values) for values in (params, grads, firsts, seconds))
    new_p, new_m, new_v = p._adam_update(g, m, v, HYPER, weight_decay)
    expected = [adam_reference(*args, *HYPER, weight_decay) for args in zip(params, grads, firsts, seconds)]
    for got, column in ((new_p, 0), (new_m, 1), (new_v, 2)):
        assert bits(got.to_flat_list()) == bits(e[column] for e in expected)


@pytest.mark.parametrize("where", [0, 5, 1026])
def test_adam_refuses_a_zero_divisor_in_any_lane(where):
    # A zero epsilon and a zero second moment give one zero divisor, in a wide lane or in
    # the tail.
    count = 1027
    seconds = [0.0 if i == where else 1.0 for i in range(count)]
    zeros = T.zeros([count])
    p, g = T([count], [1.0] * count), T([count], [0.0 if i == where else 0.5 for i in range(count)])
    with pytest.raises(ValueError, match="^failed to evaluate tensor /: division by zero is not supported$"):
        p._adam_update(g, zeros, T([count], seconds), (0.1, 0.9, 0.999, 0.0, 0.5, 0.5))


def test_adam_infinite_parameter():
    p = T([1], [INF])
    g = T([1], [0.5])
    zero = T.zeros([1])
    assert p._adam_update(g, zero, zero, HYPER)[0].item() == INF
    assert math.isnan(p._adam_update(g, zero, zero, HYPER, 0.01)[0].item())


def test_adam_nan_correction_flows_through():
    g = T([2], [0.5, 0.25])
    new_p, new_m, new_v = T.ones([2])._adam_update(g, T.zeros([2]), T.zeros([2]),
                                                  (0.1, 0.9, 0.999, 1e-8, NAN, 0.5))
    assert all(math.isnan(x) for x in new_p.to_flat_list())
    assert new_m.to_flat_list() == [0.5 * (1.0 - 0.9), 0.25 * (1.0 - 0.9)]


P, G = T([2, 3], PARAMS), T([2, 3], GRADS)
Z = T.zeros([2, 3])
B = T([2, 3], [1] * 6, mx.bool_)
NOT_FLOAT = "Adam update requires floating-point Tensors"
SHAPES = "Adam update shapes must match parameter shape"


@pytest.mark.parametrize(
    "param, grad, first, second, hyper, error_class, message",
    [
        (B, G, Z, Z, HYPER, TypeError, NOT_FLOAT),
        (P, B, Z, Z, HYPER, TypeError, NOT_FLOAT),
        (P, T.zeros([3, 2]), Z, Z, HYPER, ValueError, SHAPES),
        # The gradient's shape is checked before the first moment's dtype.
        (P, T.zeros([3, 2]), B, Z, HYPER, ValueError, SHAPES),
        (P, G, B, Z, HYPER, TypeError, NOT_FLOAT),
        (P, G, T.zeros([6]), B, HYPER, ValueError, SHAPES),
        (P, G, Z, B, HYPER, TypeError, NOT_FLOAT),
        (P, G, Z, T.zeros([2, 3, 1]), HYPER, ValueError, SHAPES),
        (P, G, Z, Z, (0.1, 0.9, 0.999, 1e-8, 0.0, 0.5), ValueError, "division by zero scalar is not supported"),
        (P, G, Z, Z, (0.1, 0.9, 0.999, 1e-8, 0.5, -0.0), ValueError, "division by zero scalar is not supported"),
        (P, Z, Z, Z, (0.1, 0.9, 0.999, 0.0, 0.5, 0.5), ValueError,
         "failed to evaluate tensor /: division by zero is not supported"),
    ],
)
def test_adam_failures(param, grad, first, second, hyper, error_class, message):
    with pytest.raises(error_class) as raised:
        param._adam_update(grad, first, second, hyper)
    assert type(raised.value) is error_class and str(raised.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: P._adam_update(G, Z, Z, HYPER[:5]),
         "_adam_update() argument 'hyperparameters': expected a tuple of 6 items, got a tuple of 5"),
        (lambda: P._adam_update(G, Z, Z, list(HYPER)),
         "_adam_update() argument 'hyperparameters': expected a tuple of 6 items, got list"),
        (lambda: P._adam_update(G, Z, Z, HYPER[:5] + ("x",)),
         "_adam_update() argument 'hyperparameters[5]': expected float, got str"),
        (lambda: P._adam_update(G, [0.0], Z, HYPER), "_adam_update() argument 'first': expected Tensor, got list"),
        (lambda: P._adam_update(G, Z, Z, HYPER, None),
         "_adam_update() argument 'weight_decay': expected float, got NoneType"),
        (lambda: P._sgd_update(G, "x"), "_sgd_update() argument 'rate': expected float, got str"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_sgd():
    p = T([2, 2], [0.1, -2.0, 3.5, 1e-8], mx.float32)
    g = T([2, 2], [0.3, 0.7, -1.1, 2.0])
    new = p._sgd_update(g, 0.01)
    assert new.dtype == mx.float32 and new.shape == [2, 2]
    expected = [f32(pi - (gi * 0.01)) for pi, gi in zip(p.to_flat_list(), g.to_flat_list())]
    assert new.to_flat_list() == expected
    f64 = T([3], [1.0, INF, 2.0])._sgd_update(T([3], [0.5, 1.0, NAN], mx.float32), 2.0)
    assert f64.dtype == mx.float64 and f64.to_flat_list()[:2] == [0.0, INF]


@pytest.mark.parametrize(
    "param, grad, message",
    [
        (B, G, "sgd is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
               "convert explicitly with astype"),
        (P, B, "sgd is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
               "convert explicitly with astype"),
        (P, T.zeros([3, 2]), "gradient shape does not match parameter"),
    ],
)
def test_sgd_failures(param, grad, message):
    with pytest.raises(ValueError) as raised:
        param._sgd_update(grad, 0.1)
    assert str(raised.value) == message


def test_docstrings():
    assert T._sgd_update.__text_signature__ == "($self, gradient, rate)"
    assert T._adam_update.__text_signature__ == (
        "($self, gradient, first, second, hyperparameters, weight_decay=0.0)"
    )
    lines = T._adam_update.__doc__.splitlines()
    assert lines[:3] == [
        "Pure host Adam leaf update with independent parameter and f64 moment",
        "buffers. Keep the eager expression's operation order before rounding",
        "the parameter once to its original dtype.",
    ]
    assert lines[-2:] == [
        "Zero keeps the Adam expression exactly, including for infinite",
        "parameters, where `0 * inf` would otherwise introduce a NaN.",
    ]


# ---- the CPU trainer's Adam moments, written in place ------------------------------------------

def raw(tensor):
    return bytes(memoryview(tensor))


def stepped(moments, parameter, gradient, hyper, weight_decay):
    """The parameter `moments.step` puts in place of `parameter`."""
    entry = {"p": parameter}
    assert moments.step(entry, "p", gradient, hyper, weight_decay) is None
    return entry["p"]


@pytest.mark.parametrize("dtype, weight_decay", [(mx.float64, 0.0), (mx.float32, 0.01)])
@pytest.mark.parametrize("count", [
    1,                # the element formula alone
    7,                # a wide lane and a tail
    1029,             # across the pieces the new parameter grows by
    3 * 2**16 + 5,    # long work, run without the interpreter lock
])
def test_moments_written_in_place_give_the_bits_of_chained_updates(count, dtype, weight_decay):
    p = T.random_normal([count], 1).astype(dtype)
    original = raw(p)
    moments = mx._HostAdamMoments()
    m = v = T.zeros([count])
    want = got = p
    for step in range(1, 4):
        g = T.random_normal([count], 10 + step, 0.0, 2.0).astype(dtype)
        hyper = (0.01, 0.9, 0.999, 1e-8, 1.0 - 0.9**step, 1.0 - 0.999**step)
        want, m, v = want._adam_update(g, m, v, hyper, weight_decay)
        got = stepped(moments, got, g, hyper, weight_decay)
        assert got.dtype == dtype and got.shape == [count]
        assert raw(got) == raw(want), step
    assert raw(p) == original


def test_moments_stepped_from_threads_at_once_take_turns():
    # Each call applies the same step to the moments (the same parameter and gradient), so
    # the fifth call sees them stepped four times whichever thread went first, unless two
    # threads wrote them at once.
    count = 2**20
    p, g = T.random_normal([count], 2), T.random_normal([count], 3)
    moments = mx._HostAdamMoments()
    threads = [threading.Thread(target=stepped, args=(moments, p, g, HYPER, 0.0)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    m = v = T.zeros([count])
    for _ in range(5):
        want, m, v = p._adam_update(g, m, v, HYPER)
    assert raw(stepped(moments, p, g, HYPER, 0.0)) == raw(want)


@pytest.mark.parametrize(
    "parameters, gradient, hyper, error_class, message",
    [
        ({"p": B}, G, HYPER, TypeError, NOT_FLOAT),
        ({"p": P}, B, HYPER, TypeError, NOT_FLOAT),
        ({"p": P}, T.zeros([3, 2]), HYPER, ValueError, SHAPES),
        # Moments of six elements, stepped once below, meet a parameter of three.
        ({"p": T.zeros([3])}, T.zeros([3]), HYPER, ValueError, SHAPES),
        ({"p": P}, G, (0.1, 0.9, 0.999, 1e-8, 0.0, 0.5), ValueError, "division by zero scalar is not supported"),
        # Only a positive epsilon keeps every divisor from zero.
        ({"p": P}, G, (0.1, 0.9, 0.999, 0.0, 0.5, 0.5), ValueError, "_HostAdamMoments.step epsilon must be positive"),
        ({}, G, HYPER, TypeError, "_HostAdamMoments.step parameters[name] must be a Tensor"),
        ({"p": [0.0]}, G, HYPER, TypeError, "_HostAdamMoments.step parameters[name] must be a Tensor"),
        ([P], G, HYPER, TypeError, "_HostAdamMoments.step parameters must be a dict"),
    ],
)
def test_moments_step_failures_change_nothing(parameters, gradient, hyper, error_class, message):
    moments = mx._HostAdamMoments()
    once = stepped(moments, P, G, HYPER, 0.0)
    entries = parameters.copy()
    with pytest.raises(error_class) as raised:
        moments.step(parameters, "p", gradient, hyper, 0.0)
    assert type(raised.value) is error_class and str(raised.value) == message
    assert parameters == entries
    # The moments are those of the one step before.
    want, m, v = P._adam_update(G, Z, Z, HYPER)
    assert raw(once) == raw(want)
    want, _, _ = once._adam_update(G, m, v, HYPER)
    assert raw(stepped(moments, once, G, HYPER, 0.0)) == raw(want)
