#!/usr/bin/env bash
# GUI smoke run of the Windows launcher under Wine on a virtual display: the
# real QuorvaneLauncher.exe against an HTTPS update server (nginx with a test
# CA, tests/hosting/tls_site.sh) serving the signed demo release; the launcher
# speaks TLS through Schannel and trusts the test CA through QUORVANE_CA_BUNDLE. Presses OK, Update and LAUNCH (scripts/demo-walkthrough.sh),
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
  exec xvfb-run -a -s "-noreset -screen 0 1280x800x24" "$0" "$@"
fi
out=$(cd "$1" && pwd)
[ -f "$out/release/release.zip" ] || { echo "windows-smoke: no demo release in $out/release" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-smoke-XXXXXX")
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "windows-smoke: ok: $what"; else echo "windows-smoke: FAILED: $what"; failures=$((failures + 1)); fi
}

site=$work/site
mkdir -p "$site"
"$root/tests/hosting/tls_site.sh" start "$site" "$out/release" >"$work/site.out" || {
  echo "windows-smoke: FAILED: the HTTPS server did not start"; cat "$site/error.log" 2>/dev/null; exit 1; }
port=$(sed -n 's/^https_port //p' "$work/site.out")
trap '"$root/tests/hosting/tls_site.sh" stop "$site"; wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
QUORVANE_CA_BUNDLE=$(winepath -w "$site/ca.pem")
export QUORVANE_CA_BUNDLE

cp "$out/QuorvaneLauncher.exe" "$work/"
QUORVANE_LAUNCHER="$work/QuorvaneLauncher.exe" QUORVANE_EMULATOR=wine \
QUORVANE_CLOSE_COMMAND="wine taskkill /im QuorvaneLauncher.exe" \
  "$root/scripts/demo-walkthrough.sh" "$out" "$work" "https://localhost:$port" 2>&1 | tee "$work/walkthrough.out"
wine taskkill /f /im Vintrel.exe >/dev/null 2>&1

cd "$work"
check "LAUNCH started Vintrel" grep -q "Vintrel started" walkthrough.out
check "rundata\\Vintrel.exe is the demo program" cmp -s rundata/Vintrel.exe "$out/Vintrel.exe"
check "ddata\\current_version.json records the demo release" \
      test "$(cat ddata/current_version.json 2>/dev/null)" = "$(cat "$out/release/version.json")"
check "settings.ini holds the OK press" test "$(cat settings.ini 2>/dev/null)" = "dontAskAgain=0"
check "the HTTPS server answered the record and the archive it names" grep -q '"GET /releases/Vintrel-[^ ]* HTTP/1.1" 200' "$site/access.log"
check "the close message ended the launcher with exit code 0" grep -q "launcher exited with 0" walkthrough.out
# The window tests of the keyboard and the rollout, with the Windows launcher:
# they use the Linux build's release tool and window helpers.
linux_build=${QUORVANE_BUILD_DIR:-$root/build}
for window_test in "launcher_rollout.sh fresh" "launcher_cost.sh enter" "launcher_cost.sh escape" "launcher_cost.sh launcher-update"; do
  # shellcheck disable=SC2086 # the script's name, then its case
  check "under Wine: tests/window/$window_test" env QUORVANE_LAUNCHER="$out/QuorvaneLauncher.exe" \
    QUORVANE_EMULATOR=wine QUORVANE_RELEASE_KEY="$out/build/release-key/dev.key" \
    "$root/tests/window/"$window_test "$root" "$linux_build"
done

if [ $failures -ne 0 ]; then
  echo "--- launcher.log"; tail -n 30 launcher.log; echo "--- access.log"; tail -n 10 "$site/access.log"
fi
exit $((failures > 0))
