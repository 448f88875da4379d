"""The `TraceTensor` class as Python meets it: the method table in its order with every
text signature and docstring, the operator protocol (forward and reflected forms, and
which side decides), the conversions that need a concrete value, the representation and
the identity hash."""

import inspect
import operator

import numpy as np
import pytest

from morvex import _errors
from morvex import _morvex as mx

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
NO_ARGUMENTS = "($self)"
REDUCTION = "($self, axis=None, keepdims=False)"
RHS = "($self, rhs)"
PROPERTY = None

# The class's table in its order: (name, text signature or PROPERTY, docstring).
TABLE = [
    ("__array__", "($self, dtype=None, copy=None)", ""),
    ("numpy", NO_ARGUMENTS, ""),
    ("tolist", NO_ARGUMENTS, ""),
    ("item", NO_ARGUMENTS, ""),
    ("node_id", PROPERTY, ""),
    ("_batched", PROPERTY, "Whether the tracer carries a `vmap` batch axis."),
    ("shape", PROPERTY, ""),
    ("dtype", PROPERTY, ""),
    ("astype", "($self, dtype)", "Traces an explicit dtype conversion (see `TensorIr::cast`)."),
    ("add", RHS, ""),
    ("sub", RHS, ""),
    ("mul", RHS, ""),
    ("div", RHS, ""),
    ("sum", REDUCTION, ""),
    ("prod", REDUCTION, ""),
    ("matmul", RHS, ""),
    ("solve", RHS, ""),
    ("solve_triangular", "($self, rhs, lower=True, transpose=False)", ""),
    ("cholesky", NO_ARGUMENTS, ""),
    ("_linalg", "($self, kind)",
     "One output of a dense decomposition of each matrix (`kind` is a\n"
     "`morvex_core` `LinalgKind` name); the backing op of `morvex.linalg`."),
    ("gt", RHS, ""),
    ("greater", RHS,
     "Elementwise `self > rhs` as a `bool` tensor (unlike `gt`, which keeps\nreturning a 0/1 float mask)."),
    ("greater_equal", RHS, ""),
    ("less", RHS, ""),
    ("less_equal", RHS, ""),
    ("equal", RHS, ""),
    ("not_equal", RHS, ""),
    ("logical_and", RHS, ""),
    ("logical_or", RHS, ""),
    ("logical_not", NO_ARGUMENTS, ""),
    ("isnan", NO_ARGUMENTS, ""),
    ("isfinite", NO_ARGUMENTS, ""),
    ("any", REDUCTION, ""),
    ("all", REDUCTION, ""),
    ("maximum", RHS, ""),
    ("minimum", RHS, ""),
    ("where_select", "($self, on_true, on_false)", ""),
    ("tanh", NO_ARGUMENTS, ""),
    ("relu", NO_ARGUMENTS, ""),
    ("abs", NO_ARGUMENTS, ""),
    ("sigmoid", NO_ARGUMENTS, ""),
    ("softplus", NO_ARGUMENTS, ""),
    ("tril", NO_ARGUMENTS, ""),
    ("triu", NO_ARGUMENTS, ""),
    ("exp", NO_ARGUMENTS, ""),
    ("reshape", "($self, *shape)", ""),
    ("slice", "($self, axis, start, stop)", ""),
    ("broadcast_to", "($self, shape)", ""),
    ("mean", REDUCTION, ""),
    ("norm", REDUCTION, ""),
    ("max", REDUCTION, ""),
    ("min", REDUCTION, ""),
    ("gather", "($self, indices, axis=0)", ""),
    ("scatter_add", "($self, indices, updates, axis=0)", ""),
    ("sin", NO_ARGUMENTS, ""),
    ("cos", NO_ARGUMENTS, ""),
    ("powi", "($self, exponent)", ""),
    ("transpose", "($self, axes=None)", ""),
    ("T", PROPERTY, "The traced tensor with its axes reversed, as `transpose()`."),
    *[(name, NO_ARGUMENTS, "") for name in ["log", "log1p", "expm1", "erf", "erfc"]],
    ("atan2", "($self, x)", "`atan2(self, x)` of an array or Python number `x`."),
    ("fmod", "($self, y)",
     "C `fmod(self, y)` of an array or Python number `y`: the remainder of\n"
     "the quotient truncated toward zero, with the sign of `self`."),
    *[(name, NO_ARGUMENTS, "") for name in ["tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "arcsinh",
                                            "arccosh", "arctanh", "log2", "log10", "cbrt", "floor", "ceil",
                                            "round"]],
    ("stop_gradient", NO_ARGUMENTS, "The value with a zero derivative in every transform."),
    ("cumsum", "($self, axis=None, reverse=False)", ""),
    ("sqrt", NO_ARGUMENTS, ""),
]


