"""Copies into new storage, bit for bit against NumPy's: subscription, `morvex.array` of
buffers of any layout and element type, and eager concatenation.

Sizes cross the pieces in which results are written and the blocks of 65536 elements
after which stop requests are looked for; rows are long and short, walked forwards and
backwards; NaN payloads (signalling ones too), signed zeros, infinities and subnormals are
among the values. Every copy runs twice, so the second may write into the block the first
result freed."""

import numpy as np
import pytest

import morvex
from morvex import _morvex as mx

from test_buffer import raw_view

BLOCK = 2**16
SPECIAL_BITS = {
    np.float64: [0x7FF8000000012345, 0xFFF0000000000001, 0x8000000000000000, 0x7FF0000000000000, 1],
    np.float32: [0x7FC12345, 0xFFA00001, 0x80000000, 0x7F800000, 1],
}
UNSIGNED = {np.dtype(np.float64): np.uint64, np.dtype(np.float32): np.uint32, np.dtype(np.bool_): np.uint8}


def sample(shape, dtype, seed=0):
    """Values of `dtype` with the special bit patterns scattered among random ones."""
    rng = np.random.default_rng(seed)
    count = int(np.prod(shape))
    if dtype == np.bool_:
        return (rng.integers(0, 2, count) != 0).reshape(shape)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, count, dtype=dtype, endpoint=True).reshape(shape)
    values = rng.standard_normal(count).astype(dtype)
    picks = rng.integers(0, count, min(count, 64))
    values.view(UNSIGNED[np.dtype(dtype)])[picks] = np.resize(SPECIAL_BITS[dtype], len(picks))
    return values.reshape(shape)


def bits(array):
    array = np.ascontiguousarray(array)
    return array.view(UNSIGNED.get(array.dtype, array.dtype))


def quieted(array):
    """float32 values as a float64 value stored back in float32 holds them: NaNs quiet."""
    if array.dtype != np.float32:
        return array
    out = np.array(array)
    out.view(np.uint32)[np.isnan(out)] |= 0x00400000
    return out


def assert_same_bits(got, want):
    assert got.shape == want.shape and got.dtype == want.dtype
    assert np.array_equal(bits(got), bits(want))


def twice(make):
    """Two results of `make`, each copied out and its tensor dropped before the next."""
    return [np.array(make()) for _ in range(2)]


# ---- subscription ----------------------------------------------------------------------------

SUBSCRIPTS = [
    ((3, BLOCK + 37), np.s_[:, 1:]),
    ((2 * BLOCK + 3,), np.s_[1:]),
    ((BLOCK + 5,), np.s_[::-3]),
    ((5, 7, 2049), np.s_[::-1, 3, ::2]),
    ((2**12, 2**5), np.s_[::3, ::-1]),
    ((BLOCK // 2 + 3, 3), np.s_[:, ::2]),
    ((2**10, 2**7), np.s_[3:-3, ...]),
    ((4, 1, 2**15 + 1), np.s_[::2, ..., 2::5]),
    ((3, 5), np.s_[None, 1:, ::-2, None]),
    ((1,), np.s_[:]),
    ((1, 1, 1), np.s_[0, :, None]),
    ((7,), np.s_[5::7]),
    # The inner axis walked backwards spans exactly the outer step: the two must not merge.
    ((5, BLOCK // 4 + 3), np.s_[:, ::-1]),
    # Every axis stepped, forwards and backwards by turns, so that none merges: nine axes,
    # one more than the copy holds in place, and ten.
    ((3,) * 9, tuple(slice(None, None, 2 if axis % 2 else -2) for axis in range(9))),
    ((3,) * 10, tuple(slice(None, None, 2 if axis % 2 else -2) for axis in range(10))),
]


def stepped(key):
    keys = key if isinstance(key, tuple) else (key,)
    return any(isinstance(k, slice) and k.step not in (None, 1) for k in keys)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.bool_])
@pytest.mark.parametrize("shape, key", SUBSCRIPTS)
def test_subscription_copies_the_bits(shape, key, dtype):
    array = sample(shape, dtype)
    t = mx.Tensor._from_buffer(array)
    want = array[key]
    # A slice with a step has always given its elements through float64 (a gather).
    if stepped(key):
        want = quieted(want)
    for got in twice(lambda: t[key]):
        assert_same_bits(got, want)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.bool_])
@pytest.mark.parametrize("shape, key", SUBSCRIPTS)
def test_jitted_subscription_copies_the_bits(shape, key, dtype):
    # The program copies the source once through the subscript's strides; every element
    # still passes through float64, as a traced slice and gather have always given it.
    array = sample(shape, dtype)
    t = mx.Tensor._from_buffer(array)
    subscript = morvex.jit(lambda x: x[key])
    for got in twice(lambda: subscript(t)):
        assert_same_bits(got, quieted(array[key]))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("shape, key", SUBSCRIPTS)
def test_jitted_subscription_gradient_places_the_cotangent(shape, key, dtype):
    # The gradient writes the cotangent (as 0 + c where a stepped slice scatters it, so that
    # -0 comes out +0) into zeros at the selected positions, in one pass.
    array = sample(shape, dtype)
    cotangent = sample(np.shape(array[key]), dtype, seed=1)
    gradient = morvex.jit(morvex.grad(lambda x, c: (x[key] * c).sum()))
    want = np.zeros(shape, dtype)
    placed = quieted(cotangent)
    if stepped(key):
        placed = placed + dtype(0)
    want[key] = placed
    args = mx.Tensor._from_buffer(array), mx.Tensor._from_buffer(cotangent)
    for got in twice(lambda: gradient(*args)):
        assert_same_bits(got, want)


