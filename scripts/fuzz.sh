#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with Debian's clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, findings fatal) into ./build-fuzz (or
# $QUORVANE_FUZZ_BUILD_DIR) and runs each for $QUORVANE_FUZZ_SECONDS seconds
# (60 by default), starting from the seeds in fuzz/seeds. Any crash, leak,
# sanitizer finding or broken invariant fails the script; the input that did it
# is kept as build-fuzz/crashes/<target>/crash-*. Names of targets as arguments
# run only those.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
clang_packages=(clang-14 libclang-rt-14-dev)
missing=()
for package in "${clang_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq || echo "fuzz: apt-get update failed; trying the cached lists" >&2
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${QUORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${QUORVANE_FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_transfer_reply fuzz_version_file fuzz_settings fuzz_signature fuzz_extract fuzz_record fuzz_zip_delta fuzz_chunk_index)

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE= -DQUORVANE_FUZZ=ON -DQUORVANE_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# The targets write their inputs to files, in scratch folders under TMPDIR. On
# a disk mounted with online discard every rewrite costs milliseconds, so
# memory is used when there is some.
scratch_base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
TMPDIR=$(mktemp -d "$scratch_base/quorvane-fuzz.XXXXXX")
export TMPDIR
trap 'chmod -R u+rwx "$TMPDIR" 2>/dev/null; rm -rf "$TMPDIR"' EXIT
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
summary=()
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"      # what this run adds to the seeds
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  seeds="$root/fuzz/seeds/${target#fuzz_}"
  log="$build/$target.log"
  # The chunk index reader is a small flat format: a third of the time covers it.
  target_seconds=$seconds
  [ "$target" != fuzz_chunk_index ] || target_seconds=$(( (seconds + 2) / 3 ))
  echo "fuzz: $target for ${target_seconds}s (log $log)"
  if "$build/fuzz/$target" -max_total_time="$target_seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
       -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$seeds" >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
    tail -n 60 "$log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$(printf '%-18s %-7s %10s runs' "$target" "$result" "${runs:-?}")")
done
printf 'fuzz: %s\n' "${summary[@]}"
exit $status
