#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Environment: NORVANE_SANITIZE (empty, address or thread), NORVANE_WERROR (ON/OFF), BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

sanitize="${NORVANE_SANITIZE:-}"
build_dir="${BUILD_DIR:-build${sanitize:+-$sanitize}}"
jobs="$(nproc)"
# The support tool's 32-bit x86 build and its archive test (NORVANE_SUPPORT_32BIT=OFF skips them).
support_32bit="${NORVANE_SUPPORT_32BIT:-ON}"
if [ "$(dpkg --print-architecture)" != amd64 ]; then support_32bit=OFF; fi

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVANE_SANITIZE="$sanitize" -DNORVANE_WERROR="${NORVANE_WERROR:-OFF}" \
  -DNORVANE_SUPPORT_32BIT="$support_32bit" \
  ${NORVANE_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"

# With NORVANE_TSAN_STRESS=1: a small separate ThreadSanitizer build that runs the event queue's tests and
# its multi-threaded stress test.
if [[ "${NORVANE_TSAN_STRESS:-}" == 1 ]]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_SANITIZE=thread \
    -DNORVANE_BUILD_BENCH=OFF -DNORVANE_WERROR="${NORVANE_WERROR:-OFF}"
  cmake --build build-tsan -j "$jobs" --target common_storage_test
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
    build-tsan/common/storage/common_storage_test --gtest_filter='EventQueue*' >build-tsan/queue-tests.log 2>&1 ||
    { tail -n 200 build-tsan/queue-tests.log; exit 1; }
  grep -E '^\[  (PASSED|FAILED) ' build-tsan/queue-tests.log
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600

# With NORVANE_FUZZ_SMOKE=1: the fuzz targets (clang) replay their seed corpora and saved crash inputs and
# run about 10 seconds each.
if [[ "${NORVANE_FUZZ_SMOKE:-}" == 1 ]]; then
  # The fuzz targets set their own sanitizer options (with the suppressions they need).
  env -u ASAN_OPTIONS -u UBSAN_OPTIONS FUZZ_JOBS="${FUZZ_JOBS:-$jobs}" bash scripts/fuzz.sh --smoke
fi
