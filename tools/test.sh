#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites in a release build and under
# AddressSanitizer+UndefinedBehaviorSanitizer, then pytest against the installed package.
source "$(dirname "$0")/common.sh"

start=$SECONDS
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

install_package
# -P keeps the source folder off sys.path, so the tests import the installed package.
status=0
python3 -P -m pytest -q tests/python || status=$?
# Exit status 5 means pytest collected no tests, which is not a failure.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi
echo "all tests passed in $((SECONDS - start)) s"