def test_the_table_lists_84_entries_in_order():
    assert len(TABLE) == 84
    members = vars(mx.TraceTensor)
    methods = [name for name, value in members.items() if inspect.ismethoddescriptor(value)
               and not isinstance(value, type(mx.TraceTensor.__add__))]
    properties = [name for name, value in members.items() if inspect.isgetsetdescriptor(value)]
    assert methods == [name for name, signature, _ in TABLE if signature is not PROPERTY]
    assert properties == [name for name, signature, _ in TABLE if signature is PROPERTY]


@pytest.mark.parametrize("name, signature, doc", TABLE, ids=[entry[0] for entry in TABLE])
def test_signatures_and_docstrings(name, signature, doc):
    member = vars(mx.TraceTensor)[name]
    if signature is PROPERTY:
        assert member.__doc__ == (doc or None)
        with pytest.raises(AttributeError):
            member.__set__(mx.TensorTraceGraph().input("x", [1]), 0)
    else:
        assert member.__text_signature__ == signature
        assert inspect.getdoc(member) == (doc or None)


def test_the_class_has_no_constructor_and_no_docstring():
    assert mx.TraceTensor.__doc__ is None
    with pytest.raises(TypeError):
        mx.TraceTensor()


# ---- the operator protocol -----------------------------------------------------------------------

def recorded(expression, tensor=None):
    """The nodes an expression of x [3] f64, f [3] f32, m [3, 3] f64 and b [3] bool records,
    as listing lines without the inputs."""
    g = mx.TensorTraceGraph()
    names = {"x": g.input("x", [3]), "f": g.input("f", [3], F32), "m": g.input("m", [3, 3]),
             "b": g.input("b", [3], BOOL), "t": tensor, "mx": mx}
    result = eval(expression, {}, names)
    lines = g._as_program([result]).lower_text().split("\n")
    return "\n".join(line for line in lines[4:] if line and not line.startswith("outputs:"))


C2 = "%4 = constant[value=2] : tensor<f64>"

