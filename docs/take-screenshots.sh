#!/usr/bin/env bash
# Takes docs/main-window.png, docs/rules-window.png and docs/row-menu.png
# (the menu of a log row, open over the main window) from an installed
# program under a virtual X server. The program starts interception, so it
# runs in a network namespace of its own that is removed afterwards.
# Needs root, xvfb, xdotool, imagemagick and a CJK font (fonts-wqy-zenhei).
#   docs/take-screenshots.sh [program directory, default ./install]
set -euo pipefail
cd "$(dirname "$0")/.."
program_dir=$(realpath "${1:-./install}")
out_dir=$(realpath docs)
ns=tarnwick-shots-$$

# A copy of the program directory, so that the settings and lists it writes
# stay out of the installation, under a file name of its own: instances of
# the program elsewhere on the machine (tests) would make it refuse to start,
# and it would make them refuse.
work=$(mktemp -d)
cp -a "$program_dir"/. "$work"/
mv "$work/tarnwick" "$work/tw-screenshot"

ip netns add "$ns"
trap 'ip netns del "$ns" 2>/dev/null || true; rm -rf "$work"' EXIT
ip netns exec "$ns" ip link set lo up

ip netns exec "$ns" xvfb-run -a -s "-screen 0 1024x768x24" bash -euo pipefail -c '
  program_dir=$1 out_dir=$2
  "$program_dir/tw-screenshot" > /dev/null 2>&1 &
  pid=$!
  trap "kill $pid 2>/dev/null || true" EXIT
  main=$(timeout 120 xdotool search --sync --onlyvisible --name "^Tarnwick - " | head -1)
  # A little traffic on the loopback for the log: one site from the list,
  # one advertisement path, one ordinary request.
  python3 -m http.server 8080 --bind 127.0.0.1 > /dev/null 2>&1 &
  server=$!
  for _ in $(seq 30); do
    curl -s -m 2 -o /dev/null http://127.0.0.1:8080/ && break
    sleep 0.5
  done
  # The window shows before the database has loaded: the listed site is
  # answered by the server until interception runs, and reset from then on.
  for _ in $(seq 120); do
    curl -s -m 2 -o /dev/null -H "Host: 0.fls.doubleclick.net" http://127.0.0.1:8080/ || break
    sleep 1
  done
  curl -s -m 2 -o /dev/null "http://127.0.0.1:8080/page?x=1&ad_channel=7" || true
  curl -s -m 2 -o /dev/null http://127.0.0.1:8080/index.html || true
  kill $server 2>/dev/null || true
  sleep 1
  import -window "$main" "$out_dir/main-window.png"

  # The link to the rules window sits in the status bar: 210 pixels left
  # of the right edge, 5 below the bar top (the bar is 20 high at the bottom).
  eval "$(xdotool getwindowgeometry --shell "$main")"
  xdotool mousemove $((X + WIDTH - 210 + 20)) $((Y + HEIGHT - 20 + 5 + 6)) click 1
  rules=$(timeout 30 xdotool search --sync --onlyvisible --name "自定义网站过滤规则" | head -1)
  sleep 1
  import -window "$rules" "$out_dir/rules-window.png"
  xdotool key Escape
  timeout 30 sh -c "while xdotool search --onlyvisible --name 自定义网站过滤规则 >/dev/null; do sleep 0.2; done"

  # A right-click on the second row of the log, the advertisement path: the
  # list lies 10 pixels in and 64 down in the window, its header row and
  # each row about 17 high. The menu is a window of its own over the main
  # window: the screen is taken there.
  xdotool mousemove $((X + 10 + 60)) $((Y + 64 + 17 + 17 + 8)) click 3
  sleep 1
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out_dir/row-menu.png"
  xdotool key Escape
' bash "$work" "$out_dir"
echo "Wrote $out_dir/main-window.png, $out_dir/rules-window.png and $out_dir/row-menu.png"
