# Shared set-up of the demonstration and test commands. It installs what a fresh machine
# lacks, and only that: build tools, GoogleTest, oneTBB and Python's headers and venv module
# from Debian's packages; a virtual environment .venv in the checkout (unless one is active
# already) holding scikit-build-core, pytest and NumPy. Every step says what it does, the
# build shows its progress, and the time of each phase is listed at the end, also after a
# failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=$(nproc 2>/dev/null || echo 2)

# Wall-clock seconds of each phase, in order.
phase_names=()
phase_seconds=()
current_phase=""
# Runs a command as a named phase and records how long it took. Its output passes through
# `heartbeat`, so a long step that prints nothing (a large file compiling, a test program
# running) still shows that the phase goes on; `--here` runs it in this shell instead, for
# steps that change the environment of the steps after them.
phase() {
  local here=false
  if [ "$1" = --here ]; then here=true; shift; fi
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  current_phase=$name
  if $here; then "$@"; else "$@" 2>&1 | heartbeat; fi
  current_phase=""
  phase_names+=("$name")
  phase_seconds+=($((SECONDS - start)))
}
# Copies its input to its output line by line, and after every ten seconds without a line
# prints how long the phase has run.
heartbeat() {
  local start=$SECONDS line pending="" status
  while :; do
    if IFS= read -r -t 10 line; then
      printf '%s%s\n' "$pending" "$line"
      pending=""
    else
      status=$?
      if [ "$status" -le 128 ]; then
        if [ -n "$pending$line" ]; then printf '%s%s\n' "$pending" "$line"; fi
        return 0
      fi
      # A time-out keeps the part of a line read so far.
      pending+=$line
      echo "   ... still running, $((SECONDS - start)) s into this phase"
    fi
  done
}
# The table of phase times, printed also after a failure, so a slow phase shows at once.
report_phases() {
  local i
  echo
  echo "time of each phase (s):"
  for i in "${!phase_names[@]}"; do
    printf '%6d  %s\n' "${phase_seconds[$i]}" "${phase_names[$i]}"
  done
  if [ -n "$current_phase" ]; then echo "        $current_phase: failed"; fi
  printf '%6d  in all\n' "$SECONDS"
}
trap report_phases EXIT

# The environment the package and the Python tools go into: the active one, or .venv here.
if [ -n "${VIRTUAL_ENV:-}" ]; then
  venv=$VIRTUAL_ENV
  venv_is_ours=false
else
  venv=$PWD/.venv
  venv_is_ours=true
fi

# The Debian packages that are missing, each recognised by a command or file it provides.
missing_debian_packages() {
  command -v cmake >/dev/null 2>&1 || echo cmake
  command -v ninja >/dev/null 2>&1 || echo ninja-build
  command -v g++ >/dev/null 2>&1 || echo g++
  [ -f /usr/include/gtest/gtest.h ] || echo libgtest-dev
  # oneTBB, the worker pool of the parallel-for.
  [ -f /usr/include/oneapi/tbb.h ] || echo libtbb-dev
  if ! command -v python3 >/dev/null 2>&1; then
    echo python3 python3-venv python3-dev
    return
  fi
  # Debian's Python ships its venv module's pip bootstrap and its C headers apart.
  if [ ! -x "$venv/bin/python3" ] && ! python3 -c 'import ensurepip' >/dev/null 2>&1; then
    echo python3-venv
  fi
  python3 -c 'import os, sysconfig; os.stat(os.path.join(sysconfig.get_path("include"), "Python.h"))' \
    >/dev/null 2>&1 || echo python3-dev
}

install_debian_packages() {
  local missing sudo_cmd=""
  missing=$(missing_debian_packages | xargs)
  if [ -z "$missing" ]; then
    echo "all present: cmake, ninja-build, g++, libgtest-dev, libtbb-dev, python3 with venv and headers"
    return
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "missing Debian packages: $missing; this set-up installs them with apt-get, which is not here:" \
      "install their equivalents with the system's package manager and run this again" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "missing Debian packages: $missing; install them as root (apt-get install $missing) and run this again" >&2
      return 1
    fi
    sudo_cmd=sudo
  fi
  echo "installing the missing Debian packages: $missing${sudo_cmd:+ (through sudo)}"
  $sudo_cmd apt-get update -q
  # shellcheck disable=SC2086  # the list splits into package names
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
}

# The interpreter must be recent enough for the package before a venv is made from it.
check_python_version() {
  python3 -c 'import sys; sys.exit(sys.version_info < (3, 11))' || {
    echo "morvex needs Python 3.11 or later; python3 is $(python3 -c 'import platform; print(platform.python_version())')" >&2
    return 1
  }
}

# Makes .venv unless a virtual environment is active or .venv works already, and puts the
# environment's bin/ first on PATH, so `python3` below is its interpreter.
enter_virtual_environment() {
  if ! $venv_is_ours; then
    echo "using the active virtual environment $venv"
  elif "$venv/bin/python3" -m pip --version >/dev/null 2>&1; then
    echo "using the virtual environment .venv of this checkout"
  else
    echo "making the virtual environment .venv in this checkout (python3 -m venv .venv)"
    # --clear: a .venv left half made by an earlier failure is made anew.
    python3 -m venv --clear "$venv"
  fi
  export VIRTUAL_ENV=$venv
  export PATH="$venv/bin:$PATH"
  unset PYTHONHOME
}

# scikit-build-core (the package's build back end), pytest and NumPy (the tests' oracle),
# installed only when missing.
python_tools_present() {
  python3 - <<'EOF' >/dev/null 2>&1
import importlib.metadata as metadata
import numpy, pytest  # noqa: F401
version = tuple(int(part) for part in metadata.version("scikit-build-core").split(".")[:2])
assert version >= (0, 10)
EOF
}
install_python_tools() {
  if python_tools_present; then
    echo "scikit-build-core, pytest and NumPy: present in $venv"
    return
  fi
  echo "installing scikit-build-core, pytest and NumPy into $venv"
  python3 -m pip install --disable-pip-version-check "scikit-build-core>=0.10" pytest numpy
}

set_up_python() {
  check_python_version
  enter_virtual_environment
  install_python_tools
}

# The interpreter the package is built for, named as scikit-build-core names it, so that
# installing the package reuses the release tree without reconfiguring it.
python_executable() {
  python3 -c 'import sys; print(sys.executable)'
}

configure_release() {  # [more cmake options]
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$(python_executable)" "$@"
}

# Installs the package with pip. Its build tree is build/release (pyproject.toml), the one
# the commands build first, so pip compiles nothing that is built already.
install_package() {
  python3 -m pip install --disable-pip-version-check --no-build-isolation .
}

# How to reach the environment afterwards, when the commands made it.
report_environment() {
  if $venv_is_ours; then
    echo "morvex is installed in .venv; to use it: source .venv/bin/activate"
  else
    echo "morvex is installed in the active virtual environment $venv"
  fi
}

phase "set-up: Debian packages" install_debian_packages
phase --here "set-up: Python environment and packages" set_up_python
