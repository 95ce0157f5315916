#!/usr/bin/env bash
# Large entries written to resynchronise, on a 256 MiB asset pack of mixed
# data (text-like records and random, already compressed pieces, built the
# same way every time) beside a small program:
#   - the archive's size against plain deflate of the same folder (goal <= 1.03)
#     and the packing time, chunk index included, against plain packing
#     (goal <= 1.5); bench_chunks packs both ways;
#   - `quorvane-release delta-report` of 1 MiB overwritten, inserted and deleted
#     in the middle of the pack, each published after the first release: the
#     bytes a launcher holding the first release downloads (tail, index,
#     ranges) against the pack's entry, which a delta without chunks fetches
#     whole (goals: <= 0.02 for the overwrite, <= 0.03 for the insertion, in
#     <= 6 requests).
#   SIZE_MB=256 bench/bench_chunks.sh      (default 256)
# The source folder is made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
size_mb=${SIZE_MB:-256}
bench_kept_work "chunks-$size_mb" bench_chunks

make_pack() {  # OUT SIZE_BYTES SEED
  /usr/bin/python3 - "$@" <<'PY'
import random, sys
out, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(3000)]
lines, n = [], 0
while n < 8 << 20:
    line = " ".join(rng.choices(words, k=rng.randint(4, 14))) + " %d\n" % rng.randrange(100000)
    lines.append(line)
    n += len(line)
corpus = "".join(lines).encode()
with open(out, "wb") as f:
    written = 0
    while written < size:
        piece = rng.randint(20000, 70000)
        if rng.random() < 0.25:
            data = rng.randbytes(piece)
        else:
            at = rng.randrange(len(corpus) - piece)
            data = corpus[at:at + piece]
        data = data[:size - written]
        f.write(data)
        written += len(data)
PY
}

if [ ! -f "$work/source/data/pack.dat" ]; then
  echo "making the benchmark folder (once) in $work"
  rm -rf "$work/source.tmp"
  mkdir -p "$work/source.tmp/data"
  make_pack "$work/source.tmp/data/pack.dat" $((size_mb << 20)) 20261217
  make_pack "$work/source.tmp/Vintrel.exe" 300000 7
  mv "$work/source.tmp" "$work/source"
fi

"$program" "$work/source" "$work" >"$work/pack.txt" 2>"$work/bench_chunks.log" ||
  { cat "$work/pack.txt" "$work/bench_chunks.log" >&2; exit 1; }

# The first release, then one per change, each from a copy of the folder.
rm -rf "$work/site" "$work/next"
start=$(date +%s.%N)
"$tool" publish "$work/bench.key" "$work/source" 1.0.0 "$work/site" >/dev/null
publish_seconds=$(echo "$(date +%s.%N) - $start" | bc)
: >"$work/reports.txt"
version=0
for change in overwrite insertion deletion; do
  version=$((version + 1))
  rm -rf "$work/next"
  cp -a "$work/source" "$work/next"
  make_pack "$work/patch.dat" $((1 << 20)) $((version + 99))
  /usr/bin/python3 - "$work/next/data/pack.dat" "$work/patch.dat" "$change" <<'PY'
import os, sys
path, patch, change = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3]
middle = os.path.getsize(path) // 2
with open(path, "r+b") as f:
    if change == "overwrite":
        f.seek(middle)
        f.write(patch)
    else:
        f.seek(middle)
        rest = f.read()
        f.seek(middle)
        f.write(patch + rest if change == "insertion" else rest[len(patch):])
        f.truncate()
PY
  "$tool" publish "$work/bench.key" "$work/next" "1.0.$version" "$work/site" >/dev/null
  entry=$(/usr/bin/python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo("data/pack.dat").compress_size)' \
    "$work/site/releases/Vintrel-1.0.$version.zip")
  echo "== $change (entry data/pack.dat: $entry bytes packed)" >>"$work/reports.txt"
  "$tool" delta-report "$work/site/releases/Vintrel-1.0.0.zip" "$work/site/releases/Vintrel-1.0.$version.zip" \
    >>"$work/reports.txt" 2>"$work/delta-report.log" || { cat "$work/delta-report.log" >&2; exit 1; }
done
rm -rf "$work/next" "$work/patch.dat"

/usr/bin/python3 - "$work/pack.txt" "$work/reports.txt" "$publish_seconds" "$size_mb" <<'PY'
import re, sys
f = dict(line.split() for line in open(sys.argv[1]))
plain, resync = int(f["plain_bytes"]), int(f["resync_bytes"])
print("folder: a %s MiB pack of mixed data and a 300 KB program; %s chunks, index %s bytes"
      % (sys.argv[4], f["chunks"], f["index_bytes"]))
print("archive size resynchronising/plain deflate: %.4f (%d / %d bytes; goal <= 1.03)" % (resync / plain, resync, plain))
print("packing time resynchronising (with the index)/plain: %.2f (%s s / %s s; goal <= 1.5)"
      % (float(f["resync_seconds"]) / float(f["plain_seconds"]), f["resync_seconds"], f["plain_seconds"]))
print("publish of the first release: %.1f s" % float(sys.argv[3]))
goals = {"overwrite": 0.02, "insertion": 0.03, "deletion": 0.03}
text = open(sys.argv[2]).read()
for block in text.split("== ")[1:]:
    name = block.split()[0]
    entry = int(re.search(r"entry data/pack.dat: (\d+)", block).group(1))
    total = int(re.search(r"bytes: +(\d+) to download", block).group(1))
    requests = re.search(r"requests: (\d+) \((\d+) where", block)
    chunks = re.search(r"chunks: +(\d+) reused, (\d+) fetched", block)
    print("1 MiB %s: %d bytes to download / %d bytes of the entry = %.4f (goal <= %.2f), %s requests (%s one range a"
          " request; goal <= 6), chunks %s reused %s fetched"
          % (name, total, entry, total / entry, goals[name], requests.group(1), requests.group(2), chunks.group(1),
             chunks.group(2)))
print()
print(text.rstrip())
PY
