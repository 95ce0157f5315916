#!/usr/bin/env bash
# Install speed: the launcher's whole install of a release (bench_install: unpacked
# into ddata/staging, every file and folder synced, the journal committed, then
# moved into rundata with its manifest and version record) against Info-ZIP
# `unzip -o -qq` of the same archive of about 1,000 files and 100 MB, which syncs
# nothing. The same install without any sync (--no-sync) shows what syncing costs.
# Each run starts from a fresh folder after a sync; the three alternate. Prints
# median wall and CPU times, the ratio install/unzip (goal <= 0.95 on wall time)
# and the cost of syncing.
#   REPS=7 bench/bench_install.sh      (default 5 repetitions)
# The archive is made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
reps=${REPS:-5}
tool="$build/bench/bench_install"
bench_needs unzip
bench_build bench_install
bench_kept_archive install 100000000

/usr/bin/python3 - "$reps" "$work" "$archive" "$tool" "$root/bench" <<'PY'
import os, sys
reps, work, archive, tool = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[5])
from time_unpacking import time_unpacking, describe_archive, print_medians
out = os.path.join(work, "out")
tools = {
    "install, synced": [tool, archive, out],
    "install, no sync": [tool, archive, out, "--no-sync"],
    "unzip -o -qq": ["unzip", "-o", "-qq", archive, "-d", os.path.join(out, "rundata")],
}
times = time_unpacking("bench_install", tools, reps, out, make_out=True)
describe_archive(archive, reps)
median = print_medians(times)
synced, unsynced, unzip = median["install, synced"], median["install, no sync"], median["unzip -o -qq"]
print("ratio install/unzip: %.2f wall, %.2f CPU (goal <= 0.95)" % (synced[0] / unzip[0], synced[1] / unzip[1]))
print("syncing costs %.3f s wall (%.0f %% of the synced install); without it the ratio would be %.2f"
      % (synced[0] - unsynced[0], 100.0 * (synced[0] - unsynced[0]) / synced[0], unsynced[0] / unzip[0]))
PY
