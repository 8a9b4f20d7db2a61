#!/usr/bin/env bash
# Runs a command in a network namespace of its own (loopback only, up), so
# that tests which listen on loopback addresses never touch the machine's
# network. Sets TARNWICK_PRIVATE_NETWORK=1 for the command, which such tests
# require. Needs the right to make namespaces (root); without it the command
# runs as it is and those tests skip themselves.
#   scripts/in-private-network.sh COMMAND [ARGUMENTS...]
set -euo pipefail
if unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c 'ip link set lo up && TARNWICK_PRIVATE_NETWORK=1 exec "$@"' bash "$@"
fi
echo "in-private-network: cannot make a network namespace; the tests that need one are skipped" >&2
exec "$@"
