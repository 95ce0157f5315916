#!/usr/bin/env bash
# Installs what is missing, builds, serves the signed demo release on
# 127.0.0.1:8080 with quorvane-release and starts the launcher against it.
# With a display you use the launcher yourself; without one it runs under
# Xvfb, clicks OK, Update and LAUNCH, and saves screenshots. The demo release is
# small and loopback is fast, so without a display it is served slowly (the
# tests' slow_server, about three seconds for the release) for the progress of
# the update to show; QUORVANE_DEMO_RATE (bytes a second) sets that rate in
# either mode, 0 serves at full speed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${QUORVANE_BUILD_DIR:-$root/build}
port=${QUORVANE_DEMO_PORT:-8080}
work=$build/demo-run                  # the launcher's working directory: settings.ini, ddata, rundata
release=$build/demo/release
[ -f "$release/release.zip" ] || { echo "run-demo: no demo release in $release (a build with QUORVANE_UPDATE_PUBLIC_KEY set packs none)" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work"
rate=${QUORVANE_DEMO_RATE:-}
[ -z "$rate" ] && [ -z "${DISPLAY:-}" ] && rate=$(( $(stat -c %s "$release/release.zip") / 3 ))
if [ "${rate:-0}" -gt 0 ] && [ -x "$build/tests/window/slow_server" ]; then
  "$build/tests/window/slow_server" serve "$release" "$rate" "$port" >"$work/server.log" 2>&1 &
  echo "run-demo: serving the release at $rate bytes a second so that the update's progress shows"
else
  "$build/tools/release/quorvane-release" serve --dir "$release" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
fi
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for ((i = 0; i < 50; i++)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 $server 2>/dev/null || { cat "$work/server.log" >&2; echo "run-demo: the update server did not start (port $port busy? set QUORVANE_DEMO_PORT)" >&2; exit 2; }
  sleep 0.1
done
echo "run-demo: serving $release on 127.0.0.1:$port; launcher runs in $work"

if [ -n "${DISPLAY:-}" ]; then
  cd "$work"
  QUORVANE_UPDATE_SERVER=127.0.0.1:$port "$build/Source/launcher/quorvane-launcher" 2>launcher.log
else
  export LIBGL_ALWAYS_SOFTWARE=1
  xvfb-run -a -s "-noreset -screen 0 1280x800x24" "$root/scripts/demo-walkthrough.sh" "$build" "$work" "$port"
  echo "run-demo: screenshot saved to $work/screenshot.png"
  if [ -f "$work/progress.png" ]; then echo "run-demo: the update in progress: $work/progress.png"; fi
fi
