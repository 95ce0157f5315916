#!/usr/bin/env bash
# The real launcher's window under X: what the user sees before pressing Update
# and while it downloads, and the welcome dialog's keys. One case per run:
#   enter       Enter closes the welcome dialog as OK does (settings.ini says
#               dontAskAgain=0), and neither it nor later key presses reach the
#               Update button waiting behind the dialog
#   escape      Escape closes the dialog for this run and saves nothing
#   speed       the bar's caption shows the speed and the time left while a
#               release comes in at 2 MiB/s
#   cost-whole  a host without Range (quorvane-release serve): "Update to 2.0.0:
#               N to download" with the whole archive's size, before Update
#   cost-delta  nginx with Range, 1.0.0 installed (its archive kept) and a 2.0.0
#               that changes one file of eight: the line shows the delta's cost
#   launcher-update  the launcher's own update coming in at 1 MiB/s: the menu
#               bar's right end says how far it is ("Launcher update: 1.2 of
#               3.4 MiB", far wider than "Launcher VERSION") while it runs, and
#               goes back to the version once it is applied
# SHOTS_DIR, when set, receives a screenshot of each case's moment (CASE.png).
# The launcher is the build's by default; QUORVANE_LAUNCHER names another (the
# Windows one, QuorvaneLauncher.exe) and QUORVANE_EMULATOR what runs it (wine);
# QUORVANE_RELEASE_KEY then the development key that launcher trusts (the one of
# its own build), which the releases are signed with.
# Exit 0 pass, 1 fail, 77 skip.
# Usage: launcher_cost.sh CASE SOURCE_DIR BUILD_DIR
set -uo pipefail
case=$1 source_dir=$(cd "$2" && pwd) build=$(cd "$3" && pwd)
helpers=$build/tests/window
launcher=${QUORVANE_LAUNCHER:-$build/Source/launcher/quorvane-launcher}
emulator=${QUORVANE_EMULATOR:-}
release_tool=$build/tools/release/quorvane-release
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display (scripts/test.sh provides Xvfb)"; exit 77; }
source "$source_dir/scripts/launcher-window.sh"
source "$source_dir/tests/support/loopback.sh"

window_test_begin cost
skip() { echo "SKIP: $*"; exit 77; }
quietly() { "$@" >/dev/null; }

# ---- Releases and servers ----------------------------------------------------------------
# publish STAGE VERSION SITE: the folder STAGE zipped (stored) and published as
# VERSION into SITE, with release.zip and version.json beside it for slow_server.
publish() {
  local key=${QUORVANE_RELEASE_KEY:-$build/release-key/dev.key}
  [ -f "$key" ] || skip "this build trusts a maker's key: no release can be signed"
  rm -f "$work/source.zip"
  (cd "$1" && zip -q -X -0 -r "$work/source.zip" .) &&
    "$release_tool" publish "$key" "$work/source.zip" "$2" "$3" >/dev/null &&
    cp "$3/api/get_file" "$3/release.zip" && printf '{"version":"%s"}' "$2" >"$3/version.json" ||
    { echo "FAILED: publishing $2"; exit 1; }
}

# A release of the demo program and MIB MiB of random data in 4 MiB files.
make_stage() {   # make_stage DIR MIB
  mkdir -p "$1/data"
  cp "$build/demo/vintrel-demo" "$1/Vintrel.exe" 2>/dev/null || printf 'vintrel\n' >"$1/Vintrel.exe"
  chmod 0755 "$1/Vintrel.exe"
  for ((i = 0; i < ($2 + 3) / 4; i++)); do head -c $((4 << 20)) /dev/urandom >"$1/data/part-$i.bin"; done
}

# start_server COMMAND...: a server that prints "port N" (slow_server) or
# "serving DIR at http://IP:PORT/" (quorvane-release serve) first; sets port.
start_server() {
  start_announcing_server "$work/server.out" "$work/server.log" "$@" ||
    { cat "$work/server.log"; echo "FAILED: the server did not start"; exit 1; }
  server=$announced_pid port=$announced_port
}

