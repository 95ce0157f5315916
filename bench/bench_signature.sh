#!/usr/bin/env bash
# Signature check speed: `quorvane-release verify` (the launcher's check: find the
# end record, parse and check the signature, stream BLAKE2b-512 over the archive
# and verify Ed25519) against `b2sum` (BLAKE2b-512) of the same 256 MiB archive,
# alternating, file in the page cache. Prints the medians and the ratio (goal <= 1.1).
# The hashing part alone (bench_signature_hash: libsodium's BLAKE2b over the same
# bytes) is timed too, to tell the check's own cost from the hash function's.
#   REPS=9 SIZE_MIB=256 bench/bench_signature.sh      (defaults 7 and 256)
# The archive is made once (stored random data) and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
reps=${REPS:-7}
size_mib=${SIZE_MIB:-256}
tool=$build/tools/release/quorvane-release
work=$build/bench-data/signature
archive=$work/release-$size_mib.zip
hasher=$build/bench/bench_signature_hash
bench_build quorvane-release bench_signature_hash
bench_needs b2sum coreutils

bench_signing_key "$work"
if [ ! -f "$archive" ]; then
  echo "making the $size_mib MiB benchmark archive (once) in $work"
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/Vintrel.bin"
  rm -f "$archive.tmp"
  (cd "$work" && zip -q -0 "$archive.tmp" Vintrel.bin)
  rm -f "$work/Vintrel.bin"
  "$tool" sign "$work/bench.key" 1.0.0 "$archive.tmp" >/dev/null
  mv "$archive.tmp" "$archive"
fi
"$tool" verify "$work/bench.pub" 1.0.0 "$archive" >/dev/null

/usr/bin/python3 - "$reps" "$tool" "$work/bench.pub" "$archive" "$hasher" "$root/bench" <<'PY'
import statistics, sys
reps, tool, public_key, archive, hasher = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
sys.path.insert(0, sys.argv[6])
from time_commands import time_commands
commands = {
    "quorvane-release verify": [tool, "verify", public_key, "1.0.0", archive],
    "b2sum": ["b2sum", archive],
    "libsodium BLAKE2b alone": [hasher, archive],
}
times, cpu = time_commands(commands, reps)
for name in times:
    print("%-24s wall median %.3f s (min %.3f s), CPU median %.3f s" % (
        name, statistics.median(times[name]), min(times[name]), statistics.median(cpu[name])))
wall = statistics.median(times["quorvane-release verify"]) / statistics.median(times["b2sum"])
cpu_ratio = statistics.median(cpu["quorvane-release verify"]) / statistics.median(cpu["b2sum"])
print("ratio verify/b2sum: wall %.2f (goal <= 1.1), CPU %.2f" % (wall, cpu_ratio))
print("ratio verify/libsodium BLAKE2b alone: wall %.2f, CPU %.2f" % (
    statistics.median(times["quorvane-release verify"]) / statistics.median(times["libsodium BLAKE2b alone"]),
    statistics.median(cpu["quorvane-release verify"]) / statistics.median(cpu["libsodium BLAKE2b alone"])))
PY
