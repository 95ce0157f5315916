#!/usr/bin/env bash
# The real launcher's window left open against the shipped nginx site, whose
# version record says "max-age=MAX_AGE": the launcher asks for the record no
# more often than that. Counts its requests for the record in nginx's access
# log over IDLE_SECONDS (default 30), and the connections of all its requests (nginx's
# $connection). With MAX_AGE=none the site sends no max-age (the launcher then
# asks once a second); MAX_REQUESTS and MAX_CONNECTIONS, when set, are the most
# it may make and open.
# Prints "record requests: N (all requests on C connections) in S s (max-age M)".
# Exit 0 pass, 1 fail, 77 skip.
# Usage: launcher_idle.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build=$2
idle_seconds=${IDLE_SECONDS:-30}
max_age=${MAX_AGE:-10}
launcher=$build/Source/launcher/quorvane-launcher
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display (scripts/test.sh provides Xvfb)"; exit 77; }
source "$source_dir/tests/support/loopback.sh"
[ -x "$(nginx_program)" ] || { echo "SKIP: nginx is not installed"; exit 77; }
source "$source_dir/scripts/launcher-window.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-idle-XXXXXX")
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill -9 "$launcher_pid" 2>/dev/null
  nginx_stop
  [ -n "${KEEP_WORK:-}" ] && echo "work kept in $work" || rm -rf "$work"
}
trap cleanup EXIT

# A small signed release, made once per build.
site=$build/tests/window/release-1MiB
"$source_dir/tests/window/make_release.sh" "$build" "$site" 1 || {
  [ $? -eq 77 ] && { echo "SKIP: this build trusts a maker's key: no release can be signed"; exit 77; }
  echo "FAILED: making the release"; exit 1; }

# The shipped site with only its max-age changed.
mkdir -p "$work/nginx"
if [ "$max_age" = none ]; then
  sed '/add_header Cache-Control "max-age=/d' "$source_dir/deploy/nginx/vintrel-release-locations.conf"
else
  sed "s/^set \$vintrel_record_max_age 60;/set \$vintrel_record_max_age $max_age;/" \
      "$source_dir/deploy/nginx/vintrel-release-locations.conf"
fi >"$work/nginx/locations.conf"
port=$(free_port)
nginx_write_conf "$work/nginx" "  log_format idle '\$connection \$status \$request_method \$request_uri';
  access_log $work/nginx/access.log idle;
$(nginx_release_server "$port" "$site" "$work/nginx/locations.conf")"
nginx_start "$work/nginx" "$port" || { echo "FAILED: nginx did not start"; exit 1; }
: >"$work/nginx/access.log"

cd "$work"
printf 'dontAskAgain=1\n' >settings.ini
QUORVANE_UPDATE_SERVER=http://127.0.0.1:$port "$launcher" >launcher.out 2>launcher.log &
launcher_pid=$!
window=$(wait_for_window "Quorvane Launcher" 150 "$launcher_pid") || {
  echo "FAILED: no launcher window within 15 s"; tail -n 5 launcher.log; exit 1; }
sleep "$idle_seconds"
kill -TERM "$launcher_pid" 2>/dev/null
for ((i = 0; i < 100; i++)); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.05; done
kill -9 "$launcher_pid" 2>/dev/null
launcher_pid=""

# The record as one object, or as the record itself on a site without it.
requests=$(grep -cE ' GET /api/get_version(\.signed)?$' "$work/nginx/access.log")
# Connections of every request: the launcher's own check comes on one too.
connections=$(cut -d' ' -f1 "$work/nginx/access.log" | sort -u | wc -l)
echo "record requests: $requests on $connections connections in $idle_seconds s (max-age $max_age)"
echo "all requests:"; sed 's/^/  /' "$work/nginx/access.log"
if [ -n "${MAX_REQUESTS:-}" ] && [ "$requests" -gt "$MAX_REQUESTS" ]; then
  echo "FAILED: more than $MAX_REQUESTS requests for the record"; tail -n 20 launcher.log; exit 1
fi
if [ -n "${MAX_CONNECTIONS:-}" ] && [ "$connections" -gt "$MAX_CONNECTIONS" ]; then
  echo "FAILED: more than $MAX_CONNECTIONS connections"; tail -n 20 launcher.log; exit 1
fi
if [ "$requests" -lt 1 ]; then echo "FAILED: the launcher never checked"; tail -n 20 launcher.log; exit 1; fi
echo "ok"
