#!/usr/bin/env bash
# Deltas of releases whose large entries change a little, through the real
# update job (`quorvane-release update` in a working directory) against a local
# nginx with the shipped locations, each update made twice in the same run:
# with the release's chunk index (only the chunks the kept archive lacks are
# fetched), and as the rival, the entry-level delta (the same update with the
# index taken off the server: a changed entry comes whole).
#   overwrite  1 MiB overwritten in the middle of a PACK_MB MiB entry: bytes
#              nginx sent (archive and index) ÷ the entry (goal <= 0.02, in
#              <= 6 requests)
#   insert     1 MiB inserted there (goal <= 0.03)
#   tenth      a tenth of the files of a 1,000-file release of about 60 MB
#              (bench/make_archive.py) changed: bytes with the index ÷ bytes of
#              the entry-level delta (goal <= 1.0)
# Each checks that the installed files are the release's. Signed with the
# build's development key (exit 77 for a build that trusts a maker's key).
#   PACK_MB=256 bench/bench_update_chunks.sh      (default 256)
source "$(dirname "$0")/bench_common.sh"
pack_mb=${PACK_MB:-256}
bench_development_key
source "$root/bench/release_nginx.sh"
bench_scratch
python=/usr/bin/python3

# SOURCE_DIR EDIT: a copy of the pack's release folder with 1 MiB of the pack
# overwritten or inserted at its middle (seeded bytes).
edit_pack() {
  "$python" - "$1/data/pack.bin" "$2" <<'PY'
import random, sys
path, edit = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
middle, mib = len(data) // 2, 1 << 20
new = random.Random(20261217).randbytes(mib)
data = data[:middle] + new + data[middle + (mib if edit == "overwrite" else 0):]
open(path, "wb").write(data)
PY
}

# NAME KEPT_SITE KEPT_LAUNCHER NEXT_SOURCE: publishes NEXT_SOURCE as 1.0.1 on
# a copy of KEPT_SITE and updates a copy of KEPT_LAUNCHER twice, with the
# chunk index and without; prints "BYTES REQUESTS RIVAL_BYTES RIVAL_REQUESTS".
update_both_ways() {
  local name=$1 kept_site=$2 kept_launcher=$3 next=$4 way site launcher from bytes requests result=""
  for way in chunks entries; do
    site=$work/$name-$way-site
    launcher=$work/$name-$way-launcher
    rm -rf "$site" "$launcher"
    cp -a "$kept_site" "$site"
    cp -a "$kept_launcher" "$launcher"
    "$tool" publish "$key" "$next" 1.0.1 "$site" >/dev/null
    # A release without large entries may have no index: both ways are then the entry-level delta.
    [ -f "$site/releases/Vintrel-1.0.1.zip.chunks" ] || [ "$name" = tenth ] ||
      { echo "bench_update_chunks: publish wrote no chunk index" >&2; exit 1; }
    [ "$way" = chunks ] || rm -f "$site/releases/Vintrel-1.0.1.zip.chunks"
    start_release_nginx "$work/nginx-$name-$way" "$site"
    from=$(($(wc -l <"$nginx_log") + 1))
    (cd "$launcher" && QUORVANE_UPDATE_SERVER=http://127.0.0.1:$nginx_port "$tool" update >/dev/null \
      2>"$work/$name-$way.log") ||
      { echo "bench_update_chunks: $name ($way) did not install" >&2; tail "$work/$name-$way.log" >&2; exit 1; }
    diff -r -q "$next" "$launcher/rundata" >/dev/null ||
      { echo "bench_update_chunks: $name ($way): rundata is not release 1.0.1" >&2; exit 1; }
    read -r bytes requests < <(nginx_sent_for releases/Vintrel-1.0.1.zip "$from")
    read -r index_bytes index_requests < <(nginx_sent_for releases/Vintrel-1.0.1.zip.chunks "$from")
    # The rival's request for the index got a 404: the entry-level delta of today makes none.
    [ "$way" = chunks ] || index_bytes=0 index_requests=0
    result+="$((bytes + index_bytes)) $((requests + index_requests)) "
    grep -o 'update: cost of [^ ]*: [0-9]* bytes' "$work/$name-$way.log" | head -n 1 | sed "s/^/  $name ($way): /" >&2 || true
    stop_release_nginx
    rm -rf "$site" "$launcher"
  done
  echo "$result"
}

