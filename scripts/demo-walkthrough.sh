#!/usr/bin/env bash
# Walks through the demo on an X display: starts the launcher in WORK against
# the update server on 127.0.0.1:PORT (or at the URL given instead), presses OK in the welcome dialog, Update, and
# LAUNCH, and saves screenshots in WORK. Prints one line per step.
# Usage: demo-walkthrough.sh BUILD_DIR WORK_DIR PORT|URL
# QUORVANE_LAUNCHER names another launcher program and QUORVANE_EMULATOR a
# program to run it with (the Windows launcher under Wine: scripts/windows-smoke.sh).
# With QUORVANE_CLOSE_COMMAND the launcher is closed by that command at the end
# and its exit code printed. QUORVANE_LAUNCHER_DATA names the folder where the
# launcher keeps ddata, rundata and settings.ini when it picks one itself (started
# through a shortcut or a start command) instead of running in WORK.
set -euo pipefail
build=$1 work=$2 port=$3
launcher=${QUORVANE_LAUNCHER:-$build/Source/launcher/quorvane-launcher}
emulator=${QUORVANE_EMULATOR:-}
data=${QUORVANE_LAUNCHER_DATA:-.}

step() { echo "walkthrough: $*"; }
fail() { echo "walkthrough: FAILED: $*" >&2; exit 1; }

source "$(dirname "$0")/launcher-window.sh"

cd "$work"
server=127.0.0.1:$port
case $port in *://*) server=$port ;; esac
QUORVANE_UPDATE_SERVER=$server $emulator "$launcher" >launcher.out 2>launcher.log &
launcher_pid=$!
demo_pid=""
# Vintrel too: the launcher starts it by a relative path, out of reach of a
# caller's pkill by path, and its window would stay over the next test's.
trap 'kill $launcher_pid $demo_pid 2>/dev/null || true' EXIT

# Under an emulator the window belongs to another process than the one started.
owner=$launcher_pid
[ -z "$emulator" ] || owner=""
window=$(wait_for_window "Quorvane Launcher" 300 "$owner") || fail "no launcher window"
launcher_window_origin "$window"
step "launcher window at ($origin_x, $origin_y)"

# The welcome dialog's lime OK button (the dimmed backdrop darkens the rest).
wait_for_colour C7E862 welcome.png 30 >/dev/null || fail "no welcome dialog (see $work/welcome.png)"
click 138 303                          # "OK" in the welcome dialog
step "pressed OK"
# After a version check has learnt the latest version: the update button.
update_at=$(wait_for_colour 177578 offered.png 30) || fail "no update button offered (see $work/offered.png)"
click $update_at                       # "    Update    ", deep teal, beside the installed version
step "pressed Update"
# The update runs off the frame: the Version tab shows its progress (the bar
# fills in leaf green while it downloads) until the release is recorded, last of
# all. The first view of the bar is kept as progress.png.
deadline=$((SECONDS + 60))
while [ ! -f "$data/ddata/current_version.json" ] && ((SECONDS < deadline)); do
  if [ ! -f progress.png ]; then
    import -window root progress-now.png
    colour_centre progress-now.png 80BA3C "220x40+280+255" >/dev/null &&
      convert progress-now.png -crop 640x480+"$origin_x"+"$origin_y" +repage progress.png &&
      step "progress shown (saved $work/progress.png)"
  else
    sleep 0.1
  fi
done
[ -f "$data/ddata/current_version.json" ] || fail "the update was not installed within 60 s (see launcher.log)"
step "update installed"
sleep 1
import -window "$window" screenshot.png
step "saved $work/screenshot.png"
click 184 440                          # "LAUNCH"
step "pressed LAUNCH"
if demo=$(wait_for_window "Vintrel [0-9.]*" 100); then
  demo_pid=$(xdotool getwindowpid "$demo" 2>/dev/null || true)
  step "Vintrel started: $(xdotool getwindowname "$demo")"
  sleep 1
  import -window root launched.png
else
  step "Vintrel did not start"
fi
if [ -n "${QUORVANE_CLOSE_COMMAND:-}" ]; then
  $QUORVANE_CLOSE_COMMAND >/dev/null 2>&1 || true
  status=0
  wait "$launcher_pid" || status=$?
  step "launcher exited with $status"
fi
