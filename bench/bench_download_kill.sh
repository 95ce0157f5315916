#!/usr/bin/env bash
# What a kill in the middle of a download costs: `quorvane-release update` of a
# SIZE_MIB MiB release from a local nginx throttled to RATE (nginx limit_rate),
# killed with SIGKILL after KILL_AFTER seconds, then run again to the end.
# Prints the partial file and its record as the kill left them, the archive's
# bytes nginx sent to each run, and their sum against the archive (a download
# that resumes from its record: close to 1.0; one that starts over: 1 + the
# share fetched before the kill).
# Options by environment: SIZE_MIB (default 35), RATE (default 8m), KILL_AFTER (default 2.5).
source "$(dirname "$0")/bench_common.sh"
size_mib=${SIZE_MIB:-35}
rate=${RATE:-8m}
kill_after=${KILL_AFTER:-2.5}
tool=$build/tools/release/quorvane-release
bench_build quorvane-release
bench_scratch

release=$work/release
"$root/tests/window/make_release.sh" "$build" "$release" "$size_mib" || {
  echo "$bench_name: no release could be made (a build with a maker's key cannot sign one)" >&2; exit 1; }
source "$root/bench/release_nginx.sh"
start_release_nginx "$work/nginx" "$release" "limit_rate $rate;"
mkdir -p "$work/run"

archive_bytes() { awk '$2 == "GET" && $3 ~ /\.zip$/ { s += $4 } END { print s + 0 }'; }
cd "$work/run"
export QUORVANE_UPDATE_SERVER=127.0.0.1:$nginx_port
"$tool" update >killed.log 2>&1 &
pid=$!
sleep "$kill_after"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
partial=$(stat -c %s ddata/out.zip.partial 2>/dev/null || echo none)
record=$(sed -n 's/^have=//p' ddata/out.zip.partial.info 2>/dev/null)
sleep 0.5  # nginx logs the cut request once it sees the connection gone
first=$(archive_bytes <"$nginx_log")
lines=$(wc -l <"$nginx_log")
"$tool" update >next.log 2>&1 || { echo "$bench_name: the next run did not install the release" >&2; tail -5 next.log >&2; exit 1; }
second=$(tail -n +$((lines + 1)) "$nginx_log" | archive_bytes)
size=$(stat -c %s "$release/release.zip")
echo "update of a $size_mib MiB release at $rate/s, SIGKILL after $kill_after s"
echo "  the kill left: partial file ${partial} bytes, record ${record:-none}"
echo "  archive bytes sent: killed run $first, next run $second, of $size"
awk -v t=$((first + second)) -v s="$size" 'BEGIN { printf "  in all %.3f x the archive\n", t / s }'
