"""The device trainer entries on a machine without a GPU: every argument check in its
order, then the driver-unavailable message (CUDA) or the MLX-unavailable message (MLX).
What a trainer does once compiled is tested over the emulated device in C++."""

import pytest

import morvex as mx
from morvex import _errors, _morvex

CUDA_DRIVER = (
    'CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use device="cuda"'
)
MLX_UNAVAILABLE = "MLX backend is unavailable: build morvex on macOS with mlx feature on"
INFINITE = ("CUDA backend does not support non-finite constants (node 4 is inf); use a finite bound instead, or "
            "run the function on the CPU")


def traced(kind="plain"):
    """A traced loss over inputs w and x (and a float32 input h for "float32")."""
    graph = mx.TensorTraceGraph()
    w, x = graph.input("w", [3]), graph.input("x", [3])
    if kind == "vector":
        return w * x
    if kind == "infinite":
        return (w * x).sum() - float("inf")
    if kind == "float32":
        return (w * x).sum() + graph.input("h", [], mx.float32).astype(mx.float64)
    return (w * x).sum()


def values():
    return {"w": mx.Tensor([3], [1.0, 2.0, 3.0]), "x": mx.Tensor([3], [0.5, 0.5, 0.5])}


CUDA_VALID = dict(loss=None, parameter_names=["w"], inputs={}, retained_input_names=[], optimizer="adam",
                  learning_rate=0.1, beta1=0.9, beta2=0.999, epsilon=1e-8, weight_decay=0.0, clip_norm=None,
                  precision=None, device_ordinal=0)


def cuda_call(loss="plain", **changes):
    arguments = dict(CUDA_VALID, loss=traced(loss) if isinstance(loss, str) else loss, inputs=values())
    arguments.update(changes)
    return _morvex._cuda_trainer_optimizer(**arguments)


def mlx_call(loss="plain", **changes):
    arguments = {k: v for k, v in CUDA_VALID.items() if k not in ("precision", "device_ordinal")}
    arguments.update(loss=traced(loss) if isinstance(loss, str) else loss, inputs=values())
    arguments.update(changes)
    return _morvex._mlx_trainer_optimizer(**arguments)


EAGER = mx.Tensor([], [1.0])


@pytest.mark.parametrize(
    "changes, error, message",
    [
        # The binding layer first: a str is no sequence of names, None no dict.
        (dict(loss=1, parameter_names="w"), TypeError,
         "_cuda_trainer_optimizer() argument 'parameter_names': expected a sequence, got str"),
        (dict(loss=1, inputs=None), TypeError, "_cuda_trainer_optimizer() argument 'inputs': expected dict, got NoneType"),
        (dict(loss=1, clip_norm="1"), TypeError, "_cuda_trainer_optimizer() argument 'clip_norm': expected float, got str"),
        (dict(loss=1, device_ordinal=-1), OverflowError,
         "_cuda_trainer_optimizer() argument 'device_ordinal': expected a non-negative integer"),
        # Then the settings, before the precision and the loss.
        (dict(loss=1, optimizer="Adam", precision="Float64"), ValueError,
         'device optimizer must be "adam" or "sgd", got "Adam"'),
        (dict(loss=1, learning_rate=float("nan"), precision="Float64"), ValueError,
         "device optimizer learning_rate must be finite and nonnegative"),
        (dict(loss=1, clip_norm=0.0), ValueError, "device optimizer clip_norm must be positive and finite"),
        (dict(loss=1, beta1=1.0), ValueError, "device Adam beta1 and beta2 must be in [0, 1)"),
        (dict(loss=1, precision="Float64"), ValueError, 'precision must be None or "float64", got "Float64"'),
        (dict(loss=1, precision="float32"), ValueError, 'precision must be None or "float64", got "float32"'),
        (dict(loss=EAGER), TypeError, "Trainer loss must be a TraceTensor"),
        # The value-and-gradient program.
        (dict(parameter_names=[], loss="vector"), ValueError, "CUDA value-and-grad requires at least one parameter name"),
        (dict(loss="vector"), ValueError, "CUDA value-and-grad requires a scalar output, got shape [3]"),
        (dict(parameter_names=["w", "w"]), ValueError, 'duplicate parameter name "w"'),
        (dict(parameter_names=["v"]), ValueError, 'parameter "v" is not declared in the loss trace'),
        # The compile: without a precision every failure is a plain ValueError.
        (dict(loss="infinite"), ValueError, INFINITE),
        (dict(), ValueError, CUDA_DRIVER),
        (dict(precision="float64", optimizer="sgd", beta1=7.0), ValueError, CUDA_DRIVER),
        (dict(precision="float64", device_ordinal=3), ValueError, CUDA_DRIVER),
    ],
)
def test_cuda_trainer_checks_in_order(changes, error, message):
    with pytest.raises(error) as raised:
        cuda_call(**changes)
    assert type(raised.value) is error and str(raised.value) == message


