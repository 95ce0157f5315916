#!/usr/bin/env python3
"""Makes the benchmarks' release-like archive: 1,000 files (940 small, 60 of a few
MB, about 40 % of them random bytes that do not deflate) in a few folders, scaled to
TOTAL_BYTES, zipped with Info-ZIP zip. The same seed makes the same files.
Usage: make_archive.py OUT.zip TOTAL_BYTES"""
import os, random, shutil, subprocess, sys, tempfile

out, total = os.path.abspath(sys.argv[1]), int(sys.argv[2])
rng = random.Random(20240607)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(3000)]
dirs = [""] + ["data/set%02d" % i for i in range(8)] + ["bin", "lib/x86_64", "assets/textures", "assets/sounds", "docs"]


def text(size):
    chunks, n = [], 0
    while n < size:
        line = " ".join(rng.choices(words, k=rng.randint(4, 14))) + "\n"
        chunks.append(line)
        n += len(line)
    return "".join(chunks).encode()[:size]


sizes = [rng.randint(1_000, 60_000) for _ in range(940)] + [rng.randint(1_000_000, 4_000_000) for _ in range(60)]
scale = total / sum(sizes)
root = tempfile.mkdtemp(dir=os.path.dirname(out))
try:
    for i, size in enumerate(sizes):
        size = max(100, int(size * scale))
        d = os.path.join(root, dirs[i % len(dirs)])
        os.makedirs(d, exist_ok=True)
        random_data = i % 5 in (1, 3)
        data = os.urandom(size) if random_data else text(size)
        with open(os.path.join(d, "file%04d.%s" % (i, "bin" if random_data else "txt")), "wb") as f:
            f.write(data)
    subprocess.run(["zip", "-q", "-r", out + ".tmp", "."], cwd=root, check=True)
    os.replace(out + ".tmp", out)
finally:
    shutil.rmtree(root, ignore_errors=True)
