"""The package's `Trainer`: on the CPU bit for bit against a hand loop of the same updates
(SGD, Adam, AdamW, with and without clipping by the global norm, a frozen parameter and a
float32 one) and Adam and AdamW against NumPy over parameters of several shapes, its
errors, and the device paths reaching their entries."""

import math
import struct

import numpy as np
import pytest

import morvex as mx
from morvex.optim import Trainer

DRIVER = 'CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use device="cuda"'
MLX_UNAVAILABLE = "MLX backend is unavailable: build morvex on macOS with mlx feature on"


def loss_fn(p, d):
    # "unused" is a parameter the loss never reads.
    residual = p["w"] * d["x"] + p["b"].astype(mx.float64) - d["y"]
    return (residual * residual).sum()


def start():
    parameters = {"w": mx.Tensor([3], [0.5, -0.25, 1.0]), "b": mx.Tensor([3], [0.1, 0.2, -0.3], mx.float32),
                  "unused": mx.Tensor([2], [1.5, -2.0])}
    data = {"x": mx.Tensor([3], [1.0, 2.0, -1.5]), "y": mx.Tensor([3], [0.25, -1.0, 2.0])}
    return parameters, data


def values(tensor):
    return [float(x) for x in np.asarray(tensor).reshape(-1)]


def as_float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def hand_loop(steps, optimizer, learning_rate, weight_decay, clip_norm, beta1=0.9, beta2=0.999, epsilon=1e-8):
    """The updates written out on Python floats, element by element."""
    parameters, data = start()
    p = {name: values(t) for name, t in parameters.items()}
    rounding = {"w": float, "b": as_float32, "unused": float}
    m = {name: [0.0] * len(v) for name, v in p.items()}
    v = {name: [0.0] * len(x) for name, x in p.items()}
    gradient_of = mx.grad(loss_fn)
    for t in range(1, steps + 1):
        current = {name: mx.Tensor([len(x)], x, parameters[name].dtype) for name, x in p.items()}
        g = {name: values(gradient) for name, gradient in gradient_of(current, data).items()}
        if clip_norm is not None:
            total = 0.0
            for name in sorted(g):
                partial = 0.0
                for x in g[name]:
                    partial += x * x
                total += partial
            norm = math.sqrt(total)
            factor = 1.0 if norm <= clip_norm else clip_norm / norm
            g = {name: [rounding[name](x * factor) for x in xs] for name, xs in g.items()}
        c1, c2 = 1.0 - beta1 ** t, 1.0 - beta2 ** t
        for name in p:
            for i, (pi, gi) in enumerate(zip(p[name], g[name])):
                if optimizer == "sgd":
                    p[name][i] = rounding[name](pi - gi * learning_rate)
                    continue
                m[name][i] = m[name][i] * beta1 + gi * (1.0 - beta1)
                v[name][i] = v[name][i] * beta2 + (gi * gi) * (1.0 - beta2)
                delta = (m[name][i] / c1) / (math.sqrt(v[name][i] / c2) + epsilon)
                if weight_decay != 0.0:
                    delta = delta + weight_decay * pi
                p[name][i] = rounding[name](pi - delta * learning_rate)
    return p


@pytest.mark.parametrize(
    "optimizer, weight_decay, clip_norm",
    [("sgd", 0.0, None), ("sgd", 0.0, 0.5), ("adam", 0.0, None), ("adam", 0.01, None), ("adam", 0.01, 0.5)],
)
def test_cpu_trainer_matches_a_hand_loop_bit_for_bit(optimizer, weight_decay, clip_norm):
    parameters, data = start()
    trainer = Trainer(loss_fn, parameters, data, optimizer=optimizer, learning_rate=0.05,
                      weight_decay=weight_decay, clip_norm=clip_norm)
    for _ in range(3):
        assert trainer.step() is None
    halfway = trainer.parameters()
    for _ in range(3):
        assert trainer.step() is None
    trained = trainer.parameters()
    assert list(trained) == ["b", "unused", "w"]
    assert trained["b"].dtype == mx.float32 and trained["w"].dtype == mx.float64
    expected = hand_loop(6, optimizer, 0.05, weight_decay, clip_norm)
    for name, got in trained.items():
        assert values(got) == expected[name], name
    # The unused parameter moves only under AdamW's decay.
    assert (values(trained["unused"]) == [1.5, -2.0]) == (weight_decay == 0.0)
    # The loss of the trained parameters; the given values, and those handed out halfway,
    # are untouched by the steps after them.
    assert values(trainer.loss()) == values(loss_fn(trained, data))
    assert values(parameters["w"]) == [0.5, -0.25, 1.0]
    expected = hand_loop(3, optimizer, 0.05, weight_decay, clip_norm)
    for name, got in halfway.items():
        assert values(got) == expected[name], name


def squared_distance(p, d):
    total = None
    for name in sorted(p):
        r = p[name].astype(mx.float64) - d[name + "_target"]
        total = (r * r).sum() if total is None else total + (r * r).sum()
    return total


