"""The package reaches NVIDIA libraries only by opening them when a CUDA compile needs them:
the extension links none, `import morvex` opens none, and where none can be opened the
"cuda" target reports the missing driver with its install advice."""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from morvex import _morvex

CUDA_DRIVER = (
    'CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to use device="cuda"'
)
NVIDIA_LIBRARY = re.compile(r"lib(cuda|nvrtc|cublas|cublasLt|cusolver|nccl|cudart|nvJitLink|nvidia)[.\-_]")

# Stands in front of the process's dlopen and refuses every NVIDIA library, so a machine
# whose loader cache knows the toolkit looks like one without it.
HIDING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

static const char* hidden[] = {"libcuda", "libnvrtc", "libcublas", "libcusolver", "libnccl", 0};

void* dlopen(const char* file, int flags) {
  static void* (*real)(const char*, int) = 0;
  if (!real) real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  if (file) {
    const char* base = strrchr(file, '/');
    base = base ? base + 1 : file;
    for (int i = 0; hidden[i]; ++i) {
      if (strncmp(base, hidden[i], strlen(hidden[i])) == 0) return 0;
    }
  }
  return real(file, flags);
}
"""

PROBE = textwrap.dedent(
    """
    import json, re, sys
    nvidia = re.compile(sys.argv[1])

    def nvidia_mappings():
        with open("/proc/self/maps") as maps:
            return sorted({line.split()[-1] for line in maps if nvidia.search(line)})

    import morvex
    from morvex import _morvex as mx
    after_import = nvidia_mappings()
    try:
        mx.Compiler().trace(lambda x: x * 2, [("x", [2])]).compile("cuda")
        message = None
    except ValueError as error:
        message = str(error)
    print(json.dumps([after_import, message, nvidia_mappings()]))
    """
)


def run_probe(tmp_path, preload=None):
    env = dict(os.environ, LD_LIBRARY_PATH="")
    if preload:
        env["LD_PRELOAD"] = preload
    out = subprocess.run(
        [sys.executable, "-c", PROBE, NVIDIA_LIBRARY.pattern],
        capture_output=True, text=True, check=True, cwd=tmp_path, env=env,
    )
    return json.loads(out.stdout)


def test_the_extension_links_no_nvidia_library_and_searches_no_toolkit_folder():
    ldd = shutil.which("ldd")
    if ldd is None:
        pytest.skip("ldd is not installed here")
    path = _morvex.__file__
    listing = subprocess.run([ldd, path], capture_output=True, text=True, check=True).stdout
    assert listing.strip(), "ldd listed nothing"
    assert [line for line in listing.splitlines() if NVIDIA_LIBRARY.search(line)] == [], listing
    readelf = shutil.which("readelf")
    if readelf is not None:
        dynamic = subprocess.run([readelf, "-d", path], capture_output=True, text=True, check=True).stdout
        search_paths = [line for line in dynamic.splitlines() if "RPATH" in line or "RUNPATH" in line]
        assert [line for line in search_paths if "stubs" in line or "cuda" in line] == [], search_paths


def test_import_opens_no_nvidia_library(tmp_path):
    after_import, _, _ = run_probe(tmp_path)
    assert after_import == []


def test_with_every_nvidia_library_hidden_import_works_and_cuda_reports_the_driver(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the loader shim with")
    source = tmp_path / "hide_nvidia.c"
    source.write_text(HIDING_SHIM)
    shim = tmp_path / "hide_nvidia.so"
    subprocess.run([compiler, "-shared", "-fPIC", str(source), "-o", str(shim), "-ldl"], check=True)
    after_import, message, after_compile = run_probe(tmp_path, preload=str(shim))
    assert after_import == []
    assert message == CUDA_DRIVER
    assert after_compile == []
