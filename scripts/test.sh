#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Environment: NORVANE_SANITIZE (empty, address or thread), NORVANE_WERROR (ON/OFF), BUILD_DIR,
# NORVANE_UNITY_BUILD (ON by default here: a full build in batches of sources; see the README).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize="${NORVANE_SANITIZE:-}"
build_dir="${BUILD_DIR:-build${sanitize:+-$sanitize}}"
jobs="$(nproc)"
# The support tool's 32-bit x86 build and its archive test (NORVANE_SUPPORT_32BIT=OFF skips them).
support_32bit="${NORVANE_SUPPORT_32BIT:-ON}"
if [ "$(dpkg --print-architecture)" != amd64 ]; then support_32bit=OFF; fi

unity="${NORVANE_UNITY_BUILD:-ON}"
# Line tables and function names only (-g1): enough for the sanitizers' stack traces, and a quarter less
# compile time than full debug information.
debug_flags="-O2 -g1 -DNDEBUG"
configure() {
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$debug_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$debug_flags" \
    -DNORVANE_SANITIZE="$sanitize" -DNORVANE_WERROR="${NORVANE_WERROR:-OFF}" \
    -DNORVANE_SUPPORT_32BIT="$support_32bit" -DNORVANE_UNITY_BUILD="$1" \
    ${NORVANE_CMAKE_ARGS:-}
}
configure "$unity"
unity_failed=0
if ! cmake --build "$build_dir" -j "$jobs"; then
  [[ "$unity" == ON ]] || exit 1
  # Most often two files of one batch define the same file-scope name. Build file by file so that the
  # tests still run, and say which way to mend it.
  unity_failed=1
  unity=OFF
  echo "=== The unity build failed; building each file on its own." >&2
  configure OFF
  cmake --build "$build_dir" -j "$jobs"
fi
unity_warning() {
  if [[ $unity_failed == 1 ]]; then
    echo "=== WARNING: only the file-by-file build passed: two files of a unity batch clash (see the" \
      "errors above); list one under UNITY_EXCLUDE in its folder's CMakeLists.txt (README)." >&2
  fi
}
trap unity_warning EXIT

# With NORVANE_TSAN_STRESS=1: a small separate ThreadSanitizer build that runs the event queue's tests and
# its multi-threaded stress test (common_storage_queue_test: the event_queue*_test.cpp files of
# common/storage and the libraries they need).
if [[ "${NORVANE_TSAN_STRESS:-}" == 1 ]]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_SANITIZE=thread \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$debug_flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$debug_flags" \
    -DNORVANE_BUILD_BENCH=OFF -DNORVANE_WERROR="${NORVANE_WERROR:-OFF}" -DNORVANE_UNITY_BUILD="$unity"
  cmake --build build-tsan -j "$jobs" --target common_storage_queue_test
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
    build-tsan/common/storage/common_storage_queue_test --gtest_filter='EventQueue*' \
    >build-tsan/queue-tests.log 2>&1 ||
    { tail -n 200 build-tsan/queue-tests.log; exit 1; }
  grep -E '^\[  (PASSED|FAILED) ' build-tsan/queue-tests.log
fi

# intercept_tls_get_addr=0: this toolchain's LeakSanitizer keeps the thread-local blocks of a library that
# was loaded and unloaded again (libcurl, opened for the library versions report) and may crash reading them
# at exit ("Tracer caught signal 11"), depending on how memory was reused.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# One "cores" slot per core and four "waits" (cmake/NorvaneSettings.cmake): a test that keeps a core busy
# takes a core, a test that mostly waits for real timers takes a wait and runs beside them.
resources="$(realpath -m "$build_dir")/ctest-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}], %s}]}\n' \
  "$jobs" '"waits": [{"id": "0", "slots": 4}]' >"$resources"
ctest --test-dir "$build_dir" --output-on-failure -j "$((jobs + 4))" --resource-spec-file "$resources" \
  --timeout 600

# With NORVANE_FUZZ_SMOKE=1: the fuzz targets (clang) replay their seed corpora and saved crash inputs and
# run about 10 seconds each.
if [[ "${NORVANE_FUZZ_SMOKE:-}" == 1 ]]; then
  # The fuzz targets set their own sanitizer options (with the suppressions they need).
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS FUZZ_JOBS="${FUZZ_JOBS:-$jobs}" NORVANE_UNITY_BUILD="$unity" \
    bash scripts/fuzz.sh --smoke
fi
