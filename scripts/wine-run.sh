#!/usr/bin/env bash
# Runs a Windows program under Wine in the build folder's prefix, making the
# prefix first when needed (scripts/wine-prefix.sh). The Windows build uses
# it as CMAKE_CROSSCOMPILING_EMULATOR, so `ctest` in that folder runs the
# Windows tests by itself (with an X display in DISPLAY for window tests).
#   scripts/wine-run.sh --prefix DIR PROGRAM.exe [ARGUMENTS...]
# The Wine server stays up for a minute after its last program ends, so the
# tests of one run share it instead of starting one each.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --prefix ] || [ $# -lt 3 ]; then
  echo "usage: wine-run.sh --prefix DIR PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
dir=$2
shift 2

"$here/wine-prefix.sh" "$dir"
TARNWICK_WINE_ENV_ONLY=1 source "$here/wine-prefix.sh" "$dir"

# A Wine server serves one X server (its desktop lives there) and makes
# its programs' sockets in its own network namespace: one left from another
# session is ended first. Then the server for this prefix is started unless
# one runs already (this one then finds it and ends).
session="${DISPLAY:-no-display} ${XAUTHORITY:-} $(readlink /proc/self/ns/net 2>/dev/null || echo net)"
exec 8>"$dir/.server-lock"
flock 8
if [ "$(cat "$dir/server-session" 2>/dev/null)" != "$session" ]; then
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  printf '%s\n' "$session" >"$dir/server-session"
fi
wineserver -p60 >/dev/null 2>&1 || true
flock -u 8
exec 8>&-

# Wine's own processes (services, the virtual desktop) start from the first
# program of a server and outlive it, holding on to its output: had they the
# caller's pipe, the caller (ctest) would wait for them, a minute after
# every test. So the program writes to a file, which is shown as it grows.
log=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$log"' EXIT
"$TARNWICK_WINE" "$@" </dev/null >"$log" 2>&1 &
program=$!
tail -n +1 -s 0.1 -f --pid="$program" "$log"
status=0
wait "$program" || status=$?
exit "$status"
