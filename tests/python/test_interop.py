"""Nested lists and tuples, Python scalars and NumPy arrays."""

import operator
import struct

import numpy as np
import pytest

from morvex import _morvex as mx

T = mx.Tensor
EMPTY = "cannot build a tensor from an empty sequence: tensor extents must be greater than zero"


def ragged(shape, depth):
    return (f"nested sequence is ragged: the first elements imply shape {shape}, but an element at depth "
            f"{depth} does not match it")


def not_a_number(name):
    return (f"cannot convert an element of type {name} to a tensor value; nested sequences must hold Python "
            "numbers")


class Number:
    def __float__(self):
        return 2.5


class Index:
    def __index__(self):
        return 7


class Row(list):
    pass


@pytest.mark.parametrize(
    "value, dtype, shape, expected_dtype, values",
    [
        (3, None, [], mx.float64, 3.0),
        (True, None, [], mx.bool_, True),
        ([[1, 2], [3, 4]], None, [2, 2], mx.float64, [[1.0, 2.0], [3.0, 4.0]]),
        ([True, False], None, [2], mx.bool_, [True, False]),
        ([True, 2.5], None, [2], mx.float64, [1.0, 2.5]),
        ([True, False], mx.float32, [2], mx.float32, [1.0, 0.0]),
        (((1, 2), [3, 4]), None, [2, 2], mx.float64, [[1.0, 2.0], [3.0, 4.0]]),
        ([Number(), Index(), np.float32(0.5)], None, [3], mx.float64, [2.5, 7.0, 0.5]),
        (Row([Row([1]), (2,)]), None, [2, 1], mx.float64, [[1.0], [2.0]]),
        ([[0.0, float("nan")]], mx.bool_, [1, 2], mx.bool_, [[False, True]]),
        ([0.1], mx.float32, [1], mx.float32, [float(np.float32(0.1))]),
        ([T([], [4.0]), T([1, 1], [5.0])], None, [2], mx.float64, [4.0, 5.0]),
    ],
)
def test_from_nested(value, dtype, shape, expected_dtype, values):
    t = T._from_nested(value, dtype)
    assert t.shape == shape and t.dtype == expected_dtype and t.tolist() == values


@pytest.mark.parametrize(
    "value, error_class, message",
    [
        ([], ValueError, EMPTY),
        ([[]], ValueError, EMPTY),
        ([[1], []], ValueError, ragged([2, 1], 1)),
        ([[1, 2], 3], ValueError, ragged([2, 2], 1)),
        ([1, [2]], ValueError, ragged([2], 1)),
        ([1, (2,)], ValueError, ragged([2], 1)),
        ([[1, 2], [3, 4, 5]], ValueError, ragged([2, 2], 1)),
        ([[[1]], [[2], [3]]], ValueError, ragged([2, 1, 1], 1)),
        (["a"], TypeError, not_a_number("str")),
        ([None], TypeError, not_a_number("NoneType")),
        ([T([2], [1, 2])], TypeError, not_a_number("Tensor")),
        ([2**1024], TypeError, not_a_number("int")),
    ],
)
def test_from_nested_failures(value, error_class, message):
    with pytest.raises(error_class) as raised:
        T._from_nested(value)
    assert type(raised.value) is error_class and str(raised.value) == message


def test_from_nested_argument_and_sequence_errors():
    with pytest.raises(TypeError) as raised:
        T._from_nested([1], "float32")
    assert str(raised.value) == "_from_nested() argument 'dtype': expected dtype, got str"

    class Broken(list):
        def __len__(self):
            raise KeyError("length")

    with pytest.raises(KeyError):
        T._from_nested(Broken([1]))


def test_announced_counts_that_cannot_be_held():
    # The first elements announce the shape; a list that repeats itself announces more
    # leaves than any memory holds.
    row = [0.0] * 2**16
    with pytest.raises(ValueError) as raised:
        T._from_nested([[[[0.0] * 2**16] * 2**16] * 2**16] * 2**16)
    assert str(raised.value) == "tensor element count overflows usize"
    for value, count in [([[row] * 2**16] * 2**16, 2**48), ([[[row] * 2**16] * 2**16] * 2**13, 2**61)]:
        with pytest.raises(ValueError) as raised:
            T._from_nested(value)
        assert str(raised.value) == f"cannot allocate a tensor of {count} elements"


def deep_list(rank, leaf):
    value = leaf
    for _ in range(rank):
        value = [value]
    return value


def test_very_deep_nesting_does_not_exhaust_the_stack():
    rank = 100_000
    t = T._from_nested(deep_list(rank, 2.5))
    assert t.ndim == rank and t.item() == 2.5
    back = t.tolist()
    for _ in range(rank):
        assert type(back) is list and len(back) == 1
        back = back[0]
    assert back == 2.5
    assert repr(t) == "Tensor(" + "[" * rank + "2.5" + "]" * rank + ",\n       dtype=float64)"
    ragged_deep = deep_list(rank - 1, [1.0, deep_list(1, 1.0)])
    with pytest.raises(ValueError, match=r"at depth 100000 does not match it$"):
        T._from_nested(ragged_deep)
    wide = T([2] + [1] * (rank - 1), [1.0, 2.0])
    # The two rows are separated by one newline per later axis; the suffix takes a line.
    assert repr(wide).count("\n") == (rank - 1) + 1


