"""Eager `Tensor` operations from Python.

The strongest check is differential: for a table of operations, dtypes (float32, float64,
bool, Python numbers as weak scalars) and shapes, the eager result equals the result of the
same function traced, compiled for the CPU and run, bit for bit (NaN payloads and signed
zeros included), or both fail with the same message. The operands are chosen so that both
paths of an eager operation run: the direct kernels (equal shapes, a rank-0 operand, a
number) and the evaluation bridge (a NaN in both operands of an addition, operands of
different dtypes, broadcasting that only the graph serves). Then the operator protocol,
the composite methods and the reductions.
"""

import math

import numpy as np
import pytest

from morvex import _morvex as mx

from test_compiler import tensor, values
from test_traced_ops import listing, run_program

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
BOOL_ONLY = (
    "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly "
    "with astype"
)
NEEDS_BOOL = "{} requires bool operands, got dtype {}; build a mask with a comparison or convert explicitly with astype"

# Special values first (NaNs with payloads and signs, zeros, infinities, float32
# overflow and subnormals), then ordinary numbers.
NAN_BITS = np.array([0x7FF8000000000000, 0xFFF8000000000001, 0x7FFC000012345000], dtype=np.uint64)
NANS = NAN_BITS.view(np.float64)
FINITE = np.array([0.0, -0.0, np.inf, -np.inf, 1.0, -2.5, 0.1, 3.0, 1e308, -1e-310, 7.25, 0.5, 1e39, -0.75, 2.0, -3.0])


def pool(count, offset, nan):
    """`count` values cycling through FINITE from `offset`; with `nan` every third a NaN."""
    out = []
    for k in range(offset, offset + count):
        out.append(NANS[k % len(NANS)] if nan and k % 3 == 1 else FINITE[k % len(FINITE)])
    return np.array(out)


def operand(shape, dtype, offset=0, nan=False):
    count = int(np.prod(shape)) if shape else 1
    data = pool(count, offset, nan).reshape(shape)
    if dtype == "bool":
        return (np.arange(count).reshape(shape) + offset) % 3 == 0
    with np.errstate(over="ignore"):
        return data.astype(dtype)


def outcome(function, arrays, eager):
    """The result as a NumPy array, or (exception class name, message)."""
    try:
        if eager:
            return values(function(*(tensor(a) for a in arrays)))
        return run_program(function, arrays)
    except (ValueError, TypeError, IndexError) as error:
        return type(error).__name__, str(error)


def assert_same(got, want):
    if isinstance(want, tuple) or isinstance(got, tuple):
        assert got == want
        return
    assert (got.dtype, got.shape) == (want.dtype, want.shape)
    if got.dtype == np.bool_:
        np.testing.assert_array_equal(got, want)
    else:
        bits = np.uint32 if got.dtype == np.float32 else np.uint64
        np.testing.assert_array_equal(got.view(bits), want.view(bits), err_msg=f"{got} != {want}")


BINARY = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a / b,
    "**": lambda a, b: a ** b,
    "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b,
    ">": lambda a, b: a > b,
    ">=": lambda a, b: a >= b,
    "maximum": lambda a, b: a.maximum(b),
    "minimum": lambda a, b: a.minimum(b),
}

# Operand forms of two operands: (name, lhs (shape, offset, NaN), rhs (shape, offset, NaN)).
FORMS = [
    ("pair", ([7], 0, True), ([7], 5, False)),
    ("NaN in both", ([2, 3], 0, True), ([2, 3], 2, True)),
    ("rank-0 right", ([2, 3], 1, True), ([], 6, False)),
    ("rank-0 left", ([], 9, False), ([5], 3, True)),
    ("broadcast", ([2, 3], 4, True), ([3], 8, True)),
    ("long", ([3000], 0, True), ([3000], 7, False)),
]

