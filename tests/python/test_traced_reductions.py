"""Traced reductions from Python: the node sequences they record (golden listings), values
of compiled programs against NumPy for a table of shapes, axes and keepdims, the scaled
2-norm at zeros, infinities, NaN and extreme magnitudes, and the failures of each."""

import itertools

import numpy as np
import pytest

from morvex import _morvex as mx

from test_traced_ops import BOOL_ONLY, assert_matches, listing, run_program

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
NEEDS_BOOL = "{} requires bool operands, got dtype {}; build a mask with a comparison or convert explicitly with astype"

X3 = ("x", [2, 3, 4])
B3 = ("b", [2, 3, 4], BOOL)

ABS_NODES = (
    "%1 = constant[value=0] : tensor<f64>\n%2 = greater(%0, %1) : tensor<3xf64>\n"
    "%3 = constant[value=0] : tensor<f64>\n%4 = sub(%3, %0) : tensor<3xf64>\n%5 = where(%2, %0, %4) : tensor<3xf64>"
)

# (name, traced function, input declarations, listing after the inputs)
LISTINGS = [
    ("sum", lambda x: x.sum(), [X3], "%1 = sum(%0) : tensor<f64>"),
    ("sum keepdims", lambda x: x.sum(keepdims=True), [X3],
     "%1 = sum(%0) : tensor<f64>\n%2 = reshape(%1) : tensor<1x1x1xf64>"),
    ("sum highest axis first", lambda x: x.sum((0, 2)), [X3],
     "%1 = sum(%0, axis=2) : tensor<2x3xf64>\n%2 = sum(%1, axis=0) : tensor<3xf64>"),
    ("sum axes keepdims", lambda x: x.sum([2, 0], keepdims=True), [X3],
     "%1 = sum(%0, axis=2) : tensor<2x3xf64>\n%2 = reshape(%1) : tensor<2x3x1xf64>\n"
     "%3 = sum(%2, axis=0) : tensor<3x1xf64>\n%4 = reshape(%3) : tensor<1x3x1xf64>"),
    ("sum axis True", lambda x: x.sum(True), [X3], "%1 = sum(%0, axis=1) : tensor<2x4xf64>"),
    ("mean negative axis", lambda x: x.mean(-1, True), [X3],
     "%1 = mean(%0, axis=2) : tensor<2x3xf64>\n%2 = reshape(%1) : tensor<2x3x1xf64>"),
    ("mean", lambda x: x.mean(), [("x", [2, 3])], "%1 = mean(%0) : tensor<f64>"),
    ("prod of a scalar", lambda x: x.prod(), [("x", [])],
     "%1 = reshape(%0) : tensor<1xf64>\n%2 = reshape(%1) : tensor<f64>"),
    ("prod of a vector", lambda x: x.prod(), [("x", [3])],
     "%1 = reshape(%0) : tensor<3xf64>\n"
     "%2 = slice(%1, axis=0, start=0, length=1) : tensor<1xf64>\n%3 = slice(%1, axis=0, start=1, length=1) : tensor<1xf64>\n"
     "%4 = mul(%2, %3) : tensor<1xf64>\n%5 = slice(%1, axis=0, start=2, length=1) : tensor<1xf64>\n"
     "%6 = concat(%4, %5) axis=0 : tensor<2xf64>\n"
     "%7 = slice(%6, axis=0, start=0, length=1) : tensor<1xf64>\n%8 = slice(%6, axis=0, start=1, length=1) : tensor<1xf64>\n"
     "%9 = mul(%7, %8) : tensor<1xf64>\n%10 = reshape(%9) : tensor<f64>"),
    ("prod keepdims", lambda x: x.prod(0, True), [("x", [2, 3])],
     "%1 = slice(%0, axis=0, start=0, length=1) : tensor<1x3xf64>\n%2 = slice(%0, axis=0, start=1, length=1) : tensor<1x3xf64>\n"
     "%3 = mul(%1, %2) : tensor<1x3xf64>\n%4 = reshape(%3) : tensor<3xf64>\n%5 = reshape(%4) : tensor<1x3xf64>"),
    ("max over everything", lambda x: x.max(), [("x", [2, 3])],
     "%1 = reshape(%0) : tensor<6xf64>\n%2 = max(%1, axis=0) : tensor<f64>"),
    ("max axis 0", lambda x: x.max(0), [("x", [2, 3])],
     "%1 = transpose(%0, axes=[1, 0]) : tensor<3x2xf64>\n%2 = max(%1, axis=1) : tensor<3xf64>"),
    ("max middle axis", lambda x: x.max(1), [X3],
     "%1 = transpose(%0, axes=[0, 2, 1]) : tensor<2x4x3xf64>\n%2 = max(%1, axis=2) : tensor<2x4xf64>"),
    ("max last axis", lambda x: x.max(2), [X3], "%1 = max(%0, axis=2) : tensor<2x3xf64>"),
    ("max axes keepdims", lambda x: x.max((0, 2), keepdims=True), [X3],
     "%1 = transpose(%0, axes=[1, 0, 2]) : tensor<3x2x4xf64>\n%2 = reshape(%1) : tensor<3x8xf64>\n"
     "%3 = max(%2, axis=1) : tensor<3xf64>\n%4 = reshape(%3) : tensor<1x3x1xf64>"),
    ("min last two", lambda x: x.min((-1, 1)), [X3],
     "%1 = reshape(%0) : tensor<2x12xf64>\n%2 = min(%1, axis=1) : tensor<2xf64>"),
    ("any", lambda b: b.any(), [B3],
     "%1 = cast(%0) : tensor<2x3x4xf64>\n%2 = sum(%1) : tensor<f64>\n%3 = constant[value=0] : tensor<f64>\n"
     "%4 = compare(%2, %3, kind=greater) : tensor<i1>"),
    ("any of no axes", lambda b: b.any(()), [B3],
     "%1 = cast(%0) : tensor<2x3x4xf64>\n%2 = constant[value=0] : tensor<f64>\n"
     "%3 = compare(%1, %2, kind=greater) : tensor<2x3x4xi1>"),
    ("all", lambda b: b.all(1), [B3],
     "%1 = constant[value=0] : tensor<i1>\n%2 = compare(%0, %1, kind=equal) : tensor<2x3x4xi1>\n"
     "%3 = cast(%2) : tensor<2x3x4xf64>\n%4 = sum(%3, axis=1) : tensor<2x4xf64>\n%5 = constant[value=0] : tensor<f64>\n"
     "%6 = compare(%4, %5, kind=equal) : tensor<2x4xi1>"),
    ("cumsum", lambda x: x.cumsum(), [("x", [2, 3])],
     "%1 = reshape(%0) : tensor<6xf64>\n%2 = cumsum(%1, axis=0, reverse=false) : tensor<6xf64>"),
    ("cumsum reverse", lambda x: x.cumsum(-1, reverse=True), [("x", [2, 3])],
     "%1 = cumsum(%0, axis=1, reverse=true) : tensor<2x3xf64>"),
    ("norm", lambda x: x.norm(), [("x", [3])], ABS_NODES + (
        "\n%6 = max(%5, axis=0) : tensor<f64>\n%7 = reshape(%6) : tensor<1xf64>\n"
        "%8 = constant[value=0] : tensor<f64>\n%9 = compare(%7, %8, kind=greater) : tensor<1xi1>\n"
        "%10 = sub(%7, %7) : tensor<1xf64>\n%11 = constant[value=0] : tensor<f64>\n"
        "%12 = compare(%10, %11, kind=equal) : tensor<1xi1>\n%13 = where(%9, %12, %9) : tensor<1xi1>\n"
        "%14 = constant[value=1] : tensor<f64>\n%15 = where(%13, %7, %14) : tensor<1xf64>\n"
        "%16 = div(%0, %15) : tensor<3xf64>\n%17 = powi(%16, 2) : tensor<3xf64>\n%18 = sum(%17) : tensor<f64>\n"
        "%19 = sqrt(%18) : tensor<f64>\n%20 = reshape(%15) : tensor<f64>\n%21 = mul(%19, %20) : tensor<f64>")),
]


