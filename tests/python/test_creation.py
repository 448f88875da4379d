"""Creation functions: zeros, ones, full, eye, arange and linspace."""

import math
import struct

import pytest

from morvex import _morvex as mx

T = mx.Tensor
NAN, INF = float("nan"), float("inf")


def bits(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize(
    "make, shape, values",
    [
        (lambda: T.zeros([]), [], 0.0),
        (lambda: T.ones(()), [], 1.0),
        (lambda: T.zeros((2, 3)), [2, 3], [[0.0] * 3] * 2),
        (lambda: T.ones([3]), [3], [1.0] * 3),
        (lambda: T.full([2, 1], 2.5), [2, 1], [[2.5], [2.5]]),
        (lambda: T.full([1], 7), [1], [7.0]),
        (lambda: T.eye(2, 3), [2, 3], [[1, 0, 0], [0, 1, 0]]),
        (lambda: T.eye(3, 2), [3, 2], [[1, 0], [0, 1], [0, 0]]),
        (lambda: T.eye(3), [3, 3], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
        (lambda: T.eye(3, None), [3, 3], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
        (lambda: T.arange(0, 5), [5], [0.0, 1.0, 2.0, 3.0, 4.0]),
        (lambda: T.arange(1.0, 0.0, -0.25), [4], [1.0, 0.75, 0.5, 0.25]),
        (lambda: T.linspace(0.0, 1.0, 5), [5], [0.0, 0.25, 0.5, 0.75, 1.0]),
        (lambda: T.linspace(0.3, 0.9, 4), [4], [0.3, 0.5, 0.7000000000000001, 0.9000000000000001]),
        (lambda: T.linspace(2.0, 7.0, 1), [1], [2.0]),
    ],
)
def test_values(make, shape, values):
    t = make()
    assert t.shape == shape and t.dtype == mx.float64
    assert t.tolist() == values


def test_arange_is_a_running_sum():
    # Rounding of the running sum decides both the count and the values.
    assert T.arange(0.0, 1.0, 0.1).tolist() == [
        0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6, 0.7,
        0.7999999999999999, 0.8999999999999999, 0.9999999999999999,
    ]
    x, expected = 0.25, []
    while x < 3.1:
        expected.append(x)
        x += 0.3
    assert T.arange(0.25, 3.1, 0.3).tolist() == expected


def test_linspace_keeps_the_formula_for_the_last_element():
    assert T.linspace(1.0, 0.1, 4).tolist()[-1] == 0.09999999999999998
    # The formula in float64, each step rounded; also when the difference overflows.
    for start, stop, num in [(0.3, 0.9, 7), (-2.5, 1e-3, 13), (1e300, -1e300, 5), (-1e308, 1e308, 3)]:
        expected = [((i * (stop - start)) / (num - 1)) + start for i in range(num)]
        assert list(map(bits, T.linspace(start, stop, num).tolist())) == list(map(bits, expected))
    assert [str(x) for x in T.linspace(-1e308, 1e308, 3).tolist()] == ["nan", "inf", "inf"]


def test_full_keeps_the_bits_of_its_value():
    assert all(math.isnan(x) for x in T.full([2, 2], NAN).to_flat_list())
    assert bits(T.full([1], -0.0).item()) == bits(-0.0)
    assert bits(T.zeros([1]).item()) == bits(0.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: T.zeros([2, 0]), "tensor extents must be greater than zero"),
        (lambda: T.full([3, 0, 2], 5.0), "tensor extents must be greater than zero"),
        (lambda: T.ones([2**40, 2**40]), "tensor element count overflows usize"),
        (lambda: T.eye(0), "eye rows must be positive"),
        (lambda: T.eye(0, 0), "eye rows must be positive"),
        (lambda: T.eye(3, 0), "eye cols must be positive"),
        (lambda: T.eye(2**40, 2**40), "eye element count overflows usize"),
        (lambda: T.arange(5.0, 5.0), "arange start, stop, and step do not define a non-empty range"),
        (lambda: T.arange(0.0, 5.0, -1.0), "arange start, stop, and step do not define a non-empty range"),
        (lambda: T.arange(5.0, 0.0), "arange start, stop, and step do not define a non-empty range"),
        (lambda: T.arange(0.0, 1.0, 0.0), "arange step must not be zero"),
        (lambda: T.arange(0.0, 1.0, -0.0), "arange step must not be zero"),
        (lambda: T.arange(0.0, INF, 0.0), "arange start, stop, and step must be finite"),
        (lambda: T.arange(NAN, 1.0), "arange start, stop, and step must be finite"),
        (lambda: T.linspace(0.0, 1.0, 0), "linspace num must be positive"),
        (lambda: T.linspace(NAN, 1.0, 0), "linspace start and stop must be finite"),
    ],
)
def test_failures(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "start, stop, step, value",
    [
        # 1e16 + 1 rounds back to 1e16: the sum would never reach stop.
        (1e16, 1e17, 1.0, "10000000000000000"),
        (-1e16, -1e17, -1.0, "-10000000000000000"),
    ],
)
def test_arange_refuses_a_step_that_stops_advancing(start, stop, step, value):
    with pytest.raises(ValueError) as raised:
        T.arange(start, stop, step)
    assert str(raised.value) == (
        f"arange step {step:g} does not advance the running value {value}, so it never reaches stop "
        f"{int(stop)}"
    )


def test_arange_stalling_after_some_values():
    # The step advances the sum until the running value grows past 2^53.
    start = 2.0**53 - 4
    with pytest.raises(ValueError, match="does not advance the running value 9007199254740992"):
        T.arange(start, 2.0**53 + 8, 1.0)
    # A range that passes stop just before the value would stall keeps its values.
    assert T.arange(start, 2.0**53, 1.0).tolist() == [start, start + 1, start + 2, start + 3]


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: T.zeros(3), TypeError, "zeros() argument 'shape': expected a sequence, got int"),
        (lambda: T.ones([-1]), OverflowError, "ones() argument 'shape[0]': expected a non-negative integer"),
        (lambda: T.full([1], "x"), TypeError, "full() argument 'value': expected float, got str"),
        (lambda: T.eye(2.0), TypeError, "eye() argument 'rows': expected int, got float"),
        (lambda: T.arange(0, 1, None), TypeError, "arange() argument 'step': expected float, got NoneType"),
        (lambda: T.linspace(0, 1, -2), OverflowError, "linspace() argument 'num': expected a non-negative integer"),
    ],
)
def test_argument_errors(call, error_class, message):
    with pytest.raises(error_class) as raised:
        call()
    assert type(raised.value) is error_class and str(raised.value) == message


@pytest.mark.parametrize(
    "call",
    [lambda: T.zeros([2**62]), lambda: T.ones([2**31, 2**31]), lambda: T.linspace(0.0, 1.0, 2**62),
     lambda: T.eye(2**31, 2**31)],
)
def test_sizes_no_storage_can_hold_are_refused_before_allocating(call):
    # Like NumPy, a size that cannot be stored is a ValueError naming the element count.
    with pytest.raises(ValueError, match=r"^cannot allocate a tensor of \d+ elements$"):
        call()