NUMBERS = {
    "x + 2.5": lambda x: x + 2.5,
    "2.5 + x": lambda x: 2.5 + x,
    "2.5 - x": lambda x: 2.5 - x,
    "x - 0.1": lambda x: x - 0.1,
    "x * True": lambda x: x * True,
    "0.1 / x": lambda x: 0.1 / x,
    "x / 3": lambda x: x / 3,
    "x ** 0.5": lambda x: x ** 0.5,
    "x ** -1": lambda x: x ** -1,
    "x ** 3": lambda x: x ** 3,
    "2 ** x": lambda x: 2 ** x,
    "x < 0.5": lambda x: x < 0.5,
    "0.5 <= x": lambda x: 0.5 <= x,
    "x > math.nan": lambda x: x > math.nan,
    "-x": lambda x: -x,
    "x.maximum(0.5)": lambda x: x.maximum(0.5),
    "x.minimum(-0.0)": lambda x: x.minimum(-0.0),
    "x.abs()": lambda x: x.abs(),
    "x.relu()": lambda x: x.relu(),
    "x.sigmoid()": lambda x: x.sigmoid(),
    "x.softplus()": lambda x: x.softplus(),
}
# NaN numbers with payloads on either side of every operator with a reflected form: with
# a NaN tensor element too, the order of the operands decides which payload survives.
NAN_NUMBER = float(NANS[2])
NEGATIVE_NAN = float(NANS[1])
for text in ["{n} + x", "x + {n}", "{n} * x", "x * {n}", "{n} - x", "x - {n}", "{n} / x", "x / {n}", "{n} ** x",
             "x ** {n}"]:
    for name in ("NAN_NUMBER", "NEGATIVE_NAN"):
        NUMBERS[text.format(n=name)] = eval("lambda x: " + text.format(n=name))
UNARY_KINDS = [
    "exp", "log", "log1p", "expm1", "erf", "erfc", "sin", "cos", "tanh", "tan", "arcsin", "arccos", "arctan", "sinh",
    "cosh", "arcsinh", "arccosh", "arctanh", "log2", "log10", "cbrt", "floor", "ceil", "round",
]
for kind in UNARY_KINDS:
    NUMBERS[f"x.{kind}()"] = (lambda kind: lambda x: getattr(x, kind)())(kind)

# The named methods with a second operand, next to the operators above.
for name in ["add", "sub", "mul", "div", "gt", "greater", "greater_equal", "less", "less_equal", "equal",
             "not_equal", "fmod", "atan2"]:
    BINARY[f"a.{name}(b)"] = (lambda name: lambda a, b: getattr(a, name)(b))(name)
for name in ["add(2.5)", "sub(0.1)", "mul(True)", "div(3)", "gt(2)", "greater(0.5)", "greater_equal(-0.0)",
             "less(math.inf)", "less_equal(0.1)", "equal(3)", "not_equal(math.nan)", "fmod(2.5)", "fmod(-0.0)",
             "fmod(0.1)", "atan2(0.1)", "atan2(-0.0)"]:
    NUMBERS[f"x.{name}"] = eval(f"lambda x: x.{name}")

# Methods of one tensor, run on tensors of ranks 2, 1 and 0, so that axis forms and
# shape rules that fail on some ranks fail alike on both paths.
METHODS = [
    "x.sqrt()", "x.isnan()", "x.isfinite()",
    "x.sum(axis=[0, -1])", "x.sum(axis=[])", "x.sum(axis=(1, 0), keepdims=True)", "x.sum(axis=5)",
    "x.mean(axis=[0, 1])", "x.mean(axis=[0, 0])", "x.mean(axis=-1, keepdims=True)",
    "x.max()", "x.max(axis=0)", "x.max(axis=[-1, 0], keepdims=True)", "x.min()", "x.min(axis=1)",
    "x.prod()", "x.prod(axis=-1, keepdims=True)", "x.norm()", "x.norm(axis=0)", "x.norm(axis=[1], keepdims=True)",
    "x.any()", "x.any(axis=1)", "x.all(axis=0, keepdims=True)",
    "x.cumsum()", "x.cumsum(axis=-1)", "x.cumsum(axis=0, reverse=True)",
    "x.powi(0)", "x.powi(3)", "x.powi(2147483647)", "x.powi(2147483648)",
    "x.astype(F32)", "x.astype(F64)", "x.astype(BOOL)", "x.stop_gradient()", "x.logical_not()",
    "x.T", "x.transpose()", "x.transpose([1, 0])", "x.transpose([-1, 0])", "x.reshape(-1)", "x.reshape(3, -1)",
    "x.broadcast_to([2, 2, 3])", "x.gather([0, -1, 0], axis=-1)", "x.gather([1])",
    "x.tril()", "x.triu()", "x._linalg('svd_s')", "x._linalg('qr_r')", "x._linalg('det_sign')",
    "x[1]", "x[:, ::-1]", "x[None, ..., 1:]", "x[-1, ::2]", "x[..., None]", "x[()]", "x[::-2, 1]",
    "x.scatter_add([1, 1], x[:1].broadcast_to([2, 3]))", "x.scatter_add([0], x[..., :1], axis=1)",
]

