"""`morvex.linalg` against NumPy on eager stacks of matrices and inside transforms, and
`morvex.array` from buffers, nested sequences and traced values."""

import numpy as np
import pytest

import morvex as mx
from morvex import linalg

from test_transforms import npv

RNG = np.random.default_rng(17)


def spd(*batch, n=4):
    m = RNG.normal(size=batch + (n, n))
    return m @ np.swapaxes(m, -1, -2) + n * np.eye(n)


def close(got, want, rtol=1e-12):
    np.testing.assert_allclose(npv(got), want, rtol=rtol, atol=rtol * np.abs(want).max())


SQUARE = [RNG.normal(size=(4, 4)), RNG.normal(size=(3, 5, 5)), spd(2)]
SYMMETRIC = [spd(), spd(3, n=5)]
RECTANGULAR = [RNG.normal(size=(5, 3)), RNG.normal(size=(3, 5)), RNG.normal(size=(2, 4, 3))]


@pytest.mark.parametrize("a", SQUARE, ids=lambda a: str(a.shape))
def test_determinants_solves_and_inverses(a):
    sign, logabsdet = linalg.slogdet(mx.array(a))
    want_sign, want_log = np.linalg.slogdet(a)
    assert npv(sign).tolist() == np.asarray(want_sign).tolist()
    close(logabsdet, want_log)
    close(linalg.det(mx.array(a)), np.linalg.det(a))
    b = RNG.normal(size=a.shape[:-1] + (2,))
    close(linalg.solve(mx.array(a), mx.array(b)), np.linalg.solve(a, b), 1e-11)
    vector = RNG.normal(size=a.shape[:-1])
    close(linalg.solve(mx.array(a), mx.array(vector)), np.linalg.solve(a, vector[..., None])[..., 0], 1e-11)
    close(linalg.inv(mx.array(a)), np.linalg.inv(a), 1e-11)


@pytest.mark.parametrize("a", SYMMETRIC, ids=lambda a: str(a.shape))
def test_symmetric_decompositions(a):
    values, vectors = linalg.eigh(mx.array(a))
    close(values, np.linalg.eigvalsh(a))
    assert npv(linalg.eigvalsh(mx.array(a))).tobytes() == npv(values).tobytes()
    v = npv(vectors)
    close(a @ v, v * npv(values)[..., None, :], 1e-11)
    close(np.swapaxes(v, -1, -2) @ v, np.broadcast_to(np.eye(a.shape[-1]), a.shape), 1e-12)
    if a.ndim == 2:
        lower = npv(linalg.cholesky(mx.array(a)))
        close(lower, np.linalg.cholesky(a))


@pytest.mark.parametrize("a", RECTANGULAR, ids=lambda a: str(a.shape))
def test_qr_and_svd(a):
    m, n = a.shape[-2:]
    k = min(m, n)
    for mode, q_cols, r_rows in (("reduced", k, k), ("complete", m, m)):
        q, r = linalg.qr(mx.array(a), mode=mode)
        assert (q.shape[-2:], r.shape[-2:]) == ([m, q_cols], [r_rows, n])
        close(npv(q) @ npv(r), a, 1e-12)
        assert np.allclose(np.tril(npv(r), -1), 0.0)
        close(np.swapaxes(npv(q), -1, -2) @ npv(q), np.broadcast_to(np.eye(q_cols), a.shape[:-2] + (q_cols,) * 2))
    assert npv(linalg.qr(mx.array(a), mode="r")).tobytes() == npv(linalg.qr(mx.array(a)).R).tobytes()
    close(linalg.svd(mx.array(a), compute_uv=False), np.linalg.svd(a, compute_uv=False))
    for full in (True, False):
        u, s, vh = linalg.svd(mx.array(a), full_matrices=full)
        assert (u.shape[-1], vh.shape[-2]) == ((m, n) if full else (k, k))
        close(npv(u)[..., :k] * npv(s)[..., None, :] @ npv(vh)[..., :k, :], a, 1e-12)


def test_linalg_inside_transforms():
    a = spd()
    # d log|det A| / dA = inv(A).T, through jit, and batched over a stack by vmap.
    gradient = mx.jit(mx.grad(lambda a: linalg.slogdet(a).logabsdet))(mx.array(a))
    close(gradient, np.linalg.inv(a).T, 1e-11)
    stack = spd(3)
    eager = linalg.eigvalsh(mx.array(stack))
    assert npv(mx.vmap(linalg.eigvalsh)(mx.array(stack))).tobytes() == npv(eager).tobytes()
    assert npv(mx.jit(linalg.det)(mx.array(a))).tobytes() == npv(linalg.det(mx.array(a))).tobytes()
    # d/dA of sum(svd values) = U @ Vh for distinct singular values.
    b = RNG.normal(size=(4, 3))
    u, _, vh = np.linalg.svd(b, full_matrices=False)
    close(mx.grad(lambda b: linalg.svd(b, compute_uv=False).sum())(mx.array(b)), u @ vh, 1e-11)


