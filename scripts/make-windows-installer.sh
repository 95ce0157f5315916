#!/usr/bin/env bash
# Builds the setup program OUT/QuorvaneLauncherSetup.exe with NSIS (makensis,
# Debian's nsis) from OUT/QuorvaneLauncher.exe and OUT/QuorvaneLauncherStub.exe,
# as left by scripts/build-windows.sh, which runs this script last. The stub is
# installed as QuorvaneLauncher.exe (what the shortcut starts), the launcher
# beside it as app\QuorvaneLauncher.exe.
#
# The launcher and the stub are stripped of their debugging symbols (the build
# tree keeps them). The setup carries the launcher and licenses\: the licences of the fonts
# compiled into it and of the libraries linked into it (their Debian copyright
# files, from the source packages that scripts/build-windows-deps.sh built).
#
# With QUORVANE_SIGN_PFX and QUORVANE_SIGN_PASSWORD_FILE set (see
# scripts/sign-windows.sh), QuorvaneLauncher.exe and the stub (unless already
# signed), the uninstaller and the setup program are signed with Authenticode; otherwise
# nothing is signed, and this script says so.
# Usage: make-windows-installer.sh OUT
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 OUT" >&2; exit 2; }
out=$(cd "$1" && pwd)
program=$out/QuorvaneLauncher.exe
stub=$out/QuorvaneLauncherStub.exe
for file in "$program" "$stub"; do
  [ -f "$file" ] || { echo "make-windows-installer: no $file: run scripts/build-windows.sh $1 first" >&2; exit 2; }
done
command -v makensis >/dev/null || { echo "make-windows-installer: makensis is missing: apt-get install nsis" >&2; exit 2; }

cache_value() {   # cache_value NAME: a value from the build tree's CMake cache
  sed -n "s/^$1:[A-Z]*=//p" "$out/build/CMakeCache.txt" 2>/dev/null | head -n 1
}
version=$(cache_value CMAKE_PROJECT_VERSION)
[ -n "$version" ] || version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-windows-installer: cannot tell the launcher's version ('$version')" >&2; exit 2; }

# ---- licenses\ ------------------------------------------------------------------
licenses=$out/licenses
rm -rf "$licenses"
mkdir -p "$licenses"
cp "$root"/Source/assets/fonts/LICENSE-*.txt "$licenses/"
copyright_of() {   # copyright_of NAME FILE: one library's licence, if that file is there
  if [ -f "$2" ]; then cp "$2" "$licenses/$1.txt"; else echo "make-windows-installer: no licence file for $1 ($2)" >&2; fi
}
deps=$(cache_value QUORVANE_WIN_DEPS)
if [ -n "$deps" ] && [ -d "$deps/../src" ]; then
  for package in glfw3 imgui libsodium libstb libzip; do
    source_dir=$(find "$deps/../src" -maxdepth 1 -name "$package-[0-9]*" | sort -V | tail -n 1)
    copyright_of "$package" "${source_dir:-/nonexistent}/debian/copyright"
  done
else
  echo "make-windows-installer: the build tree names no library cache (QUORVANE_WIN_DEPS); library licences left out" >&2
fi
copyright_of zlib /usr/share/doc/libz-mingw-w64/copyright
copyright_of mingw-w64-runtime /usr/share/doc/mingw-w64-x86-64-dev/copyright

# ---- The programs as shipped: stripped, then signed --------------------------------
# A signed program is left as it is (stripping it would break the signature).
# The build tree keeps the programs with their debugging symbols.
is_signed() {
  command -v osslsigncode >/dev/null &&
    osslsigncode extract-signature -in "$1" -out "$out/.signature.tmp" >/dev/null 2>&1
  local status=$?
  rm -f "$out/.signature.tmp"
  return $status
}
for file in "$program" "$stub"; do
  is_signed "$file" || x86_64-w64-mingw32-strip --strip-all "$file"
done

defines=()
if [ -n "${QUORVANE_SIGN_PFX:-}${QUORVANE_SIGN_PASSWORD_FILE:-}" ]; then
  # Any mistake in the certificate settings stops the build: a maker who asked
  # for signing must not ship unsigned programs by accident.
  for file in "$program" "$stub"; do
    if is_signed "$file"; then
      echo "make-windows-installer: $file is signed already"
    else
      "$root/scripts/sign-windows.sh" "$file"
    fi
  done
  defines+=("-DSIGN_COMMAND=\"$root/scripts/sign-windows.sh\"")
  signing="signed (Authenticode, SHA-256)"
else
  echo "make-windows-installer: no code-signing certificate (QUORVANE_SIGN_PFX, QUORVANE_SIGN_PASSWORD_FILE): QuorvaneLauncher.exe, its stub, the uninstaller and the setup program are NOT signed"
  signing="not signed"
fi

# The picture beside the welcome and finish pages (164 x 314, a BMP as NSIS
# wants it): the maker's emblem on the launcher's ink.
art=$(mktemp -d)
trap 'rm -rf "$art"' EXIT
convert -size 164x314 xc:'#1C2226' \( "$root/Source/assets/images/window_icon.png" -resize 112x112 \) \
        -gravity north -geometry +0+48 -composite -type TrueColor BMP3:"$art/welcome.bmp"

setup=$out/QuorvaneLauncherSetup.exe
rm -f "$setup"
makensis -V2 -NOCD -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DPROGRAM_DIR=$out" "-DICON=$root/Source/launcher/resources/launcher.ico" \
  "-DWELCOME_BITMAP=$art/welcome.bmp" "-DOUT_FILE=$setup" "${defines[@]}" "$root/packaging/windows/QuorvaneLauncher.nsi"
echo "make-windows-installer: $setup (version $version, $signing)"