# nginx on loopback serving SITE with the shipped locations (Range included).
start_nginx() {   # start_nginx SITE
  [ -x "$(nginx_program)" ] || skip "nginx is not installed"
  mkdir -p "$work/nginx"
  # The shipped site, its record fresh for a second: the launcher sees a new release at once.
  sed 's/^set \$vintrel_record_max_age 60;/set $vintrel_record_max_age 1;/' \
      "$source_dir/deploy/nginx/vintrel-release-locations.conf" >"$work/nginx/locations.conf"
  port=$(free_port)
  nginx_write_conf "$work/nginx" "  access_log $work/nginx/access.log;
$(nginx_release_server "$port" "$1" "$work/nginx/locations.conf")"
  nginx_start "$work/nginx" "$port" || { echo "FAILED: nginx did not start"; exit 1; }
  server=$nginx_pid
}

# 1.0.0 as installed by hand: its program and its version record (no kept archive).
install_older_release() {
  mkdir -p "$work/rundata" "$work/ddata"
  printf 'the installed 1.0.0\n' >"$work/rundata/Vintrel.exe"
  chmod 0755 "$work/rundata/Vintrel.exe"
  printf '{"version":"1.0.0"}' >"$work/ddata/current_version.json"
}

# ---- The launcher ---------------------------------------------------------------------------
start_launcher() {   # start_launcher [welcome]: the welcome dialog shown, else hidden
  cd "$work"
  xdotool mousemove 0 0   # off the buttons whose colours are looked for
  if [ "${1:-}" = welcome ]; then rm -f settings.ini; else printf 'dontAskAgain=1\n' >settings.ini; fi
  QUORVANE_UPDATE_SERVER=http://127.0.0.1:$port $emulator "$launcher" >launcher.out 2>launcher.log &
  launcher_pid=$!
  # Under an emulator the window belongs to another process than the one started.
  local owner=$launcher_pid
  [ -n "$emulator" ] && owner=""
  window=$(wait_for_window "Quorvane Launcher" 300 "$owner") || {
    echo "FAILED: no launcher window within 30 s"; tail -n 5 launcher.log; exit 1; }
  launcher_window_origin "$window"
  xdotool windowraise "$window"
}

close_launcher() {
  "$helpers/window_tool" close "$window" >/dev/null 2>&1
  for ((i = 0; i < 250; i++)); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.02; done
  kill -9 "$launcher_pid" 2>/dev/null; wait "$launcher_pid" 2>/dev/null
  launcher_pid=""
}

# Waits up to $2 seconds for colour $1 (RRGGBB) in the area "X Y WIDTH HEIGHT" $3
# of the window; prints where. window_tool reads without grabbing the server.
wait_for_pixels() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    "$helpers/window_tool" find "$window" "$1" $3 && return 0
    sleep 0.1
  done
  return 1
}
# Whether colour $1 stays away from area $3 for $2 seconds.
stays_away() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    "$helpers/window_tool" find "$window" "$1" $3 >/dev/null && return 1
    sleep 0.1
  done
  return 0
}

shot() {
  [ -n "${SHOTS_DIR:-}" ] || return 0
  mkdir -p "$SHOTS_DIR"
  import -window "$window" "$SHOTS_DIR/$case.png" && echo "screenshot: $SHOTS_DIR/$case.png"
}

# key NAME: typed into the launcher's window as a quick tap, pressed and
# released with no delay between: both events reach the window within one
# frame, as a fast typist's or a macro tool's do, and the press must count.
key() {
  xdotool windowfocus "$window" 2>/dev/null
  xdotool key --delay 0 "$1"
  sleep 0.3
}

# Where things are, in window coordinates (640 x 480): the welcome box's OK
# button (lime), the Update button (deep teal) on the "Current Version:" line,
# the line under it (the cost, light teal), the bar's caption under the bar.
ok_area="130 290 60 20"   # inside the OK button, right of the pane's lime stripe
update_area="280 240 200 30"
cost_area="130 265 480 30"
caption_area="280 292 330 30"
progress_area=160x16+330+2   # the menu bar left of where "Launcher VERSION" begins
version_area=100x16+520+2
lime=C7E862 deep_teal=177578 light_teal=57D1CC off_white=EEEEEE

