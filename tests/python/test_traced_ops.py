"""Traced unary math, composites, selection, matrix products and linear algebra from
Python: values of compiled programs against NumPy from one shared table of operation
cases, the node sequences the composites record, the failures of each operation, and the
decompositions checked by reconstruction."""

import math

import numpy as np
import pytest

from morvex import _errors
from morvex import _morvex as mx

from test_compiler import tensor, values
from test_errors import ESCAPED

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
NUMPY = {F32: np.float32, F64: np.float64, BOOL: np.bool_}
BOOL_ONLY = (
    "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly "
    "with astype"
)
MISMATCH = "{} operands have mismatched dtypes {} and {}; convert one of them explicitly with astype"
NOT_AN_OPERAND = "expected a TraceTensor, Tensor, or numeric scalar operand"


# ---- samplers ---------------------------------------------------------------------------
#
# A sampler gives the `arity` operands of one case in a dtype. Element-wise samplers
# put NaN (both signs), both zeros and both infinities first; two operands take every
# pair of the values, so each special meets each other value on both sides.

SPECIALS = [np.nan, -np.nan, 0.0, -0.0, np.inf, -np.inf]


def values_sampler(*ranges, extra=()):
    """Specials, `extra`, and twelve uniform draws from each (low, high) range."""

    def sample(arity, dtype, rng):
        draws = [rng.uniform(low, high, 12) for low, high in ranges]
        base = np.concatenate([SPECIALS, extra, *draws]).astype(dtype)
        if arity == 1:
            return [base]
        short = np.concatenate([SPECIALS, extra, [1.0, -2.5, 0.75]]).astype(dtype)
        x, y = np.repeat(short, len(short)), np.tile(short, len(short))
        if arity == 2:
            return [x, y]
        assert arity == 3
        return [rng.uniform(size=x.shape) < 0.5, x, y]

    return sample


WIDE = values_sampler((-10, 10), extra=[0.5, -0.5, 1.5, 2.5, -2.5, 1.0, -1.0, 710.0, -750.0, 1000.0, -1000.0])
UNIT = values_sampler((-1.2, 1.2), extra=[1.0, -1.0, 0.5, -0.5])
POSITIVE = values_sampler((-0.5, 20), (-2, -1), extra=[1.0, 2.0, 10.0, -1.0, 1e-300])


def matrices(*shapes, spd=False):
    """Random matrices of the given shapes; with `spd` the first is made symmetric positive
    definite (A A^T + n I), otherwise square ones get n I added (invertible)."""

    def sample(arity, dtype, rng):
        assert arity == len(shapes)
        out = [rng.uniform(-1, 1, shape) for shape in shapes]
        first = out[0]
        if first.shape[-1] == first.shape[-2]:
            n = first.shape[-1]
            if spd:
                first = first @ np.swapaxes(first, -1, -2)
            out[0] = first + n * np.eye(n)
        return [a.astype(dtype) for a in out]

    return sample


def bool_and_values(arity, dtype, rng):
    """A bool operand and a float one, of one shape."""
    return [rng.uniform(size=12) < 0.5, WIDE(1, dtype, rng)[0][:12]]


# ---- references -------------------------------------------------------------------------


def via_f64(function):
    """A C library function as the library computes it: in float64, rounded to the
    operand's dtype."""

    def reference(*arrays):
        return function(*(a.astype(np.float64) for a in arrays)).astype(arrays[0].dtype)

    return reference


def elementwise(function):
    return np.vectorize(function, otypes=[np.float64])


def ties_to_second(function):
    """NumPy's maximum or minimum, except that equal operands give the second one (so the
    signed zeros of a tie come from y)."""
    return lambda x, y: np.where(x == y, y, function(x, y)).astype(x.dtype)


def scatter_reference(indices):
    def reference(base, updates):
        out = base.copy()
        np.add.at(out, indices, updates)
        return out

    return reference


def solve_triangular_reference(lower, transpose):
    def reference(a, b):
        t = np.tril(a) if lower else np.triu(a)
        return np.linalg.solve(np.swapaxes(t, -1, -2) if transpose else t, b)

    return reference


# ---- the shared table ---------------------------------------------------------------------

# (name, arity, traced function, NumPy reference, dtypes, sampler, ulps). With `ulps`
# None the result must be bit for bit NumPy's (NaN positions only, not payloads);
# otherwise within that many units of the dtype's epsilon, relative. The C library
# functions are held to 8 units: NumPy's vectorised float64 versions may differ from the
# C library by a few on some machines.
UNARY_MATH = [
    ("exp", np.exp, WIDE, 8),
    ("log", np.log, POSITIVE, 8),
    ("log1p", np.log1p, POSITIVE, 8),
    ("expm1", np.expm1, WIDE, 8),
    ("erf", elementwise(math.erf), WIDE, 8),
    ("erfc", elementwise(math.erfc), WIDE, 8),
    ("sin", np.sin, WIDE, 8),
    ("cos", np.cos, WIDE, 8),
    ("tanh", np.tanh, WIDE, 8),
    ("tan", np.tan, WIDE, 8),
    ("arcsin", np.arcsin, UNIT, 8),
    ("arccos", np.arccos, UNIT, 8),
    ("arctan", np.arctan, WIDE, 8),
    ("sinh", np.sinh, WIDE, 8),
    ("cosh", np.cosh, WIDE, 8),
    ("arcsinh", np.arcsinh, WIDE, 8),
    ("arccosh", np.arccosh, POSITIVE, 8),
    ("arctanh", np.arctanh, UNIT, 8),
    ("log2", np.log2, POSITIVE, 8),
    ("log10", np.log10, POSITIVE, 8),
    ("cbrt", np.cbrt, WIDE, 8),
    ("floor", np.floor, WIDE, None),
    ("ceil", np.ceil, WIDE, None),
    ("round", np.rint, WIDE, None),
]

