#!/usr/bin/env bash
# The real launcher under X while its update server makes it wait (Linux): the
# longest gap between two buffer swaps stays under a second, and Cancel or
# closing the window in the middle of an update ends the work at once, installs
# nothing and leaves no partial archive. One case per run:
#   refused  nothing listens: every connect is refused at once (the reference
#            figure for the frame gaps of the others; not a ctest case)
#   silent   a server that accepts and never answers
#   tls      the same server named by an https:// address: the TLS handshake never ends
#   proxy    a proxy (http_proxy) that accepts and never answers
#   full     a listener whose accept queue is full, so connects get no answer
#   drip     a server that sends the version body one byte a second
#   update   a large signed release installed through the Update button
#   cancel   Cancel pressed while a large release comes in slowly
#   close    the window closed (WM_DELETE_WINDOW) while it comes in slowly
#   unpack   the window closed in the middle of unpacking a gigabyte entry
# Prints "longest gap: N ms over M swaps (CASE)". Exit 0 pass, 1 fail, 77 skip.
# Options by environment: WAIT_SECONDS (default 5) that silent, full and drip
# run; RELEASE_MIB (default 32) the size of the large release.
# Usage: launcher_waits.sh CASE SOURCE_DIR BUILD_DIR
set -uo pipefail
case=$1 source_dir=$2 build=$3
wait_seconds=${WAIT_SECONDS:-5}
release_mib=${RELEASE_MIB:-32}
helpers=$build/tests/window
launcher=$build/Source/launcher/quorvane-launcher
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display (scripts/test.sh provides Xvfb)"; exit 77; }
# The frame gaps and the one-second bounds are the release build's: a sanitizer
# build runs several times slower (and its runtime must come before the swap timer).
case $(ldd "$launcher" 2>/dev/null) in   # read whole: grep -q would stop ldd early, and pipefail see it
  *libasan*) echo "SKIP: a sanitizer build: its timing is not the launcher's"; exit 77 ;;
esac
source "$source_dir/scripts/launcher-window.sh"
source "$source_dir/tests/support/loopback.sh"

window_test_begin waits
# The screen at the first failure while the window is open, for the log.
screen_at_failure() {
  local shot=$build/tests/window/failed-$case.png
  [ -n "$launcher_pid" ] && [ $failures -eq 1 ] && import -window root "$shot" && echo "screen at the failure: $shot"
}
quietly() { "$@" >/dev/null; }
skip() { echo "SKIP: $*"; exit 77; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# ---- Servers ---------------------------------------------------------------------------
# start_server COMMAND...: runs a server that prints "port N" (slow_server) or
# "serving DIR at http://IP:PORT/" (quorvane-release serve) first; sets port.
start_server() {
  if ! start_announcing_server "$work/server.out" "$work/server.log" "$@"; then
    grep -q unfilled "$work/server.out" && skip "loopback answers every connect, even to a full accept queue: no silent peer to test against"
    cat "$work/server.log"; echo "FAILED: the server did not start"; exit 1
  fi
  server=$announced_pid port=$announced_port
}

# The large release, made once per build and size.
large_release() {
  release=$build/tests/window/release-${release_mib}MiB
  "$source_dir/tests/window/make_release.sh" "$build" "$release" "$release_mib" || {
    [ $? -eq 77 ] && skip "this build trusts a maker's key: no release can be signed"; echo "FAILED: making the release"; exit 1; }
}

# A release whose data/huge.bin holds a gigabyte of zeros: a megabyte to
# download, seconds to unpack.
huge_release() {
  release=$work/huge-release
  mkdir -p "$release"
  local key=$build/release-key/dev.key
  [ -f "$key" ] || skip "this build trusts a maker's key: no release can be signed"
  "$helpers/large_release" "$work/huge-source.zip" data/huge.bin 1024 Vintrel.exe "$build/demo/vintrel-demo" &&
    "$build/tools/release/quorvane-release" publish "$key" "$work/huge-source.zip" 2.0.0 "$release" >/dev/null &&
    cp "$release/api/get_file" "$release/release.zip" ||
    { echo "FAILED: making the gigabyte release"; exit 1; }
  printf '{"version":"2.0.0"}' >"$release/version.json"
}

# An installation of 1.0.0 that Cancel and closing must leave as it is.
install_older_release() {
  mkdir -p "$work/rundata" "$work/ddata"
  printf 'the installed 1.0.0\n' >"$work/rundata/Vintrel.exe"
  chmod 0755 "$work/rundata/Vintrel.exe"
  printf '{"version":"1.0.0"}' >"$work/ddata/current_version.json"
  installation >"$work/before"
}
# The installation: rundata's files and the installed version's record.
installation() {
  (cd "$work" && find rundata ddata/current_version.json -exec stat -c '%n %s %a' {} + | sort)
}

# ---- The launcher ---------------------------------------------------------------------------
start_launcher() {
  cd "$work"
  # The pointer stays where another test on this display left it, which may be
  # over the Update button, whose colour this test looks for: hovered, it is another.
  xdotool mousemove 0 0
  printf 'dontAskAgain=1\n' >settings.ini
  QUORVANE_UPDATE_SERVER=${server_url:-127.0.0.1:$port} LD_PRELOAD=$helpers/swap_gaps.so QUORVANE_SWAP_GAPS_FILE=$work/gaps \
    "$launcher" >launcher.out 2>launcher.log &
  launcher_pid=$!
  window=$(wait_for_window "Quorvane Launcher" 150 "$launcher_pid") || {
    echo "FAILED: no launcher window within 15 s (launcher $(kill -0 "$launcher_pid" 2>/dev/null && echo running || echo gone))"
    echo "windows: $(xdotool search --name . 2>/dev/null | while read -r w; do printf '%s "%s" pid %s; ' "$w" \
      "$(xdotool getwindowname "$w")" "$(xdotool getwindowpid "$w" 2>/dev/null)"; done)"
    tail -n 5 launcher.log; cat launcher.out; exit 1; }
  launcher_window_origin "$window"
  xdotool windowraise "$window"   # over any window another test left behind
}

# Sends WM_DELETE_WINDOW and waits up to 10 s for the launcher to end; sets
# closed_ms (how long it took) and exit_code.
close_launcher() {
  local start; start=$(now_ms)
  "$helpers/window_tool" close "$window" || echo "window_tool close failed"
  for ((i = 0; i < 500; i++)); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.02; done
  closed_ms=$(($(now_ms) - start))
  if kill -0 "$launcher_pid" 2>/dev/null; then
    kill -9 "$launcher_pid"; wait "$launcher_pid" 2>/dev/null; exit_code=killed
  else
    wait "$launcher_pid"; exit_code=$?
  fi
  launcher_pid=""
}

# Waits up to $2 seconds for colour $1 (RRGGBB) in the launcher window, in the
# area "X Y WIDTH HEIGHT" $3 (all of it by default); prints where. Read with
# window_tool, not screenshots: ImageMagick's import grabs the X server while it
# copies the screen, and the launcher cannot draw meanwhile.
wait_for_pixels() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    "$helpers/window_tool" find "$window" "$1" ${3:-0 0 640 480} && return 0
    sleep 0.1
  done
  return 1
}

