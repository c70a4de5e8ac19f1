#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs them.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   run each target for SECONDS (default 600) on a working copy of its
#                                           seed corpus; FUZZ_JOBS targets at a time (default 1), under nice.
#   scripts/fuzz.sh --smoke [TARGET...]     CI: replay each target's seed corpus and saved crash inputs, then
#                                           run it for 10 seconds.
# A finding stops its target and leaves the input in build-fuzz/artifacts/<target>/; once the fault is
# fixed, keep the input in fuzz/crashes/<target>/ so that every smoke run replays it.
# Environment: BUILD_DIR (default build-fuzz), FUZZ_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
seconds=600
if [[ "${1:-}" == --smoke ]]; then
  smoke=1
  seconds=10
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
build_dir="${BUILD_DIR:-build-fuzz}"
jobs="${FUZZ_JOBS:-1}"

# Line tables only: enough for the stack traces of a finding. A failed unity build (two files of a batch
# defining the same file-scope name, see the README) is retried file by file.
configure() {
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVANE_SANITIZE=fuzzer \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DNORVANE_BUILD_BENCH=OFF -DNORVANE_WERROR=OFF -DNORVANE_UNITY_BUILD="$1" >/dev/null
}
unity="${NORVANE_UNITY_BUILD:-ON}"
configure "$unity"
if ! cmake --build "$build_dir" -j "$(nproc)" --target fuzzers; then
  [[ "$unity" == ON ]] || exit 1
  echo "=== The unity build failed; building each file on its own." >&2
  configure OFF
  cmake --build "$build_dir" -j "$(nproc)" --target fuzzers
fi

mkdir -p "$build_dir/logs"
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(cd fuzz/corpus && ls -d fuzz_* | sort)
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/fuzz/ubsan.supp}"

# Runs one target; its log goes to $build_dir/logs/<target>.log.
run_target() {
  local target="$1"
  local binary="$build_dir/fuzz/$target"
  local work="$build_dir/work/$target"
  local artifacts="$build_dir/artifacts/$target/"
  local log="$build_dir/logs/$target.log"
  local max_len=8192
  [[ "$target" == fuzz_log_extractor ]] && max_len=70000
  mkdir -p "$work" "$artifacts"
  cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  local saved=()
  [[ -d fuzz/crashes/$target ]] && saved=(fuzz/crashes/"$target")
  {
    if [[ $smoke == 1 ]]; then
      # Every seed and saved crash input once, then a short run.
      "$binary" -runs=0 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts" fuzz/corpus/"$target" \
        "${saved[@]}" &&
        "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
          -artifact_prefix="$artifacts" "$work"
    else
      nice "$binary" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts" -print_final_stats=1 "$work"
    fi
  } >"$log" 2>&1
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  rm -f "$build_dir/logs/$target.status"
  (
    status=0
    run_target "$target" || status=$?
    echo "$status" >"$build_dir/logs/$target.status"
  ) &
done
wait
failed=()
for target in "${targets[@]}"; do
  [[ "$(cat "$build_dir/logs/$target.status" 2>/dev/null)" == 0 ]] || failed+=("$target")
done
for target in "${targets[@]}"; do
  grep -h -E '^(#[0-9]+.*DONE|Done [0-9]+ runs)' "$build_dir/logs/$target.log" | tail -n 1 | sed "s/^/$target: /" || true
done
if ((${#failed[@]} > 0)); then
  for target in "${failed[@]}"; do
    echo "=== $target failed; last lines of $build_dir/logs/$target.log:"
    tail -n 40 "$build_dir/logs/$target.log"
  done
  exit 1
fi
echo "All ${#targets[@]} fuzz targets passed."
