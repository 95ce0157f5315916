#!/usr/bin/env bash
# An HTTPS update server for the tests that run on the other side of Wine: a
# test CA and a certificate for localhost and 127.0.0.1 (support/make_test_ca.sh),
# and nginx on a free loopback port serving a published release site
# (quorvane-release publish) with the shipped locations; with "proxy",
# tinyproxy beside it (Basic login user:secret).
# Nothing of the machine's own trust or configuration is touched.
#   tls_site.sh start WORK RELEASE_DIR [proxy]   prints "https_port N" (and "proxy_port N")
#   tls_site.sh stop WORK
# WORK receives ca.pem, the servers' configurations and logs (nginx: access.log).
set -euo pipefail
command=$1 work=$2

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/loopback.sh"

start() {
  local release=$1 with_proxy=${2:-}
  mkdir -p "$work/tmp"
  "$here/../support/make_test_ca.sh" "$work" localhost 127.0.0.1
  local port; port=$(free_port)
  cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log $work/access.log;
$(nginx_temp_paths "$work/tmp")
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $release;
    include $(cd "$here/../../deploy/nginx" && pwd)/vintrel-release-locations.conf;
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
  wait_for_port "$port" || { echo "tls_site: nginx did not start (see $work)" >&2; return 1; }
  echo "https_port $port"
  if [ "$with_proxy" = proxy ]; then
    local proxy_port; proxy_port=$(free_port)
    cat >"$work/tinyproxy.conf" <<CONF
Port $proxy_port
Listen 127.0.0.1
Timeout 30
MaxClients 16
PidFile "$work/tinyproxy.pid"
LogFile "$work/tinyproxy.log"
LogLevel Connect
BasicAuth user secret
ConnectPort $port
CONF
    tinyproxy -c "$work/tinyproxy.conf"
    wait_for_port "$proxy_port" || { echo "tls_site: tinyproxy did not start (see $work)" >&2; return 1; }
    echo "proxy_port $proxy_port"
  fi
}

stop() {
  for pid_file in "$work/nginx.pid" "$work/tinyproxy.pid"; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null || true
  done
}

case $command in
  start) start "$3" "${4:-}" ;;
  stop) stop ;;
  *) echo "usage: tls_site.sh start WORK RELEASE_DIR [proxy] | stop WORK" >&2; exit 2 ;;
esac
