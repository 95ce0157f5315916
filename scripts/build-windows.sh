#!/usr/bin/env bash
# Cross-builds the Windows programs with Debian's mingw-w64 into OUT:
#   QuorvaneLauncher.exe, QuorvaneLauncherStub.exe (installed under the launcher's
#   name, it starts the newest launcher), quorvane-release.exe, Vintrel.exe (the demo),
#   QuorvaneLauncherSetup.exe (the setup program, scripts/make-windows-installer.sh;
#   signed when QUORVANE_SIGN_PFX and QUORVANE_SIGN_PASSWORD_FILE name a
#   code-signing certificate, see scripts/sign-windows.sh), licenses/,
#   release/ (the demo's signed release.zip and version.json), tests/*.exe,
#   and build/, the CMake build tree (ctest runs there, through Wine).
# Extra -DNAME=VALUE arguments go to the configure step, e.g.
#   scripts/build-windows.sh out-win -DQUORVANE_UPDATE_PUBLIC_KEY=RW... -DQUORVANE_UPDATE_SERVER=203.0.113.7
# Installs what is missing (mingw-w64, Wine, the autotools) and builds the
# libraries first (scripts/build-windows-deps.sh, cached outside the repository).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OUT [-DNAME=VALUE ...]" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
"$root/scripts/install-deps.sh" windows
deps=$("$root/scripts/build-windows-deps.sh" | tail -n 1)
source "$root/scripts/wine-env.sh"

build=$out/build
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DQUORVANE_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"${QUORVANE_JOBS:-2}"

cp "$build/Source/launcher/QuorvaneLauncher.exe" "$build/Source/launcher/QuorvaneLauncherStub.exe" \
   "$build/tools/release/quorvane-release.exe" \
   "$build/demo/Vintrel.exe" "$out/"
rm -rf "$out/release" "$out/tests"
[ -d "$build/demo/release" ] && cp -r "$build/demo/release" "$out/release"
mkdir -p "$out/tests"
find "$build/tests" -maxdepth 1 -name 'test_*.exe' -exec cp {} "$out/tests/" \;
"$root/scripts/make-windows-installer.sh" "$out"
echo "build-windows: programs in $out"
