#!/usr/bin/env bash
# The real launcher's window during a staged rollout of 10 % that has not
# reached this installation (its identifier in ddata/trust is chosen so):
#   fresh      nothing installed: the Update button is offered, and pressing
#              it installs the release
#   installed  1.0.0 installed: the check names the new version and offers no
#              Update button
# Exit 0 pass, 1 fail, 77 skip.
# Usage: launcher_rollout.sh CASE SOURCE_DIR BUILD_DIR
# Under Wine: QUORVANE_LAUNCHER names QuorvaneLauncher.exe, QUORVANE_EMULATOR
# is wine, and QUORVANE_RELEASE_KEY the secret key whose public key that
# launcher trusts (its build's release-key/dev.key); the release tool and the
# X helpers are BUILD_DIR's (Linux).
set -uo pipefail
case=$1 source_dir=$(cd "$2" && pwd) build=$(cd "$3" && pwd)
helpers=$build/tests/window
tool=$build/tools/release/quorvane-release
launcher=${QUORVANE_LAUNCHER:-$build/Source/launcher/quorvane-launcher}
emulator=${QUORVANE_EMULATOR:-}
key=${QUORVANE_RELEASE_KEY:-$build/release-key/dev.key}
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display (scripts/test.sh provides Xvfb)"; exit 77; }
[ -f "$key" ] || { echo "SKIP: this build trusts a maker's key: no release can be signed"; exit 77; }
source "$source_dir/scripts/launcher-window.sh"
source "$source_dir/tests/support/loopback.sh"

window_test_begin rollout

# The site: Vintrel 1.2.0 rolled out to 10 %.
mkdir -p "$work/source" "$work/client/ddata"
printf 'Vintrel 1.2.0\n' >"$work/source/Vintrel.exe"
"$tool" publish "$key" "$work/source" 1.2.0 "$work/site" --rollout 10 >/dev/null ||
  { echo "FAILED: publishing the release"; exit 1; }
start_announcing_server "$work/server.out" "$work/server.log" "$tool" serve --dir "$work/site" \
  --listen 127.0.0.1:0 || { cat "$work/server.log"; echo "FAILED: the server did not start"; exit 1; }
server=$announced_pid port=$announced_port

# The trust file the launcher would write: the key it trusts, and an
# identifier whose bucket for 1.2.0 (BLAKE2b-128 keyed by it, as trust_state.cpp
# draws it) lies above the lowest 10 %.
public_line=$(sed -n 2p "${key%.key}.pub")
id=$(python3 - <<'EOF'
import hashlib, os
while True:
    id = os.urandom(16)
    digest = hashlib.blake2b(b"rollout 1.2.0", digest_size=16, key=id).digest()
    if int.from_bytes(digest[:8], "little") % 10000 >= 1000:
        print(id.hex()); break
EOF
)
printf 'key=%s\nid=%s\n' "$public_line" "$id" >"$work/client/ddata/trust"
if [ "$case" = installed ]; then
  mkdir -p "$work/client/rundata"
  printf 'the installed 1.0.0\n' >"$work/client/rundata/Vintrel.exe"
  printf '{"version":"1.0.0"}' >"$work/client/ddata/current_version.json"
fi

cd "$work/client"
xdotool mousemove 0 0   # off the Update button, whose colour is looked for
printf 'dontAskAgain=1\n' >settings.ini
QUORVANE_UPDATE_SERVER=127.0.0.1:$port $emulator "$launcher" >launcher.out 2>launcher.log &
launcher_pid=$!
owner=$launcher_pid
[ -z "$emulator" ] || owner=""   # under Wine the window is another process's
window=$(wait_for_window "Quorvane Launcher" 300 "$owner") || { echo "FAILED: no launcher window"; tail launcher.log; exit 1; }
launcher_window_origin "$window"
xdotool windowraise "$window"

# Waits up to $2 seconds for colour $1 in the window; prints where.
wait_for_pixels() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    "$helpers/window_tool" find "$window" "$1" 0 0 640 480 && return 0
    sleep 0.1
  done
  return 1
}
checked() { grep -q "names 1.2.0, installed $1" launcher.log; }
wait_for_check() {
  for ((i = 0; i < 300; i++)); do checked "$1" && return 0; sleep 0.1; done
  return 1
}

case $case in
  fresh)
    check "the check names 1.2.0 with nothing installed" wait_for_check 0.0.0
    if update_at=$(wait_for_pixels 177578 20); then
      echo "ok: the Update button is offered at $update_at"
      click $update_at
      for ((i = 0; i < 300; i++)); do [ -f ddata/current_version.json ] && break; sleep 0.1; done
      check "the release is installed: current_version.json records 1.2.0" \
            test "$(cat ddata/current_version.json 2>/dev/null)" = '{"version":"1.2.0"}'
      check "rundata holds the release" test "$(cat rundata/Vintrel.exe 2>/dev/null)" = "Vintrel 1.2.0"
    else
      check "the Update button is offered to an installation with nothing installed" false
      import -window root "$build/tests/window/failed-rollout-fresh.png" 2>/dev/null
    fi ;;
  installed)
    check "the check names 1.2.0 with 1.0.0 installed and offers no update" wait_for_check "1.0.0: no update offered"
    sleep 2   # a few frames after the check
    check "no Update button while the rollout has not reached this installation" \
          test -z "$(wait_for_pixels 177578 3)"
    check "1.0.0 stays installed" test "$(cat ddata/current_version.json)" = '{"version":"1.0.0"}' ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
"$helpers/window_tool" close "$window" >/dev/null 2>&1
for ((i = 0; i < 100; i++)); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$launcher_pid" 2>/dev/null && kill -9 "$launcher_pid"
launcher_pid=""
exit $((failures > 0))