BOOLS = {
    "a & b": lambda a, b: a & b,
    "a | b": lambda a, b: a | b,
    "~a": lambda a, b: ~a,
    "a < b": lambda a, b: a < b,
    "a + b": lambda a, b: a + b,
    "-a": lambda a, b: -a,
    "a.maximum(b)": lambda a, b: a.maximum(b),
}

MODULE_FUNCTIONS = {
    "where": lambda a, b: mx.where(a < b, a, b),
    "where number false": lambda a, b: mx.where(a < b, a, 2.5),
    "where number true": lambda a, b: mx.where(a < b, 0.1, b),
    "where numbers": lambda a, b: mx.where(a < b, 0.1, -0.0),
    "concat": lambda a, b: mx.concat([a, a, a], 1),
    "concat pair": lambda a, b: mx.concat([a, b], 0),
    "stack": lambda a, b: mx.stack([a, a], -1),
    "stack pair": lambda a, b: mx.stack([a, b]),
}


def cases():
    out = []
    for dtype in ("float64", "float32"):
        for name, function in BINARY.items():
            for form, left, right in FORMS:
                arrays = [operand(left[0], dtype, left[1], left[2]), operand(right[0], dtype, right[1], right[2])]
                out.append(pytest.param(function, arrays, id=f"{name} {form} {dtype}"))
        for name, function in NUMBERS.items():
            out.append(pytest.param(function, [operand([2, 5], dtype, 0, True)], id=f"{name} {dtype}"))
            out.append(pytest.param(function, [operand([], dtype, 4)], id=f"{name} rank 0 {dtype}"))
        out.append(pytest.param(lambda a, b: a @ b, [operand([3, 4], dtype, 1), operand([4, 2], dtype, 5)],
                                id=f"@ {dtype}"))
        out.append(pytest.param(lambda a, b: a @ b, [operand([2, 3, 4], dtype, 1, True), operand([4, 2], dtype, 5)],
                                id=f"@ batched {dtype}"))
        out.append(pytest.param(lambda a, b: a @ b, [operand([3, 4], dtype, 1), operand([3, 2], dtype, 5)],
                                id=f"@ mismatched {dtype}"))
    # Operands of different dtypes: the graph's promotion decides (or refuses).
    mixed = [("float32", "float64"), ("bool", "float32"), ("float64", "bool")]
    for left, right in mixed:
        for name, function in BINARY.items():
            arrays = [operand([2, 3], left, 1, True), operand([2, 3], right, 2)]
            out.append(pytest.param(function, arrays, id=f"{name} {left} {right}"))
    for name, function in BOOLS.items():
        out.append(pytest.param(function, [operand([6], "bool", 0), operand([6], "bool", 1)], id=f"{name} bool"))
        out.append(pytest.param(function, [operand([2, 3], "float32", 0), operand([2, 3], "bool", 1)],
                                id=f"{name} float32 bool"))
    for name, function in NUMBERS.items():
        out.append(pytest.param(function, [operand([4], "bool", 0)], id=f"{name} bool"))
    for text in METHODS:
        function = eval(f"lambda x: {text}")
        for dtype in ("float64", "float32", "bool"):
            for shape in ([2, 3], [3], []):
                out.append(pytest.param(function, [operand(shape, dtype, 1, True)], id=f"{text} {shape} {dtype}"))
    # Matrix methods on stacks: products, solves (a second operand of another dtype too),
    # Cholesky factors of positive-definite matrices and the decompositions.
    spd = np.array([[[4.0, 1.0, 0.5], [1.0, 3.0, 0.25], [0.5, 0.25, 2.0]],
                    [[2.0, -0.5, 0.0], [-0.5, 5.0, 1.5], [0.0, 1.5, 3.0]]])
    rhs = np.array([[[1.0, -2.0], [0.5, 3.0], [0.1, 0.0]], [[-1.0, 2.0], [7.0, 0.25], [1e-3, 1.0]]])
    for dtype in ("float64", "float32"):
        a, b = spd.astype(dtype), rhs.astype(dtype)
        for text in ["a.matmul(b)", "a.solve(b)", "a.solve_triangular(b)", "a.solve_triangular(b, lower=False)",
                     "a.solve_triangular(b, lower=False, transpose=True)", "a.solve(b[0])",
                     "a.cholesky() + 0 * b[..., :1]", "a[0].cholesky() + 0 * b[0, :, :1]",
                     "a._linalg('eigh_values') + 0 * b[..., 0]"] + [
                        f"a._linalg('{kind}') + 0 * b[0, 0, 0]"
                        for kind in ("log_abs_det", "qr_q", "qr_q_complete", "svd_u", "svd_vh", "svd_u_full")]:
            out.append(pytest.param(eval(f"lambda a, b: {text}"), [a, b], id=f"{text} {dtype}"))
        out.append(pytest.param(lambda a, b: a.solve(b), [a, rhs.astype("float64" if dtype == "float32" else "float32")],
                                id=f"solve mixed {dtype}"))
    for text in ["a.logical_and(b)", "a.logical_or(b)", "a.logical_and(b[0])"]:
        for left, right in [("bool", "bool"), ("float32", "bool"), ("bool", "float64")]:
            arrays = [operand([2, 3], left, 0), operand([2, 3], right, 1)]
            out.append(pytest.param(eval(f"lambda a, b: {text}"), arrays, id=f"{text} {left} {right}"))
    # The module functions over eager tensors only: where (the kernel, or the bridge for
    # mixed dtypes and broadcasting), concat, stack and einsum.
    for left, right in [("float64", "float64"), ("float32", "float32"), ("float32", "float64"), ("bool", "float32")]:
        for name, function in MODULE_FUNCTIONS.items():
            for shapes in ([[2, 3], [2, 3]], [[2, 3], [3]]):
                if name == "stack pair" and shapes[0] != shapes[1]:
                    continue  # the eager shape check comes first, with its own message
                arrays = [operand(shapes[0], left, 1, True), operand(shapes[1], right, 2, True)]
                out.append(pytest.param(function, arrays, id=f"{name} {shapes} {left} {right}"))
        out.append(pytest.param(lambda a, b: mx.einsum("ij,jk->ik", [a, b]),
                                [operand([3, 4], left, 1), operand([4, 2], right, 5)], id=f"einsum {left} {right}"))
    return out


