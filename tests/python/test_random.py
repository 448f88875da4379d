"""Random keys and sampling, against SplitMix64 written out here from its definition."""

import math
import struct

import pytest

from morvex import _morvex as mx

T = mx.Tensor
MASK = 2**64 - 1
GAMMA = 0x9E3779B97F4A7C15
NAN, INF = float("nan"), float("inf")


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def outputs(key, count):
    """Outputs 1..count of the stream seeded by `key`."""
    return [mix((key + n * GAMMA) & MASK) for n in range(1, count + 1)]


def half_open(w):
    return (w >> 11) * 2.0**-53


def open_form(w):
    return ((w >> 11) + 0.5) * 2.0**-53


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.pack("<d", x)


KEYS = [0, 1, 42, 2**63, MASK]


def test_published_values():
    assert T.split_key(0, 3) == [16294208416658607535, 7960286522194355700, 487617019471545679]
    assert T.split_key(0, 1) == [16294208416658607535]
    assert T.fold_in_key(0, 0) == 12035550249420947055
    assert T.random_uniform([1], 0).tolist() == [0.8833108082136426]


@pytest.mark.parametrize("key", KEYS)
def test_keys(key):
    assert T.split_key(key, 5) == outputs(key, 5)
    assert T.split_key(key, 2) == T.split_key(key, 5)[:2]
    for data in [0, 7, MASK]:
        assert T.fold_in_key(key, data) == outputs(key ^ outputs(data, 1)[0], 1)[0]


@pytest.mark.parametrize("key", KEYS)
def test_uniform_float64(key):
    t = T.random_uniform([2, 3], key)
    assert t.shape == [2, 3] and t.dtype == mx.float64
    assert t.to_flat_list() == [half_open(w) for w in outputs(key, 6)]
    scaled = T.random_uniform([4], key, -3.0, 5.5)
    assert scaled.to_flat_list() == [half_open(w) * 8.5 + -3.0 for w in outputs(key, 4)]


@pytest.mark.parametrize("key", KEYS)
def test_uniform_float32(key):
    t = T.random_uniform([5], key, -1.0, 2.0, mx.float32)
    assert t.dtype == mx.float32
    assert t.to_flat_list() == [f32(half_open(w) * 3.0 + -1.0) for w in outputs(key, 5)]


def test_uniform_float32_samples_are_clamped_into_the_interval():
    assert T.random_uniform([4], 9, 1.0, 1.00000001, mx.float32).to_flat_list() == [1.0] * 4
    # Half of the scaled samples of [1, 1 + 2^-23) round to the excluded upper bound.
    upper = 1.0 + 2.0**-23
    unclamped = [f32(half_open(w) * 2.0**-23 + 1.0) for w in outputs(5, 64)]
    assert upper in unclamped
    assert T.random_uniform([64], 5, 1.0, upper, mx.float32).to_flat_list() == [1.0] * 64
    # A lower bound between two float32 values: samples rounding below it are raised.
    low = T.random_uniform([64], 5, 1.0 + 2.0**-25, 1.0 + 2.0**-22, mx.float32).to_flat_list()
    assert low == [1.0 + 2.0**-23] * 64


def test_uniform_shapes():
    scalar = T.random_uniform([], 3)
    assert scalar.shape == [] and scalar.item() == half_open(outputs(3, 1)[0])


@pytest.mark.parametrize("key", KEYS)
def test_normal(key):
    t = T.random_normal([3, 2], key, 1.5, 2.0)
    assert t.shape == [3, 2] and t.dtype == mx.float64
    w = outputs(key, 12)
    expected = []
    for i in range(6):
        u1, u2 = open_form(w[2 * i]), open_form(w[2 * i + 1])
        r = math.sqrt(math.log(u1) * -2.0)
        expected.append(((math.cos(u2 * 6.283185307179586) * r) * 2.0) + 1.5)
    assert list(map(bits, t.to_flat_list())) == list(map(bits, expected))