@pytest.mark.parametrize("name, function, specs, nodes", LISTINGS, ids=[c[0] for c in LISTINGS])
def test_listings(name, function, specs, nodes):
    assert listing(function, *specs) == nodes


@pytest.mark.parametrize("method", ["sum", "mean", "prod", "max", "min", "norm"])
def test_an_empty_axis_list_records_nothing(method):
    g = mx.TensorTraceGraph()
    x = g.input("x", [2, 3])
    before = g._node_count
    result = getattr(x, method)(axis=[], keepdims=True)
    if method == "norm":  # element-wise: |x| / scale, squared, rooted, rescaled
        assert result.shape == [2, 3]
    else:
        assert result is not x and result.node_id == x.node_id and g._node_count == before


# ---- values of compiled programs --------------------------------------------------------------------

SHAPES = [[], [5], [3, 4], [2, 3, 4]]


def axis_choices(rank):
    """None, no axis, each single axis (both signs at the ends), and the pairs and the
    whole of them in mixed orders."""
    choices = [None, ()]
    choices += list(range(rank)) + ([-1] if rank else [])
    if rank >= 2:
        choices += [(rank - 1, 0), (0, -1)]
    if rank >= 3:
        choices += [(1, 2), (2, 0, 1)]
    return choices


def reduction_cases(dtypes):
    return [
        pytest.param(shape, axis, keepdims, dtype, id=f"{shape}-{axis}-{keepdims}-{np.dtype(dtype).name}")
        for shape in SHAPES for axis in axis_choices(len(shape)) for keepdims in (False, True) for dtype in dtypes
    ]


