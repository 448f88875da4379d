"""The module functions over tensors and tracers: the comparison, logical and
classification dispatchers (`greater` ... `isfinite`) and the array functions `where`,
`concat`, `stack` and `einsum`, with their own messages."""

import pytest

from morvex import _errors
from morvex import _morvex as mx

from test_errors import ESCAPED

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_

COMPARISONS = [("greater", "less"), ("greater_equal", "less_equal"), ("less", "greater"),
               ("less_equal", "greater_equal"), ("equal", "equal"), ("not_equal", "not_equal")]


@pytest.mark.parametrize("name, signature", [
    *[(name, "(lhs, rhs)") for name, _ in COMPARISONS],
    ("logical_and", "(lhs, rhs)"), ("logical_or", "(lhs, rhs)"),
    ("logical_not", "(value)"), ("isnan", "(value)"), ("isfinite", "(value)"),
    ("where", "(mask, on_true, on_false)"), ("concat", "(matrices, axis)"), ("stack", "(tensors, axis=0)"),
    ("einsum", "(equation, operands)"),
])
def test_signatures(name, signature):
    function = getattr(mx, name)
    assert function.__text_signature__ == signature and function.__doc__ is None
    assert function.__module__ == "morvex._morvex"


def nodes(graph, result):
    lines = graph._as_program([result]).lower_text().split("\n")
    return [line for line in lines if line and "= input[" not in line and not line.startswith("outputs:")]


@pytest.mark.parametrize("name, mirrored", COMPARISONS)
def test_comparisons_call_the_tensor_operands_method(name, mirrored):
    g = mx.TensorTraceGraph()
    x = g.input("x", [2])
    forward = getattr(mx, name)(x, 1.0)
    assert nodes(g, forward)[-1] == f"%2 = compare(%0, %1, kind={name}) : tensor<2xi1>"
    # A number on the left: the tracer's mirrored method, the number on the right.
    reflected = getattr(mx, name)(1.0, x)
    assert nodes(g, reflected)[-1] == f"%4 = compare(%0, %3, kind={mirrored}) : tensor<2xi1>"
    assert getattr(mx, name)(lhs=x, rhs=x).dtype == BOOL


def test_logical_and_classification_functions():
    g = mx.TensorTraceGraph()
    b, x = g.input("b", [2], BOOL), g.input("x", [2])
    assert nodes(g, mx.logical_and(b, b))[-1] == "%2 = where(%0, %0, %0) : tensor<2xi1>"
    assert nodes(g, mx.logical_or(lhs=b, rhs=b))[-1] == "%3 = where(%0, %0, %0) : tensor<2xi1>"
    assert nodes(g, mx.logical_not(value=b))[-1] == "%5 = compare(%0, %4, kind=equal) : tensor<2xi1>"
    assert nodes(g, mx.isnan(x))[-1] == "%6 = compare(%1, %1, kind=not_equal) : tensor<2xi1>"
    assert mx.isfinite(x).dtype == BOOL


class Spy(mx.Tensor):
    """A Tensor whose comparison and logical methods report how they were called."""

    def less(self, other):
        return ("less", other)

    def greater_equal(self, other):
        return ("greater_equal", other)

    def logical_or(self, other):
        return ("logical_or", other)

    def isnan(self):
        return ("isnan",)


def test_tensor_operands_decide_through_their_own_methods():
    spy = Spy([1], [1.0])
    assert mx.less(spy, 2) == ("less", 2)
    assert mx.less_equal(2, spy) == ("greater_equal", 2)
    assert mx.logical_or(spy, "anything") == ("logical_or", "anything")
    assert mx.isnan(spy) == ("isnan",)


