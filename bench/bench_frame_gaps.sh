#!/usr/bin/env bash
# Frame gaps (Linux, X): the longest time between two buffer swaps of the real
# launcher while its update server makes it wait, per case of
# tests/window/launcher_waits.sh: a server that never answers, connects that get
# no answer, a version body sent one byte a second, a large signed update
# clicked through the window, and Cancel and closing in the middle of one.
# Goal: every longest gap <= 50 ms (at 60 Hz a frame takes 16.7 ms: 50 ms is
# three frames missed). The reference row "refused" is the same window while
# every connect is refused at once: what the machine and the virtual display
# give when no server makes the launcher wait.
# Options by environment: WAIT_SECONDS (default 10) for the waiting cases,
# RELEASE_MIB (default 64) for the update cases.
source "$(dirname "$0")/bench_common.sh"
bench_on_display "$@"
[ -x "$build/tests/window/slow_server" ] || { echo "bench_frame_gaps: build the tests first (QUORVANE_BUILD_TESTS=ON, libx11-dev)" >&2; exit 1; }
export WAIT_SECONDS=${WAIT_SECONDS:-10} RELEASE_MIB=${RELEASE_MIB:-64}
status=0
printf '%-8s %16s %8s   %s\n' case "longest gap" swaps "(goal <= 50 ms)"
for case in refused silent full drip update cancel close; do
  out=$("$root/tests/window/launcher_waits.sh" "$case" "$root" "$build" 2>&1) && result=pass || {
    [ $? -eq 77 ] && result="skipped: $(sed -n 's/^SKIP: //p' <<<"$out")" || { result="TEST FAILED"; status=1; }; }
  line=$(grep '^longest gap:' <<<"$out" || true)
  gap=$(sed -n 's/^longest gap: \([0-9.?]*\) ms.*/\1/p' <<<"$line")
  swaps=$(sed -n 's/.* over \([0-9]*\) swaps.*/\1/p' <<<"$line")
  verdict=$(awk -v g="${gap:-x}" 'BEGIN { if (g == "x" || g == "?") print "-"; else if (g <= 50) print "met"; else print "missed" }')
  printf '%-8s %13s ms %8s   %s (%s)\n' "$case" "${gap:--}" "${swaps:--}" "$verdict" "$result"
  [ "$result" = "TEST FAILED" ] && grep -E '^(FAILED|ok)' <<<"$out" | sed 's/^/    /'
done
exit $status
