"""The buffer protocol: zero-copy read-only export, and import of any buffer."""

import ctypes
import struct
import sys

import numpy as np
import pytest

from morvex import _morvex as mx

T = mx.Tensor
NATIVE_ORDER = (
    'buffer element format {} is not in native byte order; convert it first, for example with '
    'numpy.asarray(a, dtype=a.dtype.newbyteorder("="))'
)
UNSUPPORTED = (
    "unsupported buffer element format {}; morvex accepts float64, float32, bool, and integer data in "
    "native byte order"
)
FLOAT16 = "float16 data is not supported; convert it to float32 or float64 first"

PyBUF_SIMPLE, PyBUF_WRITABLE, PyBUF_FORMAT, PyBUF_ND = 0, 0x1, 0x4, 0x8
PyBUF_STRIDES = 0x10 | PyBUF_ND
PyBUF_F_CONTIGUOUS = 0x40 | PyBUF_STRIDES


class PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
release_buffer = ctypes.pythonapi.PyBuffer_Release
release_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
view_from_buffer = ctypes.pythonapi.PyMemoryView_FromBuffer
view_from_buffer.argtypes = [ctypes.POINTER(PyBuffer)]
view_from_buffer.restype = ctypes.py_object

_kept_alive = []


def raw_view(data, fmt, itemsize, shape, strides=None):
    """A memoryview over `data` (bytes) with any format text, item size, shape and strides,
    as an exporter written in C could present it."""
    memory = ctypes.create_string_buffer(bytes(data), max(len(data), 1))
    ndim = len(shape)
    if strides is None:
        strides, step = [], itemsize
        for extent in reversed(shape):
            strides.insert(0, step)
            step *= extent
    shape_array = (ctypes.c_ssize_t * max(ndim, 1))(*shape)
    stride_array = (ctypes.c_ssize_t * max(ndim, 1))(*strides)
    fmt_bytes = ctypes.c_char_p(fmt)
    count = 1
    for extent in shape:
        count *= extent
    info = PyBuffer(ctypes.addressof(memory), None, count * itemsize, itemsize, 1, ndim, fmt_bytes,
                    shape_array if ndim else None, stride_array if ndim else None, None, None)
    _kept_alive.extend([memory, shape_array, stride_array, fmt_bytes])
    return view_from_buffer(ctypes.byref(info))


def outcome(call):
    try:
        t = call()
    except Exception as error:  # noqa: BLE001 - the class is part of the outcome
        return type(error).__name__, str(error)
    return t.dtype, t.shape, [struct.pack("<d", x) for x in t.to_flat_list()]


def address(view):
    return np.asarray(view).__array_interface__["data"][0]


# ---- export ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "dtype, fmt, itemsize, numpy_dtype",
    [(mx.float64, "d", 8, np.float64), (mx.float32, "f", 4, np.float32), (mx.bool_, "?", 1, np.bool_)],
)
def test_memoryview_of_each_dtype(dtype, fmt, itemsize, numpy_dtype):
    t = T([2, 3], [1, 0, 2.5, -1, 0, 3], dtype)
    view = memoryview(t)
    assert (view.format, view.itemsize, view.ndim, view.shape) == (fmt, itemsize, 2, (2, 3))
    assert view.strides == (3 * itemsize, itemsize) and view.nbytes == 6 * itemsize
    assert view.readonly and view.c_contiguous and view.obj is t
    array = np.asarray(t)
    assert array.dtype == numpy_dtype and array.shape == (2, 3) and not array.flags.writeable
    assert array.tolist() == t.tolist()


def test_rank_zero_export():
    view = memoryview(T([], [1.5]))
    assert view.ndim == 0 and view.shape == () and view.itemsize == 8 and view.nbytes == 8
    assert view.tobytes() == struct.pack("=d", 1.5)


def test_export_copies_nothing_and_keeps_the_storage_alive():
    t = T.arange(0, 1000)
    first, second = np.asarray(t), t.numpy()
    assert address(first) == address(second) == address(memoryview(t))
    base = sys.getrefcount(t)
    view = memoryview(t)
    assert sys.getrefcount(t) == base + 1
    view.release()
    assert sys.getrefcount(t) == base
    del t
    assert first[999] == 999.0 and second.sum() == sum(range(1000))


def request(obj, flags):
    """A buffer request through the C API; returns the filled view, released afterwards."""
    view = PyBuffer()
    get_buffer(obj, ctypes.addressof(view), flags)
    try:
        ndim = view.ndim
        shape = None if not view.shape else [view.shape[i] for i in range(ndim)]
        strides = None if not view.strides else [view.strides[i] for i in range(ndim)]
        return dict(ndim=ndim, shape=shape, strides=strides, format=view.format, len=view.len,
                    itemsize=view.itemsize, readonly=view.readonly)
    finally:
        release_buffer(ctypes.byref(view))


