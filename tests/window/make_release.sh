#!/usr/bin/env bash
# Makes a large release published in OUT_DIR (quorvane-release publish: the
# signed record and the archive; release.zip and version.json beside them) for the
# window tests and the benchmarks: the demo program as Vintrel.exe and SIZE_MIB
# MiB of random data in 4 MiB files under data/, stored (random bytes do not
# deflate), signed with the build's development key as VERSION (default 2.0.0).
# A release already made there with the same size and version is kept.
# Exit 77 when the build trusts a maker's key (no development key to sign with).
# Usage: make_release.sh BUILD_DIR OUT_DIR SIZE_MIB [VERSION]
set -euo pipefail
build=$1 out=$2 size_mib=$3 version=${4:-2.0.0}
key=$build/release-key/dev.key
[ -f "$key" ] || { echo "no development signing key in $build (this build trusts a maker's key)"; exit 77; }
stamp="$size_mib MiB, version $version"
[ -f "$out/release.zip" ] && [ -f "$out/api/get_version" ] && [ "$(cat "$out/made" 2>/dev/null)" = "$stamp" ] && exit 0

rm -rf "$out"
mkdir -p "$out/stage/data"
cp "$build/demo/vintrel-demo" "$out/stage/Vintrel.exe"
chmod 0755 "$out/stage/Vintrel.exe"
for ((i = 0; i < (size_mib + 3) / 4; i++)); do
  head -c $((4 * 1024 * 1024)) /dev/urandom >"$out/stage/data/part-$i.bin"
done
(cd "$out/stage" && zip -q -X -0 -r "$out/source.zip" Vintrel.exe data)
"$build/tools/release/quorvane-release" publish "$key" "$out/source.zip" "$version" "$out" >/dev/null
cp "$out/api/get_file" "$out/release.zip"
rm -f "$out/source.zip"
printf '{"version":"%s"}' "$version" >"$out/version.json"
rm -rf "$out/stage"
echo "$stamp" >"$out/made"
