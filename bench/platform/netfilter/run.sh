#!/usr/bin/env bash
# The interception benchmark in one command: builds the filtering service
# (and the one-process program, for --reader program), the database tool and
# the shipped database, installs the load tools that are missing (iperf3,
# wrk, nginx, chromium), and prints every figure beside its baseline
# (bench.py; all inside network namespaces of its own). Arguments go to
# bench.py, e.g. --only 1,2, --reader program or --profile. Needs root.
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${TARNWICK_BUILD_DIR:-$root/build}"

missing=()
for tool in iperf3 wrk nginx chromium openssl curl; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    missing+=("$tool")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  # Waits for another install's lock rather than failing.
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi

cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target tarnwickd tarnwick-standalone tarnwick-db tarnwick_database \
  tarnwick-interception-driver >&2
exec python3 "$root/bench/platform/netfilter/bench.py" --service "$build/tarnwickd" \
  --program "$build/tarnwick-standalone" \
  --database "$build/quenmira.db" --db-tool "$build/tools/db/tarnwick-db" \
  --driver "$build/tests/e2e/tarnwick-interception-driver" "$@"
