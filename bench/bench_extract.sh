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
work="$build/bench-data/extract"
archive="$work/release.zip"
tool="$build/bench/bench_extract"

bench_needs unzip
bench_build bench_extract

if [ ! -f "$archive" ]; then
  echo "making the benchmark archive (once) in $work"
  mkdir -p "$work"
  /usr/bin/python3 "$root/bench/make_archive.py" "$archive" 200000000
fi

# Both tools run from Python so that wall time and CPU time (user + system, from
# wait4) are taken the same way.
/usr/bin/python3 - "$reps" "$work" "$archive" "$tool" <<'PY'
import os, shutil, statistics, subprocess, sys, time, zipfile
reps, work, archive, tool = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
out = os.path.join(work, "out")
tools = {
    "extract_archive": [tool, archive, out],
    "unzip -o -qq": ["unzip", "-o", "-qq", archive, "-d", out],
}
times = {name: [] for name in tools}
for _ in range(reps):
    for name, command in tools.items():
        shutil.rmtree(out, ignore_errors=True)
        os.sync()
        start = time.perf_counter()
        child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            sys.exit("bench_extract: %s failed" % name)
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
    print("%-16s: median %.3f s wall, %.3f s CPU  (wall: %s)"
          % (name, wall, cpu, " ".join("%.3f" % r[0] for r in runs)))
ours, theirs = median["extract_archive"], median["unzip -o -qq"]
print("ratio ours/unzip: %.2f wall, %.2f CPU (goal <= 0.95)" % (ours[0] / theirs[0], ours[1] / theirs[1]))
PY
