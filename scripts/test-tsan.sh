#!/usr/bin/env bash
# ThreadSanitizer stage: builds, with -fsanitize=thread, only the test programs
# that start threads (the update worker and version control, the install with
# its Cancel, the soak, the download client's, the hash beside the download) into their own build directory
# ($QUORVANE_TSAN_BUILD_DIR, default ./build-tsan) and runs them, two at a time.
# A data race, a lock-order inversion or any other report stops the program that
# made it (halt_on_error), so its run fails. Reports are suppressed only inside
# third-party libraries that are not instrumented, each with its reason, in
# scripts/tsan.supp. Extra arguments go to every test program (--gtest_filter=...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${QUORVANE_TSAN_BUILD_DIR:-$root/build-tsan}

# The programs whose tests start threads (workers, servers on threads, the bounded
# name look-up). Nothing else is built: the stage costs minutes, not the whole build.
programs=(test_version_control test_update_faults test_install test_soak test_tampering
          test_transfer test_download_resume)

flags="-fsanitize=thread -g -O1 -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${programs[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$root/scripts/tsan.supp"
logs=$build/tsan-logs
rm -rf "$logs" && mkdir -p "$logs"
run_one() {   # run_one PROGRAM ARGS...: its output into the logs; prints how it went
  local program=$1; shift
  local start=$SECONDS
  if (cd "$logs" && "$build/tests/$program" --gtest_brief=1 "$@" >"$logs/$program.log" 2>&1); then
    echo "tsan: $program passed ($((SECONDS - start)) s)"
  else
    echo "tsan: $program FAILED ($((SECONDS - start)) s), its log: $logs/$program.log"
    return 1
  fi
}
export -f run_one
export build logs
status=0
printf '%s\n' "${programs[@]}" | xargs -P 2 -I{} bash -c 'run_one "$@"' _ {} "$@" || status=1
if [ $status -ne 0 ]; then
  for log in "$logs"/*.log; do
    grep -q -e "WARNING: ThreadSanitizer" -e "\[  FAILED  \]" "$log" || continue
    echo "---- $(basename "$log" .log)"
    grep -A 40 -e "WARNING: ThreadSanitizer" "$log" | head -n 80 || true
    grep -e "\[  FAILED  \]" -e "Failure" "$log" | head -n 20 || true
  done
fi
exit $status
