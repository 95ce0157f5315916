#!/usr/bin/env bash
# Installs, with apt-get as root, exactly the Debian packages that the build,
# the tests and the demo need. Safe to run again: installed packages are skipped.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libimgui-dev libglfw3-dev libstb-dev libgl-dev libzip-dev libsodium-dev libgtest-dev
  # running under a virtual display with Mesa's software OpenGL
  xvfb xauth libgl1-mesa-dri x11-utils xdotool imagemagick
  # the window tests' WM_DELETE_WINDOW sender
  libx11-dev
  # tests and benchmarks: the stock signing tool, a second web server, rivals
  minisign nginx-light curl unzip zip
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || echo "install-deps: apt-get update failed; trying the cached lists" >&2
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
