# Sourced by test and benchmark scripts: servers of their own on loopback.
#   free_port                   a loopback port on which nothing listens now
#   port_listens PORT           whether something accepts on 127.0.0.1:PORT
#   wait_for_port PORT          waits up to 5 s until it does; else returns 1
#                               with a line on standard error
#   nginx_temp_paths DIR        the temporary folders of an nginx of a test's
#                               own, below DIR, as lines of its http block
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

start_release_server() {
  local tool=$1 site=$2 log=$3 i
  "$tool" serve --dir "$site" --listen 127.0.0.1:0 >"$log" 2>&1 &
  release_server_pid=$!
  release_server_port=
  for ((i = 0; i < 200; i++)); do
    release_server_port=$(sed -n 's|^serving .* at http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' "$log")
    [ -n "$release_server_port" ] && return 0
    kill -0 "$release_server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the release server did not start:" >&2
  cat "$log" >&2
  return 1
}
