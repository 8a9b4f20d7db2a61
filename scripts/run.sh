#!/usr/bin/env bash
# Builds Tarnwick and runs it. (Until the desktop program lands, this builds
# everything and prints the database tool's self-description.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
build/tools/db/tarnwick-db --help