click_update() {
  update_at=$(wait_for_pixels 177578 30) || {
    check "an Update button within 30 s" false
    echo "windows on the screen:"; for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
      echo "  $w $(xdotool getwindowname "$w") pid $(xdotool getwindowpid "$w" 2>/dev/null)"; done
    echo "the launcher's window: $window, pid $launcher_pid"; tail launcher.log; exit 1; }
  click $update_at
}

# Waits until the download is under way and the Version tab shows it.
wait_for_download() {
  for ((i = 0; i < 100; i++)); do [ -s ddata/out.zip.partial ] && break; sleep 0.1; done
  check "the download is under way (ddata/out.zip.partial grows)" test -s ddata/out.zip.partial
  check "the Version tab shows the download's progress bar" quietly wait_for_pixels 80BA3C 10 "280 255 220 40"
}

# Cancel: slate, on the line below the progress bar (the Resources tab above is slate too).
cancel_button() {
  "$helpers/window_tool" find "$window" 4D5459 120 290 150 30
}

nothing_installed() {
  installation >"$work/after"
  check "rundata and current_version.json are as before $(diff "$work/before" "$work/after" | tr '\n' ' ')" \
        cmp -s "$work/before" "$work/after"
  check "the installed Vintrel.exe is untouched" test "$(cat rundata/Vintrel.exe)" = "the installed 1.0.0"
  check "current_version.json still records 1.0.0" test "$(cat ddata/current_version.json)" = '{"version":"1.0.0"}'
  check "no partial archive (ddata/out.zip.partial)" test ! -e ddata/out.zip.partial
  check "no archive (ddata/out.zip)" test ! -e ddata/out.zip
  check "nothing left being unpacked (ddata/staging)" test ! -e ddata/staging
}

