#!/usr/bin/env bash
# Builds the libraries of the Windows programs (glfw3, Dear ImGui with its GLFW
# and OpenGL 2 backends, libzip, libsodium, stb, googletest, libcurl) from
# Debian's source packages with mingw-w64, as static libraries, into a cache
# outside the repository. A library whose source version and recipe have not
# changed since the last run is left as it is, so only the first run pays for
# the builds.
# Prints the cache's install prefix (for QUORVANE_WIN_DEPS) on its last line.
#
# Cache: $QUORVANE_WIN_DEPS_CACHE, else /var/cache/quorvane/win64-deps as root,
# else ${XDG_CACHE_HOME:-~/.cache}/quorvane/win64-deps.
#   apt/     a private apt configuration (deb-src lines for the system's own
#            archive and suites); the system's lists are never touched
#   src/     the unpacked source packages
#   build/   build trees
#   prefix/  include/, lib/, lib/pkgconfig/ and one stamp per library
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
host=x86_64-w64-mingw32
jobs=${QUORVANE_JOBS:-2}

if [ -n "${QUORVANE_WIN_DEPS_CACHE:-}" ]; then cache=$QUORVANE_WIN_DEPS_CACHE
elif [ "$(id -u)" -eq 0 ]; then cache=/var/cache/quorvane/win64-deps
else cache=${XDG_CACHE_HOME:-$HOME/.cache}/quorvane/win64-deps
fi
prefix=$cache/prefix
mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/src" "$cache/build" "$prefix/lib/pkgconfig" "$prefix/include"
log() { echo "windows-deps: $*" >&2; }

# Two runs on one machine (two checkouts' tests, CI beside a developer) share
# the cache: they take turns, and the second finds the libraries built.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  log "another build holds $cache/.lock; waiting for it"
  flock 9
fi

# ---- The private apt configuration --------------------------------------------------

# deb-src lines for every "deb" source of the system (one-line lists and deb822
# .sources files alike), with the same archive, suites, components and keys.
system_source_lines() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && enabled != "no") {
          n = split(uris, u, " "); m = split(suites, s, " ")
          opts = signed != "" ? "[signed-by=" signed "] " : ""
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print "deb-src " opts u[i] " " s[j] " " comps
        }
        types = uris = suites = comps = signed = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0; else if (key == "components") comps = $0
        else if (key == "signed-by") signed = $0; else if (key == "enabled") enabled = tolower($0) }
      END { flush() }' "$file"
  done
}

system_source_lines | sort -u >"$cache/apt/sources.list.new"
[ -s "$cache/apt/sources.list.new" ] || { log "no deb sources found in /etc/apt"; exit 1; }
apt_options=(
  -o Dir::Etc::SourceList="$cache/apt/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$cache/apt/lists"
  -o Dir::Cache="$cache/apt/cache"
  -o APT::Sandbox::User=root
)
if ! cmp -s "$cache/apt/sources.list.new" "$cache/apt/sources.list" || [ -z "$(ls "$cache/apt/lists" | grep -i sources || true)" ] \
   || [ -n "${QUORVANE_WIN_DEPS_REFRESH:-}" ]; then
  mv "$cache/apt/sources.list.new" "$cache/apt/sources.list"
  log "updating the private source lists"
  apt-get "${apt_options[@]}" update -qq >&2 || log "apt-get update of the source lists failed; trying the lists there are"
else
  rm -f "$cache/apt/sources.list.new"
fi

# The version of a source package that the private lists offer (the newest).
source_version() {
  apt-cache "${apt_options[@]}" showsrc "$1" 2>/dev/null |
    awk -v p="$1" '$1 == "Package:" { ours = ($2 == p) } ours && $1 == "Version:" { print $2 }' |
    sort -V | tail -n 1
}

