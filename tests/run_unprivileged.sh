#!/usr/bin/env bash
# Runs a test program as an unprivileged user: permission faults (closed
# directories, files that cannot be moved) only show where modes are obeyed,
# and root ignores them. As any other user the program runs as it is.
# Usage: run_unprivileged.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
user=nobody
group=$(id -gn "$user")
# The scratch folders live in a directory the user may write.
scratch=$(mktemp -d)
chown "$user:$group" "$scratch"
trap 'rm -rf "$scratch"' EXIT
TMPDIR=$scratch setpriv --reuid="$user" --regid="$group" --clear-groups -- "$@"