FLOATS = (F64, F32)
OPS = [
    (name, 1, (lambda name: lambda x: getattr(x, name)())(name), via_f64(reference), FLOATS, sampler, ulps)
    for name, reference, sampler, ulps in UNARY_MATH
] + [
    # The square root is pow(x, 0.5), with +0 at both zeros.
    ("sqrt", 1, lambda x: x.sqrt(), via_f64(lambda x: np.where(x == 0, 0.0, np.power(x, 0.5))), FLOATS, POSITIVE,
     None),
    ("powi 0", 1, lambda x: x.powi(0), lambda x: np.ones_like(x), FLOATS, WIDE, None),
    ("powi 2", 1, lambda x: x.powi(2), lambda x: x * x, FLOATS, WIDE, None),
    ("powi 7", 1, lambda x: x.powi(7), lambda x: np.power(x, 7), FLOATS, WIDE, 8),
    ("** 3", 1, lambda x: x ** 3, lambda x: np.power(x, 3), FLOATS, WIDE, 4),
    ("astype f32", 1, lambda x: x.astype(F32), lambda x: x.astype(np.float32), FLOATS, WIDE, None),
    ("astype f64", 1, lambda x: x.astype(F64), lambda x: x.astype(np.float64), FLOATS, WIDE, None),
    ("astype bool", 1, lambda x: x.astype(BOOL), lambda x: x.astype(np.bool_), FLOATS, WIDE, None),
    ("isnan", 1, lambda x: x.isnan(), np.isnan, FLOATS, WIDE, None),
    ("isfinite", 1, lambda x: x.isfinite(), np.isfinite, FLOATS, WIDE, None),
    ("stop_gradient", 1, lambda x: x.stop_gradient(), lambda x: x, FLOATS, WIDE, None),
    ("abs", 1, lambda x: x.abs(), np.abs, FLOATS, WIDE, None),
    ("relu", 1, lambda x: x.relu(), lambda x: ties_to_second(np.maximum)(x, np.zeros_like(x)), FLOATS, WIDE, None),
    ("sigmoid", 1, lambda x: x.sigmoid(), via_f64(lambda x: 1 / (1 + np.exp(-x))), FLOATS, WIDE, 4),
    ("softplus", 1, lambda x: x.softplus(), via_f64(lambda x: np.logaddexp(x, 0.0)), FLOATS, WIDE, 4),
    ("maximum", 2, lambda x, y: x.maximum(y), ties_to_second(np.maximum), FLOATS, WIDE, None),
    ("minimum", 2, lambda x, y: x.minimum(y), ties_to_second(np.minimum), FLOATS, WIDE, None),
    ("maximum number", 1, lambda x: x.maximum(0.5), lambda x: ties_to_second(np.maximum)(x, np.full_like(x, 0.5)),
     FLOATS, WIDE, None),
    ("minimum number", 1, lambda x: x.minimum(-0.0), lambda x: ties_to_second(np.minimum)(x, np.full_like(x, -0.0)),
     FLOATS, WIDE, None),
    ("maximum NaN", 1, lambda x: x.maximum(math.nan), lambda x: np.full_like(x, np.nan), FLOATS, WIDE, None),
    ("fmod", 2, lambda x, y: x.fmod(y), np.fmod, FLOATS, WIDE, None),
    ("fmod number", 1, lambda x: x.fmod(2.5), lambda x: np.fmod(x, x.dtype.type(2.5)), FLOATS, WIDE, None),
    ("atan2", 2, lambda y, x: y.atan2(x), via_f64(np.arctan2), FLOATS, WIDE, 8),
    ("atan2 number", 1, lambda y: y.atan2(-1.0), via_f64(lambda y: np.arctan2(y, -1.0)), FLOATS, WIDE, 8),
    ("where_select", 3, lambda c, x, y: c.where_select(x, y), np.where, FLOATS, WIDE, None),
    ("gather", 1, lambda x: x.gather([3, -1, 0, 3]), lambda x: x[[3, -1, 0, 3]], FLOATS, WIDE, None),
    ("scatter_add", 2, lambda b, u: b.scatter_add([0, 4, 0], u), scatter_reference([0, 4, 0]), FLOATS,
     lambda arity, dtype, rng: [WIDE(1, dtype, rng)[0], WIDE(1, dtype, rng)[0][[7, 2, 9]]], None),
    ("gather bool", 1, lambda b: b.gather([1, 1]), lambda b: b[[1, 1]], (BOOL,),
     lambda arity, dtype, rng: [rng.uniform(size=3) < 0.5], None),
    ("astype from bool", 1, lambda b: b.astype(F32), lambda b: b.astype(np.float32), (BOOL,),
     lambda arity, dtype, rng: [np.array([True, False, True])], None),
    ("where mixed", 2, lambda b, x: b.where_select(x, b), lambda b, x: np.where(b, x, b.astype(x.dtype)), FLOATS,
     bool_and_values, None),
    ("matmul", 2, lambda a, b: a @ b, np.matmul, FLOATS, matrices([3, 4], [4, 2]), 16),
    ("matmul batched", 2, lambda a, b: a.matmul(b), np.matmul, FLOATS, matrices([2, 1, 3, 4], [5, 4, 2]), 16),
    ("solve", 2, lambda a, b: a.solve(b), np.linalg.solve, FLOATS, matrices([4, 4], [4, 3]), 64),
    ("solve stacks", 2, lambda a, b: a.solve(b), np.linalg.solve, FLOATS, matrices([2, 3, 3], [2, 3, 1]), 64),
    ("solve_triangular", 2, lambda a, b: a.solve_triangular(b), solve_triangular_reference(True, False), FLOATS,
     matrices([4, 4], [4, 2]), 64),
    ("solve_triangular upper transposed", 2, lambda a, b: a.solve_triangular(b, lower=False, transpose=True),
     solve_triangular_reference(False, True), FLOATS, matrices([2, 3, 3], [2, 3, 2]), 64),
    ("cholesky", 1, lambda a: a.cholesky(), np.linalg.cholesky, FLOATS, matrices([2, 4, 4], spd=True), 64),
    ("det_sign", 1, lambda a: a._linalg("det_sign"), lambda a: np.linalg.slogdet(a)[0], FLOATS,
     lambda arity, dtype, rng: [rng.uniform(-1, 1, [3, 4, 4]).astype(dtype)], None),
    ("log_abs_det", 1, lambda a: a._linalg("log_abs_det"), lambda a: np.linalg.slogdet(a)[1], FLOATS,
     matrices([3, 4, 4]), 64),
    ("eigh_values", 1, lambda a: a._linalg("eigh_values"), np.linalg.eigvalsh, FLOATS, matrices([2, 4, 4], spd=True),
     64),
    ("svd_s", 1, lambda a: a._linalg("svd_s"), lambda a: np.linalg.svd(a, compute_uv=False), FLOATS,
     matrices([2, 5, 3]), 64),
]