archive_requested() {   # whether the server saw a request for the archive
  grep -qE 'get_file|\.zip' "$work/server.log" "$work/nginx/access.log" 2>/dev/null
}

# ---- The cases ------------------------------------------------------------------------------
case $case in
  enter | escape)
    make_stage "$work/stage" 1
    publish "$work/stage" 2.0.0 "$work/site"
    install_older_release
    start_server "$release_tool" serve --dir "$work/site" --listen 127.0.0.1:0
    start_launcher welcome
    check "the welcome dialog shows its OK button" quietly wait_for_pixels $lime 20 "$ok_area"
    # The dialog dims the Update button behind it: its colour shows once the dialog is gone.
    sleep 2   # the first check has found 2.0.0 meanwhile
    shot
    if [ "$case" = enter ]; then key Return; else key Escape; fi
    check "the dialog is gone after $case" stays_away $lime 1 "$ok_area"
    check "the Update button waits behind it" quietly wait_for_pixels $deep_teal 10 "$update_area"
    if [ "$case" = enter ]; then
      check "Enter saved the choice as OK does (settings.ini: $(tr '\n' ' ' <settings.ini 2>/dev/null))" \
            test "$(cat settings.ini 2>/dev/null)" = "dontAskAgain=0"
    else
      check "Escape saved nothing (no settings.ini)" test ! -e settings.ini
    fi
    # Further keys reach nothing: no update starts, the dialog stays closed.
    for k in Return KP_Enter Escape space; do key "$k"; done
    sleep 1
    check "no key pressed Update: the archive was never asked for" eval '! archive_requested'
    check "nothing is being downloaded (no ddata/out.zip.partial)" test ! -e ddata/out.zip.partial
    check "the dialog stays closed" stays_away $lime 1 "$ok_area"
    check "the launcher still runs" kill -0 "$launcher_pid"
    close_launcher ;;
  speed)
    # The speed shows within seconds of a download at a set pace: the release
    # build's timing, which a sanitizer build, several times slower, is not.
    case $(ldd "$launcher" 2>/dev/null) in   # read whole: grep -q would stop ldd early, and pipefail see it
      *libasan*) skip "a sanitizer build: its timing is not the launcher's" ;;
    esac
    make_stage "$work/stage" 32
    publish "$work/stage" 2.0.0 "$work/site"
    install_older_release
    start_server "$helpers/slow_server" serve "$work/site" $((2 << 20))
    start_launcher
    at=$(wait_for_pixels $deep_teal 30 "$update_area") || { check "an Update button within 30 s" false; exit 1; }
    click $at
    check "the download is under way" quietly wait_for_pixels 80BA3C 10 "280 255 220 40"
    check "no speed in the first second" stays_away $off_white 1 "$caption_area"
    check "the speed and time left show under the bar" quietly wait_for_pixels $off_white 8 "$caption_area"
    sleep 2
    shot
    close_launcher ;;
  cost-whole | cost-delta)
    make_stage "$work/stage" 32
    if [ "$case" = cost-whole ]; then
      publish "$work/stage" 2.0.0 "$work/site"
      install_older_release
      start_server "$release_tool" serve --dir "$work/site" --listen 127.0.0.1:0
      start_launcher
    else
      # 1.0.0 installed through the launcher (its archive kept), then 2.0.0 with
      # one 4 MiB file of eight changed.
      publish "$work/stage" 1.0.0 "$work/site-1"
      ln -sfn "$work/site-1" "$work/site"
      start_nginx "$work/site"
      start_launcher
      at=$(wait_for_pixels $deep_teal 30 "$update_area") || { check "an Update button for 1.0.0" false; exit 1; }
      click $at
      xdotool mousemove 0 0   # off the Update button, which comes back for 2.0.0
      for ((i = 0; i < 300; i++)); do [ -f ddata/current_version.json ] && break; sleep 0.1; done
      check "1.0.0 is installed" test "$(cat ddata/current_version.json 2>/dev/null)" = '{"version":"1.0.0"}'
      head -c $((4 << 20)) /dev/urandom >"$work/stage/data/part-3.bin"
      publish "$work/stage" 2.0.0 "$work/site-2"
      ln -sfn "$work/site-2" "$work/site"
    fi
    check "the Update button is offered" quietly wait_for_pixels $deep_teal 60 "$update_area"
    check "the cost shows under it" quietly wait_for_pixels $light_teal 30 "$cost_area"
    sleep 0.5
    shot
    # The figure the line shows, as the worker logged its plan (the text itself
    # is the interface tests' concern).
    cost=$(sed -n 's/.*update: cost of .*2\.0\.0\.zip: \([0-9]*\) bytes.*/\1/p' launcher.log | tail -n 1)
    whole=$(stat -c %s "$work/site/release.zip")
    echo "the cost planned: ${cost:-none} bytes of the whole archive's $whole"
    if [ "$case" = cost-whole ]; then
      check "a host without Range costs the whole archive" test "${cost:-0}" = "$whole"
    else
      check "the delta costs under a quarter of the archive (one 4 MiB file of eight changed)" \
            test "${cost:-0}" -gt 0 -a "${cost:-0}" -lt $((whole / 4))
    fi
    close_launcher ;;
  launcher-update)
    # menu_text AREA: whether the menu bar shows greyed text in AREA (WxH+X+Y
    # of the window): grey pixels far brighter than its dark ground (the text
    # is smoothed, of no one exact colour); a coral failure line is not grey.
    menu_text() {
      import -window "$window" "$work/menu.png" 2>/dev/null &&
        convert "$work/menu.png" -crop "$1" +repage txt:- |
        awk -F'[(),]' 'function d(a, b) { return a > b ? a - b : b - a }
                       NR > 1 && $3 > 80 && d($3, $5) < 16 && d($4, $5) < 16 { n++ } END { exit !(n >= 20) }'
    }
    waits_for_menu_text() {   # waits_for_menu_text SECONDS AREA
      local deadline=$((SECONDS + $1))
      while ((SECONDS < deadline)); do menu_text "$2" && return 0; sleep 0.2; done
      return 1
    }
    case $(ldd "$launcher" 2>/dev/null) in   # as the speed case: the pace is the release build's
      *libasan*) skip "a sanitizer build: its timing is not the launcher's" ;;
    esac
    make_stage "$work/stage" 1
    publish "$work/stage" 1.0.0 "$work/site"
    # A newer launcher: this one's program, and a MiB that does not compress,
    # so that its download takes seconds at the server's pace.
    mkdir -p "$work/launcher-stage"
    cp "$launcher" "$work/launcher-stage/"
    head -c $((1 << 20)) /dev/urandom >"$work/launcher-stage/data.bin"
    "$release_tool" publish "${QUORVANE_RELEASE_KEY:-$build/release-key/dev.key}" "$work/launcher-stage" 99.0.0 \
      "$work/site" --app Launcher >/dev/null || { echo "FAILED: publishing the launcher"; exit 1; }
    start_server "$helpers/slow_server" serve "$work/site" $((1 << 20))
    start_launcher
    # The version line's grey ends 16 px before the right edge; "Launcher
    # VERSION" stays right of x 500, the progress reaches left of it.
    check "the menu bar shows the launcher's update under way" waits_for_menu_text 20 $progress_area
    shot
    for ((i = 0; i < 300; i++)); do [ -f launcher/state ] && break; sleep 0.1; done
    check "the launcher's update was applied (launcher/state)" test -f launcher/state
    sleep 0.5
    check "the progress is gone once it is applied" eval '! menu_text $progress_area'
    check "the version is shown again" menu_text $version_area
    close_launcher ;;
  *) echo "unknown case $case"; exit 2 ;;
esac

if [ $failures -gt 0 ]; then
  echo "--- launcher.log"; tail -n 20 "$work/launcher.log"; echo "--- server.log"; tail -n 5 "$work/server.log" 2>/dev/null
fi
exit $((failures > 0))
