#!/usr/bin/env bash
# A short demonstration: builds and installs the package, then runs tools/demo.py, a tour
# under one-line headings: eager tensors, jit, value_and_grad, vmap of grad, a loop and a
# scan with their gradients, the CPU trainer, and the IR listing of a trace.
source "$(dirname "$0")/common.sh"

phase "release: configure" configure_release
# Only the extension and what it links: the test command builds the rest of the tree.
phase "release: build of the extension" cmake --build build/release -j "$jobs" --target _morvex
phase "package install" install_package
phase "demonstration" python3 -P tools/demo.py
report_environment