def run_program(function, arrays):
    """The traced function compiled for the CPU and run on the arrays."""
    dtypes = {np.dtype(np.float32): F32, np.dtype(np.float64): F64, np.dtype(np.bool_): BOOL}
    specs = [(f"x{i}", list(a.shape), dtypes[a.dtype]) for i, a in enumerate(arrays)]
    executable = mx.Compiler().trace(function, specs).compile("cpu")
    return values(executable({f"x{i}": tensor(a) for i, a in enumerate(arrays)}))


def assert_matches(got, want, ulps):
    assert (got.dtype, got.shape) == (want.dtype, want.shape)
    if got.dtype == np.bool_:
        np.testing.assert_array_equal(got, want)
        return
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    got, want = got[~nan], want[~nan]
    if ulps is None:
        bits = np.uint32 if got.dtype == np.float32 else np.uint64
        np.testing.assert_array_equal(got.view(bits), want.view(bits), err_msg=f"{got} != {want}")
    else:
        np.testing.assert_allclose(got, want, rtol=ulps * np.finfo(got.dtype).eps, atol=0)
        # Signed zeros and infinities agree whatever the tolerance.
        exact = (want == 0) | np.isinf(want)
        np.testing.assert_array_equal(got[exact], want[exact])
        np.testing.assert_array_equal(np.signbit(got[exact]), np.signbit(want[exact]))


CASES = [
    pytest.param(function, arity, reference, dtype, sampler, ulps, id=f"{name}-{dtype}")
    for name, arity, function, reference, dtypes, sampler, ulps in OPS
    for dtype in dtypes
]


@pytest.mark.parametrize("function, arity, reference, dtype, sampler, ulps", CASES)
def test_values_against_numpy(function, arity, reference, dtype, sampler, ulps):
    arrays = sampler(arity, NUMPY[dtype], np.random.default_rng(16))
    assert len(arrays) == arity
    with np.errstate(all="ignore"):
        want = np.asarray(reference(*arrays))
    assert_matches(run_program(function, arrays), want, ulps)


# The edge cases the operations promise, element by element (signed zeros included).
EDGES = [
    ("x.relu()", [-1.0, -0.0, 0.0, 2.0, math.nan, -math.inf], [0.0, 0.0, 0.0, 2.0, math.nan, 0.0]),
    ("x.abs()", [-2.0, -0.0, math.nan, -math.inf], [2.0, 0.0, math.nan, math.inf]),
    ("x.sigmoid()", [-math.inf, 0.0, math.inf, -1000.0, 1000.0], [0.0, 0.5, 1.0, 0.0, 1.0]),
    ("x.softplus()", [1000.0, -1000.0, math.inf, -math.inf, 0.0], [1000.0, 0.0, math.inf, 0.0, math.log(2)]),
    ("x.maximum(y)", [1.0, math.nan, 2.0], [math.nan, math.nan, 2.0]),
    ("x.minimum(y)", [1.0, math.nan, 2.0], [math.nan, math.nan, 2.0]),
    ("x.maximum(1)", [0.0, 1.0, 2.0], [1.0, 1.0, 2.0]),
    ("x.minimum(True)", [0.0, 1.0, 2.0], [0.0, 1.0, 1.0]),
    ("x.maximum(-0.0)", [0.0, -0.0], [-0.0, -0.0]),
    ("x.minimum(0.0)", [0.0, -0.0], [0.0, 0.0]),
    ("x.round()", [0.5, 1.5, 2.5, -0.5, -2.5, -0.2], [0.0, 2.0, 2.0, -0.0, -2.0, -0.0]),
    ("x.isfinite()", [math.nan, math.inf, -math.inf, 1e308, -0.0], [False, False, False, True, True]),
    ("x.astype(mx.bool_)", [math.nan, 0.0, -0.0, 0.5], [True, False, False, True]),
    ("x.powi(0)", [math.nan, math.inf, 0.0], [1.0, 1.0, 1.0]),
]


@pytest.mark.parametrize("expression, data, expected", EDGES, ids=[e[0] for e in EDGES])
def test_edge_values(expression, data, expected):
    y = mx.Tensor([3], [math.nan, 1.0, 2.0])  # the other operand of maximum and minimum
    got = run_program(lambda x: eval(expression, {"mx": mx}, {"x": x, "y": y}), [np.array(data)])
    want = np.array(expected)
    assert_matches(got, want.astype(got.dtype) if want.dtype != np.bool_ else want, None)


