#!/usr/bin/env bash
# The Debian package as a user meets it:
#   1. scripts/package-deb.sh builds it (into BUILD/deb, trusting the release key
#      of BUILD, so that BUILD's signed demo release installs); lintian finds no
#      error; the package holds the start command, the program, the desktop
#      entry, the icon in each hicolor size, the manual page and the copyright;
#   2. dpkg -i and dpkg -r into a throwaway root: every file arrives and goes;
#      the start command makes $XDG_DATA_HOME/quorvane-launcher (or
#      ~/.local/share/quorvane-launcher) and starts the program there;
#   3. for real, only where the machine may be changed (CI=true, or
#      QUORVANE_DEB_INSTALL=1) and as root: dpkg -i, then dpkg -r removes its files;
#   4. the packaged launcher (the real install, else the throwaway root's), run as
#      an unprivileged user under Xvfb through its start command against
#      quorvane-release serve, updates Vintrel into the user's data folder and
#      launches it.
# Usage: deb-package-test.sh BUILD   (BUILD: a native build tree with the demo release)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-noreset -screen 0 1280x800x24" "$0" "$@"
fi
export LIBGL_ALWAYS_SOFTWARE=1
[ $# -eq 1 ] || { echo "usage: $0 BUILD" >&2; exit 2; }
build=$(cd "$1" && pwd)
for file in demo/release/release.zip tools/release/quorvane-release generated/quorvane_config.h; do
  [ -f "$build/$file" ] || { echo "deb-package-test: no $build/$file: build first (scripts/build.sh)" >&2; exit 2; }
done
source "$root/scripts/launcher-window.sh"
source "$root/tests/support/loopback.sh"
package=quorvane-launcher
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-deb-XXXXXX")
chmod 755 "$work"
server="" installed_for_real=false
cleanup() {
  kill $server 2>/dev/null
  $installed_for_real && dpkg -r $package >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {   # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "deb-package-test: ok: $what"; else echo "deb-package-test: FAILED: $what"; failures=$((failures + 1)); fi
}
same() { [ "$1" = "$2" ] || { echo "  got:  '$1'"; echo "  want: '$2'"; return 1; }; }
all_exist() { local f; for f in "$@"; do [ -e "$f" ] || { echo "  missing: $f"; return 1; }; done; }
not() { ! "$@"; }
none_exist() { local f; for f in "$@"; do [ ! -e "$f" ] || { echo "  still there: $f"; return 1; }; done; }
# Runs a command as an unprivileged user: nobody when we are root, else ourselves.
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid="$(id -gn nobody)" --clear-groups)
user_dir() { mkdir -p "$1" && { [ "$(id -u)" -ne 0 ] || chown nobody "$1"; }; }

# ---- 1. The package ------------------------------------------------------------------
key=$(sed -n 's/^#define QUORVANE_UPDATE_PUBLIC_KEY "\(.*\)"$/\1/p' "$build/generated/quorvane_config.h")
deb=$("$root/scripts/package-deb.sh" "$build/deb" "-DQUORVANE_UPDATE_PUBLIC_KEY=$key" | tail -n 1)
check "package-deb.sh built the package" test -f "$deb"
[ -f "$deb" ] || exit 1
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
check "the package is named quorvane-launcher_VERSION_ARCH.deb" \
      same "$(basename "$deb")" "${package}_${version}_$(dpkg --print-architecture).deb"
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1
check "lintian reports no error" test $? -eq 0
grep -E '^[EWIP]:' "$work/lintian.log" | sed 's/^/  lintian: /'
check "Depends names the shared libraries (dpkg-shlibdeps)" \
      grep -q 'libglfw3.*libsodium23.*libzip4' <(dpkg-deb -f "$deb" Depends)

mkdir -p "$work/contents"
dpkg-deb -x "$deb" "$work/contents"
c=$work/contents
icons=()
for size in 16 22 24 32 48 64 128 256; do icons+=("$c/usr/share/icons/hicolor/${size}x$size/apps/$package.png"); done
check "the package holds the start command, the program, the desktop entry, the icons, the manual and the copyright" \
      all_exist "$c/usr/bin/$package" "$c/usr/lib/$package/$package" "$c/usr/lib/$package/app/$package" \
                "$c/usr/share/applications/$package.desktop" \
                "${icons[@]}" "$c/usr/share/man/man1/$package.1.gz" "$c/usr/share/doc/$package/copyright"
for icon in "${icons[@]}"; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  check "the $size icon is $size pixels" same "$(identify -format '%wx%h' "$icon" 2>/dev/null)" "$size"
done
desktop=$c/usr/share/applications/$package.desktop
check "the desktop entry starts the start command" test -x "$c/usr/bin/$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
check "the desktop entry's icon is the packaged one" same "$(sed -n 's/^Icon=//p' "$desktop")" "$package"
copyright_has() { local line; for line in "$@"; do grep -qx -- "$line" "$c/usr/share/doc/$package/copyright" || { echo "  no line '$line'"; return 1; }; done; }
check "the copyright gives the fonts' licences: Apache-2.0, and OFL-1.1 with its text" \
      copyright_has "License: Apache-2.0" "License: OFL-1.1" " PREAMBLE" " TERMINATION" "License: Expat"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')

# ---- 2. A throwaway root ----------------------------------------------------------------
troot=$work/root
mkdir -p "$troot/var/lib/dpkg/info" "$troot/var/lib/dpkg/updates" "$troot/var/log"
touch "$troot/var/lib/dpkg/status"
dpkg_root=(dpkg --root="$troot" --log="$troot/var/log/dpkg.log" --force-depends)
[ "$(id -u)" -eq 0 ] || dpkg_root+=(--force-not-root)
installed() { "$@" -s $package 2>/dev/null | grep -q "^Status: install ok installed"; }
"${dpkg_root[@]}" -i "$deb" >"$work/dpkg-root.log" 2>&1
check "dpkg -i into a throwaway root" test $? -eq 0 || cat "$work/dpkg-root.log"
check "every file of the package is there" all_exist $(sed "s|^|$troot|" <<<"$files")
check "dpkg counts it installed" installed "${dpkg_root[@]}"
chmod -R a+rX "$troot"   # the unprivileged user runs it from there

# The start command and where it runs the program. Without a display the
# program stops at once with exit code 1, after saying so through GLFW: then
# the folder was made and the program was started.
start_in() {   # start_in XDG_DATA_HOME|- HOME: the start command's exit code
  local xdg=(); if [ "$1" = - ]; then xdg=(-u XDG_DATA_HOME); else xdg=("XDG_DATA_HOME=$1"); fi
  (cd "$2" && env -u DISPLAY -u WAYLAND_DISPLAY "${xdg[@]}" HOME="$2" "${as_user[@]}" "$troot/usr/bin/$package") >"$work/start.log" 2>&1
}
for case in "absolute XDG_DATA_HOME|$work/xdg|$work/xdg/$package" \
            "XDG_DATA_HOME unset|-|$work/home/.local/share/$package" \
            "empty XDG_DATA_HOME||$work/home/.local/share/$package" \
            "relative XDG_DATA_HOME (ignored)|relative|$work/home/.local/share/$package"; do
  IFS='|' read -r what xdg want <<<"$case"
  rm -rf "$work/xdg" "$work/home"; user_dir "$work/xdg"; user_dir "$work/home"
  start_in "$xdg" "$work/home"
  status=$?
  check "$what: the start command makes $want and starts the program there (exit code $status)" \
        test -d "$want" -a $status -eq 1
  check "$what: the program ran (its display error is logged)" grep -q "ERROR .*: glfw: " "$work/start.log"
done
# The stub starts the packaged launcher, which reports the package's version.
(cd "$work" && "$troot/usr/lib/$package/$package" --version) >"$work/version.log" 2>&1
check "the packaged stub starts the packaged launcher, which reports version $version" \
      same "$(cat "$work/version.log")" "Quorvane Launcher $version"

# ---- 3. For real ------------------------------------------------------------------------
start_command=$troot/usr/bin/$package
if [ "${CI:-}" != true ] && [ "${QUORVANE_DEB_INSTALL:-}" != 1 ]; then
  echo "deb-package-test: not installing for real (only with CI=true or QUORVANE_DEB_INSTALL=1); the throwaway root's copy runs below"
elif [ "$(id -u)" -ne 0 ]; then
  echo "deb-package-test: not installing for real: needs root; the throwaway root's copy runs below"
elif dpkg -s $package >/dev/null 2>&1; then
  echo "deb-package-test: $package is installed on this machine already: left alone; the throwaway root's copy runs below"
else
  installed_for_real=true
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1
  check "dpkg -i" test $? -eq 0 || cat "$work/dpkg.log"
  check "every file of the package is installed" all_exist $files
  check "the start command is on the PATH" same "$(command -v $package)" "/usr/bin/$package"
  start_command=$package
fi

# ---- 4. The packaged launcher as an unprivileged user -------------------------------------
home=$work/user-home
user_dir "$home"
user=$(id -un); [ "$(id -u)" -ne 0 ] || user=nobody
# The display's key, readable by that user.
xauth=$work/xauthority
cp "${XAUTHORITY:-$HOME/.Xauthority}" "$xauth" 2>/dev/null && { [ "$(id -u)" -ne 0 ] || chown nobody "$xauth"; }
start_release_server "$build/tools/release/quorvane-release" "$build/demo/release" "$work/server.log"
server=$release_server_pid port=$release_server_port
data=$home/.local/share/$package
close=()
if [ -x "$build/tests/window/window_tool" ]; then
  # The window manager's close button: WM_DELETE_WINDOW.
  printf '#!/bin/sh\nexec "%s" close "$(xdotool search --name "^Quorvane Launcher$" | head -n 1)"\n' \
         "$build/tests/window/window_tool" >"$work/close.sh"
  chmod +x "$work/close.sh"
  close=(QUORVANE_CLOSE_COMMAND="$work/close.sh")
fi
mkdir -p "$work/walk"
env "${close[@]}" QUORVANE_LAUNCHER="$start_command" QUORVANE_LAUNCHER_DATA="$data" \
    QUORVANE_EMULATOR="env -u XDG_DATA_HOME HOME=$home XAUTHORITY=$xauth ${as_user[*]}" \
    "$root/scripts/demo-walkthrough.sh" "$build" "$work/walk" "$port" >"$work/walk.out" 2>&1
sed 's/^/  /' "$work/walk.out"
check "LAUNCH started Vintrel" grep -q "Vintrel started" "$work/walk.out"
check "the update went into ~/.local/share/$package: rundata/Vintrel.exe is the demo program" \
      cmp -s "$data/rundata/Vintrel.exe" "$build/demo/vintrel-demo"
check "ddata/current_version.json records the demo release" \
      same "$(cat "$data/ddata/current_version.json" 2>/dev/null)" \
           "{\"version\":\"$(grep -o '[0-9][0-9.]*' "$build/demo/release/version.json")\"}"
check "settings.ini holds the OK press" same "$(cat "$data/settings.ini" 2>/dev/null)" "dontAskAgain=0"
check "the launcher's files belong to the user who ran it ($user)" same "$(stat -c %U "$data/settings.ini" 2>/dev/null)" "$user"
[ ${#close[@]} -eq 0 ] || check "the close message ended the launcher with exit code 0" grep -q "launcher exited with 0" "$work/walk.out"

# ---- 5. Removal ----------------------------------------------------------------------------
"${dpkg_root[@]}" -r $package >"$work/dpkg-root.log" 2>&1
check "dpkg -r from the throwaway root" test $? -eq 0 || cat "$work/dpkg-root.log"
check "removal removes every file of the package from the throwaway root" \
      none_exist $(sed "s|^|$troot|" <<<"$files") "$troot/usr/lib/$package"
check "dpkg counts it removed" not installed "${dpkg_root[@]}"
if $installed_for_real; then
  dpkg -r $package >"$work/dpkg.log" 2>&1
  check "dpkg -r" test $? -eq 0 || cat "$work/dpkg.log"
  installed_for_real=false
  check "removal removes every file of the package" none_exist $files /usr/lib/$package
  check "dpkg counts it removed" not installed dpkg
  check "the user's data folder is left to the user" test -f "$data/settings.ini"
fi

[ $failures -eq 0 ] || { echo "--- launcher.log"; tail -n 20 "$work/walk/launcher.log" 2>/dev/null; echo "--- server.log"; tail -n 5 "$work/server.log"; }
echo "deb-package-test: $failures failed"
exit $((failures > 0))