@pytest.mark.parametrize(
    "shape, data, dtype, nested",
    [
        ([], [0.1], mx.float32, 0.10000000149011612),
        ([2], [1, 0], mx.bool_, [True, False]),
        ([2, 1, 3], range(6), mx.float64, [[[0.0, 1.0, 2.0]], [[3.0, 4.0, 5.0]]]),
        ([1, 1, 1], [-0.5], mx.float32, [[[-0.5]]]),
    ],
)
def test_tolist(shape, data, dtype, nested):
    t = T(shape, data, dtype)
    result = t.tolist()
    assert result == nested
    flat = [result] if not isinstance(result, list) else np.ravel(np.array(result, dtype=object)).tolist()
    assert {type(x) for x in flat} == {bool if dtype == mx.bool_ else float}
    assert t.to_flat_list() == [float(x) for x in np.ravel(np.array(nested, dtype=np.float64))]
    assert {type(x) for x in t.to_flat_list()} == {float}


def test_item_float_and_truth():
    for shape in ([], [1], [1, 1, 1]):
        assert T(shape, [2.5]).item() == 2.5
        assert float(T(shape, [2.5], mx.float32)) == 2.5
    assert T([1], [1], mx.bool_).item() is True
    assert float(T([], [1], mx.bool_)) == 1.0 and float(T([], [0], mx.bool_)) == 0.0
    assert bool(T([], [0.0])) is True  # a float tensor's truth does not look at its values
    assert bool(T([2, 2], [0, 0, 0, 0], mx.float32)) is True
    assert bool(T([], [1], mx.bool_)) is True and bool(T([1], [0], mx.bool_)) is False
    assert not hasattr(T, "__index__")


NO_INTEGER = "a Tensor has no integer conversion; use int(t.item())"


# Tensors whose raw bytes read as a decimal literal (b"42", the bytes of
# 6.013470018568729e-154), bytes that are no literal at all, and every dtype and rank.
@pytest.mark.parametrize(
    "shape, data, dtype",
    [
        ([], [struct.unpack("<d", b"42      ")[0]], mx.float64),
        ([], [6.013470018568729e-154], mx.float64),
        ([], [1.0], mx.float64),
        ([1], [3.0], mx.float32),
        ([], [1], mx.bool_),
        ([2, 2], [1, 2, 3, 4], mx.float64),
    ],
)
def test_no_integer_conversion(shape, data, dtype):
    t = T(shape, data, dtype)
    for convert in (int, operator.index):
        with pytest.raises(TypeError) as raised:
            convert(t)
        assert convert is operator.index or str(raised.value) == NO_INTEGER
    with pytest.raises(TypeError):
        range(t)
    if len(data) == 1:
        assert int(t.item()) == int(float(t))


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: T([2], [1, 2]).item(), ValueError, "item() requires a tensor with exactly one element, got shape [2]"),
        (lambda: float(T([2], [1, 2])), TypeError,
         "only single-element tensors can be converted to a Python float, got shape [2]"),
        (lambda: bool(T([2], [1, 0], mx.bool_)), ValueError,
         "the truth value of a bool tensor with shape [2] is ambiguous; use .any() or .all()"),
        (lambda: T([2], [1, 2]).__array__(copy=1), TypeError, "__array__() argument 'copy': expected bool, got int"),
    ],
)
def test_conversion_failures(call, error_class, message):
    with pytest.raises(error_class) as raised:
        call()
    assert type(raised.value) is error_class and str(raised.value) == message


@pytest.mark.parametrize("dtype, numpy_dtype", [(mx.float64, np.float64), (mx.float32, np.float32),
                                                (mx.bool_, np.bool_)])
def test_numpy(dtype, numpy_dtype):
    t = T([2, 3], [0, 1, 2, 0, 4, 5], dtype)
    array = t.numpy()
    assert array.dtype == numpy_dtype and array.shape == (2, 3) and not array.flags.writeable
    assert array.tolist() == t.tolist()
    assert np.shares_memory(array, np.asarray(t))


def test_array_protocol():
    t = T([3], [1.0, 2.5, -1.0], mx.float32)
    export = t.__array__()
    assert export.dtype == np.float32 and not export.flags.writeable
    assert np.shares_memory(export, t.numpy())
    same = t.__array__(np.float32, copy=False)
    assert np.shares_memory(same, export) and not same.flags.writeable
    copied = t.__array__(copy=True)
    assert copied.flags.writeable and not np.shares_memory(copied, export)
    wider = t.__array__("float64")
    assert wider.dtype == np.float64 and wider.flags.writeable and wider.tolist() == [1.0, 2.5, -1.0]
    assert t.__array__(np.float64, copy=True).dtype == np.float64
    with pytest.raises(ValueError) as raised:
        t.__array__(np.float64, copy=False)
    assert str(raised.value) == "cannot convert a morvex.float32 tensor to float64 without a copy (copy=False)"
    assert np.array(t).flags.writeable and np.array(t, dtype=np.float64).dtype == np.float64


def test_docstrings():
    assert T.tolist.__text_signature__ == "($self)"
    assert T.__array__.__text_signature__ == "($self, dtype=None, copy=None)"
    assert T._from_nested.__text_signature__ == "(value, dtype=None)"
    assert T._from_buffer.__text_signature__ == "(value, dtype=None)"
    assert T.numpy.__doc__.splitlines() == [
        "A read-only NumPy array sharing physical storage for every dtype. Imports NumPy",
        "on first use; `numpy.array(tensor)` gives a writable copy.",
    ]
    assert len(T.__array__.__doc__.splitlines()) == 6
