"""The named methods of `Tensor`: values against NumPy, weak flags, signatures and
docstrings, argument conversion and error tables, the Cholesky checks over stacks.

That each method equals the compiled traced program bit for bit is checked in
test_eager.py; here NumPy is the independent oracle of what the methods mean.
"""

import math

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor, values

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
BOOL_ONLY = (
    "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly "
    "with astype"
)
NEEDS_BOOL = "{} requires bool operands, got dtype {}; build a mask with a comparison or convert explicitly with astype"

DATA = np.array([[1.5, -2.0, 0.25, 3.0], [-0.5, 4.0, -1.0, 0.75], [2.0, 0.5, -3.5, 1.0]])

# (method call, NumPy function, exact). Exact results are compared bit for bit; the
# others (a different but fixed order of operations) within a few units of the last place.
VALUES = [
    ("x.max()", lambda a: a.max(), True),
    ("x.max(axis=0)", lambda a: a.max(axis=0), True),
    ("x.min(axis=(0, 1), keepdims=True)", lambda a: a.min(axis=(0, 1), keepdims=True), True),
    ("x.min(axis=-1)", lambda a: a.min(axis=-1), True),
    ("x.sum(axis=[0, 1])", lambda a: a.sum(axis=(0, 1)), False),
    ("x.mean(axis=(1, 0), keepdims=True)", lambda a: a.mean(axis=(0, 1), keepdims=True), False),
    ("x.prod(axis=1)", lambda a: a.prod(axis=1), False),
    ("x.prod()", lambda a: a.prod(), False),
    ("x.norm()", lambda a: np.sqrt((a.astype(np.float64) ** 2).sum()).astype(a.dtype), False),
    ("x.norm(axis=0, keepdims=True)", lambda a: np.sqrt((a.astype(np.float64) ** 2).sum(0, keepdims=True)).astype(a.dtype), False),
    ("x.cumsum()", lambda a: a.ravel().cumsum(), False),
    ("x.cumsum(axis=0)", lambda a: a.cumsum(axis=0), False),
    ("x.cumsum(axis=-1, reverse=True)", lambda a: a[:, ::-1].cumsum(axis=-1)[:, ::-1], False),
    ("x.powi(3)", lambda a: a * a * a, False),
    ("x.powi(0)", lambda a: np.ones_like(a), True),
    ("x.sqrt()", np.sqrt, True),
    ("x.isnan()", np.isnan, True),
    ("x.isfinite()", np.isfinite, True),
    ("x.T", lambda a: a.T, True),
    ("x.transpose([1, 0])", lambda a: a.transpose(1, 0), True),
    ("x.reshape(2, -1)", lambda a: a.reshape(2, -1), True),
    ("x.broadcast_to([2, 3, 4])", lambda a: np.broadcast_to(a, (2, 3, 4)), True),
    ("x.gather([0, -1, 0], axis=1)", lambda a: a[:, [0, -1, 0]], True),
    ("x.gather([2])", lambda a: a[[2]], True),
    ("x.tril()", np.tril, True),
    ("x.triu()", np.triu, True),
    ("x.add(2.5)", lambda a: a + a.dtype.type(2.5), True),
    ("x.sub(x[0])", lambda a: a - a[0], True),
    ("x.mul(-1)", lambda a: a * -1, True),
    ("x.div(x.T.T)", lambda a: a / a, True),
    ("x.gt(0.5)", lambda a: (a > 0.5).astype(a.dtype), True),
    ("x.greater(0.5)", lambda a: a > 0.5, True),
    ("x.greater_equal(x[1])", lambda a: a >= a[1], True),
    ("x.less(0)", lambda a: a < 0, True),
    ("x.less_equal(1)", lambda a: a <= 1, True),
    ("x.equal(x[::-1])", lambda a: a == a[::-1], True),
    ("x.not_equal(0.25)", lambda a: a != 0.25, True),
    ("x.fmod(1.5)", lambda a: np.fmod(a, a.dtype.type(1.5)), True),
    ("x.fmod(x[2])", lambda a: np.fmod(a, a[2]), True),
    ("x.atan2(x[1])", lambda a: np.arctan2(a, a[1]), False),
    ("x.matmul(x.T)", lambda a: a @ a.T, False),
    ("x.scatter_add([0, 0, 2], x[:, :3], axis=1)",
     lambda a: np.add.at(b := a.copy(), (slice(None), [0, 0, 2]), a[:, :3]) or b, False),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("call, reference, exact", VALUES, ids=[v[0] for v in VALUES])
def test_values_against_numpy(call, reference, exact, dtype):
    a = DATA.astype(dtype)
    got = values(eval(call, {"x": tensor(a)}))
    with np.errstate(all="ignore"):
        want = np.asarray(reference(a))
    assert got.shape == want.shape
    if want.dtype != np.bool_:
        want = want.astype(dtype)
    assert got.dtype == want.dtype
    if exact:
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, want, rtol=4 * np.finfo(dtype).eps, atol=0)


