#!/usr/bin/env bash
# Makes (or reuses) the Wine prefix that the Windows tests run in, so that
# they see what a Chinese Windows user sees: the system code page 936 (GBK),
# Chinese fonts in place of the Windows ones, and Wine's virtual desktop
# (frames, captions, a task bar and a notification area).
#   scripts/wine-prefix.sh DIR        -> DIR/prefix, DIR/locale
# Prints nothing when the prefix is ready already. `source`d with
# TARNWICK_WINE_ENV_ONLY=1 it only sets the environment for DIR.
set -euo pipefail

dir=${1:?usage: wine-prefix.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

export WINEPREFIX="$dir/prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installer at prefix creation: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The system code page comes from the Unix locale. zh_CN.UTF-8 is generated
# into the folder itself, so the machine's locales stay as they are.
export LOCPATH="$dir/locale"
# (bash itself warns that it cannot switch to that locale: it reads LOCPATH
# only at its own start.)
{ export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8; } 2>/dev/null

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export TARNWICK_WINE="$wine"
export TARNWICK_BROWSER_LOG="$dir/opened-addresses.log"

if [ "${TARNWICK_WINE_ENV_ONLY:-0}" = 1 ]; then
  return 0 2>/dev/null || exit 0
fi

# The browser stand-in, renewed when this script changes it (written aside
# and moved, since a test may be running it).
browser=$(cat <<'SCRIPT'
#!/bin/sh
# The test prefix's web browser: records the address instead of opening it.
printf '%s\n' "$*" >>"$(dirname "$0")/opened-addresses.log"
SCRIPT
)
if [ "$(cat "$dir/browser.sh" 2>/dev/null)" != "$browser" ]; then
  printf '%s\n' "$browser" >"$dir/browser.sh.$$"
  chmod +x "$dir/browser.sh.$$"
  mv -f "$dir/browser.sh.$$" "$dir/browser.sh"
fi

# Raised whenever what this script sets up changes: older prefixes are
# made again.
version=2
ready="$dir/ready"
[ "$(cat "$ready" 2>/dev/null)" = "$version" ] && exit 0

exec 9>"$dir/.lock"
flock 9
[ "$(cat "$ready" 2>/dev/null)" = "$version" ] && exit 0
rm -f "$ready"

if [ ! -e "$LOCPATH/zh_CN.UTF-8/LC_CTYPE" ]; then
  mkdir -p "$LOCPATH"
  # localedef warns about details of the locale's sources and exits 1 while
  # still writing the locale: what counts is that LC_CTYPE is there.
  localedef -i zh_CN -f UTF-8 "$LOCPATH/zh_CN.UTF-8" >/dev/null 2>&1 || true
  if [ ! -e "$LOCPATH/zh_CN.UTF-8/LC_CTYPE" ]; then
    echo "wine-prefix: cannot generate the zh_CN.UTF-8 locale (package 'locales')" >&2
    exit 1
  fi
fi


wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
"$wine" wineboot --init >/dev/null 2>&1
wineserver -w

# Registry: the virtual desktop and the font replacements. A version 5
# registry file in UTF-16 carries the Chinese font names whatever the code
# page.
regfile="$dir/settings.reg"
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n"Desktop"="Default"\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"Default"="1024x768"\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\WineBrowser]\r\n"Browsers"="%s"\r\n\r\n' "$dir/browser.sh"
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n'
  for font in "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "SimSun" "NSimSun" "宋体" "新宋体" \
              "Microsoft YaHei" "微软雅黑" "Segoe UI" "MS Sans Serif"; do
    printf '"%s"="WenQuanYi Zen Hei"\r\n' "$font"
  done
  printf '\r\n'
} | { printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE; } >"$regfile"
"$wine" regedit /S "$regfile" >/dev/null 2>&1
wineserver -w

echo "$version" >"$ready"
