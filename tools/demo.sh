#!/usr/bin/env bash
# A short demonstration: installs the package, then traces a Python function, prints its
# listing, compiles it and evaluates it, computes eagerly and differentiates.
source "$(dirname "$0")/common.sh"

install_package >/dev/null
python3 -P tools/demo.py