# Unpacks a source package into src/ (once) and prints its directory.
fetch_source() {
  local package=$1 version=$2
  local dir=$cache/src/$package-$version
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" "$cache/src/fetch"
    mkdir -p "$cache/src/fetch"
    log "fetching the source package $package $version"
    (cd "$cache/src/fetch" && apt-get "${apt_options[@]}" source -qq "$package=$version" >&2)
    local unpacked
    unpacked=$(find "$cache/src/fetch" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$unpacked" ] || { log "apt-get source $package=$version unpacked nothing"; exit 1; }
    mv "$unpacked" "$dir"
    rm -rf "$cache/src/fetch"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# ---- Recipes: each builds one library from its source directory ($1) into $prefix ----

cmake_build() {   # cmake_build NAME SOURCE_DIR [-D...]
  local name=$1 source=$2; shift 2
  rm -rf "$cache/build/$name"
  cmake -S "$source" -B "$cache/build/$name" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUORVANE_WIN_DEPS="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$cache/build/$name" -j"$jobs" >&2
  cmake --install "$cache/build/$name" >&2
}

build_glfw3() {
  cmake_build glfw3 "$1" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
}

build_googletest() {
  cmake_build googletest "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
}

build_libzip() {
  # zlib is the static libz.a of libz-mingw-w64-dev; a zlib1.dll would be
  # needed at run time otherwise (and Wine's own copy would hide that).
  cmake_build libzip "$1" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
      -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
      -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
      -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include
  # Static linking needs zlib and bcrypt, which the .pc lists as private only.
  # -l:libz.a, since -lz would pick the import library of zlib1.dll.
  sed -i -e "/^Libs:/ s|\$| -l:libz.a -lbcrypt|" "$prefix/lib/pkgconfig/libzip.pc"
}

build_libsodium() {
  local build=$cache/build/libsodium
  rm -rf "$build"
  cp -a "$1" "$build"
  # autogen.sh would download files; autoreconf makes the configure script from what is there.
  (cd "$build" && autoreconf -fi >&2 &&
   ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
       CC=$host-gcc-posix >&2 &&
   make -j"$jobs" >&2 && make install >&2)
}

build_imgui() {
  # Only the core and the two backends the launcher uses, compiled directly
  # (Debian's Makefile is written for the build machine's shared library).
  local source=$1 build=$cache/build/imgui
  rm -rf "$build"
  mkdir -p "$build" "$prefix/include/imgui/backends"
  local files=(imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp
               backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl2.cpp)
  local objects=() file
  for file in "${files[@]}"; do
    [ -f "$source/$file" ] || continue
    local object=$build/$(basename "$file" .cpp).o
    $host-g++-posix -O2 -std=c++17 -I"$source" -I"$prefix/include" -c "$source/$file" -o "$object" >&2
    objects+=("$object")
  done
  rm -f "$prefix/lib/libimgui.a"
  $host-ar rcs "$prefix/lib/libimgui.a" "${objects[@]}"
  cp "$source"/imconfig.h "$source"/imgui.h "$source"/imgui_internal.h "$source"/imstb_*.h "$prefix/include/imgui/"
  cp "$source"/backends/imgui_impl_glfw.h "$source"/backends/imgui_impl_opengl2.h "$prefix/include/imgui/backends/"
  # opengl32 after libimgui.a: a static archive's references resolve only to what follows it.
  cat >"$prefix/lib/pkgconfig/imgui.pc" <<PC
prefix=$prefix
Name: imgui
Description: Dear ImGui with the GLFW and OpenGL 2 backends (static, Windows)
Version: ${2}
Requires: glfw3
Cflags: -I\${prefix}/include/imgui
Libs: -L\${prefix}/lib -limgui -lopengl32 -lgdi32 -limm32
PC
}

build_libstb() {
  # stb_image and stb_truetype with their implementations, as libstb.a.
  local source=$1 build=$cache/build/libstb
  rm -rf "$build"
  mkdir -p "$build" "$prefix/include/stb"
  printf '#define STB_IMAGE_IMPLEMENTATION\n#include "stb_image.h"\n#define STB_TRUETYPE_IMPLEMENTATION\n#include "stb_truetype.h"\n' >"$build/stb.c"
  $host-gcc-posix -O2 -I"$source" -c "$build/stb.c" -o "$build/stb.o" >&2
  rm -f "$prefix/lib/libstb.a"
  $host-ar rcs "$prefix/lib/libstb.a" "$build/stb.o"
  cp "$source"/stb_*.h "$prefix/include/stb/"
}

build_curl() {
  # libcurl for HTTP and HTTPS only: TLS through Schannel, proxy logins as the
  # signed-in user through SSPI, gzip/deflate replies through the static zlib,
  # and no other library (no OpenSSL, nghttp2, libssh2, libidn2, libpsl,
  # brotli, zstd, LDAP). No CA bundle of the build machine is compiled in:
  # Schannel then checks against the Windows certificate stores.
  # Ninja: curl's configure step makes some hundred test builds, which take
  # half as long as with make.
  local build=$cache/build/curl
  rm -rf "$build"
  cmake -S "$1" -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUORVANE_WIN_DEPS="$prefix" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
      -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
      -DHTTP_ONLY=ON -DENABLE_UNIX_SOCKETS=OFF \
      -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON -DCURL_USE_OPENSSL=OFF \
      -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
      -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
      -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
      -DCURL_ZLIB=ON -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include >&2
  cmake --build "$build" -j"$jobs" >&2
  cmake --install "$build" >&2
  # A .pc of our own for the fully static link: CURL_STATICLIB, or the
  # header declares everything dllimport; every system library that the
  # archive calls; -l:libz.a, since -lz would pick the import library of
  # zlib1.dll.
  cat >"$prefix/lib/pkgconfig/libcurl.pc" <<PC
prefix=$prefix
Name: libcurl
Description: libcurl for HTTP and HTTPS with Schannel, SSPI and zlib (static, Windows)
Version: $(v=${2#*:}; echo "${v%%-*}")
Cflags: -I\${prefix}/include -DCURL_STATICLIB
Libs: -L\${prefix}/lib -lcurl -l:libz.a -lws2_32 -lcrypt32 -lbcrypt -ladvapi32
PC
}

# ---- Driver ---------------------------------------------------------------------------------

# A library is rebuilt when its source version, its recipe or the compiler changes.
compiler_version=$($host-g++-posix -dumpfullversion 2>/dev/null || $host-g++-posix -dumpversion)
# glfw3 first: the imgui.pc requires it; libzip needs nothing of the others.
for package in glfw3 imgui libzip libsodium libstb googletest curl; do
  version=$(source_version "$package")
  [ -n "$version" ] || { log "no source package $package in the lists of $cache/apt"; exit 1; }
  recipe=$(declare -f "build_$package" cmake_build | sha256sum | cut -c1-16)
  stamp="$package $version recipe $recipe compiler $compiler_version"
  if [ "$(cat "$prefix/.built-$package" 2>/dev/null)" = "$stamp" ]; then
    log "$package $version: cached"
    continue
  fi
  source=$(fetch_source "$package" "$version")
  log "building $package $version"
  rm -f "$prefix/.built-$package"
  "build_$package" "$source" "$version"
  echo "$stamp" >"$prefix/.built-$package"
  rm -rf "$cache/build/$package"
done
echo "$prefix"
