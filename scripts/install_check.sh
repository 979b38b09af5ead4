#!/usr/bin/env bash
# Installs the library to a fresh prefix and builds against that copy alone:
# every installed header compiles by itself, and the example in examples/
# builds with find_package(Zoimage CONFIG) and with pkg-config, and both
# builds turn a PNG into the same 8-bit grey PNG. A broken export fails here.
#   scripts/install_check.sh          (build in build-install, ZO_INSTALL_BUILD_DIR)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZO_BUILD_DIR=${ZO_INSTALL_BUILD_DIR:-$ROOT/build-install}
source "$ROOT/scripts/setup.sh"

zo_install pkg-config
zo_build OFF
prefix=$BUILD/prefix
rm -rf "$prefix" "$BUILD/example-cmake" "$BUILD/example-pkg-config" "$BUILD/example-run"
cmake --install "$BUILD" --prefix "$prefix" >/dev/null
flags=(-std=c++20 -Wall -Wextra -Wpedantic -Werror)

headers=$(cd "$prefix/include/zoimage" && find . -name '*.h' | sed 's|^\./||' | sort)
# Each after a user's own global Exception, TStream, TPersistent and
# FileExists (UserNames.h includes nothing, so the header is still alone).
for h in $headers; do
  printf '#include "UserNames.h"\n#include "%s"\n' "$h" |
    c++ "${flags[@]}" -fsyntax-only -I"$ROOT/tests/consumer" -I"$prefix/include/zoimage" -x c++ - ||
    { echo "installed header $h does not compile alone after a user's own names"; exit 1; }
done
echo "installed headers: $(echo "$headers" | wc -w), each compiles alone, after a user's own names"

cmake -S "$ROOT/examples" -B "$BUILD/example-cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
found=$(sed -n 's/^Zoimage_DIR:PATH=//p' "$BUILD/example-cmake/CMakeCache.txt")
case "$found" in
  "$prefix"/*) ;;
  *) echo "find_package found Zoimage in '$found', not in $prefix"; exit 1 ;;
esac
cmake --build "$BUILD/example-cmake" >/dev/null
echo "example built with find_package from $found"

mkdir -p "$BUILD/example-pkg-config" "$BUILD/example-run"
pcdir=$(dirname "$(find "$prefix" -name zoimage.pc | head -n1)")
read -r -a pc <<<"$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs zoimage)"
c++ "${flags[@]}" "$ROOT/examples/grey_png.cpp" "${pc[@]}" -o "$BUILD/example-pkg-config/grey_png"
echo "example built with pkg-config: ${pc[*]}"

# A packed text file (indexed) through both builds of the example.
run=$BUILD/example-run
"$prefix/bin/file2png" "$ROOT/examples/hello.txt" "$run/hello.png"
"$BUILD/example-cmake/grey_png" "$run/hello.png" "$run/grey-cmake.png"
"$BUILD/example-pkg-config/grey_png" "$run/hello.png" "$run/grey-pkg-config.png"
cmp "$run/grey-cmake.png" "$run/grey-pkg-config.png"
# IHDR's bit depth and colour type: 8-bit grey.
[ "$(od -An -tx1 -j24 -N2 "$run/grey-cmake.png" | tr -d ' ')" = 0800 ] ||
  { echo "the example did not write an 8-bit grey PNG"; exit 1; }
"$prefix/bin/png2file" "$run/grey-cmake.png" "$run/grey.raw"
[ "$(stat -c %s "$run/grey.raw")" = "$(stat -c %s "$ROOT/examples/hello.txt")" ] ||
  { echo "the grey PNG does not have the input's pixels"; exit 1; }
echo "example: $run/hello.png -> 8-bit grey PNG, the same from both builds"

# A user's program with its own global Exception, TStream, TPersistent and
# FileExists, built both ways against the installed copy.
cmake -S "$ROOT/tests/consumer" -B "$BUILD/consumer-cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$BUILD/consumer-cmake" >/dev/null
c++ "${flags[@]}" "$ROOT/tests/consumer/consumer.cpp" "${pc[@]}" -o "$BUILD/example-pkg-config/consumer"
for c in "$BUILD/consumer-cmake/consumer" "$BUILD/example-pkg-config/consumer"; do
  [ "$("$c")" = ok ] || { echo "$c: the user's program failed"; exit 1; }
done
echo "a user's program with its own Exception, TStream, TPersistent and FileExists: built both ways, runs"