def test_logical_methods_and_any_all_against_numpy():
    a = np.array([[True, False, True], [False, False, True]])
    b = np.array([[True, True, False], [False, True, True]])
    x, y = tensor(a), tensor(b)
    np.testing.assert_array_equal(values(x.logical_and(y)), a & b)
    np.testing.assert_array_equal(values(x.logical_or(y)), a | b)
    np.testing.assert_array_equal(values(x.logical_not()), ~a)
    np.testing.assert_array_equal(values(x.any(axis=0)), a.any(axis=0))
    np.testing.assert_array_equal(values(x.all(axis=1, keepdims=True)), a.all(axis=1, keepdims=True))
    assert x.any().tolist() is True and x.all().tolist() is False
    all_true = tensor(np.ones((2, 2), dtype=bool))
    assert all_true.all().shape == [] and all_true.all().item() is True
    assert all_true.all(keepdims=True).shape == [1, 1]


def test_reductions_over_no_axes_return_the_input():
    for t in [mx.Tensor([2, 2], [1.0, 0.0, 0.0, 1.0], BOOL), mx.Tensor([3], [1.5, -0.0, 2.0], F32)]:
        for result in [t.sum(axis=[]), t.mean(axis=()), t.sum(axis=[], keepdims=True)]:
            assert (result.shape, result.dtype, result.tolist()) == (t.shape, t.dtype, t.tolist())


def test_linear_algebra_against_numpy():
    a = np.array([[4.0, 1.0, 0.5], [1.0, 3.0, 0.25], [0.5, 0.25, 2.0]])
    stack = np.stack([a, a * 2 + np.eye(3)])
    rhs = np.arange(6.0).reshape(3, 2) - 2
    x = tensor(stack)
    np.testing.assert_allclose(values(x.cholesky()), np.linalg.cholesky(stack), rtol=1e-14)
    np.testing.assert_allclose(values(tensor(a).solve(tensor(rhs))), np.linalg.solve(a, rhs), rtol=1e-14)
    lower = tensor(a).solve_triangular(tensor(rhs))
    np.testing.assert_allclose(values(lower), np.linalg.solve(np.tril(a), rhs), rtol=1e-14)
    # Only the selected triangle is read: lower false and transpose true solve triu(a)^T.
    upper_t = tensor(a).solve_triangular(tensor(rhs), lower=False, transpose=True)
    np.testing.assert_allclose(values(upper_t), np.linalg.solve(np.triu(a).T, rhs), rtol=1e-14)
    np.testing.assert_allclose(values(x._linalg("svd_s")), np.linalg.svd(stack, compute_uv=False), rtol=1e-14)
    np.testing.assert_allclose(values(x._linalg("eigh_values")), np.linalg.eigvalsh(stack), rtol=1e-14)
    assert tensor(np.ones((4, 3)))._linalg("svd_s").shape == [3]


# ---- weak flags --------------------------------------------------------------------------


def weak(t):
    """Whether a float64 tensor is weak: only a weak one adopts a strong float32 partner's dtype."""
    try:
        return (t + mx.Tensor([1], [1.0], F32)).dtype == F32
    except ValueError:
        return False


