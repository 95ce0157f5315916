#!/usr/bin/env bash
# End to end: the real launcher under X against quorvane-release serve with the
# signed demo release, clicked with xdotool: OK, Update, LAUNCH. Then the files
# it leaves and a screenshot are checked.
# Usage: test_end_to_end.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1 build=$2
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs an X display"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-e2e-XXXXXX")
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

server=""
trap 'kill $server 2>/dev/null; pkill -f "$work/rundata/Vintrel.exe" 2>/dev/null; rm -rf "$work"' EXIT
source "$source_dir/tests/support/loopback.sh"
start_release_server "$build/tools/release/quorvane-release" "$build/demo/release" "$work/server.log" || exit 1
server=$release_server_pid port=$release_server_port

"$source_dir/scripts/demo-walkthrough.sh" "$build" "$work" "$port" | tee "$work/walkthrough.out"
cd "$work"

check "settings.ini holds the OK press" test "$(cat settings.ini 2>/dev/null)" = "dontAskAgain=0"
check "settings.ini is exactly 15 bytes" test "$(stat -c %s settings.ini 2>/dev/null)" = 15
check "current_version.json records the demo release" \
      test "$(cat ddata/current_version.json 2>/dev/null)" = "{\"version\":\"$(grep -o '[0-9][0-9.]*' "$build/demo/release/version.json")\"}"
check "out.zip is kept" test -f ddata/out.zip
check "Vintrel.exe is unpacked and executable" test -x rundata/Vintrel.exe
check "Vintrel.exe is the demo program" cmp -s rundata/Vintrel.exe "$build/demo/vintrel-demo"
check "LAUNCH started Vintrel" grep -q "Vintrel started" walkthrough.out
check "the server answered the record and the archive it names" grep -q "GET /releases/Vintrel-" server.log

pixel() { convert screenshot.png -format "%[fx:int(255*p{$1,$2}.r)],%[fx:int(255*p{$1,$2}.g)],%[fx:int(255*p{$1,$2}.b)]" info:; }
near() {    # near "r,g,b" "r,g,b": every channel within 3
  local IFS=,; local a=($1) b=($2)
  for k in 0 1 2; do local d=$((a[k] - b[k])); [ ${d#-} -le 3 ] || return 1; done
}
if [ -f screenshot.png ]; then
  check "the tile is lime at (10, 60): $(pixel 10 60)" near "$(pixel 10 60)" 199,232,98
  check "the banner box is ink at (370, 50): $(pixel 370 50)" near "$(pixel 370 50)" 28,34,38
  check "the pane is charcoal at (625, 300): $(pixel 625 300)" near "$(pixel 625 300)" 53,61,67
else
  check "a screenshot was saved" false
fi
[ $failures -eq 0 ] || { echo "--- launcher.log"; tail -n 30 launcher.log; echo "--- server.log"; tail -n 10 server.log; }
exit $((failures > 0))
