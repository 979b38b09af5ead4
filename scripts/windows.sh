#!/usr/bin/env bash
# Cross-builds the programs and the tests for 64-bit Windows with MinGW-w64
# and runs the whole test suite under Wine, from ctest.
#   ./scripts/windows.sh [extra cmake arguments...]
# Then, when the Linux build (ZO_BUILD_DIR, by default build/) has its
# programs, both builds pack the same files and must write the same PNGs.
# Last it makes the zip for Windows users, build-windows/file2png-VERSION-
# windows-x86_64.zip (the programs stripped, README.txt, LICENSE), unpacks it
# afresh and round-trips a file with its programs.
# Build folder: ZO_WINDOWS_BUILD_DIR, by default build-windows/. Everything it
# needs beyond Debian packages (GoogleTest, libpng, the Wine prefix) is made
# inside it. ZO_LIBPNG_SOURCE may name an unpacked libpng source tree to use
# instead of fetching Debian's with apt-get source.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
LINUX_BUILD=$BUILD
BUILD=${ZO_WINDOWS_BUILD_DIR:-$ROOT/build-windows}
DEPS=$BUILD/deps
TOOLCHAIN=$ROOT/cmake/mingw-w64-x86_64.cmake
JOBS=${ZO_JOBS:-$(nproc)}
export WINEPREFIX=$BUILD/wine WINEDEBUG=-all

zo_install cmake make g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 \
  googletest dpkg-dev xz-utils ca-certificates zip unzip

# zo_dep <name> <source folder> [cmake arguments...]: builds and installs a
# static library into $DEPS once.
zo_dep() {
  local name=$1 src=$2
  shift 2
  [ -f "$DEPS/.$name-done" ] && return 0
  echo "Building $name for Windows"
  cmake -S "$src" -B "$DEPS/build/$name" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DEPS" "$@" >/dev/null
  cmake --build "$DEPS/build/$name" -j"$JOBS" >/dev/null
  cmake --install "$DEPS/build/$name" >/dev/null
  touch "$DEPS/.$name-done"
}

# Debian's libpng source package of the version libpng-dev here has, so
# that both builds test against the same libpng.
libpng_source() {
  if [ -n "${ZO_LIBPNG_SOURCE:-}" ]; then
    echo "$ZO_LIBPNG_SOURCE"
    return 0
  fi
  zo_debian_source libpng1.6 libpng-dev "$DEPS" "$DEPS/build/libpng" "$DEPS/.libpng-done"
}

mkdir -p "$DEPS"
zo_dep googletest /usr/src/googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
libpng_tree=$(libpng_source)
zo_dep libpng "$libpng_tree" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DPNG_EXECUTABLES=OFF -Dld-version-script=OFF

# A private Wine prefix, made once, and one wine server with its services
# kept for the whole run. The services are started here, away from ctest:
# started by a test, they would hold its output pipe open and ctest would
# wait for them.
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CROSSCOMPILING_EMULATOR="env;WINEDEBUG=-all;WINEPREFIX=$WINEPREFIX;ZO_WINE_RUN_LOG=$BUILD/wine-run.log;$ROOT/scripts/wine-run.sh" \
  -DGTest_DIR="$DEPS/lib/cmake/GTest" -DPNG_PNG_INCLUDE_DIR="$DEPS/include" \
  -DPNG_LIBRARY="$DEPS/lib/libpng16.a" -DZO_WERROR="${ZO_WERROR:-OFF}" "$@" >/dev/null
cmake --build "$BUILD" -j"$JOBS" >/dev/null
rm -f "$BUILD/wine-run.log"
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS"
if [ -s "$BUILD/wine-run.log" ]; then
  echo "Test programs Wine failed to start, started again:"
  cat "$BUILD/wine-run.log"
fi