def test_weak_flags_of_the_methods():
    w = mx.where(mx.Tensor([3], [1.0, 0.0, 1.0], BOOL), 4.0, -0.5)  # two Python numbers: weak
    assert weak(w) and not weak(mx.Tensor([3], [4.0, -0.5, 4.0]))
    for keeps in ["w.exp()", "w.sqrt()", "w.sum()", "w.sum(axis=[0])", "w.max()", "w.prod()", "w.norm()",
                  "w.cumsum()", "w.powi(2)", "w.abs()", "w.stop_gradient()", "w.T", "w.reshape(3, 1)",
                  "w.gather([0])", "w[::-1]", "w[1:]", "w[None]", "w.add(2.0)", "w.fmod(2.0)", "w.gt(0.0)"]:
        assert weak(eval(keeps)), keeps
    for never in ["w.astype(F64)", "w.slice(0, 0, 2).to_tensor()", "w.add(mx.Tensor([3], [1.0, 2.0, 3.0]))"]:
        assert not weak(eval(never)), never
    for bool_result in ["w.isnan()", "w.greater(0.0)", "w.equal(w)", "w.isnan().any()"]:
        result = eval(bool_result)
        assert result.dtype == BOOL and not weak(result.astype(F64)), bool_result


def test_storage_methods_share_the_elements():
    t = mx.Tensor([2, 3], [float(i) for i in range(6)])
    address = lambda x: np.asarray(memoryview(x)).__array_interface__["data"][0]
    for shared in [t.stop_gradient(), t.astype(F64), t.reshape(-1), t.reshape(3, 2), t[None], t[()]]:
        assert address(shared) == address(t)
    for copied in [t.astype(F32), t[0], t[:, 1:], t.T]:
        assert address(copied) != address(t)


# ---- signatures and docstrings -------------------------------------------------------------

