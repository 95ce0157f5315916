#!/usr/bin/env bash
# The Windows stage of CI: cross-builds everything (scripts/build-windows.sh)
# into $QUORVANE_WIN_OUT (default ./build-win), runs the whole test suite under
# Wine on a virtual display (GUI tests included), then the GUI smoke run of the
# real launcher (scripts/windows-smoke.sh) and the setup program's test
# (scripts/windows-installer-test.sh). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUORVANE_WIN_OUT:-$root/build-win}
"$root/scripts/build-windows.sh" "$out"
source "$root/scripts/wine-env.sh"
# Wine's server must not outlive a run on another display: GLFW fails then.
wineserver -k 2>/dev/null || true
wineserver -w
# Wine's server and its services start once on the test display, before the
# tests: started by the first test instead, they inherit its output and ctest
# waits for them as if that test had hung. They end with the tests.
(cd "$out/build" && xvfb-run -a -s "-noreset -screen 0 1920x1080x24" sh -c \
   'wineserver -p && wine cmd /c exit >/dev/null 2>&1 </dev/null; ctest --output-on-failure -j2 "$@"; status=$?; wineserver -k; exit $status' \
   sh "$@")
wineserver -w
"$root/scripts/windows-smoke.sh" "$out"
"$root/scripts/windows-installer-test.sh" "$out"
