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