@pytest.mark.parametrize("call, message", [
    (lambda x: mx.equal(1.0, 2.0), "equal expects a Tensor or TraceTensor operand"),
    (lambda x: mx.greater_equal("a", None), "greater_equal expects a Tensor or TraceTensor operand"),
    (lambda x: mx.logical_and(True, x > 0), "logical_and expects a Tensor or TraceTensor operand"),
    (lambda x: mx.logical_or(1, x), "logical_or expects a Tensor or TraceTensor operand"),
    (lambda x: mx.logical_not(True), "logical_not expects a Tensor or TraceTensor operand"),
    (lambda x: mx.isnan(1.5), "isnan expects a Tensor or TraceTensor operand"),
    (lambda x: mx.isfinite([1.0]), "isfinite expects a Tensor or TraceTensor operand"),
    # The right operand reaches the method, which refuses it with its own words.
    (lambda x: mx.logical_and(x > 0, True), "logical_and expects a TraceTensor or Tensor operand"),
    (lambda x: mx.less(x, "a"), "expected a TraceTensor, Tensor, or numeric scalar operand"),
    (lambda x: mx.less(x), "less() missing required argument 'rhs'"),
    (lambda x: mx.isnan(x, x), "isnan() takes at most 1 argument (2 given)"),
])
def test_dispatch_failures(call, message):
    x = mx.TensorTraceGraph().input("x", [2])
    with pytest.raises(TypeError) as raised:
        call(x)
    assert type(raised.value) is TypeError and str(raised.value) == message


def test_method_failures_propagate():
    g = mx.TensorTraceGraph()
    b = g.input("b", [2], BOOL)
    with pytest.raises(ValueError) as raised:
        mx.isnan(b)
    assert str(raised.value) == "isnan requires a floating operand, got dtype bool"


# ---- where, concat, stack, einsum -------------------------------------------------------------------------


@pytest.fixture
def g():
    """A graph with float32 x [2, 3], float64 y [2, 3] and bool c [2, 3]."""
    graph = mx.TensorTraceGraph()
    graph.input("x", [2, 3], F32)
    graph.input("y", [2, 3])
    graph.input("c", [2, 3], BOOL)
    return graph


def test_where_converts_every_operand_relative_to_the_anchor(g):
    c, y = g.input("c"), g.input("y")
    result = mx.where(c, 1.0, mx.Tensor([3], [1, 2, 3], F32))
    assert nodes(g, result) == [
        "%3 = constant[value=1] : tensor<f64>",
        "%4 = constant[dense] : tensor<3xf32>",
        "%5 = cast(%3) : tensor<f32>",
        "%6 = where(%2, %5, %4) : tensor<2x3xf32>",
    ]
    # The anchor need not be the mask: a tensor mask becomes a constant of the tracer's graph.
    selected = mx.where(mx.Tensor([3], [1, 0, 1], BOOL), y, 0)
    assert (selected.shape, selected.dtype) == ([2, 3], F64)
    assert nodes(g, selected)[-3:] == [
        "%7 = constant[dense] : tensor<3xi1>",
        "%8 = constant[value=0] : tensor<f64>",
        "%9 = where(%7, %1, %8) : tensor<2x3xf64>",
    ]


def test_concat_and_stack_capture_tensors(g):
    x = g.input("x")
    t = mx.Tensor([2, 3], [0.0] * 6, F32)
    joined = mx.concat([t, x], 0)
    assert nodes(g, joined) == ["%3 = constant[dense] : tensor<2x3xf32>",
                                "%4 = concat(%3, %0) axis=0 : tensor<4x3xf32>"]
    stacked = mx.stack((x, t), axis=1)
    assert (stacked.shape, stacked.dtype) == ([2, 2, 3], F32)


def test_einsum_is_the_matrix_product(g):
    a = g.input("a", [5, 2, 3])
    b = g.input("b", [5, 3, 4])
    for equation in ["ij,jk->ik", "...ij,...jk->...ik", " ij , jk -> ik ", "\tij,\u00a0jk->\u2003ik\n"]:
        before = g._node_count
        product = mx.einsum(equation, [a, b])
        assert product.shape == [5, 2, 4] and g._node_count == before + 1
        assert nodes(g, product)[-1] == f"%{before} = matmul(%3, %4) : tensor<5x2x4xf64>"
    captured = mx.einsum("ij,jk->ik", (mx.Tensor([4, 2], [1.0] * 8), a))
    assert captured.shape == [5, 4, 3]
    assert nodes(g, captured)[-2:] == ["%9 = constant[dense] : tensor<4x2xf64>",
                                       "%10 = matmul(%9, %3) : tensor<5x4x3xf64>"]


WHERE_KINDS = "where expects a Tensor or TraceTensor mask with Tensor, TraceTensor, or numeric scalar branches"
EINSUM_FORMS = "einsum currently supports only 'ij,jk->ik' and '...ij,...jk->...ik'"

