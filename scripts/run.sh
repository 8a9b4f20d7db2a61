#!/usr/bin/env bash
# Installs what is needed, builds Tarnwick, installs it into a program
# directory and starts it there: the filtering service (tarnwickd, as root,
# in the foreground, its rows printed here) and the window (tarnwick).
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

window=("$prefix/tarnwick" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (\$DISPLAY and \$WAYLAND_DISPLAY are empty): running under xvfb-run, the windows are not visible." >&2
  window=(xvfb-run -a "${window[@]}")
fi

# A window program that intercepts by itself (the one-process program, which
# links the netfilter queue) runs alone, as before: it binds the queue that
# the service would hold.
if readelf -d "$prefix/tarnwick" 2>/dev/null | grep -q 'libnetfilter_queue'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Note: intercepting the machine's traffic needs root; started as $(id -un), the program will say it cannot open. Run this script with sudo." >&2
  fi
  echo "Starting $prefix/tarnwick $*; each decision is printed here as: time, caller, content, status."
  exec "${window[@]}"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "The filtering service needs root: run this script with sudo (or start $prefix/tarnwickd as root), then $prefix/tarnwick as yourself." >&2
  exit 1
fi
if [ -d /run/systemd/system ] && systemctl is-active --quiet tarnwick.service 2>/dev/null; then
  echo "The package's service (tarnwick.service) filters already; starting only the window." >&2
  exec "${window[@]}"
fi

# No service runs (a machine or container without systemd, or the package not
# installed): this one runs in the foreground until Ctrl-C. The window's
# closing does not end it.
echo "Starting $prefix/tarnwickd; each decision is printed here as: time, caller, content, status. Ctrl-C ends it."
"$prefix/tarnwickd" &
service=$!
trap 'kill -TERM "$service" 2>/dev/null || true' INT TERM HUP
for _ in $(seq 1 600); do
  [ -S /run/tarnwick/tarnwick.sock ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if ! kill -0 "$service" 2>/dev/null; then
  wait "$service" || exit $?
  exit 1
fi
echo "Starting the window: ${window[*]}"
"${window[@]}" &
window_process=$!
status=0
wait "$service" || status=$?
kill -TERM "$window_process" 2>/dev/null || true
exit $status