# The same PNG from both builds, and the bytes back from the Windows one.
compare_with_linux() {
  if [ ! -x "$LINUX_BUILD/tools/file2png" ]; then
    echo "No Linux build in $LINUX_BUILD: the PNGs of both builds are not compared"
    return 0
  fi
  local dir=$BUILD/compare f
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$dir/empty"
  printf x >"$dir/one"
  cp "$ROOT/README.md" "$dir/text"
  seq 1 300000 >"$dir/numbers"
  head -c 5000000 /dev/urandom >"$dir/random"
  cd "$dir"
  for f in empty one text numbers random; do
    "$LINUX_BUILD/tools/file2png" "$f" "$f.linux.png"
    wine "$BUILD/tools/file2png.exe" "$f" "$f.windows.png"
    cmp "$f.linux.png" "$f.windows.png"
    [ -s "$f" ] || continue
    wine "$BUILD/tools/png2file.exe" "$f.windows.png" "$f.back"
    cmp "$f" "$f.back"
  done
  cd - >/dev/null
  echo "Both builds write the same PNGs, and the Windows build reads them back"
}
compare_with_linux

# A user's program that includes <windows.h> first (FormatMessage and many
# more are macros there) and has its own global Exception, TStream,
# TPersistent and FileExists, built with find_package against the installed
# Windows copy and run; every installed header compiles after the same names.
check_consumer() {
  local prefix=$BUILD/prefix h
  rm -rf "$prefix"
  cmake --install "$BUILD" --prefix "$prefix" >/dev/null
  for h in $(cd "$prefix/include/zoimage" && find . -name '*.h' | sed 's|^\./||' | sort); do
    printf '#include <windows.h>\n#include "UserNames.h"\n#include "%s"\n' "$h" |
      x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
        -I"$ROOT/tests/consumer" -I"$prefix/include/zoimage" -x c++ - ||
      { echo "installed header $h does not compile after <windows.h> and a user's own names"; exit 1; }
  done
  cmake -S "$ROOT/tests/consumer" -B "$BUILD/consumer" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DZoimage_DIR="$prefix/lib/cmake/Zoimage" >/dev/null
  cmake --build "$BUILD/consumer" >/dev/null
  [ "$(wine "$BUILD/consumer/consumer.exe" | tr -d '\r')" = ok ] ||
    { echo "the user's program built with MinGW failed"; exit 1; }
  echo "a user's program with <windows.h> first and its own global names: built with MinGW, runs"
}
check_consumer

# The zip a Windows user unpacks: the three programs stripped of their symbols
# (the report's addresses stay the same), README.txt with CR LF line ends for
# Notepad, LICENSE.
zip_name=file2png-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")-windows-x86_64
make_zip() {
  local dir=$BUILD/zip/$zip_name p
  rm -rf "$BUILD/zip" "$BUILD/$zip_name.zip"
  mkdir -p "$dir"
  for p in file2png png2file grey2file; do
    x86_64-w64-mingw32-strip -o "$dir/$p.exe" "$BUILD/tools/$p.exe"
  done
  sed 's/\r*$/\r/' "$ROOT/docs/README-windows.txt" >"$dir/README.txt"
  cp "$ROOT/LICENSE" "$dir/LICENSE"
  (cd "$BUILD/zip" && zip -qr "$BUILD/$zip_name.zip" "$zip_name")
}

# Unpacked into an empty folder, the zip holds what it should and its
# programs give a file back.
check_zip() {
  local dir=$BUILD/zip-check p
  rm -rf "$dir"
  mkdir -p "$dir"
  unzip -q "$BUILD/$zip_name.zip" -d "$dir"
  cd "$dir/$zip_name"
  for p in file2png png2file grey2file; do
    if x86_64-w64-mingw32-objdump -f "$p.exe" | grep -qE 'HAS_SYMS|HAS_DEBUG'; then
      echo "$p.exe in the zip is not stripped"
      exit 1
    fi
  done
  [ -s LICENSE ] || { echo "the zip has no LICENSE"; exit 1; }
  [ "$(grep -c $'\r$' README.txt)" = "$(wc -l <README.txt)" ] ||
    { echo "README.txt in the zip has lines without CR LF"; exit 1; }
  head -c 300000 /dev/urandom >in
  wine ./file2png.exe in in.png
  wine ./png2file.exe in.png back
  cmp in back
  wine ./grey2file.exe in.png grey
  cmp in grey
  cd - >/dev/null
  echo "Windows zip: $BUILD/$zip_name.zip ($(stat -c %s "$BUILD/$zip_name.zip") bytes), unpacked, its programs round-trip a file"
}
make_zip
check_zip
