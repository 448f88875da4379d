# Shared set-up of the demonstration and test commands: installs what a fresh machine
# lacks (build tools, GoogleTest and oneTBB from Debian's packages, Python packages from
# PyPI).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
# oneTBB, the worker pool of the parallel-for.
[ -f /usr/include/oneapi/tbb.h ] || missing+=(libtbb-dev)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "scikit-build-core>=0.10" pytest numpy

jobs=$(nproc 2>/dev/null || echo 2)

# Installs the package with pip. Its build tree is build/release (pyproject.toml), the one
# the test command builds, so whichever command runs first compiles and the other reuses it.
install_package() {
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
    --no-build-isolation .
}
