"""morvex: array programming and automatic differentiation, compiled from traced Python.

The function transforms `jit`, `grad`, `value_and_grad`, `vjp`, `jvp`, `vmap`,
`jacobian` and `hessian`, the custom rules `custom_vjp`, `custom_jvp` and `checkpoint`,
`array` and the `linalg` module work on the eager `Tensor` and on traced values alike;
`optim.Trainer` trains named parameters on the CPU or a GPU.
"""

from . import _morvex
from ._morvex import __version__

__all__ = list(getattr(_morvex, "__all__", ()))
globals().update({name: getattr(_morvex, name) for name in __all__})

from . import _transforms, linalg, optim  # noqa: E402  (they import the extension's names)
# The extension imports _errors when it first raises one of its classes; loaded here, with
# the package, no thread is ever inside that import, which a child forked meanwhile would
# wait on for ever (the module's import lock is held by a thread the child does not have).
from . import _errors  # noqa: E402,F401
from ._transforms import (array, checkpoint, custom_jvp, custom_vjp, grad, hessian, jacobian, jit,  # noqa: E402
                          jvp, value_and_grad, vjp, vmap)

__all__ += _transforms.__all__ + ["linalg"]
