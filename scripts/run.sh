#!/usr/bin/env bash
# Installs what is needed, builds Tarnwick, installs it into a program
# directory and starts it there.
#   scripts/run.sh [arguments for tarnwick, e.g. /c to start hidden]
# TARNWICK_PREFIX chooses the program directory. The default: run as root,
# /opt/tarnwick-local, a folder only root can change (a start-with-the-system
# entry, which every user's login starts, may name only such a program);
# otherwise ./install. The package and `cmake --install build` use
# /opt/tarnwick.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

if [ "$(id -u)" -eq 0 ]; then
  prefix=${TARNWICK_PREFIX:-/opt/tarnwick-local}
  if [ -z "${TARNWICK_PREFIX:-}" ]; then
    install -d -m 0755 -o root -g root "$prefix"
  fi
else
  prefix=${TARNWICK_PREFIX:-$PWD/install}
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
cmake --install build --prefix "$prefix"

if [ "$(id -u)" -ne 0 ]; then
  echo "Note: intercepting the machine's traffic needs root; started as $(id -un), the program will say it cannot open. Run this script with sudo, or start the program with pkexec." >&2
fi

echo "Starting $prefix/tarnwick $*; each decision is printed here as: time, caller, content, status."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (\$DISPLAY and \$WAYLAND_DISPLAY are empty): running under xvfb-run, the windows are not visible." >&2
  exec xvfb-run -a "$prefix/tarnwick" "$@"
fi
exec "$prefix/tarnwick" "$@"
