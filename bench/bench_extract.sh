#!/usr/bin/env bash
# Extraction speed: extract_archive (bench_extract) against Info-ZIP `unzip -o -qq`
# on the same archive of about 1,000 files and 200 MB (text-like and random data,
# some subdirectories). Each run unpacks into a fresh folder after a sync; the two
# tools alternate. Prints median wall and CPU times and the ratios ours/unzip
# (goal <= 0.95 on wall time).
#   REPS=7 bench/bench_extract.sh      (default 5 repetitions)
# The archive is made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
reps=${REPS:-5}
tool="$build/bench/bench_extract"
bench_needs unzip
bench_build bench_extract
bench_kept_archive extract 200000000

# Both tools run from Python so that wall time and CPU time (user + system, from
# wait4) are taken the same way.
/usr/bin/python3 - "$reps" "$work" "$archive" "$tool" "$root/bench" <<'PY'
import os, sys
reps, work, archive, tool = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[5])
from time_unpacking import time_unpacking, describe_archive, print_medians
out = os.path.join(work, "out")
tools = {
    "extract_archive": [tool, archive, out],
    "unzip -o -qq": ["unzip", "-o", "-qq", archive, "-d", out],
}
times = time_unpacking("bench_extract", tools, reps, out)
describe_archive(archive, reps)
median = print_medians(times)
ours, theirs = median["extract_archive"], median["unzip -o -qq"]
print("ratio ours/unzip: %.2f wall, %.2f CPU (goal <= 0.95)" % (ours[0] / theirs[0], ours[1] / theirs[1]))
PY
