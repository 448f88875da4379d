#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites in a release build and under
# AddressSanitizer+UndefinedBehaviorSanitizer, the fuzz driver for a fixed time under
# those sanitizers, the concurrency tests under ThreadSanitizer, then pytest against the
# installed package.
source "$(dirname "$0")/common.sh"

# The fuzz driver's budget and seed: a fixed seed keeps a failure reproducible with
# `morvex_fuzz --seed S --case K`, as the driver prints.
fuzz_seconds=60
fuzz_seed=1
# The suites that run threads, by test name.
concurrency_tests='*Concurrent*:*Thread*'

start=$SECONDS
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
build/sanitize/morvex_fuzz --seed "$fuzz_seed" --seconds "$fuzz_seconds"

# ThreadSanitizer needs every library of the process built with it, so it has a build of
# its own; only the concurrency tests run there.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=thread
cmake --build build/tsan -j "$jobs" --target core_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/core_tests --gtest_filter="$concurrency_tests"

install_package
# -P keeps the source folder off sys.path, so the tests import the installed package.
status=0
python3 -P -m pytest -q tests/python || status=$?
# Exit status 5 means pytest collected no tests, which is not a failure.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi
echo "all tests passed in $((SECONDS - start)) s"