@pytest.mark.parametrize("weight_decay", [0.0, 0.01])
def test_cpu_adam_steps_of_scalars_and_matrices_match_numpy_bit_for_bit(weight_decay):
    # Each parameter has its own shape (a scalar among them), dtype and target, so moments
    # that start wrong or reach another parameter show; a fresh trainer's first step and
    # the steps after it are each compared.
    rng = np.random.default_rng(3)
    start = {"a": np.array(0.75), "b": np.array(-1.5, np.float32), "c": rng.standard_normal((2, 3)),
             "d": rng.standard_normal((3, 2, 2)).astype(np.float32)}
    targets = {name: rng.standard_normal(np.shape(x)) for name, x in start.items()}
    rate, beta1, beta2, epsilon = 0.05, 0.9, 0.999, 1e-8
    trainer = Trainer(squared_distance, {name: mx.array(x) for name, x in start.items()},
                      {name + "_target": mx.array(x) for name, x in targets.items()}, optimizer="adam", learning_rate=rate,
                      weight_decay=weight_decay)
    p = {name: np.array(x) for name, x in start.items()}
    m = {name: np.zeros(np.shape(x)) for name, x in start.items()}
    v = {name: np.zeros(np.shape(x)) for name, x in start.items()}
    for t in range(1, 5):
        trainer.step()
        c1, c2 = 1.0 - beta1**t, 1.0 - beta2**t
        for name, x in p.items():
            wide = x.astype(np.float64)
            r = wide - targets[name]
            # The gradient reaches a parameter in its own dtype.
            g = (r + r).astype(x.dtype).astype(np.float64)
            m[name] = m[name] * beta1 + g * (1.0 - beta1)
            v[name] = v[name] * beta2 + (g * g) * (1.0 - beta2)
            delta = (m[name] / c1) / (np.sqrt(v[name] / c2) + epsilon)
            if weight_decay != 0.0:
                delta = delta + weight_decay * wide
            p[name] = np.asarray(wide - delta * rate).astype(x.dtype)
        trained = trainer.parameters()
        for name, want in p.items():
            got = np.asarray(trained[name])
            assert got.dtype == want.dtype and got.shape == want.shape, (name, t)
            assert got.tobytes() == want.tobytes(), (name, t)


def test_cpu_trainer_data_learning_rate_and_nonfinite_clipping():
    parameters, data = start()
    trainer = Trainer(loss_fn, parameters, data, optimizer="sgd", learning_rate=0.1, clip_norm=1.0)
    # Data given to a call is used by it and by every later call.
    zero = {"x": mx.Tensor([3], [0.0, 0.0, 0.0]), "y": mx.Tensor([3], [0.0, 0.0, 0.0])}
    before = values(trainer.loss())
    assert values(trainer.loss(zero)) != before
    assert values(trainer.loss()) == values(trainer.loss(zero))
    for refused in [float("nan"), float("inf"), -1e-300]:
        with pytest.raises(ValueError, match="^device optimizer learning_rate must be finite and nonnegative$"):
            trainer.learning_rate = refused
        assert trainer.learning_rate == 0.1
    trainer.learning_rate = 0.0
    trainer.step()
    assert values(trainer.parameters()["w"]) == [0.5, -0.25, 1.0]
    # A non-finite global norm turns every clipped gradient, and so every parameter, into NaN.
    trainer.learning_rate = 0.1
    trainer.step({"y": mx.Tensor([3], [float("inf"), 0.0, 0.0])})
    assert all(math.isnan(x) for x in values(trainer.parameters()["w"]))


def linear_loss(p, d):
    # The gradient of w is x and that of v is z, whatever the parameters.
    return (p["w"] * d["x"]).sum() + (p["v"] * d["z"]).astype(mx.float64).sum()


@pytest.mark.parametrize(
    "x, z, clip_norm",
    [
        # Plain squares of these overflow to infinity; the step stays finite.
        ([1e300, -1e300], [5.0], 1.0),
        ([1.2e308, -1e308], [3e38], 2.0),
        # Plain squares of these underflow to zero, which would leave them unclipped.
        ([3e-200, -4e-200], [0.0], 1e-200),
        ([3.0, -4.0], [0.0], 1.0),
    ],
)
def test_cpu_clipping_of_huge_and_tiny_gradients(x, z, clip_norm):
    # w starts at zero, so that even a step of tiny gradients shows in it.
    parameters = {"w": mx.Tensor([2], [0.0, 0.0]), "v": mx.Tensor([1], [2.0], mx.float32)}
    data = {"x": mx.Tensor([2], x), "z": mx.Tensor([1], z, mx.float32)}
    trainer = Trainer(linear_loss, parameters, data, optimizer="sgd", learning_rate=1.0, clip_norm=clip_norm)
    trainer.step()
    z = [as_float32(value) for value in z]
    factor = clip_norm / math.hypot(*x, *z)
    trained = trainer.parameters()
    for name, start_values, gradient in [("w", [0.0, 0.0], x), ("v", [2.0], z)]:
        expected = [p - g * factor for p, g in zip(start_values, gradient)]
        assert values(trained[name]) == pytest.approx(expected, rel=1e-14, abs=1e-300), name


