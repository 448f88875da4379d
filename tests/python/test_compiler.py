"""The ahead-of-time path: `Compiler.trace` of a Python function, `Program` inspection and
compilation, `Executable` runs on dicts of eager tensors, with NumPy as the oracle."""

import numpy as np
import pytest

from morvex import _errors
from morvex import _morvex as mx

F32, F64, BOOL = mx.float32, mx.float64, mx.bool_
NUMPY = {F32: np.float32, F64: np.float64, BOOL: np.bool_}

CUDA_DRIVER = (
    'CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use device="cuda"'
)
MLX_RUN = "MLX backend is unavailable: build morvex on macOS with mlx feature on"
SINGLE_OUTPUT_ONLY = (
    "Program transforms require a single-output Compiler.trace program; use Python transforms before "
    "lowering a multi-output function"
)
UNKNOWN_TARGET = "target must be one of 'cpu', 'cuda', or 'mlx'"


def tensor(array):
    """An eager tensor of the array's values, shape and dtype."""
    array = np.asarray(array)
    dtype = {np.dtype(np.float32): F32, np.dtype(np.float64): F64, np.dtype(np.bool_): BOOL}[array.dtype]
    return mx.Tensor(list(array.shape), array.astype(np.float64).ravel().tolist(), dtype)


def values(t):
    """The tensor's elements as a NumPy array of its shape and dtype."""
    return np.array(t.to_flat_list(), dtype=NUMPY[t.dtype]).reshape(t.shape)


def sample(shape, dtype=np.float64, seed=0):
    return np.random.default_rng(seed).uniform(-2, 2, size=shape).astype(dtype)


# (name, function, input declarations, NumPy function of the inputs, exact). Inputs are
# sampled per declaration; exact results are compared bit for bit, the others within a
# few float64 ulps (NumPy's tanh is not the C library's).
PROGRAMS = [
    ("identity", lambda x: x, [("x", [2, 3])], lambda x: x, True),
    ("broadcast arithmetic", lambda x, y: x * y + 1 - x / y, [("x", [2, 3]), ("y", [3])],
     lambda x, y: x * y + 1 - x / y, True),
    ("numbers on the left", lambda x: 2 - 3 * x, [("x", [4])], lambda x: 2 - 3 * x, True),
    ("float32 rounds every step", lambda x, y: x * y + 0.1, [("x", [3], F32), ("y", [3], F32)],
     lambda x, y: x * y + np.float32(0.1), True),
    ("integer power", lambda x: x ** 3, [("x", [5])], lambda x: x * x * x, True),
    ("scalar program", lambda a, b: a * b - a, [("a", []), ("b", [])], lambda a, b: a * b - a, True),
    ("comparison", lambda x, y: x < y, [("x", [2, 2]), ("y", [2])], lambda x, y: x < y, True),
    ("logical", lambda x: (x > 0.5) | (x < -0.5), [("x", [6])], lambda x: (x > 0.5) | (x < -0.5), True),
    ("tanh chain", lambda x: (x * 0.5).tanh() * x + x.tanh(), [("x", [3, 4])],
     lambda x: np.tanh(x * 0.5) * x + np.tanh(x), False),
    ("unused input", lambda x, unused: x + x, [("x", [2]), ("unused", [7])], lambda x, unused: x + x, True),
]


def run_case(declarations, seed=0):
    arrays = {}
    for i, declaration in enumerate(declarations):
        dtype = NUMPY[declaration[2]] if len(declaration) == 3 else np.float64
        arrays[declaration[0]] = sample(declaration[1], dtype, seed + i)
    return arrays


def expect_equal(got, want, exact):
    assert got.dtype == want.dtype and got.shape == want.shape
    if exact:
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)