@pytest.mark.parametrize("function, arrays", cases())
def test_eager_equals_the_compiled_program(function, arrays):
    with np.errstate(all="ignore"):
        assert_same(outcome(function, arrays, eager=True), outcome(function, arrays, eager=False))


# ---- reductions ---------------------------------------------------------------------------


def sequential_sum(data):
    total = -0.0
    for x in data:
        total += float(x)
    return total


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sums_are_sequential_and_means_multiply_the_reciprocal(dtype):
    data = np.random.default_rng(3).uniform(-1e6, 1e6, 2500).astype(dtype)
    data[::7] *= 1e-9
    x = tensor(data)
    assert x.sum().dtype == (F32 if dtype == np.float32 else F64)
    assert x.sum().item() == float(dtype(sequential_sum(data)))
    assert x.mean().item() == float(dtype(sequential_sum(data) * (1.0 / 2500)))
    assert tensor(np.array([1.0, 2.0, 2.0])).mean().item() == 1.6666666666666665
    assert math.copysign(1.0, tensor(np.array([-0.0, -0.0])).sum().item()) == -1.0


def test_reductions_over_one_axis_and_kept_dimensions():
    data = np.arange(24.0).reshape(2, 3, 4) / 7
    x = tensor(data)
    for axis in (0, 1, 2, -1, -3):
        want = sum(np.moveaxis(data, axis, 0)[k] for k in range(data.shape[axis]))
        np.testing.assert_array_equal(values(x.sum(axis)), want)
        np.testing.assert_array_equal(values(x.sum(axis=[axis])), want)
        np.testing.assert_array_equal(
            values(x.mean(axis)), sum(np.moveaxis(data, axis, 0)[k] * (1 / data.shape[axis])
                                      for k in range(data.shape[axis])))
    assert x.sum(axis=1, keepdims=True).shape == [2, 1, 4]
    assert x.mean(keepdims=True).shape == [1, 1, 1]
    assert x.sum().shape == []


