#!/usr/bin/env bash
# Download speed and memory of the download client against curl: both fetch a
# 256 MiB file from a local nginx (own config and prefix, free loopback port) in
# the same run. Prints the median times, the throughput ratio ours/curl (goal >= 1.0)
# and the growth of our peak RSS over an empty download (goal < 1024 KiB).
# Options by environment: RUNS (default 7), SIZE_MIB (default 256).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
runs=${RUNS:-7}
size_mib=${SIZE_MIB:-256}
client=$build/bench/bench_download
[ -x "$client" ] || cmake --build "$build" --target bench_download >/dev/null

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- A local nginx serving the files -------------------------------------------
mkdir -p "$work/www" "$work/tmp" "$work/client"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
: >"$work/www/empty.bin"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
up=false
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/empty.bin" && { up=true; break; }
  sleep 0.05
done
$up || { echo "nginx did not start:" >&2; cat "$work/error.log" >&2; exit 1; }

# ---- Measuring ------------------------------------------------------------------------
# run NAME COMMAND...: elapsed and CPU microseconds and peak RSS (KiB) of one run,
# appended to NAME.times, NAME.cpu and NAME.rss
run() {
  local name=$1; shift
  rm -f "$work/client/out.bin"
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f "%M %U %S" -o "$work/usage" "$@" 2>/dev/null >/dev/null || { echo "$name failed" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000 ))" >>"$work/$name.times"
  local rss user sys
  read -r rss user sys <"$work/usage"
  echo "$rss" >>"$work/$name.rss"
  awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d\n", (u + s) * 1e6 }' >>"$work/$name.cpu"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cd "$work/client"
ours=("$client" "http://127.0.0.1:$port/big.bin" out.bin)
for i in $(seq "$runs"); do
  run ours "${ours[@]}"
  [ "$i" -eq 1 ] && { cmp -s out.bin "$work/www/big.bin" || { echo "our download differs from the file served" >&2; exit 1; }; }
  run curl curl -s -o out.bin "http://127.0.0.1:$port/big.bin"
  run empty "$client" "http://127.0.0.1:$port/empty.bin" out.bin
done

ours_us=$(median "$work/ours.times")
curl_us=$(median "$work/curl.times")
ours_cpu=$(median "$work/ours.cpu")
curl_cpu=$(median "$work/curl.cpu")
ours_rss=$(median "$work/ours.rss")
empty_rss=$(median "$work/empty.rss")
awk -v o="$ours_us" -v c="$curl_us" -v oc="$ours_cpu" -v cc="$curl_cpu" -v r="$ours_rss" -v e="$empty_rss" -v n="$runs" -v s="$size_mib" 'BEGIN {
  printf "download of %d MiB from local nginx, median of %d runs\n", s, n
  printf "  ours  %8.3f s  %7.0f MiB/s  (CPU %.3f s)\n", o / 1e6, s / (o / 1e6), oc / 1e6
  printf "  curl  %8.3f s  %7.0f MiB/s  (CPU %.3f s)\n", c / 1e6, s / (c / 1e6), cc / 1e6
  printf "  throughput ratio ours/curl: %.2f (goal >= 1.0)\n", c / o
  printf "  peak RSS: %d KiB, empty download %d KiB, growth %d KiB (goal < 1024)\n", r, e, r - e
}'
