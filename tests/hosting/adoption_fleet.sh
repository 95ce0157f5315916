#!/usr/bin/env bash
# Adoption figures from real servers' logs: a small fleet of release-tool
# installations (each in its own folder) checks and updates against nginx and
# Apache (both writing the combined format) and Varnish (logged by varnishncsa
# in its default format, in front of the reference server), while releases are
# published; then `quorvane-release stats` reads the three logs and its figures
# are checked against what the fleet did. Also the User-Agent as nginx logs it.
# Exit 0 pass, 1 fail, 77 skip.
# Usage: adoption_fleet.sh QUORVANE_RELEASE SECRET_KEY [KEEP_DIR]
#   KEEP_DIR: where the report, the page and the logs are copied (for a look).
set -uo pipefail
tool=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
key=$(cd "$(dirname "$2")" 2>/dev/null && pwd)/$(basename "$2")
keep=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
for program in nginx apache2 varnishd varnishncsa; do
  command -v "$program" >/dev/null || [ -x "/usr/sbin/$program" ] || { echo "SKIP: $program is not installed"; exit 77; }
done
[ -s "$key" ] || { echo "SKIP: no development secret key"; exit 77; }
export PATH="$PATH:/usr/sbin"
source "$here/../support/loopback.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-adoption-XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for pid_file in "$work/nginx.pid" "$work/apache/apache.pid"; do
    [ -f "$pid_file" ] && kill "$(cat "$pid_file")" 2>/dev/null
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# ---- Releases: 1.0.0 on stable and beta; later 1.1.0 on stable and candidate (one entry changed).
mkdir -p "$work/site" "$work/v1" "$work/v2"
head -c 400000 /dev/urandom >"$work/v1/data.bin"
echo "Vintrel 1.0.0" >"$work/v1/Vintrel.exe"
cp "$work/v1/data.bin" "$work/v2/data.bin"
echo "Vintrel 1.1.0, changed" >"$work/v2/Vintrel.exe"
publish() { "$tool" publish "$key" "$@" >/dev/null 2>"$work/publish.err" || { cat "$work/publish.err"; exit 1; }; }
publish "$work/v1" 1.0.0 "$work/site"
publish "$work/v1" 1.0.0 "$work/site" --channel beta
chmod -R a+rX "$work/site"

# ---- Servers: nginx and Apache on the site, Varnish in front of the reference server.
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx.log combined;
$(nginx_temp_paths "$work/tmp")
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
    include $(cd "$here/../../deploy/nginx" && pwd)/vintrel-release-locations.conf;
  }
}
CONF
mkdir -p "$work/tmp" "$work/apache"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" || { echo "FAILED: nginx did not start"; exit 1; }
wait_for_port "$nginx_port" || exit 1

apache_port=$(free_port)
modules=/usr/lib/apache2/modules
run_as=""
[ "$(id -u)" = 0 ] && run_as="User www-data
Group www-data"
cat >"$work/apache/httpd.conf" <<CONF
ServerRoot $work/apache
DefaultRuntimeDir $work/apache
PidFile $work/apache/apache.pid
Mutex file:$work/apache default
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule mime_module $modules/mod_mime.so
$run_as
ServerName localhost
Listen 127.0.0.1:$apache_port
ErrorLog $work/apache/error.log
LogFormat "%h %l %u %t \"%r\" %>s %O \"%{Referer}i\" \"%{User-Agent}i\"" combined
CustomLog $work/apache.log combined
TypesConfig /etc/mime.types
DocumentRoot $work/site
<Directory $work/site>
  Require all granted
</Directory>
CONF
apache2 -f "$work/apache/httpd.conf" -k start || { echo "FAILED: apache did not start"; cat "$work/apache/error.log"; exit 1; }
wait_for_port "$apache_port" || { cat "$work/apache/error.log"; exit 1; }

start_release_server "$tool" "$work/site" "$work/origin.log" || exit 1
pids+=("$release_server_pid")
varnish_port=$(free_port)
sed "s/\.port = \"8080\";/.port = \"$release_server_port\";/" "$here/../../deploy/varnish/vintrel-release.vcl" \
  >"$work/vintrel-release.vcl"
varnishd -F -j none -n "$work/varnish" -T none -a "127.0.0.1:$varnish_port" -f "$work/vintrel-release.vcl" \
  -s malloc,64m >"$work/varnishd.out" 2>&1 &
pids+=($!)
wait_for_port "$varnish_port" || { cat "$work/varnishd.out"; exit 1; }
varnishncsa -n "$work/varnish" -w "$work/varnish.log" >"$work/varnishncsa.out" 2>&1 &
ncsa_pid=$!
pids+=($ncsa_pid)
sleep 1

# ---- The fleet. run NAME PORT COMMAND [VARIABLE=VALUE...]: the tool in folder NAME; sets status.
run() {
  local name=$1 port=$2 command=$3; shift 3
  mkdir -p "$work/fleet/$name"
  (cd "$work/fleet/$name" && env -u http_proxy -u https_proxy -u all_proxy QUORVANE_LOG_LEVEL=info \
     QUORVANE_UPDATE_SERVER="http://127.0.0.1:$port" "$@" "$tool" "$command" >>out.txt 2>>log.txt)
  status=$?
}
# Before 1.1.0: a and b install 1.0.0 (stable through nginx, beta through Apache).
run a "$nginx_port" update
check "a installs 1.0.0 (exit $status)" test "$status" = 0
run b "$apache_port" update QUORVANE_CHANNEL=beta
check "b installs 1.0.0 from beta (exit $status)" test "$status" = 0
publish "$work/v2" 1.1.0 "$work/site"
publish "$work/v2" 1.1.0 "$work/site" --channel candidate
chmod -R a+rX "$work/site"
# a updates with a delta; b only checks; c installs 1.1.0 whole through Varnish; then a and c check.
run a "$nginx_port" update
check "a updates to 1.1.0 (exit $status)" test "$status" = 0
check "a's update was a delta (206 replies)" \
  grep -q '"GET /releases/Vintrel-1.1.0.zip HTTP/1.1" 206 .*Vintrel/1.0.0 stable"$' "$work/nginx.log"
