#!/usr/bin/env bash
# BLAKE2b-512 implementations on this machine: libsodium's (what the launcher
# links), libb2's (Debian's libb2, when libb2-dev is installed) and the
# launcher's hash thread (stream_hash over libsodium, fed as a download feeds
# it), each against coreutils' `b2sum` on the same file, alternating, the file
# in the page cache. Every hash must equal b2sum's. Prints medians and ratios
# (below 1: faster than b2sum).
#   REPS=9 SIZE_MIB=256 bench/bench_blake2b.sh      (defaults 7 and 256)
# The file (random bytes) is made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
reps=${REPS:-7}
size_mib=${SIZE_MIB:-256}
work=$build/bench-data/blake2b
file=$work/random-$size_mib.bin
hasher=$build/bench/bench_blake2b
bench_build bench_blake2b
bench_needs b2sum coreutils
mkdir -p "$work"
if [ ! -f "$file" ]; then
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$file.tmp"
  mv "$file.tmp" "$file"
fi

/usr/bin/python3 - "$reps" "$hasher" "$file" "$root/bench" <<'PY'
import os, statistics, subprocess, sys
reps, hasher, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
sys.path.insert(0, sys.argv[4])
from time_commands import time_commands
commands = {"b2sum": ["b2sum", path],
            "libsodium": [hasher, "sodium", path],
            "libb2": [hasher, "libb2", path],
            "stream_hash (thread)": [hasher, "stream", path]}
reference = subprocess.run(["b2sum", path], capture_output=True, text=True, check=True).stdout.split()[0]
for name in list(commands):
    run = subprocess.run(commands[name], capture_output=True, text=True)
    if run.returncode == 2 and "no such implementation" in run.stderr:
        print("%-22s not built (install libb2-dev and configure again)" % name)
        del commands[name]
    elif run.returncode != 0 or run.stdout.split()[0] != reference:
        sys.exit("%s gives another hash than b2sum: %s" % (name, run.stdout.strip() or run.stderr.strip()))
times, cpu = time_commands(commands, reps)
size_mib = os.path.getsize(path) / (1 << 20)
# On a shared machine the CPU time tells the hash functions apart better than
# the wall time, which waits for other programs too: both ratios are printed.
base = statistics.median(times["b2sum"])
base_cpu = statistics.median(cpu["b2sum"])
for name in commands:
    wall, used = statistics.median(times[name]), statistics.median(cpu[name])
    print("%-22s wall median %.3f s (min %.3f s, %.0f MiB/s), CPU median %.3f s; to b2sum: wall %.2f, CPU %.2f" % (
        name, wall, min(times[name]), size_mib / wall, used, wall / base, used / base_cpu))
PY