def cofactors(a):
    """Each element's signed minor of a 3x3 matrix, ps - qr: no factorization involved."""
    def cofactor(i, j):
        (p, q), (r, s) = np.delete(np.delete(a, i, 0), j, 1)
        return (-1) ** (i + j) * (p * s - q * r)

    return np.array([[cofactor(i, j) for j in range(3)] for i in range(3)])


NEARLY_SINGULAR = np.array([[0.1, 0.2, 0.3], [0.4, 0.5, 0.6], [0.7, 0.8, 0.9]])  # det 6.66e-18 from rounding
WELL_CONDITIONED = np.random.default_rng(5).normal(size=(2, 4, 4)) + 4.0 * np.eye(4)


@pytest.mark.parametrize("a, want", [(NEARLY_SINGULAR, cofactors(NEARLY_SINGULAR)),
                                     (WELL_CONDITIONED, np.linalg.det(WELL_CONDITIONED)[:, None, None]
                                      * np.swapaxes(np.linalg.inv(WELL_CONDITIONED), -1, -2))],
                         ids=["nearly singular", "well-conditioned stack"])
def test_the_gradient_of_det_is_the_cofactor_matrix(a, want):
    # Also where the last pivot is rounding alone: the gradient must use the factors the
    # determinant was computed from, or it is a multiple of the cofactors.
    loss = lambda a: linalg.det(a).sum()  # noqa: E731
    for derivative in (mx.grad(loss), mx.jit(mx.grad(loss))):
        close(derivative(mx.array(a)), want, 1e-13)


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: linalg.qr(mx.array(np.eye(2)), mode="full"), ValueError,
         "linalg.qr mode must be \"reduced\", \"complete\" or \"r\", got 'full'"),
        (lambda: linalg.det(np.eye(2)), TypeError, "linalg.det expects a Tensor or a traced value, got ndarray"),
        (lambda: linalg.eigh(mx.array(np.ones((2, 3)))), ValueError,
         "linalg.eigh needs a square matrix or a stack of them, of shape [..., n, n], got a tensor of shape [2, 3]"),
        (lambda: linalg.cholesky(mx.array([[1.0, 2.0], [2.0, 1.0]])), ValueError,
         "cholesky requires a positive-definite coefficient matrix"),
        (lambda: linalg.solve(mx.array(np.eye(2)), mx.array(np.ones((1, 2, 2, 1)))), ValueError,
         "linalg.solve needs b of a's rank (2) or one less, got b of shape [1, 2, 2, 1]"),
        (lambda: linalg.solve(mx.array(np.eye(2)), np.ones(2)), TypeError,
         "linalg.solve expects a Tensor or a traced value, got ndarray"),
        (lambda: mx.array([1.0], dtype="float64"), TypeError,
         "array dtype must be a dtype object, morvex.float32, morvex.float64 or morvex.bool_, got a str"),
        (lambda: mx.jit(linalg.inv)(mx.array([1.0, 2.0])), ValueError,
         "linalg.inv needs a square matrix or a stack of them, of shape [..., n, n], got a tensor of shape [2]"),
        (lambda: mx.grad(lambda a: linalg.svd(a, compute_uv=False).sum())(mx.array([1.0, 2.0])), ValueError,
         "linalg.svd needs a matrix or a stack of them, of shape [..., m, n], got a tensor of shape [2]"),
    ]
    # Every function on a vector, on a scalar and on a bool matrix: the function's own name
    # and what it needs.
    + [(lambda f=f, a=a: getattr(linalg, f)(mx.array(a)), ValueError, f"linalg.{f} needs {needed}, got a tensor of "
        f"shape {shape}") for f, needed in [
            ("det", "a square matrix or a stack of them, of shape [..., n, n]"),
            ("slogdet", "a square matrix or a stack of them, of shape [..., n, n]"),
            ("inv", "a square matrix or a stack of them, of shape [..., n, n]"),
            ("eigh", "a square matrix or a stack of them, of shape [..., n, n]"),
            ("eigvalsh", "a square matrix or a stack of them, of shape [..., n, n]"),
            ("cholesky", "a square matrix or a stack of them, of shape [..., n, n]"),
            ("svd", "a matrix or a stack of them, of shape [..., m, n]"),
            ("qr", "a matrix or a stack of them, of shape [..., m, n]")]
       for a, shape in [([1.0, 2.0], "[2]"), (3.0, "[]")]]
    + [(lambda f=f: getattr(linalg, f)(mx.array(np.eye(2)) > 0.5), ValueError,
        f"linalg.{f} needs a floating-point tensor, got a bool one; convert it with astype")
       for f in ["det", "slogdet", "inv", "eigh", "eigvalsh", "cholesky", "svd", "qr"]],
)
def test_linalg_refusals(call, error_class, message):
    with pytest.raises(error_class) as raised:
        call()
    assert type(raised.value) is error_class and str(raised.value) == message


