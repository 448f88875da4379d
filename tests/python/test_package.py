import importlib
import sys
import textwrap

import pytest

import morvex
from morvex import _errors, _morvex


def test_extension_lives_in_the_package():
    assert _morvex.__name__ == "morvex._morvex"
    assert morvex.__version__ == _morvex.__version__ == "1.0.0"


def test_extension_registers_nothing_public_beyond_its_all():
    public = [name for name in dir(_morvex) if not name.startswith("_")]
    assert sorted(public) == sorted(getattr(_morvex, "__all__", []))
    assert "__version__" not in getattr(_morvex, "__all__", [])


def test_import_loads_no_numpy(tmp_path):
    code = "import morvex, sys; print('numpy' in sys.modules)"
    import subprocess

    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert out.stdout.strip() == "False"


def test_the_extension_loads_no_error_module(tmp_path):
    # The extension imports morvex._errors only when it raises one of its classes (the
    # package imports it with itself, so that no thread is inside that import at a fork):
    # loaded alone, from its file, it imports no module of the package.
    import subprocess

    code = textwrap.dedent(
        """
        import importlib.util, os, sys
        folder = os.path.dirname(importlib.util.find_spec("morvex").origin)
        name = next(f for f in os.listdir(folder) if f.startswith("_morvex.") and f.endswith(".so"))
        spec = importlib.util.spec_from_file_location("_morvex", os.path.join(folder, name))
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
        print(sorted(m for m in sys.modules if m.startswith("morvex")))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert out.stdout.strip() == "[]"


def test_tracer_error_is_a_type_error_with_one_message():
    error = _errors.TracerError("tracer escaped")
    assert isinstance(error, TypeError)
    assert error.args == ("tracer escaped",)
    with pytest.raises(TypeError):
        _errors.TracerError()


@pytest.mark.parametrize(
    "kwargs, op, device",
    [({}, None, None), ({"op": "jvp"}, "jvp", None), ({"op": "compile", "device": "cuda"}, "compile", "cuda")],
)
def test_unsupported_operation_error_keeps_op_and_device(kwargs, op, device):
    error = _errors.UnsupportedOperationError("not here", **kwargs)
    assert isinstance(error, ValueError)
    assert str(error) == "not here"
    assert (error.op, error.device) == (op, device)


def test_unsupported_operation_error_takes_op_and_device_only_by_keyword():
    with pytest.raises(TypeError):
        _errors.UnsupportedOperationError("m", "jvp")


def test_module_reinitialises_in_a_fresh_interpreter(tmp_path):
    # With multi-phase initialisation the module definition can execute on a second,
    # fresh module object; a single-phase module would hand back the cached one.
    import subprocess

    code = (
        "import importlib, morvex._morvex as m; "
        "spec = m.__spec__; "
        "m2 = importlib.util.module_from_spec(spec); spec.loader.exec_module(m2); "
        "print(m2 is not m, m2.__version__)"
    )
    out = subprocess.run([sys.executable, "-c", "import importlib.util;" + code], capture_output=True, text=True, check=True, cwd=tmp_path)
    assert out.stdout.split() == ["True", "1.0.0"]