def sample(shape, dtype, seed=3):
    rng = np.random.default_rng(seed)
    if dtype == np.bool_:
        return rng.uniform(size=shape) < 0.3
    return rng.uniform(-4, 4, size=shape).astype(dtype)


def assert_within(got, dtype, want, scale, terms):
    """A result of `dtype` whose distance from the float64 `want` is within `terms`
    roundings of the magnitude `scale` (the same reduction of |x|): the bound of any order
    of summation."""
    assert (got.dtype, got.shape) == (dtype, np.shape(want))
    eps = np.finfo(got.dtype).eps
    assert np.all(np.abs(got.astype(np.float64) - want) <= 2 * terms * eps * scale + np.finfo(got.dtype).tiny)


def reduced_count(shape, axis):
    if axis is None:
        return max(int(np.prod(shape)), 1)
    axes = (axis,) if isinstance(axis, int) else axis
    return max(int(np.prod([shape[a] for a in axes])), 1)


@pytest.mark.parametrize("shape, axis, keepdims, dtype", reduction_cases([np.float32, np.float64]))
def test_sums_and_means_against_numpy(shape, axis, keepdims, dtype):
    x = sample(shape, dtype)
    wide = x.astype(np.float64)
    n = reduced_count(shape, axis)
    for method in ["sum", "mean"]:
        got = run_program(lambda t: getattr(t, method)(axis, keepdims), [x])
        want = getattr(np, method)(wide, axis=axis, keepdims=keepdims).astype(dtype)
        scale = np.sum(np.abs(wide), axis=axis, keepdims=keepdims) / (n if method == "mean" else 1)
        assert_within(got, dtype, want.astype(np.float64), scale, n + 1)


@pytest.mark.parametrize("shape, axis, keepdims, dtype", reduction_cases([np.float32, np.float64]))
def test_products_and_extrema_against_numpy(shape, axis, keepdims, dtype):
    x = sample(shape, dtype)
    n = reduced_count(shape, axis)
    got = run_program(lambda t: t.prod(axis, keepdims), [x])
    want = np.prod(x.astype(np.float64), axis=axis, keepdims=keepdims)
    assert_within(got, dtype, want, np.abs(want), n)
    for method in ["max", "min"]:
        got = run_program(lambda t: getattr(t, method)(axis, keepdims), [x])
        assert_matches(got, np.asarray(getattr(np, method)(x, axis=axis, keepdims=keepdims)), None)