def test_ties_select_the_argument_in_maximum_and_minimum():
    zeros = [np.array([0.0, -0.0]), np.array([-0.0, 0.0])]
    assert np.signbit(run_program(lambda x, y: x.maximum(y), zeros)).tolist() == [True, False]
    assert np.signbit(run_program(lambda x, y: x.minimum(y), zeros)).tolist() == [True, False]


# ---- node sequences -------------------------------------------------------------------------


def listing(function, *specs):
    """The listing of the traced function, without the inputs' lines."""
    lines = mx.Compiler().trace(function, list(specs)).lower_text().split("\n")
    return "\n".join(line for line in lines if "= input[" not in line)


ABS_NODES = (
    "%1 = constant[value=0] : tensor<f64>\n"
    "%2 = greater(%0, %1) : tensor<3xf64>\n"
    "%3 = constant[value=0] : tensor<f64>\n"
    "%4 = sub(%3, %0) : tensor<3xf64>\n"
    "%5 = where(%2, %0, %4) : tensor<3xf64>"
)
EXP_NEGATIVE_ABS_NODES = ABS_NODES + (
    "\n%6 = constant[value=-1] : tensor<f64>\n"
    "%7 = mul(%5, %6) : tensor<3xf64>\n"
    "%8 = exp(%7) : tensor<3xf64>"
)
MAXIMUM_ZERO_NODES = (
    "%1 = constant[value=0] : tensor<f64>\n"
    "%2 = compare(%0, %1, kind=greater) : tensor<3xi1>\n"
    "%3 = compare(%0, %0, kind=not_equal) : tensor<3xi1>\n"
    "%4 = where(%3, %3, %2) : tensor<3xi1>\n"
    "%5 = constant[value=0] : tensor<f64>\n"
    "%6 = where(%4, %0, %5) : tensor<3xf64>"
)
X = ("x", [3])
Y = ("y", [3])

# (name, traced function, input declarations, listing after the inputs)
COMPOSITES = [
    ("abs", lambda x: x.abs(), [X], ABS_NODES),
    ("relu", lambda x: x.relu(), [X], MAXIMUM_ZERO_NODES),
    ("sigmoid", lambda x: x.sigmoid(), [X], EXP_NEGATIVE_ABS_NODES + (
        "\n%9 = constant[value=1] : tensor<f64>\n"
        "%10 = add(%8, %9) : tensor<3xf64>\n"
        "%11 = constant[value=1] : tensor<f64>\n"
        "%12 = div(%11, %10) : tensor<3xf64>\n"
        "%13 = div(%8, %10) : tensor<3xf64>\n"
        "%14 = constant[value=0] : tensor<f64>\n"
        "%15 = compare(%0, %14, kind=greater) : tensor<3xi1>\n"
        "%16 = where(%15, %12, %13) : tensor<3xf64>")),
    ("softplus", lambda x: x.softplus(), [X], MAXIMUM_ZERO_NODES + (
        "\n%7 = constant[value=0] : tensor<f64>\n"
        "%8 = greater(%0, %7) : tensor<3xf64>\n"
        "%9 = constant[value=0] : tensor<f64>\n"
        "%10 = sub(%9, %0) : tensor<3xf64>\n"
        "%11 = where(%8, %0, %10) : tensor<3xf64>\n"
        "%12 = constant[value=-1] : tensor<f64>\n"
        "%13 = mul(%11, %12) : tensor<3xf64>\n"
        "%14 = exp(%13) : tensor<3xf64>\n"
        "%15 = log1p(%14) : tensor<3xf64>\n"
        "%16 = add(%6, %15) : tensor<3xf64>")),
    ("maximum", lambda x, y: x.maximum(y), [X, Y], (
        "%2 = compare(%0, %1, kind=greater) : tensor<3xi1>\n"
        "%3 = compare(%0, %0, kind=not_equal) : tensor<3xi1>\n"
        "%4 = where(%3, %3, %2) : tensor<3xi1>\n"
        "%5 = where(%4, %0, %1) : tensor<3xf64>")),
    ("minimum", lambda x, y: x.minimum(y), [X, Y], (
        "%2 = compare(%1, %0, kind=greater) : tensor<3xi1>\n"
        "%3 = compare(%0, %0, kind=not_equal) : tensor<3xi1>\n"
        "%4 = where(%3, %3, %2) : tensor<3xi1>\n"
        "%5 = where(%4, %0, %1) : tensor<3xf64>")),
    ("maximum number", lambda x: x.maximum(2.5), [X], MAXIMUM_ZERO_NODES.replace("value=0", "value=2.5")),
    ("minimum number", lambda x: x.minimum(-1), [X], (
        "%1 = constant[value=-1] : tensor<f64>\n"
        "%2 = compare(%0, %1, kind=less) : tensor<3xi1>\n"
        "%3 = compare(%0, %0, kind=not_equal) : tensor<3xi1>\n"
        "%4 = where(%3, %3, %2) : tensor<3xi1>\n"
        "%5 = constant[value=-1] : tensor<f64>\n"
        "%6 = where(%4, %0, %5) : tensor<3xf64>")),
    ("maximum of a bool tracer and a number", lambda b: b.maximum(0.5), [("b", [3], BOOL)], (
        "%1 = constant[value=0.5] : tensor<f64>\n"
        "%2 = cast(%0) : tensor<3xf64>\n"
        "%3 = greater(%2, %1) : tensor<3xf64>\n"
        "%4 = constant[value=0.5] : tensor<f64>\n"
        "%5 = cast(%0) : tensor<3xf64>\n"
        "%6 = where(%3, %5, %4) : tensor<3xf64>")),
    ("minimum of a bool tracer and a number", lambda b: b.minimum(0.5), [("b", [3], BOOL)], (
        "%1 = constant[value=0.5] : tensor<f64>\n"
        "%2 = cast(%0) : tensor<3xf64>\n"
        "%3 = greater(%1, %2) : tensor<3xf64>\n"
        "%4 = constant[value=0.5] : tensor<f64>\n"
        "%5 = cast(%0) : tensor<3xf64>\n"
        "%6 = where(%3, %5, %4) : tensor<3xf64>")),
    ("maximum of a bool and a float tracer", lambda b, y: b.maximum(y), [("b", [3], BOOL), Y], (
        "%2 = cast(%0) : tensor<3xf64>\n"
        "%3 = greater(%2, %1) : tensor<3xf64>\n"
        "%4 = cast(%0) : tensor<3xf64>\n"
        "%5 = where(%3, %4, %1) : tensor<3xf64>")),
    ("fmod", lambda x, y: x.fmod(y), [X, Y], "%2 = fmod(%0, %1) : tensor<3xf64>"),
    ("fmod number", lambda x: x.fmod(2.0), [X], "%1 = constant[value=2] : tensor<f64>\n%2 = fmod(%0, %1) : tensor<3xf64>"),
    ("atan2", lambda x, y: x.atan2(y), [X, Y], "%2 = atan2(%0, %1) : tensor<3xf64>"),
    ("atan2 number", lambda y: y.atan2(1.0), [Y], "%1 = constant[value=1] : tensor<f64>\n%2 = atan2(%0, %1) : tensor<3xf64>"),
    ("float32 abs", lambda x: x.abs(), [("x", [3], F32)], (
        "%1 = constant[value=0] : tensor<f64>\n"
        "%2 = cast(%1) : tensor<f32>\n"
        "%3 = greater(%0, %2) : tensor<3xf32>\n"
        "%4 = constant[value=0] : tensor<f64>\n"
        "%5 = cast(%4) : tensor<f32>\n"
        "%6 = sub(%5, %0) : tensor<3xf32>\n"
        "%7 = where(%3, %0, %6) : tensor<3xf32>")),
    ("float32 relu", lambda x: x.relu(), [("x", [3], F32)], (
        "%1 = constant[value=0] : tensor<f64>\n"
        "%2 = cast(%1) : tensor<f32>\n"
        "%3 = compare(%0, %2, kind=greater) : tensor<3xi1>\n"
        "%4 = compare(%0, %0, kind=not_equal) : tensor<3xi1>\n"
        "%5 = where(%4, %4, %3) : tensor<3xi1>\n"
        "%6 = constant[value=0] : tensor<f64>\n"
        "%7 = cast(%6) : tensor<f32>\n"
        "%8 = where(%5, %0, %7) : tensor<3xf32>")),
    ("astype to bool", lambda x: x.astype(BOOL), [X], (
        "%1 = constant[value=0] : tensor<f64>\n%2 = compare(%0, %1, kind=not_equal) : tensor<3xi1>")),
    ("astype to its own dtype", lambda x: x.astype(F64), [X], "%1 = cast(%0) : tensor<3xf64>"),
    ("astype bool to bool", lambda b: b.astype(BOOL), [("b", [3], BOOL)], "%1 = cast(%0) : tensor<3xi1>"),
    ("isnan", lambda x: x.isnan(), [X], "%1 = compare(%0, %0, kind=not_equal) : tensor<3xi1>"),
    ("isfinite", lambda x: x.isfinite(), [X], (
        "%1 = sub(%0, %0) : tensor<3xf64>\n%2 = constant[value=0] : tensor<f64>\n"
        "%3 = compare(%1, %2, kind=equal) : tensor<3xi1>")),
    ("powi 0", lambda x: x.powi(0), [X], "%1 = powi(%0, 0) : tensor<3xf64>"),
]


