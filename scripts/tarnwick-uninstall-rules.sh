#!/usr/bin/env bash
# Removes Tarnwick's network service: unhooks the TARNWICK chain from OUTPUT
# and deletes it, for IPv4 and IPv6. For users who remove the program; while
# the program is gone the rules would only let traffic through anyway
# (the queue is bypassed when no reader is bound), but this leaves nothing
# behind. Needs root. Safe to run more than once.
set -u
chain=TARNWICK
status=0
for tool in iptables ip6tables; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    continue
  fi
  while "$tool" -w -D OUTPUT -j "$chain" 2>/dev/null; do :; done
  if "$tool" -w -S "$chain" >/dev/null 2>&1; then
    "$tool" -w -F "$chain" && "$tool" -w -X "$chain" || status=1
  fi
  if "$tool" -w -S "$chain" >/dev/null 2>&1; then
    echo "$tool: the $chain chain is still there" >&2
    status=1
  fi
done
exit $status
