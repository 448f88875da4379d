"""Subscription of `Tensor` against NumPy's basic indexing, its errors, and the strided
views of `Tensor.slice`: layout, contents, composition, errors and shared storage."""

import numpy as np
import pytest

import morvex
from morvex import _morvex as mx

from test_compiler import tensor, values

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
DATA = np.arange(24.0).reshape(2, 3, 4) - 7.5

KEYS = [
    "1", "-1", "(1,)", "(slice(None), 1)", "(Ellipsis, 1)", "(1, Ellipsis, 2)", "None", "(0, None, slice(None), None)",
    "(Ellipsis, None)", "(0, 1, 2)", "()", "Ellipsis", "(None, None, None, 0, 0, 0)", "(slice(None), slice(None, None, -1))",
    "(slice(None), slice(None, None, 2))", "(slice(None), slice(1, 3, 5))",
    "slice(-1, None)", "(slice(None), slice(2, 0, -1), slice(3, None, -2))", "(Ellipsis, slice(1, -1))",
    "(slice(None, None, -1), 2, slice(None, None, -3))", "(1, slice(None), None, slice(0, 4, 3))",
    "(np.int64(1), np.int32(-1))", "slice(-100, 100)", "(slice(None, None, 7), slice(None, None, -7))",
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.bool_])
@pytest.mark.parametrize("key", KEYS)
def test_subscription_equals_numpy_basic_indexing(key, dtype):
    array = DATA.astype(dtype) if dtype != np.bool_ else (DATA > 0)
    index = eval(key)
    got = tensor(array)[index]
    want = array[index]
    assert isinstance(got, mx.Tensor)
    assert got.shape == list(want.shape)
    result = values(got)
    assert result.dtype == want.dtype
    np.testing.assert_array_equal(result, want)


# Steps far beyond their axis: each such slice keeps its start alone, as NumPy's does.
HUGE_STEPS = [
    "slice(None, None, 2**62)", "slice(3, None, 2**62)", "slice(None, None, -(2**62))",
    "slice(-3, None, -(2**62))", "slice(None, None, 2**63 - 1)", "slice(None, None, -(2**100))",
    "(slice(1, None, 2**70), slice(None, None, -(2**62)))", "(Ellipsis, slice(8, 2, -(2**62)), None)",
    "(slice(None, None, -(2**62)), 4)",
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.bool_])
@pytest.mark.parametrize("key", HUGE_STEPS)
def test_steps_far_beyond_the_axis_keep_the_start_eagerly_and_traced(key, dtype):
    array = np.arange(70.0).reshape(7, 10).astype(dtype)
    index = eval(key)
    want = array[index]
    t = tensor(array)
    for got in (t[index], morvex.jit(lambda x: x[index])(t)):
        assert got.shape == list(want.shape)
        np.testing.assert_array_equal(values(got), want)


def test_bools_index_as_integers():
    # NumPy reads a bool as a mask; a tensor reads it as the position 0 or 1.
    t = tensor(DATA)
    np.testing.assert_array_equal(values(t[True]), DATA[1])
    np.testing.assert_array_equal(values(t[False, -2]), DATA[0, -2])


def test_rank_zero_subscription():
    s = mx.Tensor([], [2.5])
    for key in [(), Ellipsis, None, (None, Ellipsis)]:
        result = s[key]
        assert result.tolist() == (2.5 if key in [(), Ellipsis] else [2.5])
    with pytest.raises(IndexError) as raised:
        s[0]
    assert str(raised.value) == "too many indices for tensor of rank 0: got 1"


T = "mx.Tensor([2, 3, 4], [0.0] * 24)"


