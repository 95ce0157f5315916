#!/usr/bin/env bash
# Download speed and memory of the transport against curl: both fetch a 256 MiB
# file from a local nginx (own config and prefix, free loopback ports) in the
# same run, over http:// and over https:// (a test CA made by
# tests/support/make_test_ca.sh, trusted by both through QUORVANE_CA_BUNDLE and --cacert). Prints, for each
# scheme, the median times, the time ratio ours/curl (goal <= 1.0 over http,
# <= 1.1 over https) and the growth of our peak RSS over an empty download
# (goal <= 1024 KiB).
# Options by environment: RUNS (default 7), SIZE_MIB (default 256).
source "$(dirname "$0")/bench_common.sh"
runs=${RUNS:-7}
size_mib=${SIZE_MIB:-256}
client=$build/bench/bench_download
bench_build bench_download
bench_scratch

# ---- A local nginx serving the files -------------------------------------------
mkdir -p "$work/www" "$work/client"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
: >"$work/www/empty.bin"
port=$(free_port)
tls_port=$(free_port)
while [ "$tls_port" = "$port" ]; do tls_port=$(free_port); done

# A test CA and a certificate for localhost, P-256 as a current site has.
"$root/tests/support/make_test_ca.sh" "$work" localhost 127.0.0.1

nginx_write_conf "$work" "  access_log off;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $work/www; }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
  }"
nginx_start "$work" "$port" "$tls_port"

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

cd "$work/client"
export QUORVANE_CA_BUNDLE="$work/ca.pem"
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY
printf 'download of %d MiB from local nginx, median of %d runs\n' "$size_mib" "$runs"
for scheme in http https; do
  if [ "$scheme" = http ]; then base="http://127.0.0.1:$port" goal=1.0; else base="https://localhost:$tls_port" goal=1.1; fi
  rm -f "$work"/*.times "$work"/*.cpu "$work"/*.rss
  for i in $(seq "$runs"); do
    run ours "$client" "$base/big.bin" out.bin
    [ "$i" -eq 1 ] && { cmp -s out.bin "$work/www/big.bin" || { echo "our $scheme download differs from the file served" >&2; exit 1; }; }
    run curl curl -s --cacert "$work/ca.pem" -o out.bin "$base/big.bin"
    run empty "$client" "$base/empty.bin" out.bin
  done
  awk -v o="$(median <"$work/ours.times")" -v c="$(median <"$work/curl.times")" \
      -v oc="$(median <"$work/ours.cpu")" -v cc="$(median <"$work/curl.cpu")" \
      -v r="$(median <"$work/ours.rss")" -v e="$(median <"$work/empty.rss")" \
      -v s="$size_mib" -v scheme="$scheme" -v goal="$goal" 'BEGIN {
    printf "%s://\n", scheme
    printf "  ours  %8.3f s  %7.0f MiB/s  (CPU %.3f s)\n", o / 1e6, s / (o / 1e6), oc / 1e6
    printf "  curl  %8.3f s  %7.0f MiB/s  (CPU %.3f s)\n", c / 1e6, s / (c / 1e6), cc / 1e6
    printf "  time ratio ours/curl: %.2f (goal <= %.1f)\n", o / c, goal
    printf "  peak RSS: %d KiB, empty download %d KiB, growth %d KiB (goal <= 1024)\n", r, e, r - e
  }'
done
