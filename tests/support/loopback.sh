# Sourced by test and benchmark scripts: servers of their own on loopback.
#   free_port                   a loopback port on which nothing listens now
#   port_listens PORT           whether something accepts on 127.0.0.1:PORT
#   wait_for_port PORT          waits up to 5 s until it does; else returns 1
#                               with a line on standard error
#   nginx_temp_paths DIR        the temporary folders of an nginx of a test's
#                               own, below DIR, as lines of its http block
#   nginx_write_conf [--daemon] [--connections N] DIR HTTP_LINES
#                               DIR/nginx.conf of an nginx of a test's own: its
#                               pid, error log and temporary folders below DIR,
#                               HTTP_LINES (log format, servers) in its http
#                               block; one process that stays in the foreground,
#                               or with --daemon a master in the background that
#                               `nginx -s` reloads and stops (N connections: 64)
#   nginx_release_server PORT SITE_DIR [LOCATIONS]
#                               a server block on 127.0.0.1:PORT serving SITE_DIR
#                               with the shipped release locations
#                               (deploy/nginx/vintrel-release-locations.conf),
#                               or with LOCATIONS, a copy the caller changed
#   nginx_start DIR PORT...     runs DIR/nginx.conf (foreground kind) in the
#                               background until nginx_stop and waits until it
#                               accepts on each PORT; sets nginx_pid, or returns
#                               1 with nginx's errors on standard error
#   nginx_stop                  stops it (nothing when none runs)
#   nginx_program               the nginx to run (an ordinary user's PATH may
#                               lack /usr/sbin)
#   start_announcing_server OUT ERR COMMAND...
#                               a server that says its port first, as "port N"
#                               (tests/window/slow_server) or "serving DIR at
#                               http://IP:PORT/" (quorvane-release serve), its
#                               output into OUT and its errors into ERR (the
#                               same file: both there); sets announced_pid and
#                               announced_port, or returns 1 (and stops it) when
#                               it ends or names no port within 10 s
#   start_release_server TOOL SITE_DIR LOG
#                               the reference update server (quorvane-release
#                               serve) serving SITE_DIR, on a port it picks when
#                               it binds, so that no other program can take the
#                               port between a pick and the bind; sets
#                               release_server_port and release_server_pid, or
#                               returns 1 with the server's output on standard error
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port_listens() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for_port() {
  local i
  for ((i = 0; i < 100; i++)); do
    port_listens "$1" && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

nginx_temp_paths() {
  local kind
  for kind in client_body proxy fastcgi uwsgi scgi; do
    printf '  %s_temp_path %s/%s;\n' "$kind" "$1" "$kind"
  done
}

nginx_program() { command -v nginx || echo /usr/sbin/nginx; }

nginx_write_conf() {
  local process="daemon off;
master_process off;" connections=64
  while [ $# -gt 2 ]; do
    case $1 in
      --daemon) process="daemon on;"; shift ;;
      --connections) connections=$2; shift 2 ;;
      *) break ;;
    esac
  done
  local dir=$1 lines=$2
  mkdir -p "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
$process
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections $connections; }
http {
$(nginx_temp_paths "$dir/tmp")
$lines
}
CONF
}

nginx_release_server() {
  local port=$1 site=$2 locations=${3:-}
  [ -n "$locations" ] ||
    locations=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/deploy/nginx/vintrel-release-locations.conf
  printf '  server {\n    listen 127.0.0.1:%s;\n    root %s;\n    include %s;\n  }\n' "$port" "$site" "$locations"
}

nginx_pid=""
nginx_start() {
  local dir=$1 port i
  shift
  "$(nginx_program)" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>"$dir/stderr" &
  nginx_pid=$!
  for port in "$@"; do
    for ((i = 0; i < 100; i++)); do
      port_listens "$port" && continue 2
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    echo "nginx did not start on port $port:" >&2
    cat "$dir/stderr" "$dir/error.log" >&2 2>/dev/null || true
    nginx_stop
    return 1
  done
}

nginx_stop() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  nginx_pid=""
}

start_announcing_server() {
  local out=$1 err=$2 i
  shift 2
  if [ "$err" = "$out" ]; then "$@" >"$out" 2>&1 & else "$@" >"$out" 2>"$err" & fi
  announced_pid=$!
  announced_port=
  for ((i = 0; i < 200; i++)); do
    announced_port=$(sed -n 's/^port //p; s|^serving .* at http://[0-9.]*:\([0-9]*\)/$|\1|p' "$out")
    [ -n "$announced_port" ] && return 0
    kill -0 "$announced_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  kill "$announced_pid" 2>/dev/null || true
  return 1
}

start_release_server() {
  local tool=$1 site=$2 log=$3
  if start_announcing_server "$log" "$log" "$tool" serve --dir "$site" --listen 127.0.0.1:0; then
    release_server_pid=$announced_pid release_server_port=$announced_port
    return 0
  fi
  release_server_pid=$announced_pid release_server_port=
  echo "the release server did not start:" >&2
  cat "$log" >&2
  return 1
}
