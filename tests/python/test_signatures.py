"""Every callable the extension registers has a text signature that inspect can parse.

The walk covers module functions and, for each class listed in `__all__`, the class
itself (when it has a constructor signature) and every routine it defines, slot wrappers
included. It is written
for every area the module grows, so it names nothing the module registers today.
"""

import inspect
import types

from morvex import _morvex


def registered_callables(module):
    """(qualified name, object) of every public routine and every routine of a class in
    the module's `__all__`."""
    found = []
    for name in dir(module):
        value = getattr(module, name)
        if not name.startswith("_") and inspect.isroutine(value):
            found.append((name, value))
    for name in getattr(module, "__all__", []):
        cls = getattr(module, name)
        if not isinstance(cls, type):
            continue
        if getattr(cls, "__text_signature__", None) is not None:
            found.append((name, cls))
        for member, value in vars(cls).items():
            if inspect.isroutine(value):
                found.append((f"{name}.{member}", getattr(cls, member)))
    return found


def signature_problems(module):
    problems = []
    for name, value in registered_callables(module):
        if getattr(value, "__text_signature__", None) is None:
            problems.append(f"{name}: no text signature")
            continue
        try:
            inspect.signature(value)
        except (ValueError, TypeError) as error:
            problems.append(f"{name}: {error}")
    return problems


def test_every_registered_callable_has_a_parsable_signature():
    assert signature_problems(_morvex) == []


def test_module_functions_are_builtins_of_the_module():
    module = _morvex
    walked = {name for name, _ in registered_callables(_morvex)}
    for name in getattr(_morvex, "__all__", []):
        value = getattr(_morvex, name)
        assert inspect.isroutine(value) or isinstance(value, (type, module.dtype)), name
        if inspect.isroutine(value):
            assert type(value) is types.BuiltinFunctionType, name
            assert value.__module__ == "morvex._morvex", name
            assert name in walked


def test_the_walk_reaches_functions_classes_and_methods():
    # A stand-in module of builtins with known text signatures.
    stand_in = types.ModuleType("stand_in")
    stand_in.length = len
    stand_in.Integer = int
    stand_in.__all__ = ["Integer"]
    names = {name for name, _ in registered_callables(stand_in)}
    assert {"length", "Integer.bit_length", "Integer.to_bytes", "Integer.__add__"} <= names
    assert "Integer" not in names  # int has no constructor text signature


def test_only_callables_without_a_parsable_signature_are_reported():
    stand_in = types.ModuleType("stand_in")
    stand_in.length = len
    stand_in.plain = lambda x: x  # Python functions carry no text signature
    assert signature_problems(stand_in) == ["plain: no text signature"]