@pytest.mark.parametrize("name, function, specs, nodes", COMPOSITES, ids=[c[0] for c in COMPOSITES])
def test_node_sequences(name, function, specs, nodes):
    assert listing(function, *specs) == nodes


def test_float32_sigmoid_and_softplus_cast_every_constant():
    for method in ("sigmoid", "softplus"):
        float64 = listing(lambda x: getattr(x, method)(), ("x", [3]))
        float32 = listing(lambda x: getattr(x, method)(), ("x", [3], F32))
        assert float64.count("\n") + 1 == 16
        constants = float64.count("constant[")
        assert float32.count("\n") + 1 == 16 + constants
        assert float32.count("cast(") == constants
        assert float32.split("\n")[-1].endswith("tensor<3xf32>")


def test_results_keep_dtype_and_shape():
    g = mx.TensorTraceGraph()
    x = g.input("x", [2, 3], F32)
    for result in (x.exp(), x.round(), x.sqrt(), x.powi(3), x.abs(), x.sigmoid(), x.maximum(2), x.fmod(x),
                   x.stop_gradient(), x.gather([1, 0, 1], axis=1).gather([0, 1])):
        assert (result.shape, result.dtype, result._batched) == ([2, 3], F32, False)
    for result in (x.isnan(), x.isfinite(), x.astype(BOOL), (x > 0).stop_gradient(), (x > 0).gather([1]),
                   (x > 0).where_select(x > 1, x < 0)):
        assert result.dtype == BOOL
    assert x.astype(F64).dtype == F64


@pytest.mark.parametrize("name", [n for n, *_ in UNARY_MATH] + ["sqrt"])
def test_unary_methods_append_one_node_to_the_operands_own_graph(name):
    outer = mx.TensorTraceGraph()
    x = outer.input("x", [2, 3])
    inner = mx.TensorTraceGraph()
    inner.input("z", [1])
    outer._begin_trace()
    inner._begin_trace()
    try:
        result = getattr(x, name)()
    finally:
        inner._end_trace()
        outer._end_trace()
    assert inner._node_count == 1 and outer._node_count == 2
    assert (result.node_id, result.shape, result.dtype) == (1, [2, 3], F64)
    assert listing(lambda v: getattr(v, name)(), ("x", [2])) == f"%1 = {name}(%0) : tensor<2xf64>"


