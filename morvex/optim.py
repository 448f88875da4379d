"""Training of named parameters by SGD, Adam or AdamW, optionally clipped by the global
gradient norm, on the CPU, on a CUDA device, or with MLX in builds that have it.

`optimizer` is "sgd" or "adam"; AdamW is `optimizer="adam"` with a nonzero `weight_decay`
(decoupled decay), and SGD ignores `weight_decay`.

`Trainer(loss, parameters, data)` takes a loss function of two dicts of tensors (the
parameters and the data) that returns a floating-point scalar. `step(data)` takes one
optimizer step, `loss(data)` evaluates the loss of the current parameters, and
`parameters()` returns them; a dict given to `step` or `loss` replaces the data of the
same names for that call and every later one.

On "cuda" the parameters stay on the device between steps; the loss is traced once, with
the shapes and dtypes of the values given here, and compiled at `precision` (None: float32
on the device; "float64": float64 where the loss has float64 values). Parameters the loss
does not use are frozen: they never reach the device and, under AdamW, only decay. On
"cpu" every step computes the gradients with `value_and_grad`, clips them with the device's
clip factor and applies the same updates on the host (`Tensor._sgd_update`, and Adam's
as `Tensor._adam_update` computes it) in float64, rounding each parameter once to its dtype.

>>> import morvex as mx
>>> trainer = mx.optim.Trainer(lambda p, d: ((p["w"] * d["x"] - 1.0) ** 2).sum(),
...                            {"w": mx.Tensor([2], [0.0, 0.0])}, {"x": mx.Tensor([2], [1.0, 2.0])},
...                            optimizer="sgd", learning_rate=0.1)
>>> trainer.step()
>>> trainer.parameters()["w"]
Tensor([0.2, 0.4], dtype=float64)
"""

import math

from ._morvex import (Tensor, TensorTraceGraph, TraceTensor, _clip_by_global_norm, _cuda_trainer_optimizer,
                      _HostAdamMoments, _mlx_trainer_optimizer, _trainer_settings)
from ._transforms import value_and_grad

__all__ = ["Trainer"]

_DEVICES = ("cpu", "cuda", "mlx")


def _tensor_dict(values, what):
    if not isinstance(values, dict) or not all(isinstance(k, str) and isinstance(v, Tensor) for k, v in values.items()):
        raise TypeError(f"Trainer {what} must be a dict from str to Tensor")
    return dict(values)


class Trainer:
    """Trains the named `parameters` of `loss(parameters, data)`; see the module's text.

    `optimizer` is "sgd" or "adam"; AdamW is `optimizer="adam"` with a nonzero
    `weight_decay`, and SGD ignores `weight_decay`. `clip_norm` (None: no clipping) bounds
    the global norm of all gradients together.
    """

    def __init__(self, loss, parameters, data=None, *, optimizer="adam", learning_rate=1e-3, beta1=0.9,
                 beta2=0.999, epsilon=1e-8, weight_decay=0.0, clip_norm=None, device="cpu", precision=None,
                 device_ordinal=0, retained=()):
        if not callable(loss):
            raise TypeError("Trainer loss must be callable")
        if device not in _DEVICES:
            raise ValueError(f"Trainer device must be one of 'cpu', 'cuda', or 'mlx', got {device!r}")
        if device == "mlx" and precision is not None:
            raise ValueError('MLX has no float64 arithmetic; precision="float64" is supported on the CPU and CUDA')
        parameters = _tensor_dict(parameters, "parameters")
        data = _tensor_dict({} if data is None else data, "data")
        overlap = sorted(set(parameters) & set(data))
        if overlap:
            raise ValueError(f"Trainer data repeats the parameter {overlap[0]!r}")
        self._device = device
        if device == "cpu":
            _trainer_settings(optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm, precision)
            self._host = _HostSteps(loss, parameters, data, optimizer, learning_rate, beta1, beta2, epsilon,
                                    weight_decay, clip_norm)
            return
        traced = _trace(loss, parameters, data)
        names, inputs = list(parameters), {**parameters, **data}
        settings = (optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm)
        if device == "cuda":
            self._device_trainer = _cuda_trainer_optimizer(traced, names, inputs, list(retained), *settings,
                                                           precision, device_ordinal)
        else:
            self._device_trainer = _mlx_trainer_optimizer(traced, names, inputs, list(retained), *settings)

    @property
    def device(self):
        """"cpu", "cuda" or "mlx"."""
        return self._device

    @property
    def learning_rate(self):
        """Learning rate of the next step; host schedules set it between steps."""
        return self._host.learning_rate if self._device == "cpu" else self._device_trainer.learning_rate

    @learning_rate.setter
    def learning_rate(self, rate):
        if self._device == "cpu":
            self._host.set_learning_rate(rate)
        else:
            self._device_trainer.learning_rate = rate

    def step(self, data=None):
        """One optimizer step on the loss of `data` (merged into the stored data)."""
        if self._device == "cpu":
            self._host.step(data)
        else:
            self._device_trainer.step(data)

    def loss(self, data=None):
        """The loss of the current parameters; no step is taken."""
        return self._host.loss(data) if self._device == "cpu" else self._device_trainer.loss(data)

    def parameters(self):
        """Every parameter by name, in name order."""
        return self._host.parameters() if self._device == "cpu" else self._device_trainer.parameters()

    def __repr__(self):
        return f"Trainer(device={self._device!r}, parameter_count={len(self.parameters())})"


