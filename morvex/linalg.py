"""Dense linear algebra of stacks of matrices, under the names NumPy users know.

Every function takes a tensor of shape [..., m, n] (an eager `Tensor` or a traced value)
and works on each matrix of the stack; results are eager tensors for eager arguments and
traced values inside a transform, where they differentiate like any other operation. The
decompositions are the extension's own (`_linalg`), so signs of singular vectors,
eigenvectors and QR factors follow its conventions (R of QR has a non-negative diagonal),
not LAPACK's.
"""

from collections import namedtuple

from ._morvex import Tensor, TraceTensor, bool_, concat
from ._staging import _shape_text

__all__ = ["cholesky", "qr", "eigh", "eigvalsh", "svd", "slogdet", "det", "solve", "inv"]

QRResult = namedtuple("QRResult", ["Q", "R"])
EighResult = namedtuple("EighResult", ["eigenvalues", "eigenvectors"])
SVDResult = namedtuple("SVDResult", ["U", "S", "Vh"])
SlogdetResult = namedtuple("SlogdetResult", ["sign", "logabsdet"])


def _tensor(a, function):
    """`a`, checked to be a tensor for `function`."""
    if not isinstance(a, (Tensor, TraceTensor)):
        raise TypeError(f"linalg.{function} expects a Tensor or a traced value, got {type(a).__name__}")
    return a


def _matrices(a, function, square=True):
    """`a`, checked to be a floating-point (square) matrix or stack of them for `function`."""
    shape = _tensor(a, function).shape
    if len(shape) < 2 or (square and shape[-1] != shape[-2]):
        needed = "a square matrix or a stack of them, of shape [..., n, n]" if square else \
            "a matrix or a stack of them, of shape [..., m, n]"
        raise ValueError(f"linalg.{function} needs {needed}, got a tensor of shape {_shape_text(shape)}")
    if a.dtype == bool_:
        raise ValueError(f"linalg.{function} needs a floating-point tensor, got a bool one; convert it with astype")
    return a


def cholesky(a):
    """The lower-triangular factor L with L @ L.T == a of each symmetric positive-definite
    matrix.

    >>> import morvex as mx
    >>> mx.linalg.cholesky(mx.Tensor([2, 2], [4.0, 2.0, 2.0, 5.0]))
    Tensor([[2., 0.],
            [1., 2.]], dtype=float64)
    """
    return _matrices(a, "cholesky").cholesky()


def qr(a, mode="reduced"):
    """The QR decomposition a = Q @ R of each matrix: with `mode="reduced"` Q is
    [..., m, k] and R [..., k, n] (k = min(m, n)); with `mode="complete"` Q is [..., m, m]
    and R [..., m, n]; with `mode="r"` only R (reduced) is returned.

    >>> import morvex as mx
    >>> q, r = mx.linalg.qr(mx.Tensor([2, 2], [3.0, 1.0, 4.0, 2.0]))
    >>> r
    Tensor([[5. , 2.2],
            [0. , 0.4]], dtype=float64)
    """
    _matrices(a, "qr", square=False)
    if mode == "r":
        return a._linalg("qr_r")
    if mode == "reduced":
        return QRResult(a._linalg("qr_q"), a._linalg("qr_r"))
    if mode == "complete":
        r = a._linalg("qr_r")
        *batch, m, n = a.shape
        if m > n:
            zeros = Tensor.zeros(batch + [m - n, n]).astype(a.dtype)
            r = concat([r, zeros], len(batch))
        return QRResult(a._linalg("qr_q_complete"), r)
    raise ValueError(f'linalg.qr mode must be "reduced", "complete" or "r", got {mode!r}')


def eigh(a):
    """The eigenvalues (ascending) and eigenvectors (the columns) of each symmetric
    matrix, as `EighResult(eigenvalues, eigenvectors)`.

    >>> import morvex as mx
    >>> mx.linalg.eigh(mx.Tensor([2, 2], [2.0, 0.0, 0.0, 1.0])).eigenvalues
    Tensor([1., 2.], dtype=float64)
    """
    _matrices(a, "eigh")
    return EighResult(a._linalg("eigh_values"), a._linalg("eigh_vectors"))


