#!/usr/bin/env bash
# Time to first frame: the launcher (start-up, twelve-font atlas, three
# textures, first version check against the local update server) against a
# bare Dear ImGui GLFW/OpenGL 2 program, each process run from exec to exit,
# alternated, same display. Goal: launcher <= 1.5 x bare.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
runs=${RUNS:-15}
if [ -z "${DISPLAY:-}" ]; then
  export LIBGL_ALWAYS_SOFTWARE=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
work=$(mktemp -d)
port=$((20000 + RANDOM % 40000))
"$build/tools/release/quorvane-release" serve --dir "$build/demo/release" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
sleep 0.5
echo "dontAskAgain=1" >"$work/settings.ini"

time_ms() {   # wall time of one run of "$@" in the scratch folder, in ms
  local start end
  start=$(date +%s%N)
  (cd "$work" && QUORVANE_UPDATE_SERVER=127.0.0.1:$port "$@" >/dev/null 2>&1)
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

launcher_times=() bare_times=()
for ((i = 0; i < runs; i++)); do
  launcher_times+=("$(time_ms "$build/bench/bench_first_frame_launcher")")
  bare_times+=("$(time_ms "$build/bench/bench_first_frame_bare")")
done
launcher=$(printf '%s\n' "${launcher_times[@]}" | median)
bare=$(printf '%s\n' "${bare_times[@]}" | median)
echo "first frame, median of $runs: launcher ${launcher} ms, bare Dear ImGui ${bare} ms"
awk -v a="$launcher" -v b="$bare" 'BEGIN { printf "ratio launcher/bare: %.2f (goal <= 1.50)\n", a / b }'
