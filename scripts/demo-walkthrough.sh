#!/usr/bin/env bash
# Walks through the demo on an X display: starts the launcher in WORK against
# the update server on PORT, presses OK in the welcome dialog, Update, and
# LAUNCH, and saves screenshots in WORK. Prints one line per step.
# Usage: demo-walkthrough.sh BUILD_DIR WORK_DIR PORT
# QUORVANE_LAUNCHER names another launcher program and QUORVANE_EMULATOR a
# program to run it with (the Windows launcher under Wine: scripts/windows-smoke.sh).
# With QUORVANE_CLOSE_COMMAND the launcher is closed by that command at the end
# and its exit code printed.
set -euo pipefail
build=$1 work=$2 port=$3
launcher=${QUORVANE_LAUNCHER:-$build/Source/launcher/quorvane-launcher}
emulator=${QUORVANE_EMULATOR:-}

step() { echo "walkthrough: $*"; }
fail() { echo "walkthrough: FAILED: $*" >&2; exit 1; }

# Waits up to $2 tenths of a second for the window titled $1 of process $3
# (any process when absent); prints its id.
wait_for_window() {
  local name=$1 tenths=$2 id="" owner=()
  [ -n "${3:-}" ] && owner=(--pid "$3")
  for ((i = 0; i < tenths; i++)); do
    id=$(xdotool search "${owner[@]}" --name "^$name\$" 2>/dev/null | head -n 1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# Clicks at a point given in the launcher window's own coordinates.
click() {
  xdotool mousemove $((origin_x + $1)) $((origin_y + $2))
  sleep 0.3
  xdotool click 1
  sleep 0.5
}

# Prints the centre "x y" of the pixels of colour $2 (hex, like 177578) in
# image $1, counted in the launcher window's coordinates.
colour_centre() {
  convert "$1" -crop 640x480+"$origin_x"+"$origin_y" +repage txt:- |
    awk -v c="#$2" 'toupper($3) == toupper(c) { split($1, p, /[,:]/); x += p[1]; y += p[2]; n++ }
                    END { if (n) printf "%d %d\n", x / n, y / n; else exit 1 }'
}

cd "$work"
QUORVANE_UPDATE_SERVER=127.0.0.1:$port $emulator "$launcher" >launcher.out 2>launcher.log &
launcher_pid=$!
trap 'kill $launcher_pid 2>/dev/null || true' EXIT

# Under an emulator the window belongs to another process than the one started.
owner=$launcher_pid
[ -z "$emulator" ] || owner=""
window=$(wait_for_window "Quorvane Launcher" 300 "$owner") || fail "no launcher window"
# The window appears at the system's default place and is centred right after:
# wait until it sits centred on the screen (or take where it is after 10 s).
root_geometry=$(xwininfo -root)
centre_x=$(( $(sed -n 's/.*Width: *//p' <<<"$root_geometry") / 2 - 320 ))
centre_y=$(( $(sed -n 's/.*Height: *//p' <<<"$root_geometry") / 2 - 240 ))
for ((i = 0; i < 100; i++)); do
  geometry=$(xwininfo -id "$window")
  origin_x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$geometry")
  origin_y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$geometry")
  [ "$origin_x" = "$centre_x" ] && [ "$origin_y" = "$centre_y" ] && break
  sleep 0.1
done
step "launcher window at ($origin_x, $origin_y)"

# Waits up to $3 seconds until a screenshot (saved as $2) shows colour $1 in
# the launcher window; prints where.
wait_for_colour() {
  local colour=$1 image=$2 deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    import -window root "$image"
    colour_centre "$image" "$colour" && return 0
    sleep 0.3
  done
  return 1
}

# The welcome dialog's lime OK button (the dimmed backdrop darkens the rest).
wait_for_colour C7E862 welcome.png 30 >/dev/null || fail "no welcome dialog (see $work/welcome.png)"
click 138 303                          # "OK" in the welcome dialog
step "pressed OK"
# After a version check has learnt the latest version: the update button.
update_at=$(wait_for_colour 177578 offered.png 30) || fail "no update button offered (see $work/offered.png)"
click $update_at                       # "    Update    ", deep teal, beside the installed version
step "pressed Update"
for ((i = 0; i < 100; i++)); do [ -f ddata/current_version.json ] && break; sleep 0.1; done
sleep 1
import -window "$window" screenshot.png
step "saved $work/screenshot.png"
click 184 440                          # "LAUNCH"
step "pressed LAUNCH"
if demo=$(wait_for_window "Vintrel [0-9.]*" 100); then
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
