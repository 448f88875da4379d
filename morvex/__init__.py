"""morvex: array programming and automatic differentiation, compiled from traced Python."""

from . import _morvex
from ._morvex import __version__

__all__ = list(getattr(_morvex, "__all__", ()))
globals().update({name: getattr(_morvex, name) for name in __all__})
