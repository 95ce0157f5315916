#!/usr/bin/env bash
# Version check cost: one check cycle of the launcher (version_control in check mode)
# against the least work any check of a signed record does (a bare TCP GET of the
# record and its signature as the one object the launcher asks for,
# api/get_version.signed, and the Ed25519 check), both against the reference
# update server (quorvane-release serve) on a free loopback port, interleaved in one
# process (bench_check); the same with the object stored as `curl -o` does is timed too.
# Prints the medians and the ratio check / bare signed check (goal <= 1.5).
#   ROUNDS=5000 bench/bench_check.sh      (default 2000)
# The launcher's working directory is on the build folder's file system; set
# BENCH_DIR (e.g. /dev/shm) to put it elsewhere. Both are run when BENCH_DIR is unset.
source "$(dirname "$0")/bench_common.sh"
rounds=${ROUNDS:-2000}
bench=$build/bench/bench_check
bench_development_key
bench_build bench_check
bench_scratch

# A published site, signed with the build's development key, which the launcher trusts.
bench_small_site "$work/release"
start_release_server "$tool" "$work/release" "$work/serve.out" || exit 1
bench_children+=("$release_server_pid")
port=$release_server_port

# The launcher's log lines go to standard error: discarded here, but still written.
mkdir -p "$build/bench-data"
if [ -n "${BENCH_DIR:-}" ]; then
  BENCH_DIR=$BENCH_DIR "$bench" "$port" "$build/release-key/dev.pub" "$rounds" 2>/dev/null
else
  BENCH_DIR=$build/bench-data "$bench" "$port" "$build/release-key/dev.pub" "$rounds" 2>/dev/null
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then BENCH_DIR=/dev/shm "$bench" "$port" "$build/release-key/dev.pub" "$rounds" 2>/dev/null; fi
fi