# (expression, the nodes it records): forward forms record the tracer on the left, the
# reflected forms the left operand on the left.
PROTOCOL = [
    ("x + 2", C2 + "\n%5 = add(%0, %4) : tensor<3xf64>"),
    ("2 + x", C2 + "\n%5 = add(%4, %0) : tensor<3xf64>"),
    ("x - 2", C2 + "\n%5 = sub(%0, %4) : tensor<3xf64>"),
    ("2 - x", C2 + "\n%5 = sub(%4, %0) : tensor<3xf64>"),
    ("2 * x", C2 + "\n%5 = mul(%4, %0) : tensor<3xf64>"),
    ("x / 2", C2 + "\n%5 = div(%0, %4) : tensor<3xf64>"),
    ("2 / x", C2 + "\n%5 = div(%4, %0) : tensor<3xf64>"),
    ("x ** 2", "%4 = powi(%0, 2) : tensor<3xf64>"),
    ("x ** True", "%4 = powi(%0, 1) : tensor<3xf64>"),
    ("x ** 2.0", C2 + "\n%5 = pow(%0, %4) : tensor<3xf64>"),
    ("x ** -1", "%4 = constant[value=-1] : tensor<f64>\n%5 = pow(%0, %4) : tensor<3xf64>"),
    ("2 ** x", C2 + "\n%5 = pow(%4, %0) : tensor<3xf64>"),
    ("f ** x.astype(mx.float32)", "%4 = cast(%0) : tensor<3xf32>\n%5 = pow(%1, %4) : tensor<3xf32>"),
    ("-x", "%4 = constant[value=-1] : tensor<f64>\n%5 = mul(%0, %4) : tensor<3xf64>"),
    ("-f", "%4 = constant[value=-1] : tensor<f64>\n%5 = cast(%4) : tensor<f32>\n%6 = mul(%1, %5) : tensor<3xf32>"),
    ("m.T @ m", "%4 = transpose(%2, axes=[1, 0]) : tensor<3x3xf64>\n%5 = matmul(%4, %2) : tensor<3x3xf64>"),
    ("t @ m", "%4 = constant[dense] : tensor<3x3xf64>\n%5 = matmul(%4, %2) : tensor<3x3xf64>"),
    ("m @ t", "%4 = constant[dense] : tensor<3x3xf64>\n%5 = matmul(%2, %4) : tensor<3x3xf64>"),
    ("b & (x > 0)", "%4 = constant[value=0] : tensor<f64>\n%5 = compare(%0, %4, kind=greater) : tensor<3xi1>\n"
                    "%6 = where(%3, %5, %3) : tensor<3xi1>"),
    ("b | b", "%4 = where(%3, %3, %3) : tensor<3xi1>"),
    ("~b", "%4 = constant[value=0] : tensor<i1>\n%5 = compare(%3, %4, kind=equal) : tensor<3xi1>"),
    ("x < 0.5", "%4 = constant[value=0.5] : tensor<f64>\n%5 = compare(%0, %4, kind=less) : tensor<3xi1>"),
    ("0.5 < x", "%4 = constant[value=0.5] : tensor<f64>\n%5 = compare(%0, %4, kind=greater) : tensor<3xi1>"),
    ("2 >= x", C2 + "\n%5 = compare(%0, %4, kind=less_equal) : tensor<3xi1>"),
    ("x > f.astype(mx.float64)", "%4 = cast(%1) : tensor<3xf64>\n%5 = compare(%0, %4, kind=greater) : tensor<3xi1>"),
    ("m[1]", "%4 = slice(%2, axis=0, start=1, length=1) : tensor<1x3xf64>\n%5 = reshape(%4) : tensor<3xf64>"),
]


@pytest.mark.parametrize("expression, nodes", PROTOCOL, ids=[p[0] for p in PROTOCOL])
def test_operators_record_their_operands_in_order(expression, nodes):
    assert recorded(expression, mx.Tensor([3, 3], [1.0] * 9)) == nodes