def _trace(loss, parameters, data):
    """The loss traced once over inputs of the given values' shapes and dtypes."""
    graph = TensorTraceGraph()
    tracers = {name: graph.input(name, list(value.shape), value.dtype) for name, value in {**parameters, **data}.items()}
    traced = loss({name: tracers[name] for name in parameters}, {name: tracers[name] for name in data})
    if not isinstance(traced, TraceTensor):
        raise TypeError("Trainer loss must return a traced scalar of its arguments")
    return traced


class _HostSteps:
    """The CPU trainer: the device trainers' updates, on the host in float64."""

    def __init__(self, loss, parameters, data, optimizer, learning_rate, beta1, beta2, epsilon, weight_decay,
                 clip_norm):
        self._loss = loss
        self._parameters = dict(sorted(parameters.items()))
        self._data = data
        self._adam = optimizer == "adam"
        self.learning_rate = float(learning_rate)
        self._beta1, self._beta2, self._epsilon = float(beta1), float(beta2), float(epsilon)
        self._weight_decay = float(weight_decay)
        self._clip_norm = None if clip_norm is None else float(clip_norm)
        # Adam's moments of each parameter start at zero, in float64 whatever the parameter's
        # dtype. Only this trainer holds them, so each step writes them in place.
        self._moments = {name: _HostAdamMoments() for name in self._parameters} if self._adam else {}
        self._steps = 0
        self._value_and_grad = value_and_grad(loss)

    def set_learning_rate(self, rate):
        rate = float(rate)
        if not (math.isfinite(rate) and rate >= 0.0):
            raise ValueError("device optimizer learning_rate must be finite and nonnegative")
        self.learning_rate = rate

    def _merge(self, data):
        if data is not None:
            self._data.update(_tensor_dict(data, "data"))

    def _clipped(self, gradients):
        """The gradients clipped together by the device's factor of their global norm, in
        name order as the device walks them."""
        if self._clip_norm is None:
            return gradients
        names = list(self._parameters)
        return dict(zip(names, _clip_by_global_norm([gradients[name] for name in names], self._clip_norm)))

    def step(self, data):
        self._merge(data)
        _, gradients = self._value_and_grad(self._parameters, self._data)
        gradients = self._clipped(gradients)
        self._steps += 1
        if not self._adam:
            for name, parameter in self._parameters.items():
                self._parameters[name] = parameter._sgd_update(gradients[name], self.learning_rate)
            return
        corrections = (1.0 - self._beta1 ** self._steps, 1.0 - self._beta2 ** self._steps)
        hyperparameters = (self.learning_rate, self._beta1, self._beta2, self._epsilon) + corrections
        for name, moments in self._moments.items():
            # Replaces the parameter itself, so that a Ctrl-C, raised as the call returns,
            # never finds its moments stepped and the parameter not.
            moments.step(self._parameters, name, gradients[name], hyperparameters, self._weight_decay)

    def loss(self, data):
        self._merge(data)
        return self._loss(dict(self._parameters), dict(self._data))

    def parameters(self):
        return dict(self._parameters)
