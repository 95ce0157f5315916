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
work="$build/bench-data/install"
archive="$work/release.zip"
tool="$build/bench/bench_install"

bench_needs unzip
bench_build bench_install

if [ ! -f "$archive" ]; then
  echo "making the benchmark archive (once) in $work"
  mkdir -p "$work"
  /usr/bin/python3 "$root/bench/make_archive.py" "$archive" 100000000
fi

/usr/bin/python3 - "$reps" "$work" "$archive" "$tool" <<'PY'
import os, shutil, statistics, subprocess, sys, time, zipfile
reps, work, archive, tool = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
out = os.path.join(work, "out")
tools = {
    "install, synced": [tool, archive, out],
    "install, no sync": [tool, archive, out, "--no-sync"],
    "unzip -o -qq": ["unzip", "-o", "-qq", archive, "-d", os.path.join(out, "rundata")],
}
times = {name: [] for name in tools}
for _ in range(reps):
    for name, command in tools.items():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        os.sync()
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            sys.exit("bench_install: %s failed" % name)
        times[name].append((wall, usage.ru_utime + usage.ru_stime))
shutil.rmtree(out, ignore_errors=True)

with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
files = sum(1 for i in infos if not i.is_dir())
size = sum(i.file_size for i in infos)
print("archive: %d files, %.0f MB unpacked, %.0f MB packed, %d runs each"
      % (files, size / 1e6, os.path.getsize(archive) / 1e6, reps))
median = {}
for name, runs in times.items():
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    median[name] = (wall, cpu)
    print("%-17s: median %.3f s wall, %.3f s CPU  (wall: %s)"
          % (name, wall, cpu, " ".join("%.3f" % r[0] for r in runs)))
synced, unsynced, unzip = median["install, synced"], median["install, no sync"], median["unzip -o -qq"]
print("ratio install/unzip: %.2f wall, %.2f CPU (goal <= 0.95)" % (synced[0] / unzip[0], synced[1] / unzip[1]))
print("syncing costs %.3f s wall (%.0f %% of the synced install); without it the ratio would be %.2f"
      % (synced[0] - unsynced[0], 100.0 * (synced[0] - unsynced[0]) / synced[0], unsynced[0] / unzip[0]))
PY