@pytest.mark.parametrize("shape, axis, keepdims, dtype", reduction_cases([np.float32, np.float64]))
def test_norms_against_numpy(shape, axis, keepdims, dtype):
    x = sample(shape, dtype)
    axes = (axis,) if isinstance(axis, int) else axis
    got = run_program(lambda t: t.norm(axis, keepdims), [x])
    want = np.sqrt(np.sum(x.astype(np.float64) ** 2, axis=axes, keepdims=keepdims))
    assert_within(got, dtype, want, want, reduced_count(shape, axis) + 4)


@pytest.mark.parametrize("shape, axis, keepdims, dtype", reduction_cases([np.bool_]))
def test_any_and_all_against_numpy(shape, axis, keepdims, dtype):
    for seed in range(3):
        x = sample(shape, dtype, seed)
        for method in ["any", "all"]:
            got = run_program(lambda t: getattr(t, method)(axis, keepdims), [x])
            assert_matches(got, np.asarray(getattr(np, method)(x, axis=axis, keepdims=keepdims)), None)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("shape, axis, reverse", [
    (shape, axis, reverse) for shape in SHAPES[1:] for axis in [None, 0, -1] for reverse in (False, True)
])
def test_cumulative_sums_against_numpy(shape, axis, reverse, dtype):
    x = sample(shape, dtype)
    wide = x.astype(np.float64)
    flip = (lambda a: np.flip(a, axis if axis is not None else 0)) if reverse else (lambda a: a)
    want = flip(np.cumsum(flip(wide if axis is not None else wide.ravel()), axis=axis if axis is not None else 0))
    scale = flip(np.cumsum(flip(np.abs(wide) if axis is not None else np.abs(wide).ravel()),
                           axis=axis if axis is not None else 0))
    got = run_program(lambda t: t.cumsum(axis, reverse), [x])
    assert_within(got, dtype, want, scale, max(shape) if axis is not None else x.size)


def test_sums_of_integer_values_are_exact():
    x = np.arange(-12, 12, dtype=np.float32).reshape(2, 3, 4)
    for axis, keepdims in itertools.product([None, 0, (1, 2)], [False, True]):
        assert_matches(run_program(lambda t: t.sum(axis, keepdims), [x]),
                       np.asarray(np.sum(x, axis=axis, keepdims=keepdims)), None)
    assert_matches(run_program(lambda t: t.cumsum(1, True), [x]), np.flip(np.cumsum(np.flip(x, 1), 1), 1), None)


# ---- the scaled 2-norm -------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("data, expected", [
    ([0.0, 0.0, 0.0], 0.0),  # the scale falls back to 1: no division by zero
    ([-0.0, 0.0], 0.0),
    ([1.0, np.inf, 2.0], np.inf),
    ([-np.inf, 0.0], np.inf),
    ([1.0, np.nan, 2.0], np.nan),
    ([np.nan, np.inf], np.nan),
    ([3.0, -4.0], 5.0),
])
def test_norm_edge_values(data, expected, dtype):
    got = run_program(lambda t: t.norm(), [np.array(data, dtype=dtype)])
    assert_matches(got, np.asarray(expected, dtype=dtype), None)


@pytest.mark.parametrize("dtype, magnitude", [(np.float64, 1e200), (np.float64, 1e-200), (np.float32, 1e30),
                                              (np.float32, 1e-30)])
def test_norm_neither_overflows_nor_underflows(dtype, magnitude):
    x = np.array([[3.0, -4.0], [0.0, 12.0]], dtype=dtype) * dtype(magnitude)
    got = run_program(lambda t: t.norm(1, True), [x])
    want = np.array([[5.0], [12.0]]) * magnitude
    np.testing.assert_allclose(got, want.astype(dtype), rtol=4 * np.finfo(dtype).eps)
    assert got.shape == (2, 1)