@pytest.mark.parametrize(
    "value, dtype, want_dtype, want",
    [
        (np.arange(6.0).reshape(2, 3), None, mx.float64, [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        (np.array([1.5, -2.0], dtype=np.float32), None, mx.float32, [1.5, -2.0]),
        (np.array([3, -4], dtype=np.int32), None, mx.float64, [3.0, -4.0]),
        (np.array([True, False]), None, mx.bool_, [True, False]),
        (np.arange(4.0)[::2], mx.float32, mx.float32, [0.0, 2.0]),
        ([[1, 2], (3, 4.5)], None, mx.float64, [[1.0, 2.0], [3.0, 4.5]]),
        ([True, False], None, mx.bool_, [True, False]),
        (2.5, None, mx.float64, 2.5),
        ([0.0, 2.0], mx.bool_, mx.bool_, [False, True]),
        (mx.Tensor([2], [1.0, 2.0]), mx.float32, mx.float32, [1.0, 2.0]),
    ],
)
def test_array_from_buffers_and_nested_sequences(value, dtype, want_dtype, want):
    tensor = mx.array(value, dtype)
    assert type(tensor) is mx.Tensor and tensor.dtype == want_dtype and tensor.tolist() == want


def test_array_copies_and_passes_traced_values_through():
    source = np.array([1.0, 2.0])
    tensor = mx.array(source)
    source[0] = 9.0
    assert tensor.tolist() == [1.0, 2.0]
    seen = []

    def fn(x):
        seen.append(mx.array(x) is x)
        return mx.array(x, mx.float32)

    out = mx.jit(fn)(mx.array([1.0, 2.0]))
    assert seen == [True] and out.dtype == mx.float32 and out.tolist() == [1.0, 2.0]
    with pytest.raises(ValueError, match="^nested sequence is ragged"):
        mx.array([[1.0], [2.0, 3.0]])


S64, S32 = mx.Tensor([], [1.25]), mx.Tensor([], [-2.5], mx.float32)
ONE, FLAG = mx.Tensor([1, 1], [7.0]), mx.Tensor([], [1.0], mx.bool_)


@pytest.mark.parametrize(
    "build, tensors, dtype",
    [
        (lambda a, b: [a, b], (S64, S64 * 2.0), None),
        (lambda a, b: [a, b], (S32, S32 * 3.0), None),
        (lambda a, b: [[a, 0.5], (b, True)], (S64, S32), None),
        (lambda a, b: [a, 2, b], (FLAG, ONE), None),
        (lambda a, b: [[[a]], [[b]]], (S32, S64), mx.float32),
        (lambda a, b: [a, b, 0.0], (S64, S32), mx.bool_),
        (lambda a: [a, -0.0, float("nan")], (S64 * -0.0,), None),
    ],
)
def test_array_stacks_traced_values_as_the_eager_call_converts_them(build, tensors, dtype):
    eager = mx.array(build(*tensors), dtype)
    traced = mx.jit(lambda *xs: mx.array(build(*xs), dtype))(*tensors)
    assert (traced.dtype, traced.shape) == (eager.dtype, eager.shape)
    assert npv(traced).tobytes() == npv(eager).tobytes()


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda a: mx.array([a, a.broadcast_to([2])]), TypeError,
         "array takes a traced value inside nested lists and tuples only when it holds one element, got one of "
         "shape [2]; join tensors with morvex.stack"),
        (lambda a: mx.array([[a], [a, a]]), ValueError,
         "nested sequence is ragged: the first elements imply shape [2, 1], but an element at depth 1 does not "
         "match it"),
        (lambda a: mx.array([a, "text"]), TypeError,
         "cannot convert an element of type str to a tensor value; nested sequences must hold Python numbers"),
        (lambda a: mx.array([a], dtype="float64"), TypeError,
         "array dtype must be a dtype object, morvex.float32, morvex.float64 or morvex.bool_, got a str"),
        (lambda a: mx.array(a, dtype=mx.float64.__class__), TypeError,
         "array dtype must be a dtype object, morvex.float32, morvex.float64 or morvex.bool_, got a type"),
    ],
)
def test_array_refusals_of_traced_values(call, error_class, message):
    with pytest.raises(error_class) as raised:
        mx.jit(call)(S64)
    assert type(raised.value) is error_class and str(raised.value) == message
