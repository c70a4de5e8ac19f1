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

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600
