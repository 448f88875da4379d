"""Failures reach Python as the classes they stand for; tracer errors come from
`morvex._errors`, looked up when raised, with TypeError in its place when that module or
its class cannot be had."""

import sys
import types

import pytest

from morvex import _errors, _morvex

ESCAPED = (
    "a TraceTensor of another trace was combined with this trace, but that trace is not an "
    "enclosing morvex transform that is still tracing: the tracer escaped the function that "
    "created it (through a global, a container, or an attribute) and is used after its trace "
    "ended, or it meets a tensor_* helper or region trace, which cannot capture it; return the "
    "value from the transformed function, or pass it as an argument"
)


def escaped_tracer_error():
    """Raises the tracer error of a tracer of a graph that is not being traced."""
    g, h = _morvex.TensorTraceGraph(), _morvex.TensorTraceGraph()
    x = g.input("x", [2])
    h._lift(x)


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda: _morvex.TensorTraceGraph().input("x", [2, 0]), ValueError, "tensor extents must be greater than zero"),
        (lambda: _morvex.TensorTraceGraph().input("x", "23"), TypeError,
         "input() argument 'shape': expected a sequence, got str"),
        (lambda: _morvex.TensorTraceGraph().input("x", [2, -1]), OverflowError,
         "input() argument 'shape[1]': expected a non-negative integer"),
        (lambda: _morvex.TensorTraceGraph().input(3, [2]), TypeError, "input() argument 'name': expected str, got int"),
        (lambda: _morvex.TensorTraceGraph().input("x", [2], "float32"), TypeError,
         "input() argument 'dtype': expected dtype, got str"),
        (lambda: _morvex.TensorTraceGraph()._lift(1.0), TypeError,
         "_lift() argument 'tensor': expected TraceTensor, got float"),
        (lambda: _morvex.TensorTraceGraph()._constant([1.0]), TypeError,
         "_constant() argument 'value': expected Tensor, got list"),
        (escaped_tracer_error, _errors.TracerError, ESCAPED),
    ],
)
def test_failure_classes(call, error_class, message):
    with pytest.raises(error_class) as raised:
        call()
    assert type(raised.value) is error_class
    assert raised.value.args == (message,)


def test_escaped_message_length():
    assert len(ESCAPED) == 413


class NotAnException:
    pass


def plain_function(message):
    return ValueError(message)


@pytest.mark.parametrize(
    "replacement, expected_class",
    [
        (None, TypeError),  # the import fails
        (types.ModuleType("morvex._errors"), TypeError),  # no TracerError attribute
        (types.SimpleNamespace(TracerError=plain_function), TypeError),  # not a class
        (types.SimpleNamespace(TracerError=KeyError), KeyError),  # any class is taken
    ],
)
def test_tracer_error_fallbacks(monkeypatch, replacement, expected_class):
    monkeypatch.setitem(sys.modules, "morvex._errors", replacement)
    with pytest.raises(BaseException) as raised:
        escaped_tracer_error()
    assert type(raised.value) is expected_class
    assert raised.value.args == (ESCAPED,)


def test_a_class_that_is_no_exception_fails_at_the_raise(monkeypatch):
    monkeypatch.setitem(sys.modules, "morvex._errors", types.SimpleNamespace(TracerError=NotAnException))
    with pytest.raises(TypeError) as raised:
        escaped_tracer_error()
    assert str(raised.value) == "exceptions must derive from BaseException"


def test_the_package_module_is_used_again_once_restored(monkeypatch):
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "morvex._errors", None)
        with pytest.raises(TypeError) as raised:
            escaped_tracer_error()
        assert type(raised.value) is TypeError
    with pytest.raises(_errors.TracerError):
        escaped_tracer_error()
