# Sourced first by every benchmark script of this folder: what each of them
# needs before it measures anything.
#   root, build             the source tree and the build measured
#                           (QUORVANE_BUILD_DIR, by default root/build)
#   bench_name              the script's name, for its messages
#   bench_build TARGET...   brings those targets up to date in the build
#                           (quorvane-release, or a bench/ program)
#   bench_signing_key DIR   DIR/bench.pub and DIR/bench.key, made once by
#                           quorvane-release keygen (built first)
#   bench_kept_work NAME PROGRAM   for a bench that keeps its data between runs:
#                           tool (quorvane-release) and program (bench/PROGRAM),
#                           both built, and work, build/bench-data/NAME, with a
#                           signing key of its own there (bench_signing_key)
#   bench_development_key   for a bench that runs the real update job: tool
#                           (quorvane-release, built) and key, the build's
#                           development key that its launchers trust; exits 77
#                           for a build that trusts a maker's key
#   bench_small_site DIR    DIR: a release site with release 1.4.2 of one small
#                           file, signed with key (after bench_development_key)
#   bench_kept_archive NAME BYTES   work, build/bench-data/NAME, and archive,
#                           work/release.zip: a zip of about BYTES bytes of 1,000
#                           files (bench/make_archive.py), made once and kept
#   bench_release_source MB   release_source: the files of a release of 1,000
#                           files and about MB MB (bench/make_archive.py), made
#                           once and kept in build/bench-data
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
  # Always through the build, never "only when missing": a program built before
  # the source changed would measure the old code and say nothing of it. An
  # up-to-date target costs the build's own check, a second or two.
  nice -n 10 cmake --build "$build" --target "$@" -j2 >/dev/null
}

bench_signing_key() {
  mkdir -p "$1"
  [ -f "$1/bench.key" ] && return 0
  rm -f "$1/bench.pub"
  "$build/tools/release/quorvane-release" keygen "$1/bench.pub" "$1/bench.key" >/dev/null
}

bench_kept_work() {
  tool=$build/tools/release/quorvane-release
  program=$build/bench/$2
  work=$build/bench-data/$1
  bench_build quorvane-release "$2"
  bench_signing_key "$work"
}

bench_development_key() {
  tool=$build/tools/release/quorvane-release
  key=$build/release-key/dev.key
  bench_build quorvane-release
  [ -f "$key" ] || { echo "$bench_name: no development key in $build (this build trusts a maker's key)" >&2; exit 77; }
}

bench_small_site() {
  mkdir -p "$1.source"
  printf 'MZ bench\n' >"$1.source/Vintrel.exe"
  "$tool" publish "$key" "$1.source" 1.4.2 "$1" >/dev/null
}

bench_kept_archive() {
  work=$build/bench-data/$1
  archive=$work/release.zip
  [ -f "$archive" ] && return 0
  echo "making the benchmark archive (once) in $work"
  mkdir -p "$work"
  /usr/bin/python3 "$root/bench/make_archive.py" "$archive" "$2"
}

bench_release_source() {
  local data=$build/bench-data/update-delta-$1
  release_source=$data/source
  [ -d "$release_source" ] && return 0
  echo "making the benchmark release folder (once) in $data"
  mkdir -p "$data"
  /usr/bin/python3 "$root/bench/make_archive.py" "$data/source.zip" $(($1 * 1000000))
  rm -rf "$data/source.tmp"
  unzip -q "$data/source.zip" -d "$data/source.tmp"
  rm -f "$data/source.zip"
  mv "$data/source.tmp" "$release_source"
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