def test_normal_special_deviations():
    assert T.random_normal([2, 2], 4, 3.25, 0.0).to_flat_list() == [3.25] * 4
    assert T.random_normal([2], 4, 0.0, -0.0).shape == [2]


def test_glorot_normal_is_a_scaled_normal():
    assert T.glorot_normal([2, 6], 8).tolist() == T.random_normal([2, 6], 8, 0.0, 0.5).tolist()


BAD_NORMAL = "random_normal mean must be finite and stddev must be finite and non-negative"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: T.split_key(5, 0), "split_key count must be positive"),
        (lambda: T.random_uniform([2], 7, 1.0, 1.0), "random_uniform requires finite minval < maxval, got [1, 1)"),
        (lambda: T.random_uniform([2], 7, 0.0, INF), "random_uniform requires finite minval < maxval, got [0, inf)"),
        (lambda: T.random_uniform([2], 7, NAN), "random_uniform requires finite minval < maxval, got [NaN, 1)"),
        (lambda: T.random_uniform([2], 7, dtype=mx.bool_), "random_uniform requires a floating-point dtype"),
        (lambda: T.random_uniform([2], 7, 2.0, 1.0, mx.bool_),
         "random_uniform requires finite minval < maxval, got [2, 1)"),
        (lambda: T.random_uniform([4], 7, 1.00000001, 1.00000002, mx.float32),
         "no float32 value lies in [1.00000001, 1.00000002)"),
        (lambda: T.random_uniform([0], 7), "tensor extents must be greater than zero"),
        (lambda: T.random_uniform([2**40, 2**40], 7), "tensor element count overflows usize"),
        (lambda: T.random_normal([2], 7, 0.0, -1.0), BAD_NORMAL),
        (lambda: T.random_normal([0], 7, NAN), BAD_NORMAL),
        (lambda: T.random_normal([0], 7), "tensor extents must be greater than zero"),
        (lambda: T.glorot_normal([3, 4, 5], 7), "glorot_normal requires a rank-2 shape, got [3, 4, 5]"),
        (lambda: T.glorot_normal([4], 7), "glorot_normal requires a rank-2 shape, got [4]"),
        (lambda: T.glorot_normal([MASK, 1], 7), "glorot_normal fan sum overflows usize"),
        (lambda: T.glorot_normal([0, 3], 7), "tensor extents must be greater than zero"),
        (lambda: T.glorot_normal([0, 0], 7), BAD_NORMAL),
    ],
)
def test_failures(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


def test_uniform_message_with_an_overflowing_width():
    with pytest.raises(ValueError, match=r"^random_uniform requires finite minval < maxval, got \[-1"):
        T.random_uniform([2], 7, -1e308, 1e308)


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: T.split_key(-1, 2), OverflowError, "split_key() argument 'key': expected a non-negative integer"),
        (lambda: T.fold_in_key(0, 2**64), OverflowError, "fold_in_key() argument 'data': integer does not fit in 64 bits"),
        (lambda: T.random_uniform([2], 1, None), TypeError, "random_uniform() argument 'minval': expected float, got NoneType"),
        (lambda: T.random_uniform([2], 1, dtype="float32"), TypeError, "random_uniform() argument 'dtype': expected dtype, got str"),
        (lambda: T.random_normal([2], 1, stddev=None), TypeError, "random_normal() argument 'stddev': expected float, got NoneType"),
    ],
)
def test_argument_errors(call, error_class, message):
    with pytest.raises(error_class) as raised:
        call()
    assert type(raised.value) is error_class and str(raised.value) == message


def test_docstrings():
    assert T.fold_in_key.__doc__.splitlines() == [
        "A key derived from `key` and the integer `data` by SplitMix64 mixing,",
        "distinct from the keys `split_key(key, count)` returns.",
    ]
    assert T.random_uniform.__text_signature__ == "(shape, key, minval=0.0, maxval=1.0, dtype=None)"
    assert T.random_uniform.__doc__.splitlines()[0] == (
        "Uniform samples of `dtype` (default `float64`) in `[minval, maxval)`"
    )
    assert T.split_key.__doc__ is None or T.split_key.__doc__ == ""