# A launcher with SOURCE as 1.0.0 installed from SITE (made here).
install_first() {
  local source=$1 site=$2 launcher=$3
  "$tool" publish "$key" "$source" 1.0.0 "$site" >/dev/null
  start_release_nginx "$work/nginx-first" "$site"
  mkdir -p "$launcher"
  (cd "$launcher" && QUORVANE_UPDATE_SERVER=http://127.0.0.1:$nginx_port "$tool" update >/dev/null 2>"$work/first.log") ||
    { echo "bench_update_chunks: 1.0.0 did not install" >&2; tail "$work/first.log" >&2; exit 1; }
  stop_release_nginx
}

# The pack: a release of one PACK_MB MiB entry of seeded bytes and two small files.
mkdir -p "$work/pack/data" "$work/pack/docs"
"$python" -c 'import random, sys
r = random.Random(7)
for _ in range(int(sys.argv[1])): sys.stdout.buffer.write(r.randbytes(1 << 20))' "$pack_mb" >"$work/pack/data/pack.bin"
head -c 300000 "$work/pack/data/pack.bin" >"$work/pack/Vintrel.exe"
printf 'the pack release\n' >"$work/pack/docs/readme.txt"
install_first "$work/pack" "$work/pack-site" "$work/pack-launcher"
entry=$(stat -c %s "$work/pack/data/pack.bin")
for edit in overwrite insert; do
  rm -rf "$work/next"
  cp -a "$work/pack" "$work/next"
  edit_pack "$work/next" "$edit"
  read -r b r rb rr < <(update_both_ways "$edit" "$work/pack-site" "$work/pack-launcher" "$work/next")
  eval "${edit}_bytes=$b ${edit}_requests=$r ${edit}_rival=$rb ${edit}_rival_requests=$rr"
done
rm -rf "$work/pack-site" "$work/pack-launcher" "$work/next"

# A tenth of the 1,000-file release changed (each tenth file, a line appended).
bench_release_source 60
install_first "$release_source" "$work/many-site" "$work/many-launcher"
rm -rf "$work/next"
cp -a "$release_source" "$work/next"
(cd "$work/next" && find . -type f | sort | awk 'NR % 10 == 3' | while read -r f; do printf 'changed\n' >>"$f"; done)
read -r tenth_bytes tenth_requests tenth_rival tenth_rival_requests < <(update_both_ways tenth "$work/many-site" \
  "$work/many-launcher" "$work/next")

awk -v entry="$entry" -v ob="$overwrite_bytes" -v or="$overwrite_requests" -v orb="$overwrite_rival" \
    -v orr="$overwrite_rival_requests" -v ib="$insert_bytes" -v ir="$insert_requests" -v irb="$insert_rival" \
    -v irr="$insert_rival_requests" -v tb="$tenth_bytes" -v tr="$tenth_requests" -v trb="$tenth_rival" \
    -v trr="$tenth_rival_requests" 'BEGIN {
  printf "large entry: %.1f MiB\n", entry / 1048576
  printf "1 MiB overwritten: %d bytes in %d requests; entry-level delta %d bytes in %d requests\n", ob, or, orb, orr
  printf "  ratio bytes / entry: %.4f (goal <= 0.02, in <= 6 requests); entry-level delta: %.4f\n", ob / entry, orb / entry
  printf "1 MiB inserted: %d bytes in %d requests; entry-level delta %d bytes in %d requests\n", ib, ir, irb, irr
  printf "  ratio bytes / entry: %.4f (goal <= 0.03); entry-level delta: %.4f\n", ib / entry, irb / entry
  printf "a tenth of 1,000 files changed: %d bytes in %d requests; entry-level delta %d bytes in %d requests\n", tb, tr, trb, trr
  printf "  ratio with index / entry-level delta: %.4f (goal <= 1.0)\n", tb / trb
}'
