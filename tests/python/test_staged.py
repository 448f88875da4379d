"""Staged compilation: `_compile`, `_compile_cpu` and `_as_program` of a trace graph, and
the `StagedExecutable` whose inputs are positional."""

import pytest

from morvex import _errors
from morvex import _morvex as mx

from test_compiler import CUDA_DRIVER, tensor

ESCAPED_OUTPUT = "a traced output belongs to a different graph; a tracer escaped from another trace"


@pytest.fixture
def staged():
    """A graph with inputs x [2] and s [], and the outputs x * s, x + 1 and x * s again."""
    graph = mx.TensorTraceGraph()
    x, s = graph.input("x", [2]), graph.input("s", [])
    product = x * s
    return graph, [product, x + 1, product]


def test_compile_cpu_runs_positionally(staged):
    graph, outputs = staged
    for executable in [graph._compile_cpu(outputs, ["x", "s"]), graph._compile(outputs, ["x", "s"]),
                       graph._compile(outputs, ["x", "s"], "cpu", 5, "float64")]:
        assert type(executable).__name__ == "StagedExecutable"
        results = executable([tensor([1.0, 2.0]), tensor(3.0)])
        assert type(results) is list
        assert [r.to_flat_list() for r in results] == [[3.0, 6.0], [2.0, 3.0], [3.0, 6.0]]
        assert repr(executable) == "StagedExecutable(inputs=2, outputs=3)"
        assert executable.node_count == 5
        assert executable.input_names == ["x", "s"]


def test_input_names_are_a_copy(staged):
    graph, outputs = staged
    executable = graph._compile_cpu(outputs, ["x", "s"])
    names = executable.input_names
    names.append("more")
    assert executable.input_names == ["x", "s"]
    with pytest.raises(ValueError, match='^missing input "s"$'):
        graph._compile_cpu(outputs, ["x"])([tensor([1.0, 2.0])])


@pytest.mark.parametrize("compile_", [lambda g, o, n: g._compile_cpu(o, n), lambda g, o, n: g._compile(o, n),
                                      lambda g, o, n: g._compile(o, n, "cpu", 0, "float64")])
@pytest.mark.parametrize(
    "names, message",
    [
        (["x", "s", "nobody"], 'input name "nobody" is not an input of the graph'),
        (["x", "s", "x"], 'input name "x" is given twice'),
        (["s", "s"], 'input name "s" is given twice'),
        (["x", 'q"\n'], 'input name "q\\"\\n" is not an input of the graph'),
        # A name the graph lacks is refused even where it would never be read.
        (["X"], 'input name "X" is not an input of the graph'),
    ],
)
def test_input_names_must_be_distinct_inputs_of_the_graph(staged, compile_, names, message):
    graph, outputs = staged
    with pytest.raises(ValueError) as raised:
        compile_(graph, outputs, names)
    assert type(raised.value) is ValueError and str(raised.value) == message


def test_node_count_follows_pruning_and_folding(staged):
    graph, outputs = staged
    before = graph._compile_cpu(outputs[:1], []).node_count
    x = graph.input("x")
    (x * 5).tanh()  # nodes no output needs
    assert graph._compile_cpu(outputs[:1], []).node_count == before == 3


@pytest.mark.parametrize(
    "inputs, error_class, message",
    [
        ([tensor([1.0, 2.0])], ValueError, "staged program expects 2 inputs, got 1"),
        ([tensor([1.0, 2.0]), tensor(1.0), tensor(1.0)], ValueError, "staged program expects 2 inputs, got 3"),
        # An element that is not a Tensor is refused before the count is compared.
        ([1.0], TypeError, "__call__() argument 'inputs[0]': expected Tensor, got float"),
        ("xs", TypeError, "__call__() argument 'inputs': expected a sequence, got str"),
        ([tensor([1.0, 2.0, 3.0]), tensor(1.0)], ValueError, 'input "x" has shape [3], expected [2]'),
    ],
)
def test_call_failures(staged, inputs, error_class, message):
    graph, outputs = staged
    with pytest.raises(error_class) as raised:
        graph._compile_cpu(outputs, ["x", "s"])(inputs)
    assert type(raised.value) is error_class and str(raised.value) == message


def test_three_names_with_two_tensors(staged):
    graph, outputs = staged
    graph.input("t", [])
    with pytest.raises(ValueError) as raised:
        graph._compile_cpu(outputs, ["x", "s", "t"])([tensor([1.0, 2.0]), tensor(1.0)])
    assert str(raised.value) == "staged program expects 3 inputs, got 2"


def float32_beside_float64():
    graph = mx.TensorTraceGraph()
    x, h = graph.input("x", [2]), graph.input("h", [2], mx.float32)
    return graph, [x * 2, h + 1]


