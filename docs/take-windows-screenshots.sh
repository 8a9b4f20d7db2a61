#!/usr/bin/env bash
# Takes docs/windows-main-window.png, docs/windows-rules-window.png and
# docs/windows-row-menu.png: the program's two windows, and the menu of a
# log row, on the Win32 toolkit under Wine's virtual desktop (1024x768, on
# a virtual X server of its own), with a few rules and log rows. They come
# from a stage program (tests/platform/win32/toolkit/screenshot_stage.cpp)
# whose packets come from an in-memory interceptor.
# Needs the Windows build (scripts/build-windows.sh), xvfb and imagemagick.
#   docs/take-windows-screenshots.sh [build folder, default build-win]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-win}")
out_dir=$(realpath docs)
stage_exe="$build/tests/platform/win32/toolkit/win32_screenshot_stage.exe"
[ -x "$stage_exe" ] || { echo "no $stage_exe: build the Windows program first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/wine-prefix.sh "$build/wine"

xvfb-run -a -s "-screen 0 1024x768x24" bash -euo pipefail -c '
  build=$1 out_dir=$2 work=$3 stage_exe=$4
  # The X server is new: so must be the Wine server that draws on it.
  (TARNWICK_WINE_ENV_ONLY=1 source scripts/wine-prefix.sh "$build/wine" && wineserver -k 2>/dev/null) || true
  scripts/wine-run.sh --prefix "$build/wine" "$stage_exe" "Z:${work//\//\\}" > "$work/stage.log" 2>&1 &
  stage=$!
  for name in main rules menu; do
    for _ in $(seq 600); do [ -s "$work/$name.ready" ] && break; sleep 0.2; done
    [ -s "$work/$name.ready" ] || { echo "the $name window did not come up" >&2; cat "$work/stage.log" >&2; exit 1; }
    read -r left top width height < "$work/$name.ready"
    # The virtual desktop lies at the top left of the X screen.
    target="$out_dir/windows-$name-window.png"
    [ "$name" = menu ] && target="$out_dir/windows-row-menu.png"
    import -window root -crop "${width}x${height}+${left}+${top}" +repage "$target"
    touch "$work/$name.done"
  done
  wait $stage
' bash "$build" "$out_dir" "$work" "$stage_exe"
echo "Wrote $out_dir/windows-main-window.png, $out_dir/windows-rules-window.png and $out_dir/windows-row-menu.png"
