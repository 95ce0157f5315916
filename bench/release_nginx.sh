# Sourced by the update benchmarks, after bench_common.sh: a local nginx (own config and prefix, a
# free loopback port) serving a release site with the shipped locations
# (deploy/nginx/vintrel-release-locations.conf), logging the body bytes of
# every request, so that what an update fetched is read from the server's side.
#   start_release_nginx WORK_DIR SITE_DIR   sets nginx_port, nginx_pid, nginx_log
#   stop_release_nginx
#   nginx_sent_for PATH [FROM_LINE]         bytes and requests nginx sent for GET /PATH
#                                           (from line FROM_LINE of the log on)
nginx_pid=""

start_release_nginx() {
  local work=$1 site=$2 locations
  locations=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/deploy/nginx/vintrel-release-locations.conf
  mkdir -p "$work/tmp"
  nginx_port=$(free_port)
  nginx_log=$work/access.log
  : >"$nginx_log"
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/error.log;
pid $work/nginx.pid;
events { worker_connections 64; }
http {
  log_format sent '\$status \$request_method \$request_uri \$body_bytes_sent';
  access_log $nginx_log sent;
$(nginx_temp_paths "$work/tmp")
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
    include $locations;
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/api/get_version" && return 0
    sleep 0.05
  done
  echo "nginx did not start:" >&2
  cat "$work/error.log" >&2
  return 1
}

stop_release_nginx() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

# nginx logs a request once it has sent its last byte, which may be after the
# client is done: a request for a mark, answered after every earlier one by the
# one worker, shows when the log is complete.
nginx_log_settle() {
  local mark=/log-mark/$RANDOM$RANDOM
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port$mark" || true
  for _ in $(seq 100); do
    grep -q " $mark " "$nginx_log" && return 0
    sleep 0.02
  done
}

nginx_sent_for() {
  local path=$1 from=${2:-1}
  nginx_log_settle
  tail -n +"$from" "$nginx_log" | awk -v uri="/$path" '$2 == "GET" && $3 == uri { n++; s += $4 } END { printf "%d %d\n", s, n }'
}