run b "$apache_port" check QUORVANE_CHANNEL=beta
check "b checks (exit $status)" test "$status" = 0
run c "$varnish_port" update QUORVANE_CHANNEL=candidate
check "c installs 1.1.0 through Varnish (exit $status)" test "$status" = 0
run a "$nginx_port" check
run c "$varnish_port" check QUORVANE_CHANNEL=candidate
check "c's check through Varnish (exit $status)" test "$status" = 0
# A download begun and never finished: 1000 bytes of the archive, by another client.
curl -s -o /dev/null -r 0-999 "http://127.0.0.1:$nginx_port/releases/Vintrel-1.1.0.zip"
sleep 1
kill "$ncsa_pid" 2>/dev/null; wait "$ncsa_pid" 2>/dev/null

# ---- The User-Agent as nginx logged it: the form, and nothing of the machine.
system_text="Linux [0-9]+\.[0-9]+; [A-Za-z0-9_]+"
check "nginx logged a's User-Agent after the install as the tool's, with the system, 1.0.0 and the channel" \
  grep -Eq "\"QuorvaneRelease/[0-9]+\.[0-9]+\.[0-9]+ \($system_text\) Vintrel/1\.0\.0 stable\"$" "$work/nginx.log"
check "and 0.0.0 before it" \
  grep -Eq "\"QuorvaneRelease/[0-9]+\.[0-9]+\.[0-9]+ \($system_text\) Vintrel/0\.0\.0 stable\"$" "$work/nginx.log"
check "the host name is in no User-Agent" sh -c "! grep -qiF -- \"$(uname -n)\" '$work/nginx.log'"
check "nor the kernel's full release" sh -c "! grep -qF -- \"$(uname -r)\" '$work/nginx.log'"

# ---- The figures.
"$tool" stats "$work/nginx.log" "$work/apache.log" "$work/varnish.log" --html "$work/stats.html" \
  --site "$work/site" >"$work/stats.txt" 2>"$work/stats.err"
status=$?
check "stats reads the three logs (exit $status)" test "$status" = 0
report=$(cat "$work/stats.txt")
has() { grep -qF -- "$1" "$work/stats.txt"; }
check "every line of the three logs was read" has "; 0 unreadable"
check "one day" test "$(grep -c '^[0-9]\{4\}-' "$work/stats.txt")" = 1
# a: 0.0.0, 1.0.0, 1.1.0 stable; b: 0.0.0 and 1.0.0 beta; c: 0.0.0 and 1.1.0 candidate.
check "installations by version (7 address and agent pairs)" \
  has "installations seen: 7 (1.1.0: 2, 1.0.0: 2, 0.0.0: 3)"
check "all of them the release tool" has "programs: QuorvaneRelease 7"
for channel in stable beta candidate; do
  logged=$(cat "$work/nginx.log" "$work/apache.log" "$work/varnish.log" |
    grep -E "\"GET [^ ]*(/channels/$channel)?/api/get_version" | grep -c "Vintrel/[^ ]* $channel\"")
  check "checks of $channel as the servers logged them ($logged)" grep -qE "checks: .*$channel: $logged[,)]" "$work/stats.txt"
done
check "downloads: a's two, b's, c's and the unfinished one; three reached the archive's size" \
  has "archive downloads: 5 started, 3 completed, 2 by ranges only (deltas or resumes)"
check "three whole downloads, a's delta and the unfinished range" \
  has "whole (200): 3, ranges (206: deltas and resumed downloads): 2"
check "the rollout's reach: 2 of 7 on 1.1.0" has "rollout reach: 29% of installations seen on 1.1.0"
check "the page is written, with its chart inline" grep -q "<svg" "$work/stats.html"
check "and loads nothing from elsewhere" sh -c "! grep -Eq '(src|href)=' '$work/stats.html'"

# A hostile log: a huge line, stray bytes, a line cut short; counted, never fatal.
{ head -c 100000 /dev/zero | tr '\0' 'x'; echo; printf '\001\377\033[2J garbage\n'; head -n 3 "$work/nginx.log";
  head -n 1 "$work/nginx.log" | cut -c 1-40; } >"$work/hostile.log"
"$tool" stats "$work/hostile.log" >"$work/hostile.txt" 2>&1
status=$?
check "a hostile log is read (exit $status)" test "$status" = 0
check "its three bad lines counted" grep -q "6 lines read from 1 log(s); 3 unreadable, skipped (1 over" "$work/hostile.txt"
"$tool" stats "$work/missing.log" >/dev/null 2>&1
check "a log that cannot be opened fails (exit $?)" test "$?" = 1
"$tool" stats >/dev/null 2>&1
check "no log is a usage error" test "$?" = 2

if [ -n "$keep" ]; then
  mkdir -p "$keep" && cp "$work/stats.txt" "$work/stats.html" "$work/nginx.log" "$work/apache.log" \
    "$work/varnish.log" "$keep/"
fi
if [ $failures -gt 0 ]; then
  echo "--- stats"; echo "$report"; cat "$work/stats.err"
  for name in a b c; do echo "--- $name"; cat "$work/fleet/$name/out.txt"; tail -n 5 "$work/fleet/$name/log.txt"; done
  echo "--- logs"; cat "$work/nginx.log" "$work/apache.log" "$work/varnish.log"
fi
exit $((failures > 0))