def eigvalsh(a):
    """The eigenvalues (ascending) of each symmetric matrix.

    >>> import morvex as mx
    >>> mx.linalg.eigvalsh(mx.Tensor([2, 2], [2.0, 1.0, 1.0, 2.0]))
    Tensor([1., 3.], dtype=float64)
    """
    return _matrices(a, "eigvalsh")._linalg("eigh_values")


def svd(a, full_matrices=True, compute_uv=True):
    """The singular value decomposition a = U @ diag(S) @ Vh of each matrix, as
    `SVDResult(U, S, Vh)`, the singular values descending: U is [..., m, m] and Vh
    [..., n, n] with `full_matrices`, else [..., m, k] and [..., k, n]. With
    `compute_uv=False` only S is returned.

    >>> import morvex as mx
    >>> mx.linalg.svd(mx.Tensor([2, 2], [3.0, 0.0, 0.0, -4.0]), compute_uv=False)
    Tensor([4., 3.], dtype=float64)
    """
    _matrices(a, "svd", square=False)
    if not compute_uv:
        return a._linalg("svd_s")
    if full_matrices:
        return SVDResult(a._linalg("svd_u_full"), a._linalg("svd_s"), a._linalg("svd_vh_full"))
    return SVDResult(a._linalg("svd_u"), a._linalg("svd_s"), a._linalg("svd_vh"))


def slogdet(a):
    """The sign (-1, 0 or 1) and the natural logarithm of the absolute value of the
    determinant of each square matrix, as `SlogdetResult(sign, logabsdet)`.

    >>> import morvex as mx
    >>> mx.linalg.slogdet(mx.Tensor([2, 2], [0.0, 2.0, 1.0, 0.0])).sign
    Tensor(-1., dtype=float64)
    """
    _matrices(a, "slogdet")
    return SlogdetResult(a._linalg("det_sign"), a._linalg("log_abs_det"))


def det(a):
    """The determinant of each square matrix (sign times exp of log |det|).

    >>> import morvex as mx
    >>> mx.linalg.det(mx.Tensor([2, 2], [1.0, 2.0, 3.0, 4.0]))
    Tensor(-2., dtype=float64)
    """
    sign, logabsdet = slogdet(_matrices(a, "det"))
    return sign * logabsdet.exp()


def solve(a, b):
    """X with a @ X == b for each square matrix a: b is a stack of matrices [..., n, r] of
    a's rank, or of vectors [..., n] one rank lower.

    >>> import morvex as mx
    >>> mx.linalg.solve(mx.Tensor([2, 2], [2.0, 0.0, 0.0, 4.0]), mx.Tensor([2], [1.0, 1.0]))
    Tensor([0.5 , 0.25], dtype=float64)
    """
    _matrices(a, "solve")
    _tensor(b, "solve")
    if len(b.shape) not in (len(a.shape), len(a.shape) - 1):
        raise ValueError(f"linalg.solve needs b of a's rank ({len(a.shape)}) or one less, got b of shape "
                         f"{_shape_text(b.shape)}")
    if len(b.shape) == len(a.shape) - 1:
        return a.solve(b.reshape(b.shape + [1])).reshape(b.shape)
    return a.solve(b)


def inv(a):
    """The inverse of each square matrix.

    >>> import morvex as mx
    >>> mx.linalg.inv(mx.Tensor([2, 2], [2.0, 0.0, 0.0, 4.0]))
    Tensor([[0.5 , 0.  ],
            [0.  , 0.25]], dtype=float64)
    """
    _matrices(a, "inv")
    *batch, n, _ = a.shape
    eye = Tensor.eye(n).astype(a.dtype)
    return a.solve(eye.broadcast_to(batch + [n, n]) if batch else eye)
