#!/usr/bin/env bash
# Kept connections: the launcher's version check cycle (version_control in check
# mode) over HTTPS to nginx with the shipped locations and TLS settings and a
# test CA (tests/support/make_test_ca.sh), on the connection the process kept,
# against the same cycle on a new connection each time (a full handshake, as
# when nothing was kept), interleaved in one process (bench_connections).
# Prints the medians and the ratio kept/new (goal <= 0.3), and the bytes of one
# check answered 304 on a kept connection, up and down, as nginx counts them
# ($request_length + $bytes_sent; goal <= 600).
#   ROUNDS=1000 bench/bench_connections.sh      (default 300)
source "$(dirname "$0")/bench_common.sh"
rounds=${ROUNDS:-300}
weighed=100
bench=$build/bench/bench_connections
bench_needs nginx "the web server"
bench_needs openssl "TLS tools"
bench_development_key
bench_build bench_connections
bench_scratch

bench_small_site "$work/release"
"$root/tests/support/make_test_ca.sh" "$work/pki" localhost 127.0.0.1 >/dev/null 2>&1

port=$(free_port)
log=$work/access.log
: >"$log"
# The shipped HTTPS site's TLS settings (deploy/nginx/vintrel-release-https.conf)
# and locations, on a free loopback port.
nginx_write_conf "$work" "  log_format weigh '\$connection \$connection_requests \$status \$request_uri \$request_length \$bytes_sent';
  access_log $log weigh;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    root $work/release;
    ssl_certificate $work/pki/server.pem;
    ssl_certificate_key $work/pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:vintrel_tls:1m;
    include $root/deploy/nginx/vintrel-release-locations.conf;
  }"
nginx_start "$work" "$port"

# The launcher's log lines go to a file: kept for a failure, else only written.
mkdir -p "$build/bench-data"
QUORVANE_CA_BUNDLE=$work/pki/ca.pem BENCH_DIR=${BENCH_DIR:-$build/bench-data} \
  "$bench" "https://localhost:$port" "$build/release-key/dev.pub" "$rounds" "$weighed" >"$work/bench.out" \
  2>"$work/bench.log" || { tail -5 "$work/bench.log" >&2; exit 1; }
grep -v '^weighed' "$work/bench.out"

# The weighed checks: the log lines between the two marks.
for _ in $(seq 100); do grep -q ' /bench-mark/end ' "$log" && break; sleep 0.02; done
awk -v n="$weighed" '
  / \/bench-mark\/start / { on = 1; next }
  / \/bench-mark\/end / { on = 0 }
  on { bytes += $5 + $6; requests++; if ($3 == 304) nm++; conns[$1] = 1 }
  END {
    c = 0; for (k in conns) c++
    printf "kept connection, per check: %.0f bytes up+down (goal <= 600); %d requests, %d of them 304, on %d connection(s) for %d checks\n", bytes / n, requests, nm, c, n
  }' "$log"
