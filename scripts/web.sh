#!/usr/bin/env bash
# Builds the page: the library and the programs' shared code compiled to
# WebAssembly with Debian's emscripten, inlined with the page's script into
# one file, build-web/file2png.html, that works from file:// and from any
# static server and asks the network for nothing.
#   ./scripts/web.sh [--test] [extra cmake arguments...]
# --test then runs the page's browser test (web/test/) in Debian's chromium
# against the Linux build's programs (ZO_BUILD_DIR, by default build/).
# Build folder: ZO_WEB_BUILD_DIR, by default build-web/. zlib is built there
# from Debian's zlib source package (apt-get source through a deb-src list of
# the folder's own); ZO_ZLIB_SOURCE may name an unpacked zlib tree instead.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
LINUX_BUILD=$BUILD
BUILD=${ZO_WEB_BUILD_DIR:-$ROOT/build-web}
DEPS=$BUILD/deps
JOBS=${ZO_JOBS:-$(nproc)}
TEST=no
if [ "${1:-}" = --test ]; then
  TEST=yes
  shift
fi

zo_install cmake make emscripten node-acorn python3 dpkg-dev ca-certificates
command -v node >/dev/null || zo_install nodejs
# Debian's emcc runs its JavaScript optimiser with node, which finds acorn
# among Debian's node modules.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# Debian's zlib source package of the version the Linux build links.
zlib_source() {
  if [ -n "${ZO_ZLIB_SOURCE:-}" ]; then
    echo "$ZO_ZLIB_SOURCE"
    return 0
  fi
  zo_debian_source zlib zlib1g-dev "$DEPS" "$DEPS/zlib"
}

# zlib's library, compiled straight from its sources (its own build scripts
# would probe for a shared library the page cannot use); the gz* file
# functions are left out, as nothing here reads gzip files.
build_zlib() {
  local src=$1 out=$DEPS/zlib
  [ -f "$out/lib/libz.a" ] && return 0
  echo "Building zlib for WebAssembly from $src"
  mkdir -p "$out/obj" "$out/lib" "$out/include"
  local f objs=()
  for f in adler32 compress crc32 deflate infback inffast inflate inftrees trees uncompr zutil; do
    emcc -O3 -c "$src/$f.c" -o "$out/obj/$f.o"
    objs+=("$out/obj/$f.o")
  done
  emar rcs "$out/lib/libz.a" "${objs[@]}"
  cp "$src/zlib.h" "$src/zconf.h" "$out/include/"
}

mkdir -p "$DEPS"
build_zlib "$(zlib_source)"

echo "Building the page in $BUILD"
zo_quiet emcmake cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZO_BUILD_TESTS=OFF \
  -DZLIB_INCLUDE_DIR="$DEPS/zlib/include" -DZLIB_LIBRARY="$DEPS/zlib/lib/libz.a" \
  -DZO_WERROR="${ZO_WERROR:-OFF}" "$@"
zo_quiet cmake --build "$BUILD" -j"$JOBS" --target file2png_html
page=$BUILD/file2png.html
size=$(stat -c %s "$page")
echo "$page: $size bytes"
if [ "$size" -gt 1048576 ]; then
  echo "the page is larger than 1 MB" >&2
  exit 1
fi

if [ "$TEST" = yes ]; then
  "$ROOT/web/test/run.sh" "$page" "$LINUX_BUILD"
fi