SIGNATURES = {
    "sqrt": "($self)", "isnan": "($self)", "isfinite": "($self)",
    "max": "($self, axis=None, keepdims=False)", "min": "($self, axis=None, keepdims=False)",
    "prod": "($self, axis=None, keepdims=False)", "norm": "($self, axis=None, keepdims=False)",
    "any": "($self, axis=None, keepdims=False)", "all": "($self, axis=None, keepdims=False)",
    "cumsum": "($self, axis=None, reverse=False)", "powi": "($self, exponent)", "astype": "($self, dtype)",
    "stop_gradient": "($self)",
    "add": "($self, rhs)", "sub": "($self, rhs)", "mul": "($self, rhs)", "div": "($self, rhs)",
    "matmul": "($self, rhs)", "gt": "($self, rhs)", "greater": "($self, rhs)", "greater_equal": "($self, rhs)",
    "less": "($self, rhs)", "less_equal": "($self, rhs)", "equal": "($self, rhs)", "not_equal": "($self, rhs)",
    "logical_and": "($self, rhs)", "logical_or": "($self, rhs)", "logical_not": "($self)",
    "fmod": "($self, y)", "atan2": "($self, x)",
    "reshape": "($self, *shape)", "broadcast_to": "($self, shape)", "transpose": "($self, axes=None)",
    "gather": "($self, indices, axis=0)", "scatter_add": "($self, indices, updates, axis=0)",
    "tril": "($self)", "triu": "($self)", "solve": "($self, rhs)",
    "solve_triangular": "($self, rhs, lower=True, transpose=False)", "cholesky": "($self)",
    "_linalg": "($self, kind)", "slice": "($self, axis, start, length, step=1)",
}
DOCS = {
    "astype": "Converts to `dtype` with round-to-nearest-even (exact for widening).",
    "stop_gradient": "The value itself: outside a transform nothing is differentiated.\n"
                     "Traced code records a `stop_gradient` node with a zero derivative.",
    "greater": "Elementwise `self > rhs` as a `bool` tensor (unlike `gt`, which keeps\n"
               "returning a 0/1 float mask).",
    "atan2": "`atan2(self, x)` of a tensor or Python number `x`.",
    "fmod": "C `fmod(self, y)` of a tensor or Python number `y`: the remainder of\n"
            "the quotient truncated toward zero, with the sign of `self`.",
    "_linalg": "One output of a dense decomposition of each matrix (`kind` is a\n"
               "`morvex_core` `LinalgKind` name); the backing op of `morvex.linalg`.",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures_and_docstrings(name, signature):
    routine = getattr(mx.Tensor, name)
    assert routine.__text_signature__ == signature
    assert (routine.__doc__ or "") == DOCS.get(name, "")


def test_the_transpose_property():
    assert mx.Tensor.T.__doc__ == "The tensor with its axes reversed, as `transpose()`."
    assert mx.Tensor([2, 3, 4], [0.0] * 24).T.shape == [4, 3, 2]
    with pytest.raises(AttributeError):
        mx.Tensor([1], [0.0]).T = None


# ---- errors ------------------------------------------------------------------------------------

T23 = "mx.Tensor([2, 3], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0])"
B = "mx.Tensor([2, 2], [1.0, 0.0, 0.0, 1.0], BOOL)"
M = "mx.Tensor([2, 2], [4.0, 1.0, 1.0, 3.0])"

ERRORS = [
    # element-wise, activations and reductions
    (f"{B}.exp()", ValueError, BOOL_ONLY.format("exp")),
    (f"{B}.sqrt()", ValueError, BOOL_ONLY.format("sqrt")),
    (f"{B}.isnan()", ValueError, "isnan requires a floating operand, got dtype bool"),
    (f"{B}.isfinite()", ValueError, "isfinite requires a floating operand, got dtype bool"),
    (f"{B}.sum()", ValueError, BOOL_ONLY.format("sum")),
    (f"{B}.sum(axis=0)", ValueError, BOOL_ONLY.format("sum_axis")),
    (f"{B}.mean(axis=[0, 1])", ValueError, BOOL_ONLY.format("mean_axis")),
    (f"{B}.max()", ValueError, BOOL_ONLY.format("max")),
    (f"{B}.cumsum()", ValueError, BOOL_ONLY.format("cumsum")),
    (f"{B}.relu()", ValueError, BOOL_ONLY.format("relu")),
    (f"{B}.powi(2147483648)", ValueError, "powi exponent must fit in a signed 32-bit integer"),
    (f"{B}.powi(4294967295)", ValueError, "powi exponent must fit in a signed 32-bit integer"),
    (f"{B}.powi(2)", ValueError, BOOL_ONLY.format("powi")),
    (f"{T23}.any()", ValueError, NEEDS_BOOL.format("any", "f64")),
    (f"{T23}.astype(F32).all()", ValueError, NEEDS_BOOL.format("all", "f32")),
    (f"{T23}.max(axis=(0, 0))", ValueError, "reduction axes must be unique"),
    (f"{T23}.max(axis=2)", ValueError, "axis 2 is out of bounds for rank 2"),
    (f"{T23}.sum(axis=[0, -3])", ValueError, "axis -3 is out of bounds for rank 2"),
    (f"{T23}.cumsum(axis=-3)", ValueError, "axis -3 is out of bounds for rank 2"),
    (f"{T23}.powi(-1)", OverflowError, "exponent"),
    (f"{T23}.powi(4294967296)", OverflowError, "exponent"),
    (f"{T23}.powi(2.0)", TypeError, "exponent"),
    (f"{T23}.cumsum(axis=1.0)", TypeError, "axis"),
    (f"{T23}.cumsum(axis=2**70)", OverflowError, "axis"),
    (f"{T23}.cumsum(reverse=1)", TypeError, "reverse"),
    (f"{T23}.max(keepdims=1)", TypeError, "keepdims"),
    (f"{T23}.norm(axis='0')", TypeError, "axis must be None, an integer, or a sequence of integers"),
    (f"{T23}.astype('float32')", TypeError, "dtype"),
    # arithmetic, comparison, logical and extrema
    (f"{T23}.add(None)", TypeError, "expected Tensor or numeric scalar operand"),
    (f"{T23}.gt('a')", TypeError, "expected Tensor or numeric scalar operand"),
    (f"{T23}.div(None)", TypeError, "expected Tensor or numeric scalar divisor"),
    (f"{T23}.less({T23}.slice(0, 0, 1))", TypeError, "expected Tensor or numeric scalar operand"),
    (f"{T23}.fmod([1.0])", TypeError, "expected Tensor or numeric scalar operand"),
    (f"{T23}.atan2(None)", TypeError, "expected Tensor or numeric scalar operand"),
    (f"{T23}.minimum('a')", TypeError, "expected Tensor or numeric scalar operand"),
    (f"{T23}.matmul(2.0)", TypeError, "matmul expects a Tensor operand, got float"),
    (f"{T23}.matmul({T23}.slice(0, 0, 1))", TypeError, "matmul expects a Tensor operand, got TensorView"),
    (f"{B}.logical_and(True)", TypeError, "logical_and expects a Tensor operand, got bool"),
    (f"{B}.logical_or(1)", TypeError, "logical_or expects a Tensor operand, got int"),
    (f"{T23}.astype(F32).logical_or({B})", ValueError, NEEDS_BOOL.format("logical_or", "f32")),
    (f"{T23}.logical_not()", ValueError, NEEDS_BOOL.format("logical_not", "f64")),
    (f"{B}.gt({B})", ValueError, BOOL_ONLY.format("greater")),
    (f"{B}.maximum({B})", ValueError, BOOL_ONLY.format("greater")),
    (f"{B}.fmod(2.0)", ValueError, BOOL_ONLY.format("fmod")),
    (f"{B}.atan2(2.0)", ValueError, BOOL_ONLY.format("atan2")),
    (f"{T23}.add({T23}.astype(F32))", ValueError,
     "add operands have mismatched dtypes f64 and f32; convert one of them explicitly with astype"),
    # shape, selection and linear algebra
    (f"{T23}.reshape(4)", ValueError, "cannot reshape tensor with 6 elements to shape [4]"),
    (f"{T23}.reshape([])", ValueError, "cannot reshape tensor with 6 elements to shape []"),
    (f"{T23}.reshape(4, -1)", ValueError, "cannot reshape an array of size 6 into shape [4, -1]"),
    (f"{T23}.reshape((2, 3), 4)", TypeError, "reshape expects ints or a single sequence of ints"),
    (f"{T23}.reshape(0, 6)", ValueError, "tensor extents must be greater than zero"),
    (f"{T23}.broadcast_to([3, 3])", ValueError, "cannot broadcast tensor shapes [2, 3] and [3, 3]"),
    ("mx.Tensor([3, 1], [1.0, 2.0, 3.0]).broadcast_to([4])", ValueError, "cannot broadcast tensor shape [3, 1] to [4]"),
    (f"{T23}.broadcast_to('23')", TypeError, "shape"),
    (f"{T23}.transpose([0])", ValueError, "transpose axes must have length 2, got 1"),
    (f"{T23}.transpose([0, 0])", ValueError, "transpose axes [0, 0] are not a permutation of 0..2"),
    (f"{T23}.transpose('01')", TypeError, "axes"),
    (f"{T23}.gather([0], axis=2)", ValueError, "axis 2 is out of bounds for rank 2"),
    (f"{T23}.gather([0], axis=None)", TypeError, "axis"),
    (f"{T23}.gather([])", ValueError, "gather/scatter indices must not be empty"),
    (f"{T23}.gather([2])", IndexError, "index 2 is out of bounds for axis extent 2"),
    (f"{T23}.gather('0')", TypeError, "indices must be a sequence of integers"),
    ("mx.Tensor([], [1.0]).gather([0])", ValueError, "axis 0 is out of bounds for rank 0"),
    (f"{T23}.scatter_add([0], 1.0)", TypeError, "updates"),
    (f"{T23}.scatter_add([0], {T23})", ValueError,
     "scatter updates shape [2, 3] is incompatible with base shape [2, 3], axis 0, and 1 indices"),
    (f"{T23}.scatter_add([0], {T23}, axis=-3)", ValueError, "axis -3 is out of bounds for rank 2"),
    (f"{B}.scatter_add([0], {B}[:1])", ValueError, BOOL_ONLY.format("scatter_add")),
    ("mx.Tensor([3], [1.0, 2.0, 3.0]).tril()", ValueError, "triangular projection requires at least rank two, got [3]"),
    (f"{B}.triu()", ValueError, BOOL_ONLY.format("triangular")),
    (f"{M}.solve(2.0)", TypeError, "solve expects a Tensor operand, got float"),
    (f"{M}.solve_triangular(None)", TypeError, "solve_triangular expects a Tensor operand, got NoneType"),
    (f"{M}.solve_triangular({M}, lower=1)", TypeError, "lower"),
    (f"{M}.solve_triangular(2.0, transpose=0)", TypeError, "transpose"),
    (f"{M}.solve({T23}.reshape(3, 2))", ValueError,
     "solve requires matrix shape [2, 2] and right-hand side shape [3, 2] to agree on rows"),
    (f"{T23}.solve({M})", ValueError, "solve requires square coefficient matrices, got [2, 3]"),
    ("mx.Tensor([2, 2], [1.0, 2.0, 2.0, 4.0]).solve(mx.Tensor([2, 1], [1.0, 1.0]))", ValueError,
     "solve requires a non-singular coefficient matrix"),
    (f"{B}.solve({B})", ValueError, BOOL_ONLY.format("solve")),
    (f"{T23}.reshape(6).solve_triangular({M})", ValueError, "triangular projection requires at least rank two, got [6]"),
    ("mx.Tensor([2, 2], [1.0, 2.0, 2.1, 5.0]).cholesky()", ValueError, "cholesky requires a symmetric coefficient matrix"),
    ("mx.Tensor([2, 2], [1.0, 2.0, 2.0, 1.0]).cholesky()", ValueError,
     "cholesky requires a positive-definite coefficient matrix"),
    (f"{B}.cholesky()", ValueError, "cholesky requires a floating-point tensor"),
    (f"{T23}.cholesky()", ValueError, "cholesky requires a stack of square matrices [..., n, n], got [2, 3]"),
    (f"{M}._linalg('qr')", ValueError, 'unknown linalg kind "qr"'),
    (f"{M}._linalg(3)", TypeError, "kind"),
    (f"{T23}._linalg('det_sign')", ValueError, "det_sign requires a stack of square matrices [..., n, n], got [2, 3]"),
]


@pytest.mark.parametrize("expression, error, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(expression, error, message):
    with pytest.raises(error) as raised:
        eval(expression)
    if error in (ValueError, IndexError) or "expects" in message or "expected" in message or "reshape" in message \
            or "indices" in message or "axis must" in message:
        assert str(raised.value) == message
    else:
        assert message in str(raised.value)


def test_errors_leave_the_receiver_unchanged():
    t = mx.Tensor([2, 2], [1.0, 2.0, 2.1, 5.0])
    with pytest.raises(ValueError):
        t.cholesky()
    assert t.tolist() == [[1.0, 2.0], [2.1, 5.0]]


# ---- the Cholesky checks -------------------------------------------------------------------


def test_cholesky_checks_every_matrix_of_a_stack():
    good = [4.0, 1.0, 1.0, 3.0]
    # Symmetric within 1e-12 relative to the larger magnitude of each pair.
    near = mx.Tensor([2, 2], [1.0, 2.0, 2.0 + 1e-13, 5.0]).cholesky()
    np.testing.assert_allclose(values(near), np.linalg.cholesky(np.array([[1.0, 2.0], [2.0, 5.0]])), rtol=1e-12)
    big = mx.Tensor([2, 2], [1e6, 1e5, 1e5 + 1e-8, 1e6]).cholesky()  # the tolerance scales with |a|, |b|
    assert big.shape == [2, 2]
    for stack, message in [
        (good + [1.0, 2.0, 2.1, 5.0], "cholesky requires a symmetric coefficient matrix"),
        (good + [1.0, 2.0, 2.0, 1.0], "cholesky requires a positive-definite coefficient matrix"),
        (good * 2 + [1.0, 0.0, 0.0, -1.0], "cholesky requires a positive-definite coefficient matrix"),
        (good + [math.nan, 0.0, 0.0, 1.0], "cholesky requires a positive-definite coefficient matrix"),
    ]:
        with pytest.raises(ValueError) as raised:
            mx.Tensor([len(stack) // 4, 2, 2], stack).cholesky()
        assert str(raised.value) == message
    # A NaN off the diagonal is no asymmetry (the difference is NaN), and the factor holds it.
    nan_pair = mx.Tensor([2, 2], [4.0, math.nan, math.nan, 3.0])
    with pytest.raises(ValueError, match="positive-definite"):
        nan_pair.cholesky()
    f32 = mx.Tensor([2, 2, 2], good * 2, F32).cholesky()
    assert f32.dtype == F32 and f32.shape == [2, 2, 2]
    np.testing.assert_allclose(values(f32)[1], np.linalg.cholesky(np.array(good).reshape(2, 2)), rtol=1e-6)


def test_solves_take_tracers_in_the_classification_order():
    graph = mx.TensorTraceGraph()
    rhs = graph.input("rhs", [2, 1])
    m = mx.Tensor([2, 2], [4.0, 1.0, 1.0, 3.0])
    for result in [m.solve(rhs), m.solve_triangular(rhs, lower=False), m.add(rhs), m.fmod(rhs), m.matmul(rhs),
                   m.greater(rhs), m.maximum(graph.input("q", [2, 2]))]:
        assert isinstance(result, mx.TraceTensor)
    # A view is neither a tensor nor a number for the eager methods, but traced
    # operations copy it into a tensor.
    view = m.slice(1, 0, 1)
    assert isinstance(rhs.add(view), mx.TraceTensor) and rhs.add(view).shape == [2, 1]