@pytest.mark.parametrize("name, function, declarations, reference, exact", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_traced_programs_against_numpy(name, function, declarations, reference, exact):
    arrays = run_case(declarations)
    executable = mx.Compiler().trace(function, declarations).compile()
    inputs = {key: tensor(value) for key, value in arrays.items()}
    result = executable.evaluate(inputs)
    assert type(result) is mx.Tensor
    want = np.asarray(reference(*arrays.values()))
    expect_equal(values(result), want, exact)
    # The call slot is the same operation.
    expect_equal(values(executable(inputs)), want, exact)


@pytest.mark.parametrize("name, function, declarations, reference, exact", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_multi_output_programs_against_numpy(name, function, declarations, reference, exact):
    """The same programs as outputs of a staged graph, each twice and beside an input."""
    arrays = run_case(declarations, seed=7)
    graph = mx.TensorTraceGraph()
    tracers = [graph.input(*declaration) for declaration in declarations]
    out = function(*tracers)
    program = graph._as_program([out, tracers[0], out])
    results = program.compile().evaluate({key: tensor(value) for key, value in arrays.items()})
    assert type(results) is list and len(results) == 3
    want = np.asarray(reference(*arrays.values()))
    expect_equal(values(results[0]), want, exact)
    expect_equal(values(results[1]), arrays[declarations[0][0]], True)
    expect_equal(values(results[2]), want, exact)


def test_inputs_are_matched_by_name_in_any_order():
    executable = mx.Compiler().trace(lambda a, b: a - b, [("a", [2]), ("b", [2])]).compile()
    result = executable({"b": tensor([1.0, 2.0]), "a": tensor([10.0, 20.0]), "extra": tensor([0.0])})
    assert result.to_flat_list() == [9.0, 18.0]


def test_a_program_of_one_output_tracer_returns_a_list():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [2])
    results = graph._as_program([x + 1]).compile()({"x": tensor([1.0, 2.0])})
    assert [r.to_flat_list() for r in results] == [[2.0, 3.0]]


# ---- inspection -----------------------------------------------------------------------


def test_shapes_and_representations():
    compiler = mx.Compiler()
    identity = compiler.trace(lambda x: x, [("x", [2, 3])])
    assert identity.output_shape == [2, 3] and identity.output_shapes == [[2, 3]]
    assert repr(identity) == "Program(output_shape=[2, 3])"
    scalar = compiler.trace(lambda x: x.tanh(), [("x", ())])
    assert repr(scalar) == "Program(output_shape=[])" and scalar.output_shape == []

    graph = mx.TensorTraceGraph()
    x, s = graph.input("x", [2]), graph.input("s", [])
    program = graph._as_program([x * 2, s])
    assert program.output_shapes == [[2], []]
    assert repr(program) == "Program(output_shapes=[[2], []])"
    assert graph._as_program([]).output_shapes == []
    assert repr(graph._as_program([])) == "Program(output_shapes=[])"


def test_listings():
    traced = mx.Compiler().trace(lambda x: x * 2, [("x", [2], F32)])
    assert traced.lower_text() == (
        "%0 = input[name=x] : tensor<2xf32>\n"
        "%1 = constant[value=2] : tensor<f64>\n"
        "%2 = cast(%1) : tensor<f32>\n"
        "%3 = mul(%0, %2) : tensor<2xf32>"
    )
    graph = mx.TensorTraceGraph()
    x, s = graph.input("x", [2]), graph.input("s", [])
    x + s  # a node no output needs is listed too
    program = graph._as_program([x, s])
    assert program.lower_text() == (
        "%0 = input[name=x] : tensor<2xf64>\n"
        "%1 = input[name=s] : tensor<f64>\n"
        "%2 = add(%0, %1) : tensor<2xf64>\n"
        "outputs: [[2], []]\n"
    )
    # The program refers to its graph: later nodes are listed.
    x.tanh()
    assert program.lower_text().endswith("%3 = tanh(%0) : tensor<2xf64>\noutputs: [[2], []]\n")


def test_stablehlo_text():
    program = mx.Compiler().trace(lambda x, y: (x * y).tanh(), [("x", [2]), ("y", [2])])
    assert program.stablehlo_text() == (
        "module {\n"
        "  func.func @main(%arg0: tensor<2xf64> // x, %arg1: tensor<2xf64> // y) -> tensor<2xf64> {\n"
        "    %v2 = stablehlo.multiply %arg0, %arg1 : tensor<2xf64>\n"
        "    %v3 = stablehlo.tanh %v2 : tensor<2xf64>\n"
        "    return %v3 : tensor<2xf64>\n"
        "  }\n"
        "}\n"
    )
    with pytest.raises(ValueError, match="^StableHLO export does not yet support constant$"):
        mx.Compiler().trace(lambda x: x + 1, [("x", [2])]).stablehlo_text()


def test_executable_properties():
    executable = mx.Compiler().trace(lambda x, y: (x + y) * x - y, [("x", [2]), ("y", [2])]).compile()
    assert (executable.target, executable.node_count) == ("cpu", 5)
    assert repr(executable) == "Executable(target=cpu, node_count=5)"
    # Pruning and folding: the constant arithmetic and the unused input vanish.
    folded = mx.Compiler().trace(lambda x, unused: x * (2 + 3.0), [("x", [2]), ("unused", [2])]).compile()
    assert folded.node_count == 3


def test_capabilities():
    compiler = mx.Compiler()
    assert list(compiler.capabilities().items()) == [("cpu", True), ("cuda", True), ("mlx", False)]
    assert [compiler.capability(t) for t in ("cpu", "cuda", "mlx")] == [True, True, False]


# ---- targets ----------------------------------------------------------------------------


def test_mlx_traced_programs_compile_and_fail_to_run():
    executable = mx.Compiler().trace(lambda x: x + 1, [("x", [2])]).compile("mlx")
    assert executable.target == "mlx"
    assert repr(executable) == "Executable(target=mlx, node_count=3)"
    with pytest.raises(ValueError) as raised:
        executable({"x": tensor([1.0, 2.0])})
    assert type(raised.value) is ValueError and str(raised.value) == MLX_RUN


def infinite_bound(x):
    return x + float("inf")


def test_cuda_compiles_fail_before_device_work_or_at_the_driver():
    compiler = mx.Compiler()
    with pytest.raises(ValueError) as raised:
        compiler.trace(lambda x: x * 2, [("x", [2])]).compile("cuda", 1)
    assert type(raised.value) is ValueError and str(raised.value) == CUDA_DRIVER
    # The `Compiler` entry reports the check's message as a ValueError.
    with pytest.raises(ValueError) as raised:
        compiler.trace(infinite_bound, [("x", [2])]).compile("cuda")
    assert type(raised.value) is ValueError
    assert str(raised.value) == (
        "CUDA backend does not support non-finite constants (node 1 is inf); use a finite bound instead, or run "
        "the function on the CPU"
    )
    # The same program runs on the CPU.
    assert compiler.trace(infinite_bound, [("x", [1])]).compile()({"x": tensor([1.0])}).to_flat_list() == [np.inf]


def outputs_program(function, shape=(2,)):
    graph = mx.TensorTraceGraph()
    x = graph.input("x", list(shape))
    return graph._as_program([function(x)])


@pytest.mark.parametrize(
    "program, target, op, device, message",
    [
        (lambda: outputs_program(lambda x: x), "mlx", "compile", "mlx", "mlx target is unavailable in this build"),
        (lambda: outputs_program(infinite_bound), "cuda", "constant", "cuda",
         "CUDA backend does not support non-finite constants (node 1 is inf); use a finite bound instead, or "
         "run the function on the CPU"),
        (lambda: mx.TensorTraceGraph()._as_program([]), "cpu", "compile", None,
         "an inspection Program with no array outputs has no native executable; use Lowered.compile() to "
         "assemble constant outputs"),
    ],
)
def test_outputs_program_compile_refusals(program, target, op, device, message):
    with pytest.raises(_errors.UnsupportedOperationError) as raised:
        program().compile(target)
    assert (str(raised.value), raised.value.op, raised.value.device) == (message, op, device)


def test_outputs_program_for_cuda_fails_at_the_driver():
    with pytest.raises(ValueError) as raised:
        outputs_program(lambda x: x * 2).compile(target="cuda", device_ordinal=0)
    assert type(raised.value) is ValueError and str(raised.value) == CUDA_DRIVER


# ---- errors ------------------------------------------------------------------------------


def other_graph_tracer():
    return mx.TensorTraceGraph().input("z", [2])


@pytest.mark.parametrize(
    "function, declarations, error_class, message",
    [
        (lambda x: (x, x), [("x", [2])], TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: [x], [("x", [2])], TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: None, [("x", [2])], TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: 1.0, [("x", [2])], TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: mx.Tensor([2], [1, 2]), [("x", [2])], TypeError, "trace_tensor function must return a TraceTensor"),
        (lambda x: other_graph_tracer(), [("x", [2])], ValueError,
         "trace_tensor function returned a tensor from a different graph"),
        (lambda: other_graph_tracer(), [], ValueError, "trace_tensor function returned a tensor from a different graph"),
        (lambda x: x, [["x", [2]]], TypeError,
         "tensor input spec must be (name, shape) or (name, shape, dtype) with a morvex dtype"),
        (lambda x: x, [("x", [2], "f32")], TypeError,
         "tensor input spec must be (name, shape) or (name, shape, dtype) with a morvex dtype"),
        (lambda x: x, "xy", TypeError, "trace() argument 'input_specs': expected a sequence, got str"),
    ],
)
def test_trace_failures(function, declarations, error_class, message):
    with pytest.raises(error_class) as raised:
        mx.Compiler().trace(function, declarations)
    assert type(raised.value) is error_class and str(raised.value) == message


def test_a_rejected_declaration_stops_before_the_call():
    called = []

    def record(*args):
        called.append(args)
        return args[0]

    for declarations, message in [
        ([("x", [2]), ("x", [3])], 'input "x" already exists'),
        ([("x", [2, 0])], "tensor extents must be greater than zero"),
    ]:
        with pytest.raises(ValueError) as raised:
            mx.Compiler().trace(record, declarations)
        assert str(raised.value) == message
    assert called == []


def test_the_functions_own_exception_propagates():
    def broken(x):
        raise KeyError("mine")

    with pytest.raises(KeyError, match="mine"):
        mx.Compiler().trace(broken, [("x", [2])])


def test_traced_inputs_follow_declaration_order():
    seen = []

    def look(a, b, c):
        seen.extend([(t.node_id, t.shape, t.dtype) for t in (a, b, c)])
        return a

    program = mx.Compiler().trace(look, [("a", [2]), ("b", (), F32), ("c", [1, 2], BOOL)])
    assert seen == [(0, [2], F64), (1, [], F32), (2, [1, 2], BOOL)]
    assert program.lower_text().startswith("%0 = input[name=a] : tensor<2xf64>")


@pytest.mark.parametrize(
    "call, error_class, message",
    [
        (lambda p: p.compile("CPU"), ValueError, UNKNOWN_TARGET),
        (lambda p: p.compile("gpu", 0), ValueError, UNKNOWN_TARGET),
        (lambda p: p.compile(1), TypeError, "compile() argument 'target': expected str, got int"),
        (lambda p: p.compile("cpu", -1), OverflowError, "compile() argument 'device_ordinal': expected a non-negative integer"),
        (lambda p: mx.Compiler().capability("CPU"), ValueError, UNKNOWN_TARGET),
        (lambda p: p.compile().evaluate([]), TypeError, "evaluate() argument 'inputs': expected dict, got list"),
        (lambda p: p.compile()([]), TypeError, "__call__() argument 'inputs': expected dict, got list"),
        (lambda p: p.compile()({1: tensor([1.0, 2.0])}), TypeError,
         "__call__() argument 'inputs': expected str keys, got int"),
        (lambda p: p.compile()({"x": [1.0, 2.0]}), TypeError,
         "__call__() argument 'inputs[\"x\"]': expected Tensor, got list"),
        (lambda p: p.compile().evaluate({}), ValueError, 'missing input "x"'),
        (lambda p: p.compile().evaluate({"x": tensor([1.0, 2.0, 3.0])}), ValueError,
         'input "x" has shape [3], expected [2]'),
    ],
)
def test_compile_and_run_failures(call, error_class, message):
    program = mx.Compiler().trace(lambda x: x + 1, [("x", [2])])
    with pytest.raises(error_class) as raised:
        call(program)
    assert type(raised.value) is error_class and str(raised.value) == message


# Runs read the dict's tensors in place; every check keeps its message and its order: the
# dict's entries in the dict's order first, then the program's inputs in node order. More
# than four entries take another path through the binding, so some rows have six.
PAIR, TRIPLE = tensor([1.0, 2.0]), tensor([1.0, 2.0, 3.0])
EXTRAS = {f"unused{k}": PAIR for k in range(4)}


@pytest.mark.parametrize(
    "inputs, error_class, message",
    [
        ({}, ValueError, 'missing input "x"'),
        ({"y": PAIR}, ValueError, 'missing input "x"'),
        ({"x": PAIR, **EXTRAS}, ValueError, 'missing input "y"'),
        ({"y": TRIPLE, "x": PAIR}, ValueError, 'input "y" has shape [3], expected [2]'),
        ({"y": TRIPLE, "x": TRIPLE}, ValueError, 'input "x" has shape [3], expected [2]'),
        ({**EXTRAS, "y": PAIR, "x": TRIPLE}, ValueError, 'input "x" has shape [3], expected [2]'),
        ({"x": PAIR, "y": [1.0], 2: PAIR}, TypeError, "__call__() argument 'inputs[\"y\"]': expected Tensor, got list"),
        ({"x": PAIR, 2: PAIR, "y": [1.0]}, TypeError, "__call__() argument 'inputs': expected str keys, got int"),
        ({**EXTRAS, "x": PAIR, "y": 1.0}, TypeError, "__call__() argument 'inputs[\"y\"]': expected Tensor, got float"),
        ({"x": TRIPLE, "\ud800": PAIR}, UnicodeEncodeError, None),
    ],
)
@pytest.mark.parametrize("outputs", [1, 2])
def test_run_failures_of_two_input_programs_keep_their_order(inputs, error_class, message, outputs):
    if outputs == 1:
        executable = mx.Compiler().trace(lambda x, y: x * y, [("x", [2]), ("y", [2])]).compile()
    else:
        graph = mx.TensorTraceGraph()
        x, y = graph.input("x", [2]), graph.input("y", [2])
        executable = graph._as_program([x * y, x + y]).compile()
    with pytest.raises(error_class) as raised:
        executable(inputs)
    assert type(raised.value) is error_class
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "function, names",
    [
        (lambda x, y: x * y, "xy"),
        (lambda x, y: y - x, "xy"),
        (lambda c, x, y: mx.where(c, x, y), "cxy"),
        (lambda x, y: (x * y).exp(), "xy"),
    ],
)
@pytest.mark.parametrize("order", ["declared", "reversed", "among_others"])
@pytest.mark.parametrize("dtype", [F32, F64])
def test_runs_read_the_dicts_tensors_whatever_their_order(function, names, order, dtype):
    arrays = {"c": sample([5]) > 0, "x": sample([5], NUMPY[dtype], 1), "y": sample([5], NUMPY[dtype], 2)}
    arrays["x"][0], arrays["y"][1] = np.nan, -0.0
    declarations = [(k, [5], BOOL if k == "c" else dtype) for k in names]
    executable = mx.Compiler().trace(function, declarations).compile()
    given = {k: tensor(arrays[k]) for k in names}
    expected = values(function(*given.values()))
    if order == "reversed":
        given = dict(reversed(given.items()))
    elif order == "among_others":
        given = {**EXTRAS, **given, "later": tensor(arrays["x"])}
    assert values(executable(given)).tobytes() == expected.tobytes()


