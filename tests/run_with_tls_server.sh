#!/usr/bin/env bash
# Runs a test program beside an HTTPS server of its own: makes a test CA and
# certificates (support/make_test_ca.sh) in a scratch directory, starts nginx
# on a free loopback port, runs the command, stops nginx and removes the directory. The
# command's exit code is the script's. This runs on the build machine, so a
# Windows test under Wine gets its server the same way as a Linux one.
#
# Usage: run_with_tls_server.sh [wine] PROGRAM [ARGUMENTS...]
# (when the first word is wine or wine64, the directory reaches the program as
# a Windows path)
#
# The program finds, through its environment:
#   QUORVANE_TEST_TLS_PORT  the port; nginx answers for these names (SNI):
#                           localhost (the default server): a certificate of the test CA;
#                           expired.test: one of the test CA that expired in 2020;
#                           any other name gets localhost's certificate
#   QUORVANE_TEST_TLS_DIR   ca.pem (the test CA), other-ca.pem (a CA that signed
#                           nothing here); files served: hello.txt, text.txt
#                           (a few KiB of text, sent gzip-compressed to a client that
#                           accepts it)
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: $0 [wine] PROGRAM [ARGUMENTS...]" >&2; exit 2; }
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
command -v nginx >/dev/null && command -v openssl >/dev/null ||
  { echo "run_with_tls_server: nginx and openssl are needed (scripts/install-deps.sh)" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
source "$here/support/loopback.sh"
dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-tls.XXXXXX")
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "run_with_tls_server: $*" >&2; exit 1; }

# ---- The test CA and its certificates ----
cd "$dir" || fail "cannot enter $dir"
mkdir -p www logs temp
"$here/support/make_test_ca.sh" --key rsa --other-ca --expired=expired.test "$dir" localhost ||
  fail "cannot make the test CA"

echo "hello over tls" >www/hello.txt
for i in $(seq 1 200); do echo "line $i of a text that compresses well"; done >www/text.txt

# ---- nginx on a free port ----
nginx_config() {
  cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 64; }
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/temp; proxy_temp_path $dir/temp; fastcgi_temp_path $dir/temp;
  uwsgi_temp_path $dir/temp; scgi_temp_path $dir/temp;
  default_type text/plain;
  gzip on; gzip_types text/plain; gzip_min_length 1;
  server {
    listen 127.0.0.1:$1 ssl default_server;
    server_name localhost;
    ssl_certificate $dir/server.pem; ssl_certificate_key $dir/server.key;
    root $dir/www;
  }
  server {
    listen 127.0.0.1:$1 ssl;
    server_name expired.test;
    ssl_certificate $dir/expired.pem; ssl_certificate_key $dir/server.key;
    root $dir/www;
  }
}
CONF
}
port=
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  candidate=$(free_port)
  nginx_config "$candidate" >nginx.conf
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" >logs/nginx.out 2>&1 &
  nginx_pid=$!
  for wait in $(seq 1 50); do
    port_listens "$candidate" && { port=$candidate; break; }
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; nginx_pid=
done
[ -n "$port" ] || { cat logs/error.log logs/nginx.out >&2; fail "nginx did not start"; }
cd - >/dev/null || fail "cannot go back to the working directory"

export QUORVANE_TEST_TLS_PORT=$port
export QUORVANE_TEST_TLS_DIR=$dir
case "$(basename "$1")" in
  wine|wine64) QUORVANE_TEST_TLS_DIR=$(winepath -w "$dir" 2>/dev/null) || fail "winepath cannot name $dir" ;;
esac
"$@"
status=$?
exit $status
