#!/usr/bin/env bash
# Install speed of an update that replaces 100,000 files: a release of 100
# folders of 1,000 files of 200 bytes (100,100 entries) is installed as 1.0.0,
# then 1.0.1, in which every tenth file changed, over it (bench_install: unpacked
# into ddata/staging, synced, committed through the install journal of about
# 200,000 steps: each file moved aside, the new one moved in, the old ones
# removed). The rival, in the same run on the same disk: Info-ZIP `unzip -o -qq`
# of 1.0.1 over an unpacked 1.0.0, which writes every file in place and syncs
# nothing. Prints median wall and CPU times of the update alone and the ratio
# install/unzip (goal <= 2: the journal's moves, syncs and removals cost no more
# than the unpacking itself, where waiting for the disk once per file cost
# minutes).
#   REPS=5 FOLDERS=100 bench/bench_journal.sh      (defaults 3 and 100)
# The archives are made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
reps=${REPS:-3}
folders=${FOLDERS:-100}
work="$build/bench-data/journal-$folders"
tool="$build/bench/bench_install"

bench_needs unzip
bench_build bench_install

if [ ! -f "$work/1.0.1.zip" ]; then
  echo "making the benchmark archives (once) in $work"
  mkdir -p "$work"
  /usr/bin/python3 - "$work" "$folders" <<'PY'
import os, random, sys, zipfile
work, folders = sys.argv[1], int(sys.argv[2])
for version, changed in (("1.0.0", False), ("1.0.1", True)):
    rng = random.Random(20240607)
    with zipfile.ZipFile(os.path.join(work, version + ".zip.tmp"), "w", zipfile.ZIP_STORED) as z:
        for d in range(folders):
            z.writestr(zipfile.ZipInfo("set%03d/" % d, (2024, 1, 1, 0, 0, 0)), b"")
            for f in range(1000):
                i = d * 1000 + f
                data = bytearray(rng.randbytes(200))
                if changed and i % 10 == 0:
                    data[0] ^= 0xFF
                z.writestr(zipfile.ZipInfo("set%03d/file%06d.bin" % (d, i), (2024, 1, 1, 0, 0, 0)), bytes(data))
    os.replace(os.path.join(work, version + ".zip.tmp"), os.path.join(work, version + ".zip"))
PY
fi

/usr/bin/python3 - "$reps" "$work" "$tool" "$root/bench" <<'PY'
import os, sys, zipfile
reps, work, tool = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.path.insert(0, sys.argv[4])
from time_unpacking import time_unpacking, print_medians
old, new = os.path.join(work, "1.0.0.zip"), os.path.join(work, "1.0.1.zip")
out = os.path.join(work, "out")
# name: (the untimed installation before, the timed update)
tools = {
    "install, synced": ([tool, old, out, "--version", "1.0.0"], [tool, new, out, "--version", "1.0.1"]),
    "unzip -o -qq": (["unzip", "-o", "-qq", old, "-d", os.path.join(out, "rundata")],
                     ["unzip", "-o", "-qq", new, "-d", os.path.join(out, "rundata")]),
}
times = time_unpacking("bench_journal", tools, reps, out, make_out=True)

with zipfile.ZipFile(new) as z:
    files = sum(1 for i in z.infolist() if not i.is_dir())
print("update: %d files replaced (every tenth changed), about %d journal steps, %d runs each" % (files, 2 * files, reps))
median = print_medians(times)
install, unzip = median["install, synced"], median["unzip -o -qq"]
print("ratio install/unzip: %.2f wall, %.2f CPU (goal <= 2)" % (install[0] / unzip[0], install[1] / unzip[1]))
PY
