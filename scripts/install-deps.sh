#!/usr/bin/env bash
# Installs, with apt-get as root, exactly the Debian packages that the build,
# the tests and the demo need. Safe to run again: installed packages are skipped.
# With the argument "windows": what the Windows cross build and its tests under
# Wine need instead (scripts/build-windows.sh, scripts/test-windows.sh).
set -euo pipefail

if [ "${1:-}" = windows ]; then
  packages=(
    # cross build; dpkg-dev for apt-get source, the autotools for libsodium, Ninja for libcurl
    cmake make pkg-config zip g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
    dpkg-dev autoconf automake libtool ninja-build
    # running the programs and tests: Wine on a virtual display, Mesa's software OpenGL
    wine wine64 xvfb xauth libgl1-mesa-dri x11-utils xdotool imagemagick
    # Wine's Schannel does its TLS through the host's GnuTLS (only recommended by libwine)
    libgnutls30
    # the HTTPS server and proxy that the Windows programs meet on the Linux side, with
    # certificates of a test CA made by openssl
    nginx-light tinyproxy openssl python3
    # the setup program and its Authenticode signature; its tests' certificates,
    # timestamp server and shortcut reader
    nsis osslsigncode
  )
else
packages=(
  # build
  cmake g++ make pkg-config
  libimgui-dev libglfw3-dev libstb-dev libgl-dev libzip-dev libsodium-dev libgtest-dev libcurl4-openssl-dev
  # running under a virtual display with Mesa's software OpenGL
  xvfb xauth libgl1-mesa-dri x11-utils xdotool imagemagick
  # the window tests' WM_DELETE_WINDOW sender
  libx11-dev
  # tests and benchmarks: the stock signing tool, a second web server, rivals
  minisign nginx-light curl unzip zip
  # the hosting tests' servers: a test CA, an edge cache, two proxies, a scripted server
  openssl varnish tinyproxy squid python3 gzip
  # the adoption figures read real logs of Apache too
  apache2
  # the Debian package (scripts/package-deb.sh) and its checker
  dpkg-dev lintian
)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another apt (unattended upgrades on a fresh machine, a second run of this
# script) may hold apt's locks: wait for it rather than fail. apt-get install
# waits for the dpkg lock by itself (DPkg::Lock::Timeout); apt-get update does
# not wait for the lists' lock, so it is tried again while that lock is taken.
wait=600
update_lists() {
  local waited=0 output
  while :; do
    if output=$($sudo apt-get -o DPkg::Lock::Timeout=$wait update -qq 2>&1); then
      [ -z "$output" ] || echo "$output" >&2
      return 0
    fi
    echo "$output" >&2
    case "$output" in *"Could not get lock"*) ;; *) return 1 ;; esac
    [ $waited -lt $wait ] || return 1
    echo "install-deps: another apt holds its lists; waiting" >&2
    sleep 5
    waited=$((waited + 5))
  done
}
update_lists || echo "install-deps: apt-get update failed; trying the cached lists" >&2
$sudo apt-get -o DPkg::Lock::Timeout=$wait install -y -qq --no-install-recommends "${missing[@]}"