def test_view_copies_the_bits():
    array = sample((6, 2 * BLOCK + 9), np.float32)
    t = mx.Tensor._from_buffer(array)
    view = t.slice(1, 3, BLOCK + 2, 2).slice(0, 1, 2, 3)
    for got in twice(view.to_tensor):
        assert_same_bits(got, array[1:5:3, 3:3 + 2 * (BLOCK + 2):2])


# ---- import of buffers -----------------------------------------------------------------------

def unaligned(array):
    """The elements of a one-dimensional array at strides that are no multiple of their size."""
    size = array.itemsize
    raw = np.zeros(len(array) * (size + 4), np.uint8)
    view = np.ndarray(array.shape, array.dtype, buffer=raw, strides=(size + 4,))
    view[...] = array
    return view


LAYOUTS = {
    "contiguous": lambda a: a.ravel(),
    "backwards": lambda a: a.ravel()[::-1],
    "every third column": lambda a: a[:, ::3],
    "Fortran order": np.asfortranarray,
    "both axes backwards, stepped": lambda a: a[::-1, ::-2],
    "a row repeated": lambda a: np.broadcast_to(a[0], (4, a.shape[1])),
    "each element repeated": lambda a: np.broadcast_to(a.ravel()[:, None], (a.size, 3)),
    "unaligned steps": lambda a: unaligned(a.ravel()[: 3 * BLOCK // 2]),
    "nine axes transposed": lambda a: a.ravel()[: 3**4 * 2**5].reshape((2, 3) * 4 + (2,)).transpose(),
    "one element": lambda a: a[:1, :1],
}
ELEMENTS = [np.float64, np.float32, np.bool_, np.int32, np.int64, np.uint16]


def with_odd_true_bytes(array):
    """Bool data whose true bytes are not all 1 (2, 0x80, 0xFF, ...), as an exporter may
    hold them; other data unchanged."""
    if array.dtype != np.bool_:
        return array
    raw = np.array(array).view(np.uint8)
    true = raw != 0
    raw[true] = np.resize([1, 2, 0x80, 0xFF, 0x41], int(true.sum()))
    return raw.view(np.bool_)


def converted(array, target):
    """The import's rule: elements of the target's own type as they are, others through
    float64 to the target; any true byte of bool data is true."""
    if array.dtype == np.bool_:
        array = array.view(np.uint8) != 0
    numpy_target = {mx.float64: np.float64, mx.float32: np.float32, mx.bool_: np.bool_}[target]
    if array.dtype == numpy_target:
        return np.ascontiguousarray(array)
    wide = array.astype(np.float64)
    return wide != 0 if target == mx.bool_ else wide.astype(numpy_target)


@pytest.mark.parametrize("element", ELEMENTS)
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_import_copies_the_bits(layout, element):
    source = LAYOUTS[layout](with_odd_true_bytes(sample((3, BLOCK + 37), element)))
    default = {np.float32: mx.float32, np.bool_: mx.bool_}.get(element, mx.float64)
    for target in (None, mx.float64, mx.float32, mx.bool_):
        with np.errstate(invalid="ignore"):
            want = converted(source, target or default)
        for got in twice(lambda: morvex.array(source, target)):
            assert_same_bits(got, want)


def test_buffers_that_the_interpreter_copies_first():
    # Bool items of two bytes: the interpreter's copy in C order holds one element per byte,
    # more than the shape says.
    with pytest.raises(ValueError) as raised:
        mx.Tensor._from_buffer(raw_view(b"\x01\x00\x00\x00\x02\x00", b"?", 2, [3]))
    assert str(raised.value) == "tensor data length 6 does not match shape [3] with 3 elements"
    # Suboffsets (an exporter's arrays of row pointers): read after the interpreter's copy.
    testbuffer = pytest.importorskip("_testbuffer")
    rows = testbuffer.ndarray([0.5 * i for i in range(12)], shape=[3, 4], format="d", flags=testbuffer.ND_PIL)
    assert memoryview(rows).suboffsets
    assert morvex.array(rows).tolist() == [[0.5 * (4 * r + c) for c in range(4)] for r in range(3)]
    assert morvex.array(rows, mx.float32).dtype == mx.float32


# ---- concatenation ---------------------------------------------------------------------------

JOINS = [
    ([(BLOCK + 3,), (BLOCK + 5,)], 0),
    ([(3, BLOCK + 1), (3, 7)], 1),
    ([(2**12, 3), (2**12, 1), (2**12, 2)], 1),
    ([(1,), (1,)], 0),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.bool_])
@pytest.mark.parametrize("shapes, axis", JOINS)
def test_concatenation_copies_the_bits(shapes, axis, dtype):
    parts = [sample(shape, dtype, seed) for seed, shape in enumerate(shapes)]
    tensors = [mx.Tensor._from_buffer(part) for part in parts]
    # The parts are read as float64 and the result stored in their dtype.
    want = quieted(np.concatenate(parts, axis))
    for got in twice(lambda: mx.concat(tensors, axis)):
        assert_same_bits(got, want)