def infinite_constant():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [2])
    return graph, [x - float("inf")]


def plain():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [2])
    return graph, [x * 2]


def only_float32():
    graph = mx.TensorTraceGraph()
    h = graph.input("h", [2], mx.float32)
    return graph, [h * 2]


INFINITE = ("CUDA backend does not support non-finite constants (node 1 is inf); use a finite bound instead, or "
            "run the function on the CPU")
FLOAT32 = ('CUDA precision="float64" cannot execute float32 node 1 (input): the float64 lowering runs every floating '
           "node in double; cast the value to float64 or use the default precision")


@pytest.mark.parametrize(
    "make, target, precision, op, message",
    [
        (plain, "mlx", None, "jit", "mlx target is unavailable in this build"),
        (plain, "mlx", "float64", "float64",
         'MLX has no float64 arithmetic; precision="float64" is supported on the CPU and CUDA'),
        (infinite_constant, "cuda", None, "constant", INFINITE),
        (infinite_constant, "cuda", "float64", "constant", INFINITE),
        (float32_beside_float64, "cuda", "float64", "float32", FLOAT32),
    ],
)
def test_compile_refusals(make, target, precision, op, message):
    graph, outputs = make()
    with pytest.raises(_errors.UnsupportedOperationError) as raised:
        graph._compile(outputs, [], target, 0, precision)
    assert (str(raised.value), raised.value.op, raised.value.device) == (message, op, target)


@pytest.mark.parametrize(
    "make, precision",
    [(plain, None), (plain, "float64"), (float32_beside_float64, None), (only_float32, "float64")],
)
def test_cuda_compiles_reach_the_driver(make, precision):
    graph, outputs = make()
    with pytest.raises(ValueError) as raised:
        graph._compile(outputs, [], target="cuda", precision=precision)
    assert type(raised.value) is ValueError and str(raised.value) == CUDA_DRIVER


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda g, o, other: g._compile(o, [], "CPU"), ValueError, "unknown compilation target"),
        (lambda g, o, other: g._compile(o, [], "cpu", 0, "float32"), ValueError,
         'precision must be None or "float64", got "float32"'),
        (lambda g, o, other: g._compile(o, [], "cpu", 0, 'f"\n'), ValueError,
         'precision must be None or "float64", got "f\\"\\n"'),
        (lambda g, o, other: g._compile([], []), ValueError, "execution plan requires at least one output"),
        (lambda g, o, other: g._compile_cpu([], []), ValueError, "execution plan requires at least one output"),
        # Ownership is checked first, even with an invalid target.
        (lambda g, o, other: g._compile([other], [], "CPU"), ValueError, ESCAPED_OUTPUT),
        (lambda g, o, other: g._compile_cpu([o[0], other], []), ValueError, ESCAPED_OUTPUT),
        (lambda g, o, other: g._as_program([other]), ValueError, ESCAPED_OUTPUT),
        (lambda g, o, other: g._compile(o, "x"), TypeError, "_compile() argument 'input_names': expected a sequence, got str"),
        (lambda g, o, other: g._compile(o, [], "cpu", -1), OverflowError,
         "_compile() argument 'device_ordinal': expected a non-negative integer"),
        (lambda g, o, other: g._compile([1], []), TypeError, "_compile() argument 'outputs[0]': expected TraceTensor, got int"),
        (lambda g, o, other: g._compile(o, [], "cpu", 0, 64), TypeError, "_compile() argument 'precision': expected str, got int"),
    ],
)
def test_staged_failures(call, error_class, message):
    graph, outputs = plain()
    other = mx.TensorTraceGraph().input("z", [2])
    with pytest.raises(error_class) as raised:
        call(graph, outputs, other)
    assert type(raised.value) is error_class and str(raised.value) == message


def test_as_program(staged):
    graph, outputs = staged
    program = graph._as_program(outputs)
    assert type(program) is mx.Program
    assert program.output_shapes == [[2], [2], [2]]
    results = program.compile()({"x": tensor([1.0, 2.0]), "s": tensor(2.0)})
    assert [r.to_flat_list() for r in results] == [[2.0, 4.0], [2.0, 3.0], [2.0, 4.0]]


def test_staged_executable_is_not_registered():
    graph, outputs = plain()
    cls = type(graph._compile_cpu(outputs, ["x"]))
    assert cls.__module__ == "morvex._morvex" and not hasattr(mx, "StagedExecutable")
    assert cls.__doc__.startswith("A multi-output program compiled for the v0.2 transforms.")
    assert cls.node_count.__doc__ == "Number of nodes in the frozen plan (after DCE and structural CSE)."
    with pytest.raises(TypeError):
        cls()
