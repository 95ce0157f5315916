#!/usr/bin/env bash
# A delta through an edge cache that takes one range per request, against the
# same delta straight from the origin, through the real update job
# (`quorvane-release update` in a working directory):
#   a release of 1,000 files and about SIZE_MB MB (bench/make_archive.py) is
#   installed from a local nginx with the shipped locations, then a tenth of
#   its files (every tenth in name order) change. The launcher's delta to it
#   is timed straight from nginx (multi-range requests) and through varnishd
#   with the shipped deploy/varnish configuration in front of that nginx (416
#   to several ranges, so one range per request, the spans joined), first
#   with the edge's cache cold, then warm (another launcher after it).
# Printed: the requests each update made for the archive (goal through the
# edge: <= 12), the bytes of the ranges, and the median time of RUNS updates
# through the warm edge / straight from the origin (goal <= 1.3).
# Each request through the edge costs what the configuration makes it cost:
# an edge that revalidates every request with the origin (a stored copy kept
# but never fresh) builds a new object of the whole archive from each 304, so
# the time ratio follows the edge's caching time more than the request count.
# Signed with the build's development key (exit 77 for a build that trusts a
# maker's key).
#   SIZE_MB=60 RUNS=3 bench/bench_update_delta_edge.sh      (defaults 60 and 3)
# The source folder is made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
size_mb=${SIZE_MB:-60}
runs=${RUNS:-3}
bench_development_key
bench_needs varnishd "Debian's varnish"
bench_needs nginx
source "$root/bench/release_nginx.sh"
bench_scratch
bench_release_source "$size_mb"

# 1.0.0 installed once; each timed update starts from a copy of that launcher.
site=$work/site
"$tool" publish "$key" "$release_source" 1.0.0 "$site" >/dev/null
start_release_nginx "$work/nginx" "$site"
origin=http://127.0.0.1:$nginx_port
mkdir -p "$work/installed"
(cd "$work/installed" && QUORVANE_UPDATE_SERVER=$origin "$tool" update >/dev/null 2>"$work/install.log") ||
  { echo "$bench_name: 1.0.0 did not install" >&2; tail "$work/install.log" >&2; exit 1; }

# 1.0.1: every tenth file, in name order, changed.
cp -a "$release_source" "$work/next"
(cd "$work/next" && find . -type f | LC_ALL=C sort | awk 'NR % 10 == 5') >"$work/changed"
while IFS= read -r file; do printf 'changed in 1.0.1\n' >>"$work/next/$file"; done <"$work/changed"
"$tool" publish "$key" "$work/next" 1.0.1 "$site" >/dev/null
archive=releases/Vintrel-1.0.1.zip
size=$(stat -c %s "$site/$archive")

# varnishd with the shipped configuration, its origin the nginx above.
edge_port=$(free_port)
mkdir -p "$work/varnish"
sed "s/\.port = \"8080\";/.port = \"$nginx_port\";/" "$root/deploy/varnish/vintrel-release.vcl" >"$work/varnish/site.vcl"
varnishd -F -j none -n "$work/varnish/work" -T none -a "127.0.0.1:$edge_port" -f "$work/varnish/site.vcl" \
  -s malloc,256m >"$work/varnish/output.log" 2>&1 &
bench_children+=($!)
for _ in $(seq 200); do
  curl -s -o /dev/null "http://127.0.0.1:$edge_port/api/get_version" && break
  sleep 0.05
done
edge=http://127.0.0.1:$edge_port

# One delta update from a fresh copy of the 1.0.0 launcher: "MS REQUESTS RANGE_BYTES".
run_update() {
  local server=$1 name=$2 dir=$work/run-$2 start end
  rm -rf "$dir"
  cp -a "$work/installed" "$dir"
  start=$(date +%s%N)
  (cd "$dir" && QUORVANE_UPDATE_SERVER=$server "$tool" update >/dev/null 2>"$dir.log") ||
    { echo "$bench_name: the update from $server did not install" >&2; tail "$dir.log" >&2; exit 1; }
  end=$(date +%s%N)
  diff -r -q "$work/next" "$dir/rundata" >/dev/null || { echo "$bench_name: $dir/rundata is not 1.0.1" >&2; exit 1; }
  grep -q 'delta: [0-9]* of [0-9]* entries reused' "$dir.log" ||
    { echo "$bench_name: the update from $server made no delta" >&2; exit 1; }
  local requests bytes
  requests=$(grep -c "GET $server/$archive (Range: " "$dir.log" || true)
  bytes=$(grep "GET $server/$archive (Range: " "$dir.log" |
    grep -o 'bytes=[0-9,-]*' | tr ',' '\n' | sed 's/bytes=//' | awk -F- '{ s += $2 - $1 + 1 } END { printf "%d", s }')
  echo "$(((end - start) / 1000000)) $requests $bytes"
}

plan=""
read -r cold_ms cold_requests cold_bytes < <(run_update "$edge" edge-cold)
plan=$(grep -o 'delta: [0-9]* of [0-9]* entries reused.*' "$work/run-edge-cold.log")
direct_times=() edge_times=()
for i in $(seq "$runs"); do
  read -r ms direct_requests direct_bytes < <(run_update "$origin" "direct-$i")
  direct_times+=("$ms")
  read -r ms edge_requests edge_bytes < <(run_update "$edge" "edge-$i")
  edge_times+=("$ms")
done
direct_ms=$(printf '%s\n' "${direct_times[@]}" | median)
edge_ms=$(printf '%s\n' "${edge_times[@]}" | median)

awk -v size="$size" -v plan="$plan" -v files="$(wc -l <"$work/changed")" \
    -v dr="$direct_requests" -v db="$direct_bytes" -v dms="$direct_ms" \
    -v er="$edge_requests" -v eb="$edge_bytes" -v ems="$edge_ms" \
    -v cr="$cold_requests" -v cms="$cold_ms" -v runs="$runs" 'BEGIN {
  printf "archive of 1.0.1: %.1f MB; %d of its files changed (%s)\n", size / 1e6, files, plan
  printf "straight from nginx:         %3d requests for the archive, %9d range bytes, %6d ms (median of %d)\n", dr, db, dms, runs
  printf "through Varnish, warm cache: %3d requests for the archive, %9d range bytes, %6d ms (median of %d)\n", er, eb, ems, runs
  printf "through Varnish, cold cache: %3d requests, %6d ms\n", cr, cms
  printf "  requests through Varnish: %d (goal <= 12)\n", er
  printf "  ratio time through Varnish / straight: %.2f (goal <= 1.3)\n", ems / dms
}'
