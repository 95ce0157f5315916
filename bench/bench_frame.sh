#!/usr/bin/env bash
# Steady-state cost of one frame of the launcher's interface (draw_main_screen)
# against Dear ImGui's demo window, same fonts, theme, window and renderer, under
# a virtual display with Mesa's software OpenGL when none is set. Prints medians
# in microseconds, the ratio launcher / demo, and the draw's share of a 60 Hz
# frame (goal: under 1 %, i.e. 167 us; the whole frame is mostly Mesa's
# software rasterising and varies with the machine).
#   BLOCKS=40 FRAMES=100 bench/bench_frame.sh     (defaults 20 x 100)
source "$(dirname "$0")/bench_common.sh"
bench=$build/bench/bench_frame
bench_build bench_frame
bench_on_display "$@"
"$bench" "${BLOCKS:-20}" "${FRAMES:-100}"
