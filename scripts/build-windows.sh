#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with mingw-w64 into
# build-win (or the folder in TARNWICK_WIN_BUILD):
#   scripts/build-windows.sh            configure and build
#   scripts/build-windows.sh --test     ... then run the Windows suite under
#                                       Wine, under xvfb-run, in a network
#                                       namespace of its own
#   scripts/build-windows.sh --package  ... then make the installer and the
#                                       zip (build-win/Tarnwick-*-win64.*)
# The Wine prefix the tests run in lies in the build folder (wine/).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TARNWICK_WIN_BUILD:-build-win}
jobs=${TARNWICK_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

if [ "${1:-}" = --package ]; then
  (cd "$build" && cpack -G "NSIS;ZIP")
fi

if [ "${1:-}" = --test ]; then
  # Makes the prefix before the tests start, so that no test pays for it.
  scripts/wine-prefix.sh "$build/wine"
  # The tests run in a network namespace of their own, with their own X
  # server; the Wine server (which makes the programs' sockets) starts in
  # there too, so none left from the build may serve them.
  (TARNWICK_WINE_ENV_ONLY=1 source scripts/wine-prefix.sh "$build/wine" && wineserver -k 2>/dev/null) || true
  status=0
  scripts/in-private-network.sh xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
  (TARNWICK_WINE_ENV_ONLY=1 source scripts/wine-prefix.sh "$build/wine" && wineserver -k 2>/dev/null) || true
  exit $status
fi
