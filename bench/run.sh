#!/usr/bin/env bash
# Runs every benchmark script in this folder (or those named) and prints their ratios.
# Builds first; needs the packages of scripts/install-deps.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../scripts/build.sh" >/dev/null
status=0
for script in "${@:-$here/bench_*.sh}"; do
  for s in $script; do
    echo "== $(basename "$s")"
    "$s" || status=1
  done
done
exit $status
