"""The module's registered names, their order, and the text signatures and documentation
of the classes registered so far."""

import inspect
import subprocess
import sys

import pytest

import morvex
from morvex import _morvex

# Every name the module lists in __all__, in registration order.
REGISTRATION_TABLE = [
    "Compiler", "Program", "Executable", "dtype", "float32", "float64", "bool_",
    "greater", "greater_equal", "less", "less_equal", "equal", "not_equal",
    "logical_and", "logical_or", "logical_not", "isnan", "isfinite",
    "Tensor", "TensorView", "TensorTraceGraph", "TraceTensor",
    "TensorCudaAdamOptimizer", "TensorMlxAdamOptimizer",
    "tensor_cond", "tensor_fori_loop", "tensor_fori_loop_region", "tensor_while_loop_region",
    "tensor_scan_region", "tensor_scan", "tensor_value_and_grad_data_parallel_cuda_fn",
    "where", "concat", "stack", "einsum",
]
TRANSFORM_LAYER = ["jit", "grad", "value_and_grad", "vjp", "jvp", "vmap", "jacobian", "hessian", "custom_vjp",
                   "custom_jvp", "checkpoint", "array", "linalg"]
REGISTERED = ["Compiler", "Program", "Executable", "dtype", "float32", "float64", "bool_",
              "greater", "greater_equal", "less", "less_equal", "equal", "not_equal",
              "logical_and", "logical_or", "logical_not", "isnan", "isfinite",
              "Tensor", "TensorView", "TensorTraceGraph", "TraceTensor", "tensor_cond", "tensor_fori_loop",
              "tensor_fori_loop_region", "tensor_while_loop_region", "tensor_scan_region", "tensor_scan",
              "where", "concat", "stack", "einsum"]


def test_all_lists_the_registered_names_in_table_order():
    listed = _morvex.__all__
    assert set(REGISTERED) <= set(listed)
    assert listed == [name for name in REGISTRATION_TABLE if name in listed]
    # The package adds its transform layer after the extension's names.
    assert morvex.__all__ == listed + TRANSFORM_LAYER
    for name in listed:
        assert getattr(morvex, name) is getattr(_morvex, name)


def test_version_and_unregistered_classes():
    assert _morvex.__version__ == "1.0.0" and "__version__" not in _morvex.__all__
    for name in ["StagedExecutable", "CustomRule", "TensorCudaDataParallelValueAndGradFunction"]:
        assert not hasattr(_morvex, name)


def test_dtype_constants_are_instances_of_the_class():
    for name, code_name in [("float32", "float32"), ("float64", "float64"), ("bool_", "bool")]:
        constant = getattr(_morvex, name)
        assert type(constant) is _morvex.dtype
        assert constant.name == code_name


@pytest.mark.parametrize(
    "routine, signature",
    [
        (_morvex.Tensor, "(shape, data, dtype=None)"),
        (_morvex.TensorTraceGraph, "()"),
        (_morvex.TensorTraceGraph.input, "($self, name, shape=None, dtype=None)"),
        (_morvex.TensorTraceGraph._begin_trace, "($self)"),
        (_morvex.TensorTraceGraph._end_trace, "($self)"),
        (_morvex.TensorTraceGraph._lift, "($self, tensor)"),
        (_morvex.TensorTraceGraph._tracing, "()"),
        (_morvex.TensorTraceGraph._constant, "($self, value)"),
        (_morvex.TensorTraceGraph._compile_cpu, "($self, outputs, input_names)"),
        (_morvex.TensorTraceGraph._compile,
         '($self, outputs, input_names, target="cpu", device_ordinal=0, precision=None)'),
        (_morvex.TensorTraceGraph._as_program, "($self, outputs)"),
        (_morvex.TensorTraceGraph._inline, "($self, input_names, bindings, outputs)"),
        (_morvex.TensorTraceGraph._inline_batched, "($self, input_names, bindings, mapped, batch_size, outputs)"),
        (_morvex.Compiler, "()"),
        (_morvex.Compiler.trace, "($self, function, input_specs)"),
        (_morvex.Compiler.capability, "($self, target)"),
        (_morvex.Compiler.capabilities, "($self)"),
        (_morvex.Program.lower_text, "($self)"),
        (_morvex.Program.stablehlo_text, "($self)"),
        (_morvex.Program.compile, '($self, target="cpu", device_ordinal=0)'),
        (_morvex.Executable.evaluate, "($self, inputs)"),
        (_morvex.TraceTensor.add, "($self, rhs)"),
        (_morvex.TraceTensor.gt, "($self, rhs)"),
        (_morvex.TraceTensor.not_equal, "($self, rhs)"),
        (_morvex.TraceTensor.logical_or, "($self, rhs)"),
        (_morvex.TraceTensor.logical_not, "($self)"),
        (_morvex.tensor_cond, "(predicate, on_true, on_false, operands)"),
        (_morvex.tensor_fori_loop, "(lower, upper, body, init)"),
        (_morvex.tensor_fori_loop_region, "(lower, upper, body, init, operands)"),
        (_morvex.tensor_while_loop_region, "(cond, body, init, operands)"),
        (_morvex.tensor_scan_region, "(lower, upper, body, init, operands)"),
        (_morvex.tensor_scan, "(length, body, init)"),
        (_morvex.stack, "(tensors, axis=0)"),
    ],
)
def test_text_signatures(routine, signature):
    assert routine.__text_signature__ == signature