# ---- failures -------------------------------------------------------------------------------


@pytest.fixture
def g():
    """A graph with float64 x [3, 3], float32 f [3], bool b [3, 3], float64 v [3]."""
    graph = mx.TensorTraceGraph()
    graph.input("x", [3, 3])
    graph.input("f", [3], F32)
    graph.input("b", [3, 3], BOOL)
    graph.input("v", [3])
    return graph


SQUARE = "cholesky requires a stack of square matrices [..., n, n], got {}"

# expression, exception class, message
FAILURES = [
    # unary operations
    *[(f"b.{name}()", ValueError, BOOL_ONLY.format(name)) for name, *_ in UNARY_MATH],
    ("b.sqrt()", ValueError, BOOL_ONLY.format("sqrt")),
    ("b.powi(2)", ValueError, BOOL_ONLY.format("powi")),
    ("b.powi(2147483648)", ValueError, "powi exponent must fit in a signed 32-bit integer"),
    ("x.powi(4294967295)", ValueError, "powi exponent must fit in a signed 32-bit integer"),
    ("x.powi(4294967296)", OverflowError, "powi() argument 'exponent': integer does not fit in 32 bits"),
    ("x.powi(-1)", OverflowError, "powi() argument 'exponent': expected a non-negative integer"),
    ("x.powi(2.0)", TypeError, "powi() argument 'exponent': expected int, got float"),
    ("x.astype('float32')", TypeError, "astype() argument 'dtype': expected dtype, got str"),
    ("x.astype(np.float32)", TypeError, "astype() argument 'dtype': expected dtype, got type"),
    ("b.isnan()", ValueError, "isnan requires a floating operand, got dtype bool"),
    ("b.isfinite()", ValueError, "isfinite requires a floating operand, got dtype bool"),
    ("v.cholesky()", ValueError, SQUARE.format("[3]")),
    ("x.gather([0, 1]).cholesky()", ValueError, SQUARE.format("[2, 3]")),
    ("g.input('s', []).cholesky()", ValueError, SQUARE.format("[]")),
    ("b.cholesky()", ValueError, "cholesky requires a floating-point tensor"),
    # composites, fmod and atan2
    ("b.relu()", ValueError, BOOL_ONLY.format("relu")),
    ("b.abs()", ValueError, BOOL_ONLY.format("abs")),
    ("b.sigmoid()", ValueError, BOOL_ONLY.format("sigmoid")),
    ("b.softplus()", ValueError, BOOL_ONLY.format("softplus")),
    ("b.maximum(b)", ValueError, BOOL_ONLY.format("greater")),
    ("b.minimum(b)", ValueError, BOOL_ONLY.format("greater")),
    ("b.fmod(2.0)", ValueError, BOOL_ONLY.format("fmod")),
    ("x.fmod(b)", ValueError, BOOL_ONLY.format("fmod")),
    ("x.fmod(mx.Tensor([1], [1.0], mx.bool_))", ValueError, BOOL_ONLY.format("fmod")),
    ("b.atan2(1)", ValueError, BOOL_ONLY.format("atan2")),
    ("f.maximum(v)", ValueError, MISMATCH.format("greater", "f32", "f64")),
    ("f.fmod(v)", ValueError, MISMATCH.format("fmod", "f32", "f64")),
    ("x.maximum(mx.Tensor([2], [1.0, 2.0]))", ValueError, "cannot broadcast tensor shapes [3, 3] and [2]"),
    *[(f"x.{name}('a')", TypeError, NOT_AN_OPERAND) for name in ("maximum", "minimum", "fmod", "atan2")],
    ("x.maximum(None)", TypeError, NOT_AN_OPERAND),
    ("x.minimum([1.0])", TypeError, NOT_AN_OPERAND),
    ("x.maximum()", TypeError, "maximum() missing required argument 'rhs'"),
    ("x.relu(1)", TypeError, "relu() takes at most 0 arguments (1 given)"),
    # gather, scatter and selection
    ("x.gather([3])", IndexError, "index 3 is out of bounds for axis extent 3"),
    ("x.gather([-4], axis=1)", IndexError, "index -4 is out of bounds for axis extent 3"),
    ("x.gather([])", ValueError, "gather/scatter indices must not be empty"),
    ("x.gather('01')", TypeError, "indices must be a sequence of integers"),
    ("x.gather([0.5])", TypeError, "indices must be a sequence of integers"),
    ("x.gather(0)", TypeError, "indices must be a sequence of integers"),
    ("x.gather([0], axis=2)", ValueError, "axis 2 is out of bounds for rank 2"),
    ("x.gather([0], axis=-3)", ValueError, "axis -3 is out of bounds for rank 2"),
    ("x.gather([0], axis=1.0)", TypeError, "gather() argument 'axis': expected int, got float"),
    ("x.scatter_add([0, 2], x.gather([0]))", ValueError,
     "scatter updates shape [1, 3] is incompatible with base shape [3, 3], axis 0, and 2 indices"),
    ("x.scatter_add([0], x.gather([0]).gather([0, 1], axis=-1), axis=0)", ValueError,
     "scatter updates shape [1, 2] is incompatible with base shape [3, 3], axis 0, and 1 indices"),
    ("x.scatter_add([5], x)", IndexError, "index 5 is out of bounds for axis extent 3"),
    ("x.scatter_add([], x)", ValueError, "gather/scatter indices must not be empty"),
    ("x.scatter_add([0], 1.0)", TypeError, "scatter_add expects a TraceTensor or Tensor operand"),
    ("x.scatter_add([0], x, axis=5)", ValueError, "axis 5 is out of bounds for rank 2"),
    ("b.scatter_add([0, 1, 2], b)", ValueError, BOOL_ONLY.format("scatter_add")),
    ("x.scatter_add([0, 1, 2], x.astype(mx.float32))", ValueError, MISMATCH.format("scatter_add", "f64", "f32")),
    ("b.where_select(1.0, x)", TypeError, "where expects a TraceTensor or Tensor operand"),
    ("b.where_select(x, 'a')", TypeError, "where expects a TraceTensor or Tensor operand"),
    ("b.where_select(x, f)", ValueError, MISMATCH.format("where", "f64", "f32")),
    ("b.where_select(x, mx.Tensor([2], [1.0, 2.0]))", ValueError, "cannot broadcast tensor shapes [3, 3] and [2]"),
    # matrix products and linear algebra
    ("x @ 2.0", TypeError, "expected a TraceTensor or Tensor matmul operand"),
    ("2.0 @ x", TypeError, "expected a TraceTensor or Tensor matmul operand"),
    ("x.matmul('a')", TypeError, "expected a TraceTensor or Tensor matmul operand"),
    ("x @ v", ValueError, "matmul requires tensors with at least two dimensions, got [3, 3] and [3]"),
    ("x @ x.gather([0, 1])", ValueError, "cannot matmul tensor shapes [3, 3] and [2, 3]: inner dimensions 3 and 2 differ"),
    ("x @ mx.Tensor([2, 3, 1], [0] * 6, mx.float32)", ValueError, MISMATCH.format("matmul", "f64", "f32")),
    ("b @ b", ValueError, BOOL_ONLY.format("matmul")),
    ("mx.Tensor([2, 3, 3], [0] * 18) @ (x @ mx.Tensor([3, 3, 1], [0] * 9))", ValueError,
     "cannot broadcast tensor shapes [2] and [3]"),
    ("x.solve(v)", ValueError, "solve requires matrix and right-hand side tensors of the same rank, at least two, got [3, 3] and [3]"),
    ("x.gather([0, 1]).solve(x)", ValueError, "solve requires square coefficient matrices, got [2, 3]"),
    ("x.solve(x.gather([0, 1]))", ValueError,
     "solve requires matrix shape [3, 3] and right-hand side shape [2, 3] to agree on rows"),
    ("x.solve(1.0)", TypeError, "solve expects a TraceTensor or Tensor operand"),
    ("b.solve(b)", ValueError, BOOL_ONLY.format("solve")),
    ("x.solve_triangular(v)", ValueError,
     "solve requires matrix and right-hand side tensors of the same rank, at least two, got [3, 3] and [3]"),
    ("v.solve_triangular(v)", ValueError, "triangular projection requires at least rank two, got [3]"),
    ("b.solve_triangular(x)", ValueError, BOOL_ONLY.format("triangular")),
    ("x.solve_triangular(x, lower=1)", TypeError, "solve_triangular() argument 'lower': expected bool, got int"),
    ("x.solve_triangular(x, transpose=None)", TypeError,
     "solve_triangular() argument 'transpose': expected bool, got NoneType"),
    ("x.solve_triangular([1.0])", TypeError, "solve_triangular expects a TraceTensor or Tensor operand"),
    ("x._linalg('lu')", ValueError, 'unknown linalg kind "lu"'),
    ("x._linalg('SVD_S')", ValueError, 'unknown linalg kind "SVD_S"'),
    ("x._linalg(3)", TypeError, "_linalg() argument 'kind': expected str, got int"),
    ("x.gather([0, 1])._linalg('det_sign')", ValueError,
     "det_sign requires a stack of square matrices [..., n, n], got [2, 3]"),
    ("v._linalg('svd_s')", ValueError, "svd_s requires a stack of matrices [..., m, n], got [3]"),
    ("b._linalg('qr_q')", ValueError, "qr_q requires a floating-point tensor"),
]


