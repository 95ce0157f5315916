#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. GUI tests get a
# virtual display (Xvfb with Mesa's software OpenGL) when none is set. The
# Debian package's test follows (scripts/deb-package-test.sh), then the proving
# stages, each its own script: the tests again under the address and
# undefined-behaviour sanitizers, the threaded tests under ThreadSanitizer, and
# the fuzz targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
[ -n "${QUORVANE_SKIP_WINDOWS:-}" ] || "$root/scripts/test-windows.sh"   # the Windows build, its tests under Wine
build=${QUORVANE_BUILD_DIR:-$root/build}
cd "$build"
export LIBGL_ALWAYS_SOFTWARE=1
# -noreset: by default Xvfb resets when its last client leaves, and a client
# that connects during the reset is dropped ("Failed to open display").
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-noreset -screen 0 1920x1080x24" ctest --output-on-failure -j2 "$@"
else
  ctest --output-on-failure -j2 "$@"
fi
"$root/scripts/deb-package-test.sh" "$build"   # the Debian package: lintian, dpkg -i/-r, run as a user
"$root/scripts/test-sanitizers.sh"
"$root/scripts/test-tsan.sh"
"$root/scripts/fuzz.sh"
