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


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: linalg.qr(mx.array(np.eye(2)), mode="full"), ValueError,
         "linalg.qr mode must be \"reduced\", \"complete\" or \"r\", got 'full'"),
        (lambda: linalg.det(np.eye(2)), TypeError, "linalg.det expects a Tensor or a traced value, got ndarray"),
        (lambda: linalg.eigh(mx.array(np.ones((2, 3)))), ValueError,
         "eigh_values requires a stack of square matrices [..., n, n], got [2, 3]"),
        (lambda: linalg.cholesky(mx.array([[1.0, 2.0], [2.0, 1.0]])), ValueError,
         "cholesky requires a positive-definite coefficient matrix"),
    ],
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