def test_a_tensor_of_another_dtype_is_converted_as_before():
    executable = mx.Compiler().trace(lambda x, y: x * y, [("x", [3], F64), ("y", [3], F64)]).compile()
    x, y = sample([3], np.float32), sample([3])
    got = executable({"x": tensor(x), "y": tensor(y)})
    assert got.dtype == F64 and values(got).tobytes() == (x.astype(np.float64) * y).tobytes()


def test_a_run_keeps_its_inputs_while_another_thread_empties_the_dict():
    # Large enough for the run to give up the interpreter lock; the other thread drops the
    # dict's only references to the tensors meanwhile.
    import threading

    n = 1 << 15
    x, y = sample([n], np.float64, 3), sample([n], np.float64, 4)
    executable = mx.Compiler().trace(lambda x, y: x * y, [("x", [n]), ("y", [n])]).compile()
    expected = (x * y).tobytes()
    for _ in range(20):
        inputs = {"x": mx.Tensor._from_buffer(x.copy()), "y": mx.Tensor._from_buffer(y.copy())}
        started = threading.Event()

        def empty():
            started.wait()
            inputs.clear()

        other = threading.Thread(target=empty)
        other.start()
        started.set()
        got = executable(inputs)
        other.join()
        assert np.asarray(got).tobytes() == expected