def test_documentation():
    graph = _morvex.TensorTraceGraph
    assert graph.__doc__ == ""  # only the text signature, which __text_signature__ holds
    assert graph.input.__doc__ == (
        "Adds an input when `shape` is given (`dtype` defaults to float64), or\n"
        "returns the existing input `name` otherwise."
    )
    assert graph._lift.__doc__ == (
        "A result of the traced function as a tracer of this graph: a tracer\n"
        "of an enclosing trace becomes a capture input, and a tracer of any\n"
        "other graph raises `TracerError`."
    )
    assert graph._begin_trace.__doc__.startswith(
        "Marks this graph as a trace in progress of a v0.2 transform, so\n"
        "tracers of the traces enclosing it are lifted into it as capture\ninputs"
    )
    assert graph._tracing.__doc__ == "Whether a trace of a v0.2 transform is in progress on this thread."
    assert graph._node_count.__doc__ == "Number of nodes in the graph, including nodes no output depends on."
    assert graph._has_f32_nodes.__doc__ is None
    tracer = _morvex.TraceTensor
    assert tracer.__doc__ is None
    assert tracer.greater.__doc__ == (
        "Elementwise `self > rhs` as a `bool` tensor (unlike `gt`, which keeps\n"
        "returning a 0/1 float mask)."
    )
    assert tracer.add.__doc__ is None
    assert tracer._batched.__doc__ == "Whether the tracer carries a `vmap` batch axis."
    assert _morvex.Tensor.__doc__ == (
        "Eager host tensor with physical storage matching its logical dtype.\n"
        "Every op evaluates the Tensor IR nodes that a trace of it records with the\n"
        "core's CPU evaluator, so eager results, dtypes, weak types, and errors are\n"
        "those of CPU `jit`. Python scalars are weak operands, and a `bool` tensor\n"
        "holds `0.0`/`1.0` and follows the Tensor IR promotion rule."
    )
    assert inspect.signature(_morvex.Tensor).parameters["dtype"].default is None
    assert _morvex.Compiler.__doc__ == ""  # only the text signature
    assert _morvex.Program.__doc__ is None and _morvex.Executable.__doc__ is None
    assert _morvex.Program.stablehlo_text.__doc__ == (
        "The program in the StableHLO inspection subset (single-output\nprograms only); not an execution path."
    )
    assert graph._compile.__doc__.startswith(
        "Compiles the ordered v0.2 output program for an explicitly selected backend."
    )
    assert graph._compile_cpu.__doc__ == "`compile_cpu_many` for `morvex._transforms`."
    assert graph._as_program.__doc__ is None
    assert inspect.signature(graph._compile).parameters["target"].default == "cpu"
    first_sentences = {
        "tensor_cond": "Traces a lazy scalar conditional into the parent Tensor IR.",
        "tensor_fori_loop": "Statically unrolls a differentiable loop into the current Tensor IR.",
        "tensor_fori_loop_region": "Traces a fixed-bounds loop body once into a runtime Tensor IR region.",
        "tensor_while_loop_region": "Traces a data-dependent loop into one runtime Tensor IR region.",
        "tensor_scan_region": "Traces a fixed-bounds carry/output scan body once into a runtime Tensor IR\nregion.",
    }
    for name, sentence in first_sentences.items():
        assert getattr(_morvex, name).__doc__.startswith(sentence + "\n\n"), name
    assert _morvex.tensor_scan.__doc__ == "Statically unrolls a carry/output scan into the current Tensor IR."


@pytest.mark.parametrize("cls", [_morvex.TraceTensor, _morvex.dtype, _morvex.Program, _morvex.Executable])
def test_classes_without_constructor_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


def test_import_loads_no_gpu_library(tmp_path):
    code = (
        "import morvex\n"
        "maps = open('/proc/self/maps').read()\n"
        "print(any(name in maps for name in ('libcuda', 'libnvrtc', 'libcudart')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert out.stdout.strip() == "False"