@pytest.mark.parametrize(
    "loss, op, message",
    [
        ("infinite", "constant", INFINITE),
        ("float32", "float32",
         'CUDA precision="float64" cannot execute float32 node 4 (input): the float64 lowering runs every floating '
         "node in double; cast the value to float64 or use the default precision"),
    ],
)
def test_cuda_trainer_float64_refusals_are_unsupported_operations(loss, op, message):
    with pytest.raises(_errors.UnsupportedOperationError) as raised:
        cuda_call(loss, precision="float64")
    assert (str(raised.value), raised.value.op, raised.value.device) == (message, op, "cuda")


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(loss=1, parameter_names="w"), TypeError,
         "_mlx_trainer_optimizer() argument 'parameter_names': expected a sequence, got str"),
        (dict(loss=1, inputs=[]), TypeError, "_mlx_trainer_optimizer() argument 'inputs': expected dict, got list"),
        (dict(loss=1, optimizer="sgd ", learning_rate=-1.0), ValueError,
         'device optimizer must be "adam" or "sgd", got "sgd "'),
        (dict(loss=1, weight_decay=-0.5), ValueError, "device AdamW weight_decay must be finite and nonnegative"),
        (dict(loss=EAGER), TypeError, "Trainer loss must be a TraceTensor"),
        # No names wins over the shape, as in the CUDA builder.
        (dict(parameter_names=[], loss="vector"), ValueError, "MLX value-and-grad requires at least one parameter name"),
        (dict(loss="vector"), ValueError, "MLX value-and-grad requires a scalar output, got shape [3]"),
        (dict(parameter_names=["v"]), ValueError, 'parameter "v" is not declared in the loss trace'),
        # The values are converted after the compile, which accepts the mlx target.
        (dict(inputs={1: EAGER}), TypeError, "_mlx_trainer_optimizer() argument 'inputs': expected str keys, got int"),
        (dict(inputs={"w": 1.0}), TypeError,
         "_mlx_trainer_optimizer() argument 'inputs[\"w\"]': expected Tensor, got float"),
        (dict(inputs={"__morvex_mlx_loss_cotangent": EAGER}), ValueError,
         'Trainer reserves input name "__morvex_mlx_loss_cotangent"'),
        # The CUDA seed's name is an ordinary input here.
        (dict(inputs={"__morvex_loss_cotangent": EAGER}), ValueError, MLX_UNAVAILABLE),
        (dict(clip_norm=1.0, weight_decay=0.01), ValueError, MLX_UNAVAILABLE),
        (dict(loss="infinite"), ValueError, MLX_UNAVAILABLE),
    ],
)
def test_mlx_trainer_checks_in_order_then_reports_mlx_unavailable(changes, error, message):
    with pytest.raises(error) as raised:
        mlx_call(**changes)
    assert type(raised.value) is error and str(raised.value) == message


def test_trainer_entries_and_classes():
    cuda, mlx = _morvex._cuda_trainer_optimizer, _morvex._mlx_trainer_optimizer
    assert cuda.__text_signature__ == (
        "(loss, parameter_names, inputs, retained_input_names, optimizer, learning_rate, beta1, beta2, epsilon, "
        "weight_decay, clip_norm, precision, device_ordinal)")
    assert cuda.__doc__ == (
        'The executor behind `morvex.optim.Trainer(..., device="cuda")`.\n\n'
        "It takes the full device optimizer configuration (`optimizer` is\n"
        '`"adam"` or `"sgd"`; a nonzero `weight_decay` makes Adam AdamW) and\n'
        "`jit`'s `precision`, and keeps the hyperparameters in float64. It is\n"
        "private: `Trainer` is the public entry.")
    assert mlx.__text_signature__ == (
        "(loss, parameter_names, inputs, retained_input_names, optimizer, learning_rate, beta1, beta2, epsilon, "
        "weight_decay, clip_norm)")
    assert mlx.__doc__ == (
        'The executor behind `morvex.optim.Trainer(..., device="mlx")`, with the\n'
        "full device optimizer configuration (see `_cuda_trainer_optimizer`). MLX\n"
        "has no float64, so there is no `precision`; `Trainer` rejects it first.\n"
        "It is private: `Trainer` is the public entry.")
    for name in ["_cuda_trainer_optimizer", "_mlx_trainer_optimizer"]:
        assert name not in _morvex.__all__ and not hasattr(mx, name)
    rate_doc = "Learning rate of the next step; host schedules set it between steps."
    for cls, members in [(_morvex.TensorCudaAdamOptimizer, ["step", "learning_rate", "parameters",
                                                            "device_buffer_count", "loss"]),
                         (_morvex.TensorMlxAdamOptimizer, ["step", "learning_rate", "loss", "parameters"])]:
        assert cls.__doc__ is None
        assert set(members) <= set(vars(cls))
        assert cls.learning_rate.__doc__ == rate_doc
        assert cls.step.__text_signature__ == "($self, inputs=None)"
        assert cls.loss.__text_signature__ == "($self, inputs=None)"
        assert cls.parameters.__text_signature__ == "($self)"
        with pytest.raises(TypeError):
            cls()


