"""Eager tensors made from a shape and flat data, and dtype objects."""

import pytest

from morvex import _morvex as mx

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_


@pytest.mark.parametrize(
    "shape, data, dtype, expected_dtype",
    [
        ([], [3.5], None, F64),
        ([2, 3], range(6), None, F64),
        ((3,), (0.1, 1, True), F32, F32),
        ([1, 1, 2], [0.0, -2.0], BOOL, BOOL),
        ([2], [1, 2], F64, F64),
    ],
)
def test_construction(shape, data, dtype, expected_dtype):
    t = mx.Tensor(shape, data, dtype) if dtype is not None else mx.Tensor(shape, data)
    assert t.shape == list(shape)
    assert t.ndim == len(shape)
    assert t.dtype == expected_dtype


def test_keywords_and_none_dtype():
    t = mx.Tensor(data=[1.0, 2.0], shape=[2], dtype=None)
    assert t.dtype == F64 and t.shape == [2]


def test_shape_list_is_a_copy():
    t = mx.Tensor([2], [1, 2])
    t.shape.append(5)
    assert t.shape == [2]


@pytest.mark.parametrize(
    "shape, data, error_class, message",
    [
        ([], [], ValueError, "tensor data length 0 does not match shape [] with 1 elements"),
        ([2, 3], [1, 2, 3], ValueError, "tensor data length 3 does not match shape [2, 3] with 6 elements"),
        ([2, 0], [], ValueError, "tensor extents must be greater than zero"),
        ([0, 2**40, 2**40], [], ValueError, "tensor extents must be greater than zero"),
        ([2**40, 2**40], [], ValueError, "tensor element count overflows usize"),
        ("23", [1], TypeError, "Tensor() argument 'shape': expected a sequence, got str"),
        ([2.0], [1, 2], TypeError, "Tensor() argument 'shape[0]': expected int, got float"),
        ([-2], [1, 2], OverflowError, "Tensor() argument 'shape[0]': expected a non-negative integer"),
        ([1], ["1"], TypeError, "Tensor() argument 'data[0]': expected float, got str"),
        ([1], 1.0, TypeError, "Tensor() argument 'data': expected a sequence, got float"),
        # The first bad argument in signature order is reported.
        ("x", ["y"], TypeError, "Tensor() argument 'shape': expected a sequence, got str"),
    ],
)
def test_construction_failures(shape, data, error_class, message):
    with pytest.raises(error_class) as raised:
        mx.Tensor(shape, data)
    assert type(raised.value) is error_class
    assert str(raised.value) == message


def test_bad_dtype_argument():
    with pytest.raises(TypeError) as raised:
        mx.Tensor([1], [1.0], "float32")
    assert str(raised.value) == "Tensor() argument 'dtype': expected dtype, got str"


def test_tensors_compare_and_hash_by_identity():
    a, b = mx.Tensor([1], [1.0]), mx.Tensor([1], [1.0])
    assert a == a and a != b and len({a, b}) == 2


def test_subclasses():
    class Sub(mx.Tensor):
        pass

    s = Sub([2], [1, 2], F32)
    assert type(s) is Sub and s.shape == [2] and s.dtype == F32


# name, str, repr, hash (SipHash-1-3 of the code, the same in every process)
DTYPES = [
    (F32, "float32", "f32", "morvex.float32", -4800647303603446203),
    (F64, "float64", "f64", "morvex.float64", 2206609067086327257),
    (BOOL, "bool", "bool", "morvex.bool_", -6569889354672326634),
]


@pytest.mark.parametrize("dtype, name, text, representation, hash_value", DTYPES)
def test_dtype_texts_and_hash(dtype, name, text, representation, hash_value):
    assert dtype.name == name
    assert str(dtype) == text
    assert repr(dtype) == representation
    assert hash(dtype) == hash_value


def test_dtype_equality():
    t = mx.Tensor([1], [1.0], F32)
    assert t.dtype == F32 and t.dtype is not F32
    assert t.dtype is not t.dtype and t.dtype == t.dtype
    assert not (t.dtype != F32)
    assert F32 != F64 and F32 != BOOL
    assert (F32 == "float32") is False and (F32 != "f32") is True
    assert {F32: "single"}[t.dtype] == "single"
    with pytest.raises(TypeError):
        F32 < F64
    with pytest.raises(AttributeError):
        F32.name = "x"


def test_flat_lists_read_every_element_as_a_float():
    assert mx.Tensor([2, 2], [1, -0.0, 2.5, 3]).to_flat_list() == [1.0, -0.0, 2.5, 3.0]
    assert mx.Tensor([2], [0.1, 3], F32).to_flat_list() == [0.10000000149011612, 3.0]
    flags = mx.Tensor([3], [1, 0, 2], BOOL).to_flat_list()
    assert flags == [1.0, 0.0, 1.0] and all(type(v) is float for v in flags)
    assert mx.Tensor([], [7]).to_flat_list() == [7.0]