def test_request_flags():
    t = T([2, 3], range(6), mx.float32)
    simple = request(t, PyBUF_SIMPLE)
    assert simple == dict(ndim=1, shape=None, strides=None, format=None, len=24, itemsize=4, readonly=1)
    nd = request(t, PyBUF_ND | PyBUF_FORMAT)
    assert (nd["ndim"], nd["shape"], nd["strides"], nd["format"]) == (2, [2, 3], None, b"f")
    strided = request(t, PyBUF_STRIDES)
    assert strided["strides"] == [12, 4] and strided["format"] is None


@pytest.mark.parametrize("shape, served", [([2, 3], False), ([1, 5], True), ([5], True), ([4, 1, 1], True),
                                           ([], True), ([1, 2, 2], False)])
def test_fortran_contiguous_requests(shape, served):
    count = 1
    for extent in shape:
        count *= extent
    t = T(shape, range(count))
    if served:
        assert request(t, PyBUF_F_CONTIGUOUS)["ndim"] == len(shape)
    else:
        with pytest.raises(BufferError) as raised:
            request(t, PyBUF_F_CONTIGUOUS)
        assert str(raised.value) == "Tensor buffers are C-contiguous, not Fortran-contiguous"


def test_writable_requests_are_refused_and_hold_nothing():
    t = T([4], [1, 2, 3, 4])
    base = sys.getrefcount(t)
    message = "Tensor buffers are read-only; use numpy.array(tensor) for a writable copy"
    for flags in (PyBUF_WRITABLE, PyBUF_WRITABLE | PyBUF_STRIDES | PyBUF_FORMAT) * 5:
        with pytest.raises(BufferError) as raised:
            request(t, flags)
        assert str(raised.value) == message
        del raised  # its traceback holds the tensor
    assert sys.getrefcount(t) == base


def test_null_view_pointer():
    with pytest.raises(BufferError) as raised:
        get_buffer(T([1], [1.0]), None, PyBUF_SIMPLE)
    assert str(raised.value) == "buffer view pointer is null"


# ---- import ---------------------------------------------------------------------------

NUMERIC = [np.float64, np.float32, np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
           np.int64, np.uint64]
SHAPES = [(), (1,), (5,), (2, 3), (2, 3, 4)]


def sample(numpy_dtype, shape):
    count = int(np.prod(shape, dtype=np.int64))
    values = np.array([3, -1, 0, 7, 2**31 + 5, -2**40, 1, 0, 255, 1.5e10, -0.0, 0.25] * 3)[:count]
    if numpy_dtype == np.bool_:
        return (values.reshape(shape) != 0)
    if np.issubdtype(numpy_dtype, np.unsignedinteger):
        values = np.abs(values)
    with np.errstate(invalid="ignore", over="ignore"):
        return values.astype(numpy_dtype).reshape(shape)


def layouts(a):
    """The array as it is and, from rank 1 on, through non-contiguous views."""
    yield a
    if a.ndim >= 1:
        wide = np.repeat(a, 2, axis=-1)[..., ::2]
        assert not wide.flags.c_contiguous or a.shape[-1] == 1
        yield wide
        yield np.ascontiguousarray(a.T).T


def default_dtype(numpy_dtype):
    return {np.float32: mx.float32, np.bool_: mx.bool_}.get(numpy_dtype, mx.float64)


def expected_values(a, target):
    """The import's conversion: through float64 first, then to the target."""
    wide = a.astype(np.float64)
    if target == mx.float32:
        return wide.astype(np.float32)
    if target == mx.bool_:
        return wide != 0
    return wide


@pytest.mark.parametrize("numpy_dtype", NUMERIC)
@pytest.mark.parametrize("shape", SHAPES)
def test_numpy_round_trips(numpy_dtype, shape):
    for a in layouts(sample(numpy_dtype, shape)):
        t = T._from_buffer(a)
        assert t.shape == list(a.shape) and t.dtype == default_dtype(numpy_dtype)
        back = np.asarray(t)
        assert back.shape == a.shape
        np.testing.assert_array_equal(back, expected_values(a, t.dtype), strict=True)
        for target in (mx.float64, mx.float32, mx.bool_):
            converted = np.asarray(T._from_buffer(a, target))
            np.testing.assert_array_equal(converted, expected_values(a, target), strict=True)


@pytest.mark.parametrize("dtype", [mx.float64, mx.float32, mx.bool_])
@pytest.mark.parametrize("shape", [[], [3], [2, 1, 2]])
def test_tensor_round_trips(dtype, shape):
    count = int(np.prod(shape, dtype=np.int64))
    t = T(shape, [0.5 * i - 1 for i in range(count)], dtype)
    for copy in (T._from_buffer(t), T._from_buffer(memoryview(t)), T._from_buffer(np.asarray(t))):
        assert copy.dtype == dtype and copy.shape == shape and copy.tolist() == t.tolist()
        assert address(copy) != address(t)  # storage of its own
    assert T._from_nested(t.tolist(), dtype).tolist() == t.tolist()


