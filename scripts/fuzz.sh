#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) in build-fuzz and runs
# each one for a bounded time, starting from its seed corpus. Fails on the
# first finding; the input that found it is kept under
# build-fuzz/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh --smoke        short run of every target (CI)
#   scripts/fuzz.sh [SECONDS]      SECONDS per target (default 300)
#   scripts/fuzz.sh SECONDS NAME.. only the named targets
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
if [ "${1:-}" = "--smoke" ]; then
  seconds=${TARNWICK_FUZZ_SMOKE_SECONDS:-20}
  shift
elif [ $# -gt 0 ]; then
  seconds=$1
  shift
fi

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_FUZZ=ON -DTARNWICK_BENCH=OFF -DTARNWICK_GUI=OFF >/dev/null
cmake --build "$build" --target tarnwick_fuzzers -j "${FUZZ_BUILD_JOBS:-2}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$build"/fuzz/fuzz_*; do
    if [ -f "$t" ] && [ -x "$t" ]; then targets+=("$(basename "$t")"); fi
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# libFuzzer reports through ASan's exit, so abort_on_error would hide its
# own summary; let it exit normally.
export ASAN_OPTIONS="${ASAN_OPTIONS//abort_on_error=1/abort_on_error=0}"

status=0
echo "== fuzzing ${#targets[@]} targets, ${seconds} s each"
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  seeds="tests/fuzz/corpus/$target"
  work="$build/fuzz/grown/$target"
  findings="$build/fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  log="$build/fuzz/$target.log"
  # The working corpus grows in the build tree; the seeds stay as committed.
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
       -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "?")
    printf '%-26s ok   %12s executions  coverage %s\n' "$target" "$runs" "$cov"
  else
    printf '%-26s FINDING (see %s)\n' "$target" "$log"
    grep -E 'ERROR|SUMMARY|property failed|runtime error|artifact' "$log" | head -20 || true
    status=1
  fi
done
exit $status