def test_reduction_arguments():
    x = mx.Tensor([2], [1.0, 2.0])
    with pytest.raises(TypeError, match="axis must be None, an integer, or a sequence of integers"):
        x.sum(axis=1.0)
    with pytest.raises(TypeError, match="keepdims"):
        x.mean(keepdims=1)
    assert x.sum(None).item() == 3.0


# ---- the operator protocol ------------------------------------------------------------------

OPERAND_ERROR = "expected Tensor or numeric scalar operand"


@pytest.mark.parametrize(
    "expression, error, message",
    [
        ("t + None", TypeError, OPERAND_ERROR),
        ("None + t", TypeError, OPERAND_ERROR),
        ("None - t", TypeError, OPERAND_ERROR),
        ("t * 'a'", TypeError, OPERAND_ERROR),
        ("t / None", TypeError, "expected Tensor or numeric scalar divisor"),
        ("None / t", TypeError, "expected Tensor or numeric scalar dividend"),
        ("t < None", TypeError, OPERAND_ERROR),
        ("t >= 'a'", TypeError, OPERAND_ERROR),
        ("t ** None", TypeError, "expected a Tensor or numeric scalar exponent"),
        ("None ** t", TypeError, "expected a numeric scalar base"),
        ("pow(t, 2, 5)", TypeError, "modulo argument is not supported for Tensor power"),
        ("pow(t, 'a', 5)", TypeError, "modulo argument is not supported for Tensor power"),
        ("t @ 2.0", TypeError, "unsupported operand type"),
        ("2.0 @ t", TypeError, "unsupported operand type"),
        ("b & 1", TypeError, "unsupported operand type"),
        ("b | True", TypeError, "unsupported operand type"),
        ("True & b", TypeError, "unsupported operand type"),
        ("t % 2", TypeError, "unsupported operand type"),
        ("t // 2", TypeError, "unsupported operand type"),
        ("+t", TypeError, "bad operand type"),
        ("abs(t)", TypeError, "bad operand type"),
        ("-b", ValueError, BOOL_ONLY.format("negative")),
        ("~t", ValueError, NEEDS_BOOL.format("logical_not", "f64")),
        ("t & t", ValueError, NEEDS_BOOL.format("logical_and", "f64")),
        ("t | b", ValueError, NEEDS_BOOL.format("logical_or", "f64")),
        ("t + u", ValueError, "cannot broadcast tensor shapes [3] and [2]"),
        ("b + b", ValueError, BOOL_ONLY.format("add")),
        ("t.maximum(None)", TypeError, OPERAND_ERROR),
    ],
)
def test_operator_errors(expression, error, message):
    t, u = mx.Tensor([3], [1.0, 2.0, 3.0]), mx.Tensor([2], [1.0, 2.0])
    b = mx.Tensor([3], [1.0, 0.0, 1.0], BOOL)
    with pytest.raises(error) as raised:
        eval(expression)
    assert message in str(raised.value)


def test_reflected_forms_keep_the_number_on_its_side():
    t = mx.Tensor([2], [1.0, 4.0])
    assert (2 - t).tolist() == [1.0, -2.0]
    assert (t - 2).tolist() == [-1.0, 2.0]
    assert (2 / t).tolist() == [2.0, 0.5]
    assert (t / 2).tolist() == [0.5, 2.0]
    assert (2 + t).tolist() == (t + 2).tolist()
    assert (True + t).tolist() == [2.0, 5.0]
    assert (2 ** t).tolist() == [2.0, 16.0]
    assert (3 < t).tolist() == [False, True]