class Recorder:
    """A left operand that records which of its own operator methods ran."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def __add__(self, other):
        self.calls.append("add")
        return self.answer

    def __radd__(self, other):
        self.calls.append("radd")
        return self.answer


def test_which_side_decides():
    g = mx.TensorTraceGraph()
    x = g.input("x", [3])
    # The tracer's forward form refuses an operand it does not know; the operand's reflected
    # method is never consulted.
    other = Recorder("other's answer")
    with pytest.raises(TypeError) as raised:
        x + other
    assert str(raised.value) == "expected a TraceTensor, Tensor, or numeric scalar operand"
    assert other.calls == []
    # A left operand that answers decides; one that declines meets the reflected form.
    assert other + x == "other's answer" and other.calls == ["add"]
    declining = Recorder(NotImplemented)
    with pytest.raises(TypeError) as raised:
        declining + x
    assert str(raised.value) == "expected a Tensor or numeric scalar as the left TraceTensor operand"
    assert declining.calls == ["add"]


# (expression, exception class, message)
PROTOCOL_FAILURES = [
    ("x @ 2.0", TypeError, "expected a TraceTensor or Tensor matmul operand"),
    ("2.0 @ x", TypeError, "expected a TraceTensor or Tensor matmul operand"),
    ("'a' - x", TypeError, "expected a Tensor or numeric scalar as the left TraceTensor operand"),
    ("x - 'a'", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("'a' ** x", TypeError, "expected a Tensor or numeric scalar as the left TraceTensor operand"),
    ("pow(x, 2, 5)", TypeError, "modulo argument is not supported for TraceTensor power"),
    ("pow(2, x, 5)", TypeError, "modulo argument is not supported for TraceTensor power"),
    ("x ** 3000000000", ValueError, "powi exponent must fit in a signed 32-bit integer"),
    ("1 | b", TypeError, "logical_or expects a TraceTensor or Tensor operand"),
    ("b & 1", TypeError, "logical_and expects a TraceTensor or Tensor operand"),
    ("-b", ValueError, "negative is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
                       "convert explicitly with astype"),
    ("~x", ValueError, "logical_not requires bool operands, got dtype f64; build a mask with a comparison or convert "
                       "explicitly with astype"),
    ("x < 'a'", TypeError, "expected a TraceTensor, Tensor, or numeric scalar operand"),
    ("x % 2", TypeError, "unsupported operand type(s) for %: 'morvex._morvex.TraceTensor' and 'int'"),
]


@pytest.mark.parametrize("expression, error_class, message", PROTOCOL_FAILURES, ids=[p[0] for p in PROTOCOL_FAILURES])
def test_operator_failures_record_nothing(expression, error_class, message):
    g = mx.TensorTraceGraph()
    names = {"x": g.input("x", [3]), "b": g.input("b", [3], BOOL)}
    with pytest.raises(error_class) as raised:
        eval(expression, {}, names)
    assert type(raised.value) is error_class and str(raised.value) == message
    assert g._node_count == 2


def test_equality_is_identity():
    g = mx.TensorTraceGraph()
    x = g.input("x", [3])
    assert (x == x, x != x, x == 0.0, x != 0.0, x == x[()]) == (True, False, False, True, False)
    assert g._node_count == 1


# ---- conversions that need a concrete value ---------------------------------------------------------

CONCRETE = ("{} needs a concrete value, but a TraceTensor is symbolic inside a traced function; return it from the "
            "function and convert the result, or keep computing with morvex operations")
CONTROL_FLOW = ("TraceTensor cannot drive Python control flow; use morvex.where for elementwise selection or an "
                "explicit control-flow primitive")


def branch_on(x):
    if x:
        return 1
    return 0


def loop_on(x):
    while x:
        break


@pytest.mark.parametrize("call, message", [
    (lambda x: x.item(), CONCRETE.format("item()")),
    (lambda x: x.numpy(), CONCRETE.format("numpy()")),
    (lambda x: x.tolist(), CONCRETE.format("tolist()")),
    (lambda x: x.__array__(), CONCRETE.format("conversion to a NumPy array")),
    (lambda x: x.__array__(np.float32, copy=True), CONCRETE.format("conversion to a NumPy array")),
    (lambda x: np.asarray(x), CONCRETE.format("conversion to a NumPy array")),
    (lambda x: int(x), CONCRETE.format("int()")),
    (lambda x: float(x), CONCRETE.format("float()")),
    (lambda x: range(x), CONCRETE.format("an integer index")),
    (lambda x: operator.index(x), CONCRETE.format("an integer index")),
    (lambda x: [1, 2][x], CONCRETE.format("an integer index")),
    (lambda x: bool(x), CONTROL_FLOW),
    (branch_on, CONTROL_FLOW),
    (loop_on, CONTROL_FLOW),
    (lambda x: x and 1, CONTROL_FLOW),
    (lambda x: not x, CONTROL_FLOW),
])
def test_concrete_values_are_refused_with_tracer_errors(call, message):
    g = mx.TensorTraceGraph()
    x = g.input("x", [])
    with pytest.raises(_errors.TracerError) as raised:
        call(x)
    assert str(raised.value) == message and isinstance(raised.value, TypeError)
    assert g._node_count == 1


# ---- representation and hash --------------------------------------------------------------------------


def test_representation():
    g = mx.TensorTraceGraph()
    for name in "abcd":
        g.input(name, [2])
    s = g.input("s", [], F32)
    assert repr(s) == str(s) == "TraceTensor(node_id=4, shape=[], dtype=float32)"
    m = g.input("m", [2, 3], BOOL)
    assert repr(m) == "TraceTensor(node_id=5, shape=[2, 3], dtype=bool)"
    assert repr(m.T.astype(F64)) == "TraceTensor(node_id=7, shape=[3, 2], dtype=float64)"


def test_hash_is_the_objects_identity():
    g = mx.TensorTraceGraph()
    x = g.input("x", [2])
    same_node = x[()]
    assert same_node.node_id == x.node_id
    assert hash(x) == hash(x) and hash(x) != hash(same_node)
    assert len({x, same_node, x}) == 2 and {x: 1}[x] == 1