def test_float_bits_are_kept():
    payload = np.array([0x7FC12345, 0xFFA00001, 0x80000000], dtype=np.uint32).view(np.float32)
    assert memoryview(T._from_buffer(payload)).tobytes() == payload.tobytes()
    doubles = np.array([0x7FF8000000012345, 0x8000000000000000], dtype=np.uint64).view(np.float64)
    assert memoryview(T._from_buffer(doubles)).tobytes() == doubles.tobytes()
    assert memoryview(T._from_buffer(doubles[::-1])).tobytes() == doubles[::-1].tobytes()


def test_conversions():
    assert T._from_buffer(np.array([2**53 + 2**29 + 1], dtype=np.int64), mx.float32).tolist() == [2.0**53]
    assert T._from_buffer(np.array([2**64 - 1], dtype=np.uint64)).tolist() == [1.8446744073709552e19]
    assert T._from_buffer(np.array([np.nan, -0.0, 0.5]), mx.bool_).tolist() == [True, False, True]
    odd_bools = np.array([0, 2, 255], dtype=np.uint8).view(np.bool_)
    assert memoryview(T._from_buffer(odd_bools)).tobytes() == b"\x00\x01\x01"
    assert memoryview(T._from_buffer(odd_bools[::2])).tobytes() == b"\x00\x01"
    abc = T._from_buffer(b"abc")
    assert abc.dtype == mx.float64 and abc.tolist() == [97.0, 98.0, 99.0]
    assert T._from_buffer(bytearray(b"\x01\x02"), mx.bool_).tolist() == [True, True]


def test_objects_without_a_buffer():
    assert T._from_buffer(3.0) is None
    assert T._from_buffer([1, 2]) is None
    assert T._from_buffer("text") is None


@pytest.mark.parametrize(
    "source, error_class, message",
    [
        (np.zeros(3, ">f8"), TypeError, NATIVE_ORDER.format('">d"')),
        (np.zeros((2, 2), ">i4"), TypeError, NATIVE_ORDER.format('">i"')),
        (np.zeros(2, np.float16), TypeError, FLOAT16),
        (np.zeros(2, np.complex128), TypeError, UNSUPPORTED.format('"Zd"')),
        (np.zeros(2, "U1"), TypeError, UNSUPPORTED.format('"1w"')),
        (np.zeros((0,)), ValueError, "tensor extents must be greater than zero"),
        (np.zeros((3, 0), np.int32), ValueError, "tensor extents must be greater than zero"),
        # NumPy marks unaligned data with the "=" prefix.
        (np.frombuffer(bytes(17), dtype=np.float64, offset=1), BufferError,
         'buffer data of element format "=d" is not aligned to 8 bytes'),
        (np.frombuffer(bytes(9), dtype=np.int32, offset=1)[:1], BufferError,
         'buffer data of element format "=i" is not aligned to 4 bytes'),
    ],
)
def test_import_failures(source, error_class, message):
    with pytest.raises(error_class) as raised:
        T._from_buffer(source)
    assert type(raised.value) is error_class and str(raised.value) == message


def test_byte_swapped_sources_convert_as_the_message_says():
    swapped = np.arange(6, dtype=">f8").reshape(2, 3)[:, ::2]
    with pytest.raises(TypeError):
        T._from_buffer(swapped)
    native = np.asarray(swapped, dtype=swapped.dtype.newbyteorder("="))
    t = T._from_buffer(native)
    np.testing.assert_array_equal(np.asarray(t), swapped.astype(np.float64), strict=True)


def test_bad_dtype_argument_comes_first():
    with pytest.raises(TypeError) as raised:
        T._from_buffer(object(), "float32")
    assert str(raised.value) == "_from_buffer() argument 'dtype': expected dtype, got str"


