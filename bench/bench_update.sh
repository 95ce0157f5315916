#!/usr/bin/env bash
# The whole update of a large signed release against its parts done by rivals:
# `quorvane-release update` (version check, download with the hash on its own
# thread, signature proof, unpack into rundata, record) against `curl`
# downloading the same archive plus `unzip` unpacking it, both from a local
# nginx with the shipped locations on loopback; and against the same two steps
# done alone by our own parts (`quorvane-release fetch` and `extract`), which
# shows what the proof and the all-or-nothing install add. Each update starts
# in a fresh folder (no kept archive: the whole download, no delta).
# The release is SIZE_MIB MiB of random data in 4 MiB files, stored. Runs
# alternate; prints the medians and the ratios update / (fetch + extract),
# goal <= 1.10, and update / (curl + unzip), goal <= 0.70.
# Options by environment: RUNS (default 5), SIZE_MIB (default 256).
source "$(dirname "$0")/bench_common.sh"
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}
tool=$build/tools/release/quorvane-release
source "$root/bench/release_nginx.sh"
bench_scratch

release=$work/release
"$root/tests/window/make_release.sh" "$build" "$release" "$size_mib" || {
  echo "bench_update: no release could be made (a build with a maker's key cannot sign one)" >&2; exit 1; }
start_release_nginx "$work/nginx" "$release" || exit 1
port=$nginx_port

time_us() {   # time_us COMMAND...: wall time of the command in microseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "bench_update: $* failed" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
fresh() { rm -rf "$work/run"; mkdir -p "$work/run"; cd "$work/run"; }

update_times=() download_times=() unpack_times=() fetch_times=() extract_times=()
for ((i = 0; i < runs; i++)); do
  fresh
  update_times+=("$(QUORVANE_UPDATE_SERVER=127.0.0.1:$port time_us "$tool" update)")
  [ "$i" -eq 0 ] && { cmp -s rundata/data/part-0.bin <(unzip -p "$release/release.zip" data/part-0.bin) ||
                      { echo "bench_update: the update did not install the release" >&2; exit 1; }; }
  fresh
  download_times+=("$(time_us curl -s -f -o out.zip "http://127.0.0.1:$port/api/get_file")")
  unpack_times+=("$(time_us unzip -q -o out.zip -d rundata)")
  fresh
  fetch_times+=("$(time_us "$tool" fetch "http://127.0.0.1:$port/api/get_file" out.zip)")
  extract_times+=("$(time_us "$tool" extract out.zip rundata)")
done
fresh
rm -rf "$work/run"
update=$(printf '%s\n' "${update_times[@]}" | median)
download=$(printf '%s\n' "${download_times[@]}" | median)
unpack=$(printf '%s\n' "${unpack_times[@]}" | median)
fetch=$(printf '%s\n' "${fetch_times[@]}" | median)
extract=$(printf '%s\n' "${extract_times[@]}" | median)
awk -v u="$update" -v d="$download" -v x="$unpack" -v f="$fetch" -v e="$extract" -v n="$runs" -v s="$size_mib" 'BEGIN {
  printf "update of a %d MiB signed release from nginx on loopback, median of %d runs\n", s, n
  printf "  quorvane-release update   %7.3f s  (check, download, proof, unpack, record)\n", u / 1e6
  printf "  curl download             %7.3f s\n", d / 1e6
  printf "  unzip unpack              %7.3f s\n", x / 1e6
  printf "  quorvane-release fetch    %7.3f s\n", f / 1e6
  printf "  quorvane-release extract  %7.3f s\n", e / 1e6
  printf "  ratio update / (curl + unzip): %.2f (goal <= 0.70)\n", u / (d + x)
  printf "  ratio update / (fetch + extract): %.2f (goal <= 1.10)\n", u / (f + e)
}'
