#!/usr/bin/env bash
# Delta and resume through the real update job (`quorvane-release update`, the
# launcher's version check and update in a working directory), against the
# rival each replaces, the whole download of the archive:
#   delta   a release of 1,000 files and about SIZE_MB MB (bench/make_archive.py:
#           text-like and random files in a few folders) installed from a local
#           nginx with the shipped locations, then the same release with one
#           mid-sized text file changed: the bytes nginx sent for the new
#           archive ÷ its size (goal <= 0.02);
#   resume  the new archive installed afresh from tests/hosting/range_server.py,
#           which cuts its replies at 10 seeded random places: the update is
#           tried until it installs, and the bytes the server sent beyond the
#           archive's size (fetched twice) ÷ its size (goal <= 0.05).
# Both check that the installed files are the release's. Signed with the build's
# development key (exit 77 for a build that trusts a maker's key).
#   SIZE_MB=100 bench/bench_update_delta.sh      (default 100)
# The source folder is made once and kept in the build folder.
source "$(dirname "$0")/bench_common.sh"
size_mb=${SIZE_MB:-100}
bench_development_key
source "$root/bench/release_nginx.sh"
bench_scratch
bench_release_source "$size_mb"

# 1.0.0, installed, then 1.0.1 with one mid-sized text file changed.
site=$work/site
"$tool" publish "$key" "$release_source" 1.0.0 "$site" >/dev/null
cp -a "$release_source" "$work/next"
changed=$(cd "$work/next" && ls data/set03/*.txt | head -n 1)
printf 'changed in 1.0.1\n' >>"$work/next/$changed"
start_release_nginx "$work/nginx" "$site"
server=http://127.0.0.1:$nginx_port
mkdir -p "$work/launcher"
(cd "$work/launcher" && QUORVANE_UPDATE_SERVER=$server "$tool" update >/dev/null 2>"$work/install.log") ||
  { echo "bench_update_delta: 1.0.0 did not install" >&2; tail "$work/install.log" >&2; exit 1; }
"$tool" publish "$key" "$work/next" 1.0.1 "$site" >/dev/null
archive=releases/Vintrel-1.0.1.zip
size=$(stat -c %s "$site/$archive")
from=$(($(wc -l <"$nginx_log") + 1))
(cd "$work/launcher" && QUORVANE_UPDATE_SERVER=$server "$tool" update >/dev/null 2>"$work/delta.log") ||
  { echo "bench_update_delta: the delta update did not install" >&2; tail "$work/delta.log" >&2; exit 1; }
diff -r -q "$work/next" "$work/launcher/rundata" >/dev/null ||
  { echo "bench_update_delta: rundata is not release 1.0.1" >&2; exit 1; }
read -r delta_bytes delta_requests < <(nginx_sent_for "$archive" "$from")
plan=$(grep -o 'delta: [0-9]* of [0-9]* entries reused.*' "$work/delta.log" || echo "no delta was made")
stop_release_nginx

# The same archive afresh from the cutting server, 10 cuts at seeded places.
python=/usr/bin/python3
"$python" "$root/tests/hosting/range_server.py" "$site" "$work/range.port" 2>"$work/range.log" &
bench_children+=($!)
for _ in $(seq 100); do [ -s "$work/range.port" ] && break; sleep 0.05; done
cut_port=$(cat "$work/range.port")
"$python" -c 'import random, sys
size = int(sys.argv[1]); rng = random.Random(20240611)
print(" ".join("cut-at:%d" % p for p in sorted(rng.sample(range(1, size), 10))))' "$size" >"$work/range.port.control"
mkdir -p "$work/fresh"
tries=0
while ((tries < 30)); do
  tries=$((tries + 1))
  (cd "$work/fresh" && QUORVANE_UPDATE_SERVER=http://127.0.0.1:$cut_port/site "$tool" update >/dev/null 2>>"$work/resume.log") && break
done
diff -r -q "$work/next" "$work/fresh/rundata" >/dev/null ||
  { echo "bench_update_delta: the resumed update did not install release 1.0.1 ($tries tries)" >&2; exit 1; }
resume_sent=$(awk -v name="$archive" '$1 == "site" && $2 == name { s += $NF } END { printf "%d", s }' "$work/range.log")

awk -v size="$size" -v d="$delta_bytes" -v dr="$delta_requests" -v plan="$plan" -v changed="$changed" \
    -v sent="$resume_sent" -v tries="$tries" 'BEGIN {
  printf "archive of 1.0.1: %.1f MB; changed: %s\n", size / 1e6, changed
  printf "delta through quorvane-release update from nginx: %d bytes in %d requests (%s)\n", d, dr, plan
  printf "  ratio delta / whole download: %.4f (goal <= 0.02)\n", d / size
  printf "resume: installed after %d tries (10 cuts); the server sent %d bytes, %d fetched twice\n", tries, sent, sent - size
  printf "  ratio fetched twice / archive: %.4f (goal <= 0.05)\n", (sent - size) / size
}'
