# Sourced first by every benchmark script of this folder: what each of them
# needs before it measures anything.
#   root, build             the source tree and the build measured
#                           (QUORVANE_BUILD_DIR, by default root/build)
#   bench_name              the script's name, for its messages
#   bench_build TARGET...   builds those of the targets whose program is not in
#                           the build yet (quorvane-release, or a bench/ program)
#   bench_signing_key DIR   DIR/bench.pub and DIR/bench.key, made once by
#                           quorvane-release keygen (built first)
#   bench_needs COMMAND WHAT   stops with "COMMAND (WHAT) is not installed"
#   bench_on_display ARGS   runs the script again under a virtual display with
#                           software OpenGL when there is no display
#   bench_scratch           work: a new scratch folder, removed at exit after the
#                           processes in bench_children and nginx_start's nginx
#                           are stopped
#   median                  the median of the numbers on standard input
#   free_port, nginx_start, start_release_server ...   tests/support/loopback.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[1]}")/.." && pwd)
build=${QUORVANE_BUILD_DIR:-$root/build}
bench_name=$(basename "${BASH_SOURCE[1]}" .sh)
source "$root/tests/support/loopback.sh"

bench_build() {
  local target program missing=()
  for target in "$@"; do
    case $target in
      quorvane-release) program=$build/tools/release/quorvane-release ;;
      *) program=$build/bench/$target ;;
    esac
    [ -x "$program" ] || missing+=("$target")
  done
  [ ${#missing[@]} -eq 0 ] || nice -n 10 cmake --build "$build" --target "${missing[@]}" -j2 >/dev/null
}

bench_signing_key() {
  mkdir -p "$1"
  [ -f "$1/bench.key" ] && return 0
  rm -f "$1/bench.pub"
  "$build/tools/release/quorvane-release" keygen "$1/bench.pub" "$1/bench.key" >/dev/null
}

bench_needs() {
  command -v "$1" >/dev/null || { echo "$bench_name: $1${2:+ ($2)} is not installed" >&2; exit 1; }
}

bench_on_display() {
  if [ -z "${DISPLAY:-}" ]; then
    export LIBGL_ALWAYS_SOFTWARE=1
    exec xvfb-run -a -s "-noreset -screen 0 1920x1080x24" "$0" "$@"
  fi
}

bench_children=()
bench_scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
  trap bench_clean_up EXIT
}
bench_clean_up() {
  local pid
  for pid in ${bench_children[@]+"${bench_children[@]}"}; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  nginx_stop
  rm -rf "$work"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
