#!/usr/bin/env bash
# GUI smoke run of the Windows launcher under Wine on a virtual display: the
# real QuorvaneLauncher.exe against quorvane-release.exe serve with the signed
# demo release. Presses OK, Update and LAUNCH (scripts/demo-walkthrough.sh),
# checks that rundata\Vintrel.exe and ddata\current_version.json appear and the
# demo's window opens, then sends the launcher the close message (taskkill
# without /f posts WM_CLOSE, as the window's close button does) and expects
# exit code 0.
# Usage: windows-smoke.sh OUT   (OUT as left by scripts/build-windows.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/wine-env.sh"
if [ -z "${DISPLAY:-}" ]; then
  # Wine's server must not outlive a run on another display: GLFW fails then.
  wineserver -k 2>/dev/null; wineserver -w
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
out=$(cd "$1" && pwd)
[ -f "$out/release/release.zip" ] || { echo "windows-smoke: no demo release in $out/release" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-smoke-XXXXXX")
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "windows-smoke: ok: $what"; else echo "windows-smoke: FAILED: $what"; failures=$((failures + 1)); fi
}

port=""
for ((i = 0; i < 20; i++)); do
  candidate=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null || { port=$candidate; break; }
done
wine "$out/quorvane-release.exe" serve --dir "$out/release" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
for ((i = 0; i < 150; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done

cp "$out/QuorvaneLauncher.exe" "$work/"
QUORVANE_LAUNCHER="$work/QuorvaneLauncher.exe" QUORVANE_EMULATOR=wine \
QUORVANE_CLOSE_COMMAND="wine taskkill /im QuorvaneLauncher.exe" \
  "$root/scripts/demo-walkthrough.sh" "$out" "$work" "$port" 2>&1 | tee "$work/walkthrough.out"
wine taskkill /f /im Vintrel.exe >/dev/null 2>&1

cd "$work"
check "LAUNCH started Vintrel" grep -q "Vintrel started" walkthrough.out
check "rundata\\Vintrel.exe is the demo program" cmp -s rundata/Vintrel.exe "$out/Vintrel.exe"
check "ddata\\current_version.json records the demo release" \
      test "$(cat ddata/current_version.json 2>/dev/null)" = "$(cat "$out/release/version.json")"
check "settings.ini holds the OK press" test "$(cat settings.ini 2>/dev/null)" = "dontAskAgain=0"
check "the server answered both paths" grep -q "/api/get_file" server.log
check "the close message ended the launcher with exit code 0" grep -q "launcher exited with 0" walkthrough.out
if [ $failures -ne 0 ]; then
  echo "--- launcher.log"; tail -n 30 launcher.log; echo "--- server.log"; tail -n 10 server.log
fi
exit $((failures > 0))
