#!/usr/bin/env bash
# The Windows tool's delta of a large entry under Wine, against nginx with the
# shipped locations on the Linux side (bench/release_nginx.sh, plain http): a
# release with a 24 MiB entry published and installed whole by the Windows
# tool, then the release with 1 MiB of that entry overwritten: the update
# fetches the chunk index and the chunks the kept archive lacks, a small share
# of the entry, installs the release, and keeps the proven index beside the
# kept archive. Exit 0 pass, 1 fail, 77 skip.
# Usage: windows_chunk_delta.sh QUORVANE_RELEASE_EXE SIGNING_KEY (the key the build trusts)
set -uo pipefail
tool=$1 key=$2
here=$(cd "$(dirname "$0")" && pwd)
for program in nginx curl wine python3; do
  command -v "$program" >/dev/null || { echo "SKIP: $program is not installed"; exit 77; }
done
[ -f "$key" ] || { echo "SKIP: no signing key the build trusts ($key)"; exit 77; }
source "$here/../../scripts/wine-env.sh"
source "$here/../support/loopback.sh"
source "$here/../../bench/release_nginx.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-win-chunks-XXXXXX")
trap 'stop_release_nginx; rm -rf "$work"' EXIT
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
win() { winepath -w "$1"; }

# 1.0.0: a 24 MiB entry of seeded bytes between two small files.
mkdir -p "$work/first/data" "$work/first/docs" "$work/site" "$work/launcher"
python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(5).randbytes(24 << 20))' \
  >"$work/first/data/pack.bin"
head -c 300000 /dev/urandom >"$work/first/Vintrel.exe"
printf 'the pack release\n' >"$work/first/docs/readme.txt"
wine "$tool" publish "$(win "$key")" "$(win "$work/first")" 1.0.0 "$(win "$work/site")" >"$work/publish.log" 2>&1 ||
  { echo "FAILED: publish 1.0.0"; tail "$work/publish.log"; exit 1; }
start_release_nginx "$work/nginx" "$work/site" || { echo "FAILED: nginx"; exit 1; }
update() {
  (cd "$work/launcher" && env QUORVANE_UPDATE_SERVER="http://127.0.0.1:$nginx_port" wine "$tool" update \
     >>out.txt 2>>log.txt)
}
update
check "1.0.0 installs (exit $?)" cmp -s "$work/first/data/pack.bin" "$work/launcher/rundata/data/pack.bin"

# 1.0.1: 1 MiB of the entry overwritten at its middle.
cp -a "$work/first" "$work/second"
python3 - "$work/second/data/pack.bin" <<'PY'
import random, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
middle = len(data) // 2
data[middle:middle + (1 << 20)] = random.Random(6).randbytes(1 << 20)
open(path, "wb").write(bytes(data))
PY
wine "$tool" publish "$(win "$key")" "$(win "$work/second")" 1.0.1 "$(win "$work/site")" >>"$work/publish.log" 2>&1 ||
  { echo "FAILED: publish 1.0.1"; tail "$work/publish.log"; exit 1; }
check "publish wrote the chunk index" test -s "$work/site/releases/Vintrel-1.0.1.zip.chunks"
from=$(($(wc -l <"$nginx_log") + 1))
update
status=$?
check "1.0.1 installs by a delta (exit $status)" cmp -s "$work/second/data/pack.bin" "$work/launcher/rundata/data/pack.bin"
check "the kept archive is 1.0.1's" cmp -s "$work/site/releases/Vintrel-1.0.1.zip" "$work/launcher/ddata/out.zip"
check "the proven index is kept beside it" python3 -c 'import sys
kept = open(sys.argv[1], "rb").read()
sys.exit(kept[kept.index(b"\n") + 1:] != open(sys.argv[2], "rb").read())' \
  "$work/launcher/ddata/out.zip.chunks" "$work/site/releases/Vintrel-1.0.1.zip.chunks"
read -r archive_bytes _ < <(nginx_sent_for releases/Vintrel-1.0.1.zip "$from")
read -r index_bytes _ < <(nginx_sent_for releases/Vintrel-1.0.1.zip.chunks "$from")
sent=$((archive_bytes + index_bytes))
echo "nginx sent $sent bytes of the archive and its index for 1 MiB changed in a 24 MiB entry"
check "a small share of the entry came ($sent bytes)" test "$sent" -le $((3 << 20))
check "and more than the changed MiB" test "$sent" -ge $((1 << 20))
if [ "$failures" -ne 0 ]; then
  echo "--- launcher log"; tail -n 40 "$work/launcher/log.txt"
  exit 1
fi
exit 0