# (expression, exception class, message)
FAILURES = [
    ("mx.where(1.0, x, y)", TypeError, WHERE_KINDS),
    ("mx.where(c, 'a', y)", TypeError, WHERE_KINDS),
    ("mx.where(t, t, 'a')", TypeError, WHERE_KINDS),
    ("mx.where(t, [1.0], 0.0)", TypeError, WHERE_KINDS),
    ("mx.where(c, x, y)", ValueError,
     "where operands have mismatched dtypes f32 and f64; convert one of them explicitly with astype"),
    ("mx.where(c, x, mx.Tensor([2], [1, 2], F32))", ValueError, "cannot broadcast tensor shapes [2, 3] and [2]"),
    ("mx.where()", TypeError, "where() missing required argument 'mask'"),
    ("mx.stack([x, 1.0])", TypeError, "stack expects only Tensor or TraceTensor operands"),
    ("mx.stack([t, 'a', x])", TypeError, "stack expects only Tensor or TraceTensor operands"),
    ("mx.stack(x)", TypeError, "stack() argument 'tensors': expected a sequence, got TraceTensor"),
    ("mx.stack([x], axis=None)", TypeError, "stack() argument 'axis': expected int, got NoneType"),
    ("mx.stack([x, y])", ValueError,
     "concat operands have mismatched dtypes f32 and f64; convert one of them explicitly with astype"),
    ("mx.concat([t, t, 1])", TypeError, "concat() missing required argument 'axis'"),
    ("mx.concat([t, 1, x], 0)", TypeError, "concat expects a sequence containing only Tensor or TraceTensor operands"),
    ("mx.concat([x], -1)", OverflowError, "concat() argument 'axis': expected a non-negative integer"),
    ("mx.concat('ab', 0)", TypeError, "concat() argument 'matrices': expected a sequence, got str"),
    ("mx.einsum('ik,kj->ij', [x, y])", ValueError, EINSUM_FORMS),
    ("mx.einsum('ij,jk->ik ', [x, y, y])", TypeError, "einsum matrix multiplication requires exactly two operands"),
    ("mx.einsum('ij,jk->ik', [x])", TypeError, "einsum matrix multiplication requires exactly two operands"),
    ("mx.einsum('ij,jk->ik', [1.0, x])", TypeError, "einsum expects two Tensor or TraceTensor operands"),
    ("mx.einsum('ij,jk->ik', [t, 'b'])", TypeError, "einsum expects two Tensor or TraceTensor operands"),
    ("mx.einsum(1, [x, y])", TypeError, "einsum() argument 'equation': expected str, got int"),
    ("mx.einsum('ij,jk->ik', [x, x])", ValueError, "cannot matmul tensor shapes [2, 3] and [2, 3]: inner dimensions 3 and 2 differ"),
]


@pytest.mark.parametrize("expression, error_class, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_failures(g, expression, error_class, message):
    names = {"x": g.input("x"), "y": g.input("y"), "c": g.input("c"), "t": mx.Tensor([2, 3], [1.0] * 6), "mx": mx,
             "F32": F32}
    with pytest.raises(error_class) as raised:
        eval(expression, {}, names)
    assert type(raised.value) is error_class
    assert str(raised.value) == message


def test_unsupported_kinds_are_judged_before_conversion_failures(g):
    x = g.input("x")
    escaped = mx.TensorTraceGraph().input("e", [2, 3], F32)
    with pytest.raises(TypeError) as raised:
        mx.where(x > 0, escaped, "a")
    assert type(raised.value) is TypeError and str(raised.value) == WHERE_KINDS
    for call in [lambda: mx.where(x > 0, escaped, x), lambda: mx.stack([x, escaped]), lambda: mx.concat([x, escaped], 0),
                 lambda: mx.einsum("ij,jk->ik", [escaped.T, x])]:
        with pytest.raises(_errors.TracerError) as raised:
            call()
        assert str(raised.value) == ESCAPED
    # Constants captured before a refusal stay in the anchor's graph.
    before = g._node_count
    with pytest.raises(TypeError):
        mx.stack([x, mx.Tensor([2, 3], [0.0] * 6), "a"])
    assert g._node_count == before + 1
