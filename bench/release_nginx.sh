# Sourced by the update benchmarks, after bench_common.sh (or tests/support/loopback.sh): a local
# nginx of its own (loopback.sh's nginx_start, on a free loopback port) serving a release site
# with the shipped locations (deploy/nginx/vintrel-release-locations.conf), logging the body
# bytes of every request, so that what an update fetched is read from the server's side.
#   start_release_nginx WORK_DIR SITE_DIR [HTTP_LINE]
#                                           sets nginx_port, nginx_pid, nginx_log; HTTP_LINE
#                                           (a limit_rate) goes into nginx's http block
#   stop_release_nginx
#   nginx_sent_for PATH [FROM_LINE]         bytes and requests nginx sent for GET /PATH
#                                           (from line FROM_LINE of the log on)
start_release_nginx() {
  local work=$1 site=$2
  nginx_port=$(free_port)
  nginx_log=$work/access.log
  mkdir -p "$work"
  : >"$nginx_log"
  nginx_write_conf "$work" "  log_format sent '\$status \$request_method \$request_uri \$body_bytes_sent';
  access_log $nginx_log sent;
  sendfile on;
${3:+  $3
}$(nginx_release_server "$nginx_port" "$site")"
  nginx_start "$work" "$nginx_port"
}

stop_release_nginx() { nginx_stop; }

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
