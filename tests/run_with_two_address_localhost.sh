#!/usr/bin/env bash
# Runs a test program where localhost names both ::1 and 127.0.0.1, the way
# many systems list it, so that trying a name's addresses in turn is exercised
# on machines whose /etc/hosts names 127.0.0.1 alone. Needs a private mount
# namespace (root); exits 77 (skipped) where none can be had.
# Usage: run_with_two_address_localhost.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
if ! unshare -m true 2>/dev/null; then
  echo "no private mount namespace here (needs root and unshare): skipped" >&2
  exit 77
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '::1 localhost\n127.0.0.1 localhost\n' >"$hosts"
unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
