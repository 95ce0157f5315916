#!/usr/bin/env bash
# Delta update size: a release of 1,000 files and about 100 MB (text-like and
# random data, a few folders) published with `quorvane-release publish`, then
# again with one file changed; bench_delta plans the update from the new
# archive's tail and the kept old archive, assembles it and checks that it is
# the new archive byte for byte. Prints the bytes to fetch (tail requests plus
# planned ranges) against the rival, the full download of the archive, and the
# ratio (goal <= 0.02).
#   SIZE_MB=100 bench/bench_delta.sh      (default 100)
# The source folder and the first release are made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
size_mb=${SIZE_MB:-100}
bench_kept_work "delta-$size_mb" bench_delta
if [ ! -d "$work/source" ]; then
  echo "making the benchmark release folder (once) in $work"
  /usr/bin/python3 - "$work/source.tmp" $((size_mb * 1000000)) <<'PY'
import os, random, sys
out, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(20240607)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(3000)]
dirs = ["."] + ["data/set%02d" % i for i in range(8)] + ["bin", "lib/x86_64", "assets/textures", "assets/sounds", "docs"]
sizes = [rng.randint(1_000, 60_000) for _ in range(940)] + [rng.randint(1_000_000, 4_000_000) for _ in range(60)]
scale = total / sum(sizes)
for i, size in enumerate(sizes):
    size = max(100, int(size * scale))
    d = os.path.join(out, dirs[i % len(dirs)])
    os.makedirs(d, exist_ok=True)
    random_data = i % 5 in (1, 3)
    if random_data:
        data = rng.randbytes(size)
    else:
        text, n = [], 0
        while n < size:
            line = " ".join(rng.choices(words, k=rng.randint(4, 14))) + "\n"
            text.append(line)
            n += len(line)
        data = "".join(text).encode()[:size]
    with open(os.path.join(d, "file%04d.%s" % (i, "bin" if random_data else "txt")), "wb") as f:
        f.write(data)
PY
  mv "$work/source.tmp" "$work/source"
fi

# Version 1.0.0 from the folder, then 1.0.1 with one mid-sized text file changed.
rm -rf "$work/site" "$work/source-next" "$work/assembled.zip"
"$tool" publish "$work/bench.key" "$work/source" 1.0.0 "$work/site" >/dev/null
cp -a "$work/source" "$work/source-next"
changed=$(cd "$work/source-next" && ls data/set03/*.txt | head -n 1)
printf 'changed in 1.0.1\n' >>"$work/source-next/$changed"
"$tool" publish "$work/bench.key" "$work/source-next" 1.0.1 "$work/site" >/dev/null
rm -rf "$work/source-next"

"$program" "$work/site/releases/Vintrel-1.0.0.zip" "$work/site/releases/Vintrel-1.0.1.zip" "$work/assembled.zip" \
  >"$work/figures.txt" 2>"$work/bench_delta.log" || { cat "$work/figures.txt" "$work/bench_delta.log" >&2; exit 1; }
rm -f "$work/assembled.zip"
/usr/bin/python3 - "$work/figures.txt" "$changed" <<'PY'
import sys
f = dict(line.split() for line in open(sys.argv[1]))
size = int(f["archive_bytes"])
fetched = int(f["tail_bytes"]) + int(f["ranged_bytes"])
print("archive: %d entries, %.1f MB; changed: %s" % (int(f["entries"]), size / 1e6, sys.argv[2]))
print("delta: %d entries reused (%.1f MB), tail %d bytes, %d bytes in %d ranges, %d requests, plan %s s, assembly %s s"
      % (int(f["entries_reused"]), int(f["reused_bytes"]) / 1e6, int(f["tail_bytes"]), int(f["ranged_bytes"]),
         int(f["fetch_ranges"]), int(f["requests"]), f["plan_seconds"], f["assemble_seconds"]))
print("assembled archive identical to the published one: %s" % ("yes" if f["identical"] == "1" else "NO"))
print("ratio delta/full download: %.4f (%d / %d bytes; goal <= 0.02)" % (fetched / size, fetched, size))
PY
