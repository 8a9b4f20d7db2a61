#!/usr/bin/env bash
# Builds the interception test driver and runs the interception benchmark
# (inside a network namespace of its own). Prints rates, latencies, the
# ratio with/without interception and CPU time per queued packet.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${TARNWICK_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target tarnwick-interception-driver
exec python3 "$root/bench/platform/netfilter/bench.py" --driver "$build/tests/e2e/tarnwick-interception-driver" "$@"
