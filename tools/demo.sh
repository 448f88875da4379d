#!/usr/bin/env bash
# A short demonstration: installs the package and shows what it does so far.
source "$(dirname "$0")/common.sh"

install_package >/dev/null
python3 -P -c 'import morvex; print("morvex", morvex.__version__)'
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target morvex_demo >/dev/null
build/release/morvex_demo
