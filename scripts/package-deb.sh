#!/usr/bin/env bash
# Builds the Debian package OUT/quorvane-launcher_VERSION_ARCH.deb with dpkg-deb:
#   /usr/bin/quorvane-launcher                 the start command: runs the launcher in
#                                              $XDG_DATA_HOME/quorvane-launcher (made on first start)
#   /usr/lib/quorvane-launcher/quorvane-launcher   the stub: starts the newest launcher the user's
#                                              data folder holds (launcher/VERSION/, its own updates),
#                                              else the packaged one below, and goes back after crashes
#   /usr/lib/quorvane-launcher/app/quorvane-launcher   the launcher itself
#   /usr/share/applications/quorvane-launcher.desktop
#   /usr/share/icons/hicolor/NxN/apps/quorvane-launcher.png   made from the window icon
#   /usr/share/man/man1/quorvane-launcher.1.gz
#   /usr/share/doc/quorvane-launcher/{copyright,changelog.gz}
# The launcher is built in OUT/build with Debian's hardening flags
# (dpkg-buildflags), tests left out. Extra -DNAME=VALUE arguments go to the
# configure step, e.g. -DQUORVANE_UPDATE_PUBLIC_KEY=RW... -DQUORVANE_UPDATE_SERVER=updates.example.com
# QUORVANE_DEB_MAINTAINER overrides the Maintainer field.
# Usage: package-deb.sh OUT [-DNAME=VALUE ...]   (prints the package's path last)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OUT [-DNAME=VALUE ...]" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags convert; do
  command -v "$tool" >/dev/null || { echo "package-deb: $tool is missing: scripts/install-deps.sh installs it" >&2; exit 2; }
done
package=quorvane-launcher
maintainer=${QUORVANE_DEB_MAINTAINER:-Quorvane <support@quorvane.com>}

# ---- The program ------------------------------------------------------------------
build=$out/build
(
  cd "$root"   # dpkg-buildflags maps the source folder out of the debugging paths
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  # CMake reads CFLAGS, CXXFLAGS and LDFLAGS from the environment; the
  # preprocessor flags (_FORTIFY_SOURCE) go with the compiler flags.
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=None -DQUORVANE_BUILD_TESTS=OFF "$@" >/dev/null
)
cmake --build "$build" -j"${QUORVANE_JOBS:-2}" --target quorvane-launcher quorvane-launcher-stub >/dev/null
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
version=$(cache_value CMAKE_PROJECT_VERSION)
website=$(cache_value QUORVANE_WEBSITE_URL)
architecture=$(dpkg --print-architecture)

# ---- The package's tree -------------------------------------------------------------
# Dated by the last commit: a rebuild of the same commit gives the same package
# (dpkg-deb clamps the files' times to SOURCE_DATE_EPOCH).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
stage=$out/stage
rm -rf "$stage"
umask 022
install -d "$stage/DEBIAN" "$stage/usr/bin" "$stage/usr/lib/$package/app" "$stage/usr/share/applications" \
           "$stage/usr/share/man/man1" "$stage/usr/share/doc/$package"
install -m 755 "$build/Source/launcher/quorvane-launcher-stub" "$stage/usr/lib/$package/$package"
install -m 755 "$build/Source/launcher/quorvane-launcher" "$stage/usr/lib/$package/app/$package"
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
      "$stage/usr/lib/$package/$package" "$stage/usr/lib/$package/app/$package"
install -m 755 "$root/packaging/linux/quorvane-launcher" "$stage/usr/bin/$package"
install -m 644 "$root/packaging/linux/quorvane-launcher.desktop" "$stage/usr/share/applications/"
gzip -9n <"$root/packaging/linux/quorvane-launcher.1" >"$stage/usr/share/man/man1/$package.1.gz"

# The icon in the sizes desktops ask for, scaled down from the 256 x 256 window
# icon; -strip leaves out the time stamps, so the same icon gives the same bytes.
for size in 16 22 24 32 48 64 128 256; do
  install -d "$stage/usr/share/icons/hicolor/${size}x$size/apps"
  convert "$root/Source/assets/images/window_icon.png" -filter Lanczos -resize "${size}x$size" -strip \
          "PNG32:$stage/usr/share/icons/hicolor/${size}x$size/apps/$package.png"
done
chmod 644 "$stage"/usr/share/icons/hicolor/*/apps/*.png

# copyright: the licence text of the fonts follows the template.
{
  sed -e "s|@MAINTAINER@|$maintainer|" -e "s|@WEBSITE@|$website|" -e '/@OFL_TEXT@/,$d' \
      "$root/packaging/debian/copyright.in"
  sed -n '/^PREAMBLE/,$p' "$root/Source/assets/fonts/LICENSE-Montserrat-OFL.txt" |
    sed -e 's/[[:space:]]*$//' -e 's/^$/./' -e 's/^/ /'
} >"$stage/usr/share/doc/$package/copyright"
chmod 644 "$stage/usr/share/doc/$package/copyright"

# The changelog names this version.
date=$(date -R -u -d "@$SOURCE_DATE_EPOCH")
printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
       "$package" "$version" "$version" "$maintainer" "$date" | gzip -9n >"$stage/usr/share/doc/$package/changelog.gz"

# ---- Control files ---------------------------------------------------------------------
# The libraries it needs, with the versions this build machine's symbols call for.
shlibs_dir=$out/shlibdeps
mkdir -p "$shlibs_dir/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$shlibs_dir/debian/control"
depends=$(cd "$shlibs_dir" && dpkg-shlibdeps -O "$stage/usr/lib/$package/$package" "$stage/usr/lib/$package/app/$package" 2>"$shlibs_dir/warnings" |
          sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { cat "$shlibs_dir/warnings" >&2; echo "package-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$stage/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: $architecture
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Recommends: xdg-utils
Section: misc
Priority: optional
Homepage: $website
Description: keeps Vintrel up to date and starts it
 The Quorvane Launcher shows the installed and the latest version of Vintrel,
 downloads a new release from the maker's update server, checks the maker's
 Ed25519 signature on it before anything is installed, and starts Vintrel.
 .
 Each user's copy of Vintrel and the launcher's settings live in
 ~/.local/share/quorvane-launcher.
EOF
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb=$out/${package}_${version}_$architecture.deb
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "package-deb: built $deb"
echo "$deb"