@pytest.mark.parametrize("expression, error_class, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures(g, expression, error_class, message):
    names = {name: g.input(name) for name in ("x", "f", "b", "v")}
    with pytest.raises(error_class) as raised:
        eval(expression, {"mx": mx, "np": np, "g": g}, names)
    assert type(raised.value) is error_class
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda x, b: b.exp(), lambda x, b: b.powi(3000000000), lambda x, b: b.isnan(), lambda x, b: b.cholesky(),
        lambda x, b: x.gather([9]), lambda x, b: x.gather([0], axis=4),
        lambda x, b: b.relu(), lambda x, b: b.abs(), lambda x, b: b.sigmoid(), lambda x, b: b.softplus(),
        lambda x, b: b.fmod(2.0), lambda x, b: b.atan2(1.0), lambda x, b: x.maximum("a"),
        lambda x, b: x.scatter_add([0], x), lambda x, b: x._linalg("lu"), lambda x, b: x @ 1.0,
        lambda x, b: x.solve(2.0),
    ],
)
def test_refusals_before_recording_leave_the_graph_unchanged(g, call):
    x, b = g.input("x"), g.input("b")
    before = g._node_count
    with pytest.raises((ValueError, TypeError, IndexError, OverflowError)):
        call(x, b)
    assert g._node_count == before


def test_failing_formula_steps_keep_the_nodes_before_them(g):
    # A triangular solve keeps its projection and transpose when the solve fails; a maximum
    # keeps the constant of its tensor operand when the comparison fails.
    x, v = g.input("x"), g.input("v")
    before = g._node_count
    with pytest.raises(ValueError):
        x.solve_triangular(v, transpose=True)
    assert g._node_count == before + 2  # tril and transpose
    with pytest.raises(ValueError):
        x.maximum(mx.Tensor([2], [1.0, 2.0]))
    assert g._node_count == before + 3  # the captured tensor


