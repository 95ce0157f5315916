#!/usr/bin/env bash
# Time to first frame: the launcher (start-up, twelve-font atlas, three
# textures, first version check against the local update server) against a
# bare Dear ImGui GLFW/OpenGL 2 program, each process run from exec to exit,
# alternated, same display. Goal: launcher <= 1.5 x bare.
source "$(dirname "$0")/bench_common.sh"
runs=${RUNS:-15}
bench_on_display "$@"
bench_scratch
start_release_server "$build/tools/release/quorvane-release" "$build/demo/release" "$work/server.log" || exit 1
bench_children+=("$release_server_pid")
port=$release_server_port
echo "dontAskAgain=1" >"$work/settings.ini"

time_ms() {   # wall time of one run of "$@" in the scratch folder, in ms
  local start end
  start=$(date +%s%N)
  (cd "$work" && QUORVANE_UPDATE_SERVER=127.0.0.1:$port "$@" >/dev/null 2>&1)
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

launcher_times=() bare_times=()
for ((i = 0; i < runs; i++)); do
  launcher_times+=("$(time_ms "$build/bench/bench_first_frame_launcher")")
  bare_times+=("$(time_ms "$build/bench/bench_first_frame_bare")")
done
launcher=$(printf '%s\n' "${launcher_times[@]}" | median)
bare=$(printf '%s\n' "${bare_times[@]}" | median)
echo "first frame, median of $runs: launcher ${launcher} ms, bare Dear ImGui ${bare} ms"
awk -v a="$launcher" -v b="$bare" 'BEGIN { printf "ratio launcher/bare: %.2f (goal <= 1.50)\n", a / b }'
