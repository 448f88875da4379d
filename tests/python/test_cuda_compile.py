"""Compiling for "cuda" on a machine without the CUDA driver: every program first meets the
checks that need no device (a non-finite constant anywhere, the region programs of loops
that run from the host included, a float32 value under precision "float64"), then the
driver probe, which fails with its install advice whatever the program holds (the device
programs, the fast paths, conditionals and loops are never reached). The argument errors
of `compile` are those of any other target."""

import pytest

from morvex import _errors
from morvex import _morvex as mx

CUDA_DRIVER = (
    'CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use device="cuda"'
)


def driver_missing():
    """Whether this process cannot load the CUDA driver: what a compile for "cuda" says first."""
    try:
        mx.Compiler().trace(lambda x: x, [("x", [1])]).compile("cuda")
    except ValueError as error:
        return str(error) == CUDA_DRIVER
    return False


pytestmark = pytest.mark.skipif(not driver_missing(), reason="a CUDA driver is installed here")


def non_finite(value):
    return (f"CUDA backend does not support non-finite constants (node {{}} is {value}); use a finite bound "
            "instead, or run the function on the CPU")


def fori_region(x, w):
    return mx.tensor_fori_loop_region(0, 4, lambda i, c, w: (c @ w).tanh() + c.sum() * 0.1, x, [w])


def scan_region(x, w):
    carry, outputs = mx.tensor_scan_region(0, 3, lambda i, c, w: ((c @ w).tanh(), c.sum()), x, [w])
    return carry.sum() + outputs.sum()


def while_region(x, w):
    return mx.tensor_while_loop_region(lambda c, w: c.sum() < 10.0, lambda c, w: c @ w + 1.0, x, [w])


def cond_in_a_loop(x):
    def step(i, c):
        return mx.tensor_cond(c.sum() > 0.0, lambda c: c * 2.0, lambda c: c - 1.0, [c])
    return mx.tensor_fori_loop_region(0, 2, step, x, [])


LOOP_INPUTS = [("x", [2, 2]), ("w", [2, 2])]

# (name, function, input declarations): programs of every shape the back end tells apart.
PROGRAMS = [
    ("element-wise chain", lambda x, y: (x * y + 0.5).tanh() - y, [("x", [3, 4]), ("y", [4])]),
    ("dense tanh layer", lambda x, w, b: (x @ w + b).tanh(), [("x", [2, 3]), ("w", [3, 4]), ("b", [1, 4])]),
    ("bias first", lambda x, w, b: (b + x @ w).tanh(), [("x", [2, 3]), ("w", [3, 4]), ("b", [1, 4])]),
    ("reduction", lambda x: (x * x).sum(), [("x", [257])]),
    ("conditional", lambda p, x: mx.tensor_cond(p, lambda x: x * 2.0, lambda x: x - 1.0, [x]),
     [("p", [], mx.bool_), ("x", [3])]),
    ("counted loop", lambda x: mx.tensor_fori_loop(0, 4, lambda i, c: c * 0.5 + 1.0, x), [("x", [2])]),
    ("counted loop region with a matrix product", fori_region, LOOP_INPUTS),
    ("scan region", scan_region, LOOP_INPUTS),
    ("while loop region", while_region, LOOP_INPUTS),
    ("conditional in a loop region", cond_in_a_loop, [("x", [3])]),
    ("float32 values", lambda h: h * 2.0, [("h", [5], mx.float32)]),
    ("an input as output", lambda x: x, [("x", [2])]),
]


@pytest.mark.parametrize("name, function, specs", PROGRAMS, ids=[p[0] for p in PROGRAMS])
@pytest.mark.parametrize("ordinal", [0, 3])
def test_every_program_reaches_the_driver_probe(name, function, specs, ordinal):
    program = mx.Compiler().trace(function, specs)
    with pytest.raises(ValueError) as raised:
        program.compile("cuda", ordinal)
    assert type(raised.value) is ValueError and str(raised.value) == CUDA_DRIVER


def outputs_of(function, specs):
    graph = mx.TensorTraceGraph()
    tracers = [graph.input(*spec) for spec in specs]
    outputs = function(*tracers)
    return graph, outputs if isinstance(outputs, list) else [outputs]