def test_identity_equality_and_hash():
    t, u = mx.Tensor([1], [1.0]), mx.Tensor([1], [1.0])
    assert t == t
    assert not t == u
    assert t != u
    assert not t != t
    assert not t == 1
    assert hash(t) == id(t)
    assert {t: 1, u: 2}[u] == 2
    before = t
    t += 1
    assert t is not before and before.tolist() == [1.0] and t.tolist() == [2.0]


def test_negation_keeps_the_dtype_and_flips_zeros():
    x = mx.Tensor([2], [0.0, -1.5], F32)
    y = -x
    assert y.dtype == F32
    assert [math.copysign(1.0, v) for v in y.tolist()] == [-1.0, 1.0]


def test_operators_with_a_tracer_record_in_its_graph():
    graph = mx.TensorTraceGraph()
    y = graph.input("y", [2])
    t, m = mx.Tensor([2], [1.0, 2.0]), mx.Tensor([2, 2], [1.0, 2.0, 3.0, 4.0])
    for expression in ("t + y", "t - y", "t < y", "t ** y", "t.maximum(y)", "m @ graph.input('n', [2, 2])"):
        result = eval(expression)
        assert isinstance(result, mx.TraceTensor), expression
    # The captured tensor stays on its side.
    assert listing(lambda y: t - y, ("y", [2])) == "%1 = constant[dense] : tensor<2xf64>\n%2 = sub(%1, %0) : tensor<2xf64>"
    b = mx.Tensor([2], [1.0, 0.0], BOOL)
    mask = graph.input("mask", [2], BOOL)
    assert isinstance(b & mask, mx.TraceTensor)


# ---- methods ----------------------------------------------------------------------------------

SIGNATURES = {name: f"{name}($self)" for name in UNARY_KINDS + ["abs", "relu", "sigmoid", "softplus"]}
SIGNATURES.update({
    "sum": "sum($self, axis=None, keepdims=False)",
    "mean": "mean($self, axis=None, keepdims=False)",
    "maximum": "maximum($self, rhs)",
    "minimum": "minimum($self, rhs)",
})


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_method_signatures(name, signature):
    assert getattr(mx.Tensor, name).__text_signature__ == signature.replace(name, "", 1)


def test_composites_give_the_same_values_again():
    x = tensor(np.array([-1.5, -0.0, 0.0, 2.0, np.nan, -np.inf], dtype=np.float32))
    for method in ("abs", "relu", "sigmoid", "softplus"):
        first, second = getattr(x, method)(), getattr(x, method)()
        np.testing.assert_array_equal(values(first).view(np.uint32), values(second).view(np.uint32))
        assert first.dtype == F32
    for method in ("relu", "abs", "sigmoid", "softplus"):
        with pytest.raises(ValueError, match=method):
            getattr(mx.Tensor([1], [1.0], BOOL), method)()


def test_float64_relu_gives_the_bits_and_promotion_of_its_formula():
    # relu of a float64 tensor runs one pass of its own; the same formula as maximum(0.0)
    # must come out: NaN payloads kept, -0 and negatives to +0, a non-weak float64 result.
    x = tensor(operand([16], "float64", 0, True))
    relu, formula = x.relu(), x.maximum(0.0)
    np.testing.assert_array_equal(values(relu).view(np.uint64), values(formula).view(np.uint64))
    # A weak result would take float32's dtype here; a float64 tensor is refused.
    y = tensor(np.ones(16, np.float32))
    for result in (relu, formula):
        with pytest.raises(ValueError, match="mismatched dtypes f64 and f32"):
            result + y


def test_eager_module_function_errors():
    t = mx.Tensor([2, 2], [1.0, 2.0, 3.0, 4.0])
    for call, message in [(lambda: mx.stack([]), "stack requires at least one tensor"),
                          (lambda: mx.concat([], 0), "concat requires at least one tensor"),
                          (lambda: mx.stack([t, mx.Tensor([4], [0.0] * 4)]), "stack requires tensors with identical shapes"),
                          (lambda: mx.stack([t, t], 3), "axis 3 is out of bounds for rank 3")]:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message