@pytest.mark.parametrize("member", ["output_shape", "stablehlo_text"])
def test_members_that_need_a_traced_program(member):
    program = outputs_program(lambda x: x)
    with pytest.raises(_errors.UnsupportedOperationError) as raised:
        value = getattr(program, member)
        value() if callable(value) else value
    assert (str(raised.value), raised.value.op, raised.value.device) == (SINGLE_OUTPUT_ONLY, member, None)


@pytest.mark.parametrize("cls", [mx.Program, mx.Executable])
def test_programs_and_executables_come_only_from_methods(cls):
    with pytest.raises(TypeError):
        cls()


# ---- snapshots ----------------------------------------------------------------------------


def test_executables_do_not_see_later_recording():
    graph = mx.TensorTraceGraph()
    x = graph.input("x", [2])
    y = x * 2
    program = graph._as_program([y])
    executable = program.compile()
    staged = graph._compile([y], ["x"])
    count = executable.node_count
    # Later nodes, even ones of the same outputs' graph, change neither executable.
    (y + 1).tanh()
    assert (executable.node_count, staged.node_count) == (count, count)
    assert executable({"x": tensor([1.0, 2.0])})[0].to_flat_list() == [2.0, 4.0]
    assert "%5 = tanh(%4) : tensor<2xf64>\noutputs: [[2]]\n" in program.lower_text()  # the listing grows

    # A traced program's graph grows through a tracer the function kept.
    kept = []
    traced = mx.Compiler().trace(lambda x: kept.append(x) or x * 3, [("x", [1])])
    compiled = traced.compile()
    kept[0].tanh()
    assert traced.lower_text().endswith("%3 = tanh(%0) : tensor<1xf64>")
    assert compiled.node_count == 3
    assert compiled({"x": tensor([2.0])}).to_flat_list() == [6.0]