@pytest.mark.parametrize("name, function, specs", PROGRAMS, ids=[p[0] for p in PROGRAMS])
@pytest.mark.parametrize("precision", [None, "float64"])
def test_staged_programs_reach_the_driver_probe_at_either_precision(name, function, specs, precision):
    graph, outputs = outputs_of(function, specs)
    if precision == "float64" and name == "float32 values":
        pytest.skip("refused before the probe: see the refusals below")
    with pytest.raises(ValueError) as raised:
        graph._compile(outputs, [], "cuda", 0, precision)
    assert type(raised.value) is ValueError and str(raised.value) == CUDA_DRIVER


@pytest.mark.parametrize("function", [fori_region, scan_region], ids=["counted loop", "scan"])
def test_derivative_programs_of_loop_regions_reach_the_driver_probe(function):
    """Their reverse- and forward-mode loop nodes run from the host, and pass the checks."""
    program = mx.Compiler().trace(function, LOOP_INPUTS)
    derived = list(program.vjp("cotangent").values()) + [program.jvp("x"), program.jvp("w")]
    for derivative in derived:
        with pytest.raises(ValueError) as raised:
            derivative.compile("cuda")
        assert type(raised.value) is ValueError and str(raised.value) == CUDA_DRIVER


def infinite_in_a_branch(p, x):
    return mx.tensor_cond(p, lambda x: x * 2.0, lambda x: x + float("-inf"), [x]) * 3.0


def nan_in_a_loop(x):
    return mx.tensor_fori_loop(0, 3, lambda i, c: c * float("nan"), x)


def nan_in_a_loop_region(x, w):
    return mx.tensor_fori_loop_region(0, 3, lambda i, c, w: (c @ w) * float("nan") + c.sum(), x, [w])


# (name, function, input declarations, precision, op, message): refused before the probe,
# with the refused operation; the message's node ids are those of the plan that holds it.
REFUSALS = [
    ("infinite constant", lambda x: x + float("inf"), [("x", [2])], None, "constant", non_finite("inf").format(1)),
    ("in a branch", infinite_in_a_branch, [("p", [], mx.bool_), ("x", [3])], None, "constant",
     non_finite("-inf").format(1)),
    ("in a loop body", nan_in_a_loop, [("x", [2])], "float64", "constant", non_finite("NaN").format(1)),
    ("in a host-driven loop region", nan_in_a_loop_region, LOOP_INPUTS, None, "constant",
     non_finite("NaN").format(3) + " (in the host-driven loop region of Fori node 2, derived from its body)"),
    ("float32 under float64", lambda x, h: x * 2.0 + h.astype(mx.float64), [("x", [2]), ("h", [2], mx.float32)],
     "float64", "float32",
     'CUDA precision="float64" cannot execute float32 node 1 (input): the float64 lowering runs every floating '
     "node in double; cast the value to float64 or use the default precision"),
]


@pytest.mark.parametrize("name, function, specs, precision, op, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_checks_come_before_the_driver(name, function, specs, precision, op, message):
    graph, outputs = outputs_of(function, specs)
    with pytest.raises(_errors.UnsupportedOperationError) as raised:
        graph._compile(outputs, [], "cuda", 0, precision)
    assert (str(raised.value), raised.value.op, raised.value.device) == (message, op, "cuda")
    # The `Compiler` entry reports the same check as a plain ValueError.
    if precision is None:
        with pytest.raises(ValueError) as raised:
            mx.Compiler().trace(function, specs).compile("cuda")
        assert type(raised.value) is ValueError and str(raised.value) == message


@pytest.mark.parametrize(
    "args, kwargs, error_class, message",
    [
        (("gpu",), {}, ValueError, "target must be one of 'cpu', 'cuda', or 'mlx'"),
        (("cuda", -1), {}, OverflowError, "compile() argument 'device_ordinal': expected a non-negative integer"),
        (("cuda", 2**64), {}, OverflowError, "compile() argument 'device_ordinal': integer does not fit in 64 bits"),
        (("cuda", "0"), {}, TypeError, "compile() argument 'device_ordinal': expected int, got str"),
        (("cuda", 0, 1), {}, TypeError, "compile() takes at most 2 arguments (3 given)"),
        ((), {"target": "cuda", "device": 0}, TypeError, "compile() got an unexpected keyword argument 'device'"),
    ],
)
def test_argument_errors(args, kwargs, error_class, message):
    program = mx.Compiler().trace(lambda x: x * 2, [("x", [2])])
    with pytest.raises(error_class) as raised:
        program.compile(*args, **kwargs)
    assert type(raised.value) is error_class and str(raised.value) == message


def test_the_target_stays_available():
    assert mx.Compiler().capability("cuda") is True