# ---- tensor_value_and_grad_data_parallel_cuda_fn ------------------------------------------

DATA_PARALLEL = _morvex.tensor_value_and_grad_data_parallel_cuda_fn
SPECS = [("x", [8, 3]), ("w", [3])]


def data_parallel(function=None, specs=SPECS, parameters=["w"], mapped=["x"], ordinals=[0, 1], **keywords):
    return DATA_PARALLEL(function or (lambda x, w: (x * w).sum()), specs, parameters, mapped, ordinals, **keywords)


def raising(x, w):
    raise KeyError("from the loss")


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(mapped="x"), TypeError,
         "tensor_value_and_grad_data_parallel_cuda_fn() argument 'mapped_input_names': expected a sequence, got str"),
        (dict(ordinals=[0, -1]), OverflowError,
         "tensor_value_and_grad_data_parallel_cuda_fn() argument 'device_ordinals[1]': expected a non-negative integer"),
        # The reserved name comes before the ordinal count, which wins over the plan builder's.
        (dict(specs=SPECS + [("__morvex_loss_cotangent", [])], ordinals=[0]), ValueError,
         'tensor_value_and_grad_data_parallel_cuda_fn reserves input name "__morvex_loss_cotangent"'),
        (dict(ordinals=[0], reduction="Mean"), ValueError,
         "CUDA data-parallel value-and-grad requires at least two device ordinals"),
        (dict(reduction="Mean", mapped=[]), ValueError, "CUDA data-parallel reduction must be 'sum' or 'mean'"),
        (dict(mapped=[]), ValueError, "CUDA data-parallel value-and-grad requires at least one mapped input"),
        # A mapped parameter is refused before any declaration is looked at.
        (dict(specs=[("w", [3]), ("w", [3])], mapped=["w", "undeclared"]), ValueError,
         "CUDA data-parallel value-and-grad only supports replicated parameter gradients; mapped inputs cannot be "
         "requested parameters"),
        (dict(specs=[("w", [3]), ("w", [3])]), ValueError, 'duplicate CUDA data-parallel input name "w"'),
        (dict(mapped=["z", "x", "q", "x"]), ValueError,
         'CUDA data-parallel mapped inputs must be declared in input_specs: {"q", "x", "z"}'),
        (dict(specs=[("x", []), ("w", [3])]), ValueError,
         'CUDA data-parallel mapped input "x" must have rank at least one'),
        (dict(specs=[("x", [10, 3]), ("w", [3])], ordinals=[0, 1, 2, 3]), ValueError,
         'CUDA data-parallel mapped input "x" batch extent 10 is not divisible by 4 replicas'),
        # Then the trace, whose errors keep their type, and the program.
        (dict(function=raising), KeyError, "'from the loss'"),
        (dict(function=lambda x, w: 1.0), TypeError, "trace_tensor function must return a TraceTensor"),
        (dict(function=lambda x, w: x * w), ValueError, "CUDA value-and-grad requires a scalar output, got shape [4, 3]"),
        (dict(parameters=["v"]), ValueError, 'parameter "v" is not declared in the loss trace'),
        (dict(ordinals=[0, 0]), ValueError, "CUDA data-parallel device ordinals must be unique"),
        # Valid arguments on a machine without a driver.
        (dict(), ValueError, CUDA_DRIVER),
        (dict(reduction="sum", mapped=["x", "x"], ordinals=[3, 1]), ValueError, CUDA_DRIVER),
    ],
)
def test_data_parallel_checks_in_order(arguments, error, message):
    with pytest.raises(error) as raised:
        data_parallel(**arguments)
    assert type(raised.value) is error and str(raised.value) == message


def test_data_parallel_traces_once_with_per_replica_shapes():
    seen = []

    def loss(x, w, b):
        seen.append([(type(t).__name__, t.shape) for t in (x, w, b)])
        return (x * w).sum() + b.sum()

    with pytest.raises(ValueError, match="CUDA driver library is unavailable"):
        data_parallel(loss, specs=[("x", [8, 3]), ("w", [3]), ("b", [4, 2])], parameters=["w"], mapped=["x", "b"],
                      ordinals=[0, 1, 2, 3])
    assert seen == [[("TraceTensor", [2, 3]), ("TraceTensor", [3]), ("TraceTensor", [1, 2])]]


def test_data_parallel_entry_is_documented():
    assert DATA_PARALLEL.__text_signature__ == (
        '(function, input_specs, parameter_names, mapped_input_names, device_ordinals, reduction="mean")')
    assert DATA_PARALLEL.__doc__ == (
        "Creates a fixed-shape, single-node CUDA data-parallel value-and-gradient\n"
        "callable. Mapped inputs are split along axis zero; requested parameters must\n"
        "be replicated and are therefore the only gradients all-reduced by NCCL.")
