#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the normal build,
# then the whole suite again under AddressSanitizer and UBSan; then the
# Windows program, cross-built, and its suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== tests under AddressSanitizer and UBSan"
ctest --test-dir build-asan --output-on-failure -L serial
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE serial

echo "== fuzz smoke run"
FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh --smoke

echo "== tests"
ctest --test-dir build --output-on-failure -L serial
ctest --test-dir build --output-on-failure -j "$jobs" -LE serial

echo "== Windows: cross-build with mingw-w64, tests under Wine"
windows_start=$(date +%s)
TARNWICK_JOBS="$jobs" scripts/build-windows.sh --test
echo "== the Windows part took $(( $(date +%s) - windows_start )) s"
