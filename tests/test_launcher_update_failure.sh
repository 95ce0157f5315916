#!/usr/bin/env bash
# The real launcher under X against a site whose launcher release was changed
# after it was signed: the launcher's own update is refused, and the window
# says so in coral at the right of its menu bar (the reason in the log), while
# Vintrel's version check goes on as before.
# Usage: test_launcher_update_failure.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build=$2
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display"; exit 77; }
key=$build/release-key/dev.key
[ -f "$key" ] || { echo "SKIP: this build has no development key to publish with"; exit 77; }
tool=$build/tools/release/quorvane-release
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-launcher-failure-XXXXXX")
server=""
launcher_pid=""
trap 'kill $launcher_pid $server 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; echo "--- launcher.log"; tail -n 20 "$work/run/launcher.log" 2>/dev/null; exit 1; }

mkdir -p "$work/vintrel" "$work/launcher" "$work/run"
echo "program" >"$work/vintrel/Vintrel.exe"
cp "$build/Source/launcher/quorvane-launcher" "$work/launcher/"
"$tool" publish "$key" "$work/vintrel" 1.0.0 "$work/site" >/dev/null || fail "publish Vintrel"
"$tool" publish "$key" "$work/launcher" 99.0.0 "$work/site" --app Launcher >/dev/null || fail "publish the launcher"
# One byte of the launcher's archive changed after it was signed.
archive=$work/site/launcher/releases/Launcher-99.0.0.zip
printf 'X' | dd of="$archive" bs=1 seek=$(( $(stat -c %s "$archive") / 2 )) conv=notrunc status=none

source "$source_dir/tests/support/loopback.sh"
start_release_server "$tool" "$work/site" "$work/server.log" || fail "the update server did not start"
server=$release_server_pid port=$release_server_port

source "$source_dir/scripts/launcher-window.sh"
cd "$work/run"
echo "dontAskAgain=1" >settings.ini
QUORVANE_UPDATE_SERVER=127.0.0.1:$port "$build/Source/launcher/quorvane-launcher" >launcher.out 2>launcher.log &
launcher_pid=$!
window=$(wait_for_window "Quorvane Launcher" 300 "$launcher_pid") || fail "no launcher window"
launcher_window_origin "$window"
# Coral text (255, 107, 87, smoothed at its edges) in the menu bar's right
# half: the line that replaced the grey "Launcher VERSION". Without the failure
# that part of the bar holds no red at all.
coral_pixels() {
  import -window root menu.png
  convert menu.png -crop "320x20+$((origin_x + 320))+$origin_y" +repage txt:- |
    awk -F'[(),]' 'NR > 1 && $3 > 180 && $4 < 140 && $5 < 130 { n++ } END { print n + 0 }'
}
shown=0
for ((i = 0; i < 60; i++)); do
  [ "$(coral_pixels)" -ge 50 ] && { shown=1; break; }
  sleep 0.5
done
[ $shown -eq 1 ] || fail "no coral failure at the right of the menu bar (see menu.png)"
echo "ok: the menu bar shows the failed launcher update"
grep -q "launcher update: the launcher release is not the maker's" launcher.log || fail "the log does not say why"
echo "ok: the log says why"
[ ! -e launcher/state ] || fail "a refused launcher release was applied"
echo "ok: nothing was applied"
grep -q "GET /api/get_version" "$work/server.log" || fail "Vintrel's check stopped"
echo "ok: Vintrel's version check goes on"
