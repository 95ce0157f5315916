#!/usr/bin/env bash
# Steady-state cost of one frame of the launcher's interface (draw_main_screen)
# against Dear ImGui's demo window, same fonts, theme, window and renderer, under
# a virtual display with Mesa's software OpenGL when none is set. Prints medians
# in microseconds, the ratio launcher / demo, and the draw's share of a 60 Hz
# frame (goal: under 1 %, i.e. 167 us; the whole frame is mostly Mesa's
# software rasterising and varies with the machine).
#   BLOCKS=40 FRAMES=100 bench/bench_frame.sh     (defaults 20 x 100)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
bench=$build/bench/bench_frame
[ -x "$bench" ] || cmake --build "$build" --target bench_frame -j2 >/dev/null
if [ -z "${DISPLAY:-}" ]; then
  export LIBGL_ALWAYS_SOFTWARE=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
"$bench" "${BLOCKS:-20}" "${FRAMES:-100}"
