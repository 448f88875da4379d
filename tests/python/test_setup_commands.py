"""The set-up of the README's two commands in a scratch checkout: with no virtual
environment active they make .venv in the checkout, install the Python tools there and
configure the build for its interpreter; with one active they use it and make none. A
stand-in `cmake` records how the build would be configured and stops the command there,
which also shows the phase table printed after a failure."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ["common.sh", "demo.sh", "test.sh"]


def checkout(path):
    """A scratch checkout holding the commands' scripts."""
    (path / "tools").mkdir(parents=True)
    for name in SCRIPTS:
        shutil.copy(ROOT / "tools" / name, path / "tools" / name)
    return path


def shell_environment(bin_dir, active=None):
    """A shell's environment without this test's virtual environment (with `active` active
    instead, if given) and with `bin_dir`, which holds the stand-in cmake, first on PATH."""
    own = {os.path.join(sys.prefix, "bin")}
    if os.environ.get("VIRTUAL_ENV"):
        own.add(os.path.join(os.environ["VIRTUAL_ENV"], "bin"))
    path = [p for p in os.environ["PATH"].split(os.pathsep) if os.path.normpath(p) not in own]
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONHOME", "PYTHONPATH")}
    if active is not None:
        env["VIRTUAL_ENV"] = str(active)
        path.insert(0, str(active / "bin"))
    env["PATH"] = os.pathsep.join([str(bin_dir)] + path)
    return env


@pytest.fixture(scope="module")
def stand_in(tmp_path_factory):
    """A directory holding a `cmake` that appends its arguments to a file and fails, and
    that file."""
    bin_dir = tmp_path_factory.mktemp("bin")
    calls = bin_dir / "cmake-calls"
    cmake = bin_dir / "cmake"
    cmake.write_text(f'#!/bin/sh\necho "$@" >> "{calls}"\nexit 3\n')
    cmake.chmod(0o755)
    return bin_dir, calls


def run(command, where, env, calls):
    """Runs tools/<command> in `where` and returns its output and the configure call."""
    calls.unlink(missing_ok=True)
    result = subprocess.run(["bash", str(where / "tools" / command)], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 3, result.stdout + result.stderr
    assert "release: configure: failed" in result.stdout
    (configure,) = calls.read_text().splitlines()
    return result.stdout, configure


def configured_interpreter(configure):
    (argument,) = [a for a in configure.split() if a.startswith("-DPython_EXECUTABLE=")]
    return argument.split("=", 1)[1]


@pytest.fixture(scope="module")
def made(tmp_path_factory, stand_in):
    """A scratch checkout after the demonstration's set-up, with no environment active."""
    bin_dir, calls = stand_in
    where = checkout(tmp_path_factory.mktemp("made"))
    output, configure = run("demo.sh", where, shell_environment(bin_dir), calls)
    return where, output, configure


def test_without_an_active_environment_the_commands_make_and_use_dot_venv(made):
    where, output, configure = made
    assert "making the virtual environment .venv in this checkout" in output
    assert configured_interpreter(configure) == str(where / ".venv" / "bin" / "python3")
    subprocess.run([where / ".venv" / "bin" / "python3", "-c", "import numpy, pytest, scikit_build_core"], check=True)


def test_the_test_command_reuses_the_checkouts_environment(made, stand_in):
    where, _, _ = made
    bin_dir, calls = stand_in
    output, configure = run("test.sh", where, shell_environment(bin_dir), calls)
    assert "using the virtual environment .venv of this checkout" in output
    assert "scikit-build-core, pytest and NumPy: present" in output
    assert configured_interpreter(configure) == str(where / ".venv" / "bin" / "python3")


@pytest.mark.parametrize("command", ["demo.sh", "test.sh"])
def test_an_active_environment_is_used_and_none_is_made(made, stand_in, tmp_path, command):
    active = made[0] / ".venv"
    bin_dir, calls = stand_in
    where = checkout(tmp_path)
    output, configure = run(command, where, shell_environment(bin_dir, active), calls)
    assert f"using the active virtual environment {active}" in output
    assert not (where / ".venv").exists()
    assert configured_interpreter(configure) == str(active / "bin" / "python3")