def test_operands_of_other_graphs(g):
    x = g.input("x")
    other = mx.TensorTraceGraph()
    u = other.input("u", [3, 3])
    for call in [lambda: x.maximum(u), lambda: x.fmod(u), lambda: x @ u, lambda: u @ x, lambda: x.solve(u),
                 lambda: (x > 0).where_select(u, x), lambda: x.scatter_add([0, 1, 2], u)]:
        with pytest.raises(_errors.TracerError) as raised:
            call()
        assert str(raised.value) == ESCAPED
    # Within nested traces, operands of the enclosing trace are captured.
    g._begin_trace()
    other._begin_trace()
    try:
        results = [u @ x, u.solve(x), (u > 0).where_select(x, u), u.scatter_add([2, 0, 1], x), u.maximum(x)]
    finally:
        captures = other._end_trace()
        g._end_trace()
    assert [r.shape for r in results] == [[3, 3]] * 5
    assert [name for name, _ in captures] == ["__morvex_capture/0"]


def test_eager_tensors_as_operands():
    a = np.array([[2.0, 1.0], [1.0, 3.0]])
    b = np.array([[1.0], [2.0]])
    got = run_program(lambda x: (tensor(a) @ x).solve(tensor(b)) + x.matmul(tensor(b)), [a])
    np.testing.assert_allclose(got, np.linalg.solve(a @ a, b) + a @ b, rtol=1e-14)
    assert run_program(lambda x: x.maximum(tensor(np.array([0.5, 3.0]))), [np.array([1.0, 2.0])]).tolist() == [1.0, 3.0]
    assert run_program(lambda c: c.where_select(tensor(np.array([1.0])), tensor(np.array([2.0]))),
                       [np.array([True, False])]).tolist() == [1.0, 2.0]


# ---- decompositions by reconstruction ----------------------------------------------------------


def decompose(kinds, a):
    """The `_linalg` outputs of the kinds for the matrix stack `a`, as NumPy arrays."""
    graph = mx.TensorTraceGraph()
    x = graph.input("a", list(a.shape), F64)
    program = graph._as_program([x._linalg(kind) for kind in kinds])
    return [values(t) for t in program.compile()({"a": tensor(a)})]


def transposed(m):
    return np.swapaxes(m, -1, -2)


def assert_orthonormal_columns(m):
    eye = np.broadcast_to(np.eye(m.shape[-1]), m.shape[:-2] + (m.shape[-1],) * 2)
    np.testing.assert_allclose(transposed(m) @ m, eye, atol=1e-13)


@pytest.mark.parametrize("shape", [[4, 4], [5, 3], [3, 5], [2, 4, 3]])
def test_qr_reconstructs(shape):
    a = np.random.default_rng(1).uniform(-1, 1, shape)
    q, r, q_complete = decompose(["qr_q", "qr_r", "qr_q_complete"], a)
    k = min(shape[-2:])
    assert q.shape == tuple(shape[:-1]) + (k,) and r.shape == tuple(shape[:-2]) + (k, shape[-1])
    np.testing.assert_allclose(q @ r, a, atol=1e-14)
    np.testing.assert_array_equal(r, np.triu(r))
    assert_orthonormal_columns(q)
    assert_orthonormal_columns(q_complete)
    np.testing.assert_allclose(q_complete[..., :k], q, atol=1e-14)


@pytest.mark.parametrize("shape", [[4, 4], [5, 3], [3, 5], [2, 4, 3]])
def test_svd_reconstructs(shape):
    a = np.random.default_rng(2).uniform(-1, 1, shape)
    u, s, vh, u_full, vh_full = decompose(["svd_u", "svd_s", "svd_vh", "svd_u_full", "svd_vh_full"], a)
    np.testing.assert_allclose((u * s[..., None, :]) @ vh, a, atol=1e-13)
    np.testing.assert_allclose(s, np.linalg.svd(a, compute_uv=False), rtol=1e-13)
    assert (np.diff(s, axis=-1) <= 0).all()
    assert_orthonormal_columns(u)
    assert_orthonormal_columns(transposed(vh))
    assert_orthonormal_columns(u_full)
    assert_orthonormal_columns(transposed(vh_full))


@pytest.mark.parametrize("shape", [[4, 4], [2, 3, 3], [1, 1]])
def test_eigh_reconstructs(shape):
    a = np.random.default_rng(3).uniform(-1, 1, shape)
    a = a + transposed(a)
    w, v = decompose(["eigh_values", "eigh_vectors"], a)
    np.testing.assert_allclose((v * w[..., None, :]) @ transposed(v), a, atol=1e-13)
    np.testing.assert_allclose(w, np.linalg.eigvalsh(a), atol=1e-13)
    assert_orthonormal_columns(v)


def test_determinants():
    a = np.random.default_rng(4).uniform(-1, 1, [3, 4, 4])
    singular = np.array([[1.0, 2.0], [2.0, 4.0]])
    sign, log_abs = decompose(["det_sign", "log_abs_det"], a)
    np.testing.assert_allclose(sign * np.exp(log_abs), np.linalg.det(a), rtol=1e-13)
    assert decompose(["det_sign", "log_abs_det"], singular) == [0.0, -np.inf]


def test_cholesky_reconstructs():
    m = np.random.default_rng(5).uniform(-1, 1, [2, 4, 4])
    a = m @ transposed(m) + 4 * np.eye(4)
    factor = run_program(lambda x: x.cholesky(), [a])
    np.testing.assert_array_equal(factor, np.tril(factor))
    np.testing.assert_allclose(factor @ transposed(factor), a, rtol=1e-14, atol=1e-14)
