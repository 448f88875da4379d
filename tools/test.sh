#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites in a release build and under
# AddressSanitizer+UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, then pytest against the package installed from the release build, the
# tests of long calls once more under Python's debug allocator, and beside them the fuzz
# driver for a fixed time under AddressSanitizer+UndefinedBehaviorSanitizer. At the end it
# prints the time of each phase.
#
# The set-up (tools/common.sh) installs what is missing and enters the virtual environment;
# the package and the Python tools go there.
#
# Each source is compiled once per tree and no more: the package is installed from the
# release tree (pyproject.toml builds there, so the demonstration's build is reused too),
# the sanitizer tree builds only the programs its tests run, and the ThreadSanitizer tree
# only the files that hold concurrency tests.
source "$(dirname "$0")/common.sh"

# The fuzz driver's budget and seed: a fixed seed keeps a failure reproducible with
# `morvex_fuzz --seed S --case K`, as the driver prints.
fuzz_seconds=60
fuzz_seed=1
# The tests ThreadSanitizer runs (the concurrency tests and those of every type with a lock
# or an atomic): the filter that configuring the ThreadSanitizer tree writes.
thread_tests_filter() {
  cat build/tsan/thread_tests_filter
}
# A warning in the library's own sources fails every tree's build (with GCC 12, the
# compiler the README names; CMakeLists.txt).
warnings_as_errors=-DMORVEX_WARNINGS_AS_ERRORS=ON
# The sanitizer trees compile at -O1 with line tables only: the checks are the same as at
# -O2 and every report still names files and lines, for under half the compile time of
# -O2 with full debug information, which dominates the whole command.
sanitizer_flags='-O1 -g1 -DNDEBUG'
configure_sanitized() {  # <dir> <sanitizers>
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE="$2" \
    -DMORVEX_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" "$warnings_as_errors"
}
# The full names (Suite.Test) of the tests a core_tests binary holds that ThreadSanitizer
# runs, sorted.
thread_test_names() {
  "$1" --gtest_list_tests --gtest_filter="$(thread_tests_filter)" |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sort
}
# Every such test of the release suite must be in the ThreadSanitizer build, whose
# core_tests is made only of the files that define such tests.
check_thread_tests() {
  if ! diff <(thread_test_names build/release/core_tests) <(thread_test_names build/tsan/core_tests); then
    echo "the ThreadSanitizer build lacks the tests marked < above" >&2
    return 1
  fi
}
# The fuzz driver in the background, its output in a file that finish_fuzz prints; it is
# stopped if the command ends before it does.
fuzz_log=build/sanitize/fuzz.log
fuzz_pid=""
start_fuzz() {
  build/sanitize/morvex_fuzz --seed "$fuzz_seed" --seconds "$fuzz_seconds" > "$fuzz_log" 2>&1 &
  fuzz_pid=$!
  trap 'stop_fuzz; report_phases' EXIT
  echo "started; its output follows when it ends"
}
stop_fuzz() {
  if [ -n "$fuzz_pid" ]; then kill "$fuzz_pid" 2>/dev/null || true; fi
}
finish_fuzz() {
  local status=0
  wait "$fuzz_pid" || status=$?
  fuzz_pid=""
  cat "$fuzz_log"
  return "$status"
}
run_pytest() {
  local status=0
  # -P keeps the source folder off sys.path, so the tests import the installed package.
  python3 -P -m pytest -q tests/python || status=$?
  # Exit status 5 means pytest collected no tests, which is not a failure.
  if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then return "$status"; fi
}
# The tests of the long calls, which give the interpreter lock up while they work, run once
# more under Python's debug allocator (inherited by the children they start): it aborts
# when Python memory is allocated without the lock, so a call that makes a Python object
# before taking the lock back fails there, though it passes every other test.
long_call_tests=(tests/python/test_interrupts.py tests/python/test_threads.py)
run_long_call_tests_debug_allocator() {
  PYTHONMALLOC=debug python3 -P -m pytest -q "${long_call_tests[@]}"
}

phase "release: configure" configure_release "$warnings_as_errors"
phase "release: build" cmake --build build/release -j "$jobs"
phase "release: C++ suites" ctest --test-dir build/release --output-on-failure -j "$jobs"

phase "asan+ubsan: configure" configure_sanitized build/sanitize ON
phase "asan+ubsan: build" cmake --build build/sanitize -j "$jobs" --target core_tests binding_tests morvex_fuzz cuda_stub_tests
phase "asan+ubsan: C++ suites" ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# ThreadSanitizer needs every library of the process built with it, so it has a tree of
# its own; only the concurrency tests and the tests of types with a lock or an atomic run
# there.
phase "tsan: configure" configure_sanitized build/tsan thread
phase "tsan: build" cmake --build build/tsan -j "$jobs" --target core_tests
phase "tsan: same tests as release" check_thread_tests
phase "tsan: concurrency tests and tests of locked types" env TSAN_OPTIONS=halt_on_error=1 \
  build/tsan/core_tests --gtest_filter="$(thread_tests_filter)"

# The fuzz driver runs on one core for its fixed time, so the package install and the pytest
# phases, which keep about one core busy, run beside it.
phase --here "asan+ubsan: fuzz driver (${fuzz_seconds} s): start" start_fuzz
phase "package install" install_package
phase "pytest" run_pytest
phase "pytest: long calls under the debug allocator" run_long_call_tests_debug_allocator
phase --here "asan+ubsan: fuzz driver: rest of its time" finish_fuzz
echo "all tests passed in $SECONDS s"
report_environment