# Formats as any exporter may present them: the same bytes at rank 0 and at rank 1 give
# the same result or the same error (a rank-0 view is cast through bytes to its native
# type character).
FORMAT_CASES = [
    (b"<d", 8, struct.pack("<d", 2.5)),
    (b"=f", 4, struct.pack("<f", -1.5)),
    (b"@d", 8, struct.pack("<d", 0.25)),
    (b"d", 8, struct.pack("<d", -3.0)),
    (b"<l", 4, struct.pack("<i", -7)),
    (b"l", 8, struct.pack("<q", -2**40)),
    (b"=L", 4, struct.pack("<I", 2**32 - 1)),
    (b"n", 8, struct.pack("<q", 5)),
    (b"N", 8, struct.pack("<Q", 2**63)),
    (b"<q", 8, struct.pack("<q", -9)),
    (b"<Q", 8, struct.pack("<Q", 2**64 - 1)),
    (b"<h", 2, struct.pack("<h", -300)),
    (b"=H", 2, struct.pack("<H", 65535)),
    (b"<b", 1, struct.pack("<b", -128)),
    (b"c", 1, b"A"),
    (b"B", 1, b"\xff"),
    (b"?", 1, b"\x01"),
    (b"<?", 1, b"\x07"),
    (b">d", 8, struct.pack(">d", 2.5)),
    (b"!f", 4, struct.pack(">f", 1.0)),
    (b">Q", 8, b"\x00" * 8),
    (b"e", 2, b"\x00\x3c"),
    (b"<e", 2, b"\x00\x3c"),
    (b"<n", 8, b"\x00" * 8),
    (b"2d", 16, b"\x00" * 16),
    (b"<<d", 8, b"\x00" * 8),
    (b"x", 1, b"\x00"),
    (b"<l", 8, b"\x00" * 8),  # standard "l" is 4 bytes: the typed view is refused
    (b"\t'", 1, b"\x00"),
]


@pytest.mark.parametrize("fmt, itemsize, data", FORMAT_CASES)
def test_rank_zero_matches_rank_one(fmt, itemsize, data):
    scalar = outcome(lambda: T._from_buffer(raw_view(data, fmt, itemsize, [])))
    vector = outcome(lambda: T._from_buffer(raw_view(data, fmt, itemsize, [1])))
    if isinstance(vector[0], str):
        assert scalar == vector
    else:
        assert scalar == (vector[0], [], vector[2])


@pytest.mark.parametrize(
    "fmt, itemsize, data, expected",
    [
        (b"<d", 8, struct.pack("<d", 2.5), (mx.float64, 2.5)),
        (b"=f", 4, struct.pack("<f", -1.5), (mx.float32, -1.5)),
        (b"<l", 4, struct.pack("<i", -7), (mx.float64, -7.0)),
        (b"=L", 4, struct.pack("<I", 2**32 - 1), (mx.float64, 4294967295.0)),
        (b"N", 8, struct.pack("<Q", 2**63), (mx.float64, 2.0**63)),
        (b"c", 1, b"A", (mx.float64, 65.0)),
        (b"<?", 1, b"\x07", (mx.bool_, True)),
    ],
)
def test_rank_zero_formats(fmt, itemsize, data, expected):
    t = T._from_buffer(raw_view(data, fmt, itemsize, []))
    assert t.shape == [] and (t.dtype, t.item()) == expected


@pytest.mark.parametrize(
    "fmt, itemsize, error_class, message",
    [
        (b">d", 8, "TypeError", NATIVE_ORDER.format('">d"')),
        (b"!f", 4, "TypeError", NATIVE_ORDER.format('"!f"')),
        (b">Q", 8, "TypeError", NATIVE_ORDER.format('">Q"')),
        (b"e", 2, "TypeError", FLOAT16),
        (b"<n", 8, "TypeError", UNSUPPORTED.format('"<n"')),
        (b"2d", 16, "TypeError", UNSUPPORTED.format('"2d"')),
        (b"\t'", 1, "TypeError", UNSUPPORTED.format('"\\t\\\'"')),
        (b"<l", 8, "BufferError", 'buffer item size 8 does not match element format "<l" of 4 bytes'),
    ],
)
def test_rank_zero_errors(fmt, itemsize, error_class, message):
    assert outcome(lambda: T._from_buffer(raw_view(b"\x00" * itemsize, fmt, itemsize, []))) == (
        error_class, message)


def test_ctypes_scalars_and_numpy_zero_dimensional_values():
    assert T._from_buffer(ctypes.c_double(2.5)).item() == 2.5
    assert T._from_buffer(ctypes.c_int32(-3)).tolist() == -3.0
    flag = T._from_buffer(ctypes.c_bool(True))
    assert flag.dtype == mx.bool_ and flag.item() is True
    assert T._from_buffer(ctypes.c_float(1.5)).dtype == mx.float32
    assert T._from_buffer(np.float32(0.1)).tolist() == float(np.float32(0.1))
    with pytest.raises(TypeError, match="not in native byte order"):
        T._from_buffer(ctypes.c_double.__ctype_be__(1.0))
    with pytest.raises(TypeError, match="not in native byte order"):
        T._from_buffer(np.array(1.0, dtype=">f8"))
    with pytest.raises(TypeError, match="float16"):
        T._from_buffer(np.float16(1))


def test_strided_raw_buffers():
    # Every other int32 of six, in an exporter's own layout.
    data = struct.pack("<6i", 1, -1, 2, -1, 3, -1)
    t = T._from_buffer(raw_view(data, b"<l", 4, [3], [8]), mx.float32)
    assert t.dtype == mx.float32 and t.tolist() == [1.0, 2.0, 3.0]
