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

# Starts the server for this prefix unless one runs already (then this
# one finds it and ends).
wineserver -p60 >/dev/null 2>&1 || true

exec "$TARNWICK_WINE" "$@"
