"""Exception classes that the native extension raises for tracing misuse and for
operations a target or transform does not support."""


class TracerError(TypeError):
    """A tracer was used where a trace is not in progress, or as a plain Python value."""

    def __init__(self, message):
        super().__init__(message)


class UnsupportedOperationError(ValueError):
    """An operation that the chosen target, device or transform does not support.

    `op` names the refused operation or construct, `device` the target (or None).
    """

    def __init__(self, message, *, op=None, device=None):
        super().__init__(message)
        self.op = op
        self.device = device