# ---- The cases ------------------------------------------------------------------------------
case $case in
  refused)
    port=9   # discard: nothing listens there on a test machine
    start_launcher; sleep "$wait_seconds"; close_launcher
    check "the launcher's connects were refused" grep -q "Could not connect\|Failed to connect" "$work/launcher.log" ;;
  silent)
    start_server "$helpers/slow_server" silent
    start_launcher; sleep "$wait_seconds"; close_launcher
    check "the launcher connected to the silent server" grep -q "holding connection" "$work/server.log" ;;
  tls)
    start_server "$helpers/slow_server" silent
    server_url=https://127.0.0.1:$port
    start_launcher; sleep "$wait_seconds"; close_launcher
    check "the launcher began a TLS handshake with the silent server" grep -q "holding connection" "$work/server.log" ;;
  proxy)
    start_server "$helpers/slow_server" silent
    server_url=http://updates.example.com
    http_proxy=http://127.0.0.1:$port start_launcher; sleep "$wait_seconds"; close_launcher
    check "the launcher asked the silent proxy" grep -q "holding connection" "$work/server.log" ;;
  full)
    start_server "$helpers/slow_server" full
    start_launcher; sleep 6; close_launcher   # past the 5 s connect bound
    check "the launcher's connects went unanswered" grep -qi "timed out\|timeout" "$work/launcher.log" ;;
  drip)
    mkdir -p "$work/served"
    printf '{"version":"2.0.0"}' >"$work/served/version.json"
    start_server "$helpers/slow_server" serve "$work/served" 1
    start_launcher; sleep "$wait_seconds"; close_launcher
    check "the launcher asked for the dripping version body" grep -q "get_version" "$work/server.log" ;;
  update)
    large_release
    start_server "$build/tools/release/quorvane-release" serve --dir "$release" --listen 127.0.0.1:0
    start_launcher; click_update
    for ((i = 0; i < 1200; i++)); do [ -f ddata/current_version.json ] && break; sleep 0.1; done
    check "the release is installed: current_version.json records 2.0.0" \
          test "$(cat ddata/current_version.json 2>/dev/null)" = '{"version":"2.0.0"}'
    check "the release's data is unpacked into rundata" \
          cmp -s rundata/data/part-0.bin <(unzip -p "$release/release.zip" data/part-0.bin)
    sleep 1; close_launcher ;;
  cancel | close)
    large_release
    install_older_release
    # Slow enough that the download is still running a few seconds in.
    start_server "$helpers/slow_server" serve "$release" $((release_mib * 1024 * 1024 / 20))
    start_launcher; click_update; wait_for_download
    if [ "$case" = cancel ]; then
      if cancel_at=$(cancel_button); then
        click $cancel_at
        start=$(now_ms)
        for ((i = 0; i < 100; i++)); do [ -e ddata/out.zip.partial ] || break; sleep 0.02; done
        gone_ms=$(($(now_ms) - start))
        check "Cancel ends the download within a second of the click: its partial file, sent without a validator to resume by, is gone ($gone_ms ms)" test "$gone_ms" -lt 1000
        check "the Update button is offered again" quietly wait_for_pixels 177578 5
      else
        check "a Cancel button in place of the Update button" false
      fi
      close_launcher
    else
      close_launcher
    fi
    nothing_installed ;;
  unpack)
    huge_release
    install_older_release
    start_server "$build/tools/release/quorvane-release" serve --dir "$release" --listen 127.0.0.1:0
    start_launcher; click_update
    # Closed once a good part of the gigabyte is unpacked, well before its end.
    huge=ddata/staging/data/huge.bin
    for ((i = 0; i < 600; i++)); do
      [ "$(stat -c %s "$huge" 2>/dev/null || echo 0)" -ge $((64 << 20)) ] && break; sleep 0.05
    done
    size=$(stat -c %s "$huge" 2>/dev/null || echo 0)
    check "the gigabyte entry is being unpacked ($((size >> 20)) MiB of 1024)" \
          test "$size" -ge $((64 << 20)) -a "$size" -lt $((1024 << 20))
    check "the Version tab shows the unpacking's progress bar" quietly wait_for_pixels 80BA3C 2 "280 255 220 40"
    close_launcher
    nothing_installed ;;
  *) echo "unknown case $case"; exit 2 ;;
esac

check "closing the window ends the launcher within a second ($closed_ms ms)" test "$closed_ms" -lt 1000
check "the launcher exits with 0 after the window is closed (exit $exit_code)" test "$exit_code" = 0
read -r _ longest <<<"$(grep longest_gap_ms "$work/gaps" 2>/dev/null)"
read -r _ swaps <<<"$(grep swaps "$work/gaps" 2>/dev/null)"
echo "longest gap: ${longest:-?} ms over ${swaps:-0} swaps ($case), ended at $(sed -n 's/^longest_gap_ended //p' "$work/gaps" 2>/dev/null)"
check "the window kept drawing (${swaps:-0} swaps)" test "${swaps:-0}" -ge 10
check "no gap between two frames of a second or more" awk -v g="${longest:-99999}" 'BEGIN { exit !(g < 1000) }'
if [ $failures -gt 0 ]; then
  echo "--- launcher.log"; tail -n 20 "$work/launcher.log"; echo "--- server.log"; tail -n 5 "$work/server.log"
fi
exit $((failures > 0))