# ---- failures --------------------------------------------------------------------------------------------


@pytest.fixture
def g():
    """A graph with float64 x [2, 3, 4], float32 f [3] and bool b [2, 3]."""
    graph = mx.TensorTraceGraph()
    graph.input("x", [2, 3, 4])
    graph.input("f", [3], F32)
    graph.input("b", [2, 3], BOOL)
    return graph


AXIS_FORMS = "axis must be None, an integer, or a sequence of integers"
FAILURES = [
    ("x.sum('a')", TypeError, AXIS_FORMS),
    ("x.sum(1.0)", TypeError, AXIS_FORMS),
    ("x.max([0, 'a'])", TypeError, AXIS_FORMS),
    ("x.sum('a', 1)", TypeError, "sum() argument 'keepdims': expected bool, got int"),
    ("x.norm(keepdims=None)", TypeError, "norm() argument 'keepdims': expected bool, got NoneType"),
    ("x.cumsum(1.0)", TypeError, "cumsum() argument 'axis': expected int, got float"),
    ("x.cumsum(reverse=1)", TypeError, "cumsum() argument 'reverse': expected bool, got int"),
    ("x.sum(3)", ValueError, "axis 3 is out of bounds for rank 3"),
    ("x.sum(-4)", ValueError, "axis -4 is out of bounds for rank 3"),
    ("x.mean((0, 0))", ValueError, "reduction axes must be unique"),
    ("x.prod((1, -2))", ValueError, "reduction axes must be unique"),
    ("x.max((0, 5))", ValueError, "axis 5 is out of bounds for rank 3"),
    ("x.cumsum(3)", ValueError, "axis 3 is out of bounds for rank 3"),
    ("x.cumsum(-4)", ValueError, "axis -4 is out of bounds for rank 3"),
    ("b.sum()", ValueError, BOOL_ONLY.format("sum")),
    ("b.sum(0)", ValueError, BOOL_ONLY.format("sum_axis")),
    ("b.mean()", ValueError, BOOL_ONLY.format("mean")),
    ("b.mean([1])", ValueError, BOOL_ONLY.format("mean_axis")),
    ("b.prod()", ValueError, BOOL_ONLY.format("prod")),
    ("b.max()", ValueError, BOOL_ONLY.format("max")),
    ("b.min(0)", ValueError, BOOL_ONLY.format("min")),
    ("b.norm()", ValueError, BOOL_ONLY.format("norm")),
    ("b.cumsum()", ValueError, BOOL_ONLY.format("cumsum")),
    ("x.any()", ValueError, NEEDS_BOOL.format("any", "f64")),
    ("f.all(0)", ValueError, NEEDS_BOOL.format("all", "f32")),
]


@pytest.mark.parametrize("expression, error_class, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures(g, expression, error_class, message):
    names = {name: g.input(name) for name in ("x", "f", "b")}
    with pytest.raises(error_class) as raised:
        eval(expression, {}, names)
    assert type(raised.value) is error_class
    assert str(raised.value) == message


def test_checks_before_recording(g):
    x, f, b = g.input("x"), g.input("f"), g.input("b")
    before = g._node_count
    for call in [lambda: b.prod(), lambda: b.max(), lambda: b.norm(), lambda: b.cumsum(), lambda: x.any(),
                 lambda: f.all(), lambda: x.sum(3), lambda: x.mean((0, 0)), lambda: x.prod(5), lambda: x.max(9),
                 lambda: x.cumsum(4), lambda: x.sum("a")]:
        with pytest.raises((ValueError, TypeError)):
            call()
    assert g._node_count == before
    # The axes of norm, any and all are judged by their reduction step, after their first
    # nodes (the absolute value; the negation and the cast) are recorded.
    for call, recorded in [(lambda: x.norm(5), 5), (lambda: b.any(5), 1), (lambda: b.all(5), 3)]:
        with pytest.raises(ValueError):
            call()
        assert g._node_count == before + recorded
        before = g._node_count