@pytest.mark.parametrize("z", [float("nan"), float("inf"), -float("inf")])
def test_cpu_clipping_of_a_nonfinite_gradient_makes_every_parameter_nan(z):
    parameters = {"w": mx.Tensor([2], [0.5, -0.25]), "v": mx.Tensor([1], [2.0], mx.float32)}
    data = {"x": mx.Tensor([2], [1.0, 2.0]), "z": mx.Tensor([1], [z], mx.float32)}
    for optimizer in ["sgd", "adam"]:
        trainer = Trainer(linear_loss, parameters, data, optimizer=optimizer, learning_rate=0.1, clip_norm=1.0)
        trainer.step()
        trained = trainer.parameters()
        assert all(math.isnan(value) for name in ["w", "v"] for value in values(trained[name])), optimizer
        assert trained["v"].dtype == mx.float32


def test_cpu_sgd_ignores_weight_decay():
    parameters, data = start()
    trained = []
    for weight_decay in [0.0, 0.5, float("nan")]:
        trainer = Trainer(loss_fn, parameters, data, optimizer="sgd", learning_rate=0.05, weight_decay=weight_decay)
        for _ in range(3):
            trainer.step()
        trained.append({name: values(value) for name, value in trainer.parameters().items()})
    assert trained[0] == trained[1] == trained[2]
    assert trained[0] == hand_loop(3, "sgd", 0.05, 0.0, None)


@pytest.mark.parametrize("device", ["cpu", "cuda"])
@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(optimizer='ad"am'), r'device optimizer must be "adam" or "sgd", got "ad\"am"'),
        (dict(optimizer="adamw", weight_decay=0.01), 'device optimizer must be "adam" or "sgd", got "adamw"'),
        (dict(optimizer="sgd\n"), r'device optimizer must be "adam" or "sgd", got "sgd\n"'),
        (dict(precision="float\t64"), r'precision must be None or "float64", got "float\t64"'),
        (dict(precision="f\\64"), r'precision must be None or "float64", got "f\\64"'),
        (dict(precision="f\x0164"), r'precision must be None or "float64", got "f\u{1}64"'),
    ],
)
def test_refused_texts_are_quoted_alike_on_every_device(device, arguments, message):
    parameters, data = start()
    with pytest.raises(ValueError) as raised:
        Trainer(loss_fn, parameters, data, device=device, **arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        (dict(device="gpu"), ValueError, "Trainer device must be one of 'cpu', 'cuda', or 'mlx', got 'gpu'"),
        (dict(device="mlx", precision="float64"), ValueError,
         'MLX has no float64 arithmetic; precision="float64" is supported on the CPU and CUDA'),
        (dict(optimizer="Adam"), ValueError, 'device optimizer must be "adam" or "sgd", got "Adam"'),
        (dict(learning_rate=-1.0), ValueError, "device optimizer learning_rate must be finite and nonnegative"),
        (dict(clip_norm=0.0), ValueError, "device optimizer clip_norm must be positive and finite"),
        (dict(beta2=1.0), ValueError, r"device Adam beta1 and beta2 must be in \[0, 1\)"),
        (dict(epsilon=0.0), ValueError, "device Adam epsilon must be positive and finite"),
        (dict(weight_decay=float("nan")), ValueError, "device AdamW weight_decay must be finite and nonnegative"),
        (dict(precision="Float64"), ValueError, 'precision must be None or "float64", got "Float64"'),
        # The device paths hand their settings to the entries, which check them first.
        (dict(device="cuda", optimizer="Adam"), ValueError, 'device optimizer must be "adam" or "sgd", got "Adam"'),
        (dict(device="cuda"), ValueError, DRIVER),
        (dict(device="cuda", device_ordinal=2, retained=["x"]), ValueError, DRIVER),
        (dict(device="mlx", weight_decay=0.01), ValueError, MLX_UNAVAILABLE),
    ],
)
def test_trainer_errors(arguments, error, message):
    parameters, data = start()
    with pytest.raises(error, match=f"^{message}$" if "[" in message else None) as raised:
        Trainer(loss_fn, parameters, data, **arguments)
    if "[" not in message:
        assert str(raised.value) == message


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p, d: Trainer(1, p, d), "Trainer loss must be callable"),
        (lambda p, d: Trainer(loss_fn, [p["w"]], d), "Trainer parameters must be a dict from str to Tensor"),
        (lambda p, d: Trainer(loss_fn, p, {"x": 1.0}), "Trainer data must be a dict from str to Tensor"),
        (lambda p, d: Trainer(lambda p, d: 1.0, p, d, device="cuda"),
         "Trainer loss must return a traced scalar of its arguments"),
    ],
)
def test_trainer_type_errors(make, message):
    parameters, data = start()
    with pytest.raises(TypeError) as raised:
        make(parameters, data)
    assert str(raised.value) == message


def test_the_module_example_prints_what_it_shows():
    import doctest

    result = doctest.testmod(mx.optim)
    assert result.attempted > 0 and result.failed == 0