@pytest.mark.parametrize(
    "key, error, message",
    [
        ("[2]", IndexError, "index 2 is out of bounds for axis 0 with extent 2"),
        ("[0, -4]", IndexError, "index -4 is out of bounds for axis 1 with extent 3"),
        ("[0, 0, 0, 0]", IndexError, "too many indices for tensor of rank 3: got 4"),
        ("[0, 0, 0, 1.0]", IndexError, "too many indices for tensor of rank 3: got 4"),
        ("[..., 0, ...]", IndexError, "an index can only have a single ellipsis ('...')"),
        ("[:, 3:]", ValueError, "Tensor indexing currently rejects empty slices"),
        ("[1:1]", ValueError, "Tensor indexing currently rejects empty slices"),
        ("[::-1, 5:0]", ValueError, "Tensor indexing currently rejects empty slices"),
        ("[1.0]", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        ("[[0, 1]]", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        ("[t]", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        ("[2**70]", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        ("[0, 'a']", TypeError, "Tensor indexing supports integers, slices, None, and ... only"),
        ("[::0]", ValueError, "slice step cannot be zero"),
        ("['a':]", TypeError, "slice indices must be integers"),
    ],
)
def test_subscription_errors(key, error, message):
    t = eval(T)
    with pytest.raises(error) as raised:
        eval(f"t{key}")
    assert message in str(raised.value)
    if "slice" not in message:  # the interpreter's own slice messages vary by version
        assert str(raised.value) == message


def test_no_item_assignment():
    t = mx.Tensor([2], [1.0, 2.0])
    with pytest.raises(TypeError, match="does not support item assignment"):
        t[0] = 3.0
    assert t.tolist() == [1.0, 2.0]


# ---- views ---------------------------------------------------------------------------------

T23 = [0.5, 1.5, 2.5, 3.5, 4.5, 5.5]  # t00 ... t12


def test_view_layout_contents_and_composition():
    t = mx.Tensor([2, 3], T23)
    v = t.slice(1, 0, 2, 2)
    assert (v.shape, v.strides, v.offset, v.ndim) == ([2, 2], [3, 2], 0, 2)
    assert repr(v) == "TensorView(shape=[2, 2], strides=[3, 2])"
    assert v.to_flat_list() == [0.5, 2.5, 3.5, 5.5]
    row = t.slice(0, 1, 1)
    assert (row.shape, row.strides, row.offset) == ([1, 3], [3, 1], 3)
    w = v.slice(1, 1, 1)
    assert (w.shape, w.strides, w.offset) == ([2, 1], [3, 2], 2)
    assert w.to_flat_list() == [2.5, 5.5]
    materialised = w.to_tensor()
    assert isinstance(materialised, mx.Tensor) and materialised.shape == [2, 1]
    assert materialised.tolist() == [[2.5], [5.5]]
    assert type(v) is mx.TensorView and v != w and v == v and hash(v) == hash(v)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.bool_])
def test_views_against_numpy_strides(dtype):
    array = DATA.astype(dtype) if dtype != np.bool_ else (DATA > 0)
    t = tensor(array)
    view = t.slice(2, 0, 2, 3).slice(1, 1, 2).slice(0, 1, 1)
    want = array[1:2, 1:3, 0:4:3]
    assert view.shape == list(want.shape) and view.ndim == 3
    assert view.to_flat_list() == [float(x) for x in want.ravel()]
    copied = view.to_tensor()
    assert copied.dtype == t.dtype
    np.testing.assert_array_equal(values(copied), want)


@pytest.mark.parametrize(
    "call, message",
    [
        ("t.slice(1, 1, 2, 2)", "slice start 1, length 2, step 2 is out of bounds for axis 1 with extent 3"),
        ("t.slice(2, 0, 1)", "slice axis 2 is out of bounds for rank 2"),
        ("t.slice(0, 0, 0)", "slice length must be greater than zero"),
        ("t.slice(0, 0, 1, 0)", "slice step must be greater than zero"),
        ("t.slice(0, 2, 2, 2**64 - 1)", "slice bounds overflow usize"),
        ("t.slice(0, 2**64 - 1, 2)", "slice bounds overflow usize"),
        ("t.slice(1, 0, 1, 2**63).slice(1, 0, 1, 2)", "slice stride overflows usize"),
        ("t.slice(0, 0, 1).slice(0, 1, 1)", "slice start 1, length 1, step 1 is out of bounds for axis 0 with extent 1"),
        ("mx.Tensor([], [1.0]).slice(0, 0, 1)", "slice axis 0 is out of bounds for rank 0"),
    ],
)
def test_slice_errors(call, message):
    t = mx.Tensor([2, 3], T23)
    with pytest.raises(ValueError) as raised:
        eval(call)
    assert str(raised.value) == message


def test_slice_argument_conversion():
    t = mx.Tensor([2, 3], T23)
    with pytest.raises(OverflowError):
        t.slice(0, -1, 1)
    with pytest.raises(TypeError, match="start"):
        t.slice(0, 1.0, 1)
    with pytest.raises(TypeError):
        mx.TensorView()
    assert t.slice(axis=1, start=2, length=1, step=1).to_flat_list() == [2.5, 5.5]
    assert not hasattr(t.slice(0, 0, 1), "dtype")


def test_views_share_storage_and_materialise_strong():
    weak = mx.where(mx.Tensor([2], [1.0, 0.0], BOOL), 0.25, 4.0)  # a weak float64 tensor
    partner = mx.Tensor([1], [1.0], F32)
    assert (weak + partner).dtype == F32
    view = weak.slice(0, 1, 1)
    del weak  # the view keeps the storage alive
    assert view.to_flat_list() == [4.0]
    strong = view.to_tensor()
    with pytest.raises(ValueError, match="mismatched dtypes"):
        strong + partner  # materialised tensors are never weak
    # Subscription keeps the receiver's weak flag.
    again = mx.where(mx.Tensor([2], [1.0, 0.0], BOOL), 0.25, 4.0)
    assert (again[::-1] + partner).dtype == F32 and (again[1] + partner).dtype == F32
    bools = mx.Tensor([3], [1.0, 0.0, 1.0], BOOL).slice(0, 0, 2, 2)
    assert bools.to_flat_list() == [1.0, 1.0] and bools.to_tensor().tolist() == [True, True]
