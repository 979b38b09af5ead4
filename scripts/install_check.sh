#!/usr/bin/env bash
# Installs the library to a fresh prefix and builds against that copy alone:
# every installed header compiles by itself, and the examples in examples/
# build with find_package(Zoimage CONFIG) and with pkg-config, and both
# builds give the same results: a PNG turned into an 8-bit grey PNG, an RGBA
# gradient encoded, its header read, its pixels decoded back. A broken export
# fails here.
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
for example in grey_png decode_rgba8 encode_rgba8 decode_into decode_rows encode_grey16 png_header; do
  c++ "${flags[@]}" "$ROOT/examples/$example.cpp" "${pc[@]}" -o "$BUILD/example-pkg-config/$example"
done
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

# The one-call examples through both builds: encode a gradient, read its
# header alone, decode it back to the same RGBA bytes; a file that is no PNG
# fails with the reader's message.
for b in example-cmake example-pkg-config; do
  "$BUILD/$b/encode_rgba8" "$run/gradient-$b.png"
  header=$("$BUILD/$b/png_header" "$run/gradient-$b.png")
  [ "$header" = "256 x 256, bit depth 8, colour type 6" ] ||
    { echo "$b: png_header says '$header'"; exit 1; }
  size=$("$BUILD/$b/decode_rgba8" "$run/gradient-$b.png" "$run/gradient-$b.rgba")
  [ "$size" = "256 x 256" ] || { echo "$b: decode_rgba8 says '$size'"; exit 1; }
  if "$BUILD/$b/decode_rgba8" "$ROOT/examples/hello.txt" "$run/none.rgba" 2>"$run/refused.txt"; then
    echo "$b: decode_rgba8 took a text file"; exit 1
  fi
  grep -q "Wrong image format" "$run/refused.txt" ||
    { echo "$b: decode_rgba8 refused a text file with '$(cat "$run/refused.txt")'"; exit 1; }
done
cmp "$run/gradient-example-cmake.png" "$run/gradient-example-pkg-config.png"
cmp "$run/gradient-example-cmake.rgba" "$run/gradient-example-pkg-config.rgba"
# Pixel (200, 3): red 200, green 3, blue 128, alpha 255 - 2 * 72.
[ "$(od -An -tu1 -j$(((3 * 256 + 200) * 4)) -N4 "$run/gradient-example-cmake.rgba" | xargs)" = "200 3 128 111" ] ||
  { echo "decode_rgba8 did not give the encoded pixels back"; exit 1; }
echo "one-call examples: encode, header and decode agree in both builds"

# The examples of the pixel formats through both builds: the RGBA gradient
# into a buffer with padded rows, then as a PPM; a 16-bit grey ramp encoded
# at level 6 exactly, its header, and its rows streamed into a PGM.
for b in example-cmake example-pkg-config; do
  into=$("$BUILD/$b/decode_into" "$run/gradient-$b.png" "$run/gradient-$b.ppm")
  [ "$into" = "256 x 256, rows 768 bytes apart" ] || { echo "$b: decode_into says '$into'"; exit 1; }
  exact=$("$BUILD/$b/encode_grey16" "$run/grey16-$b.png")
  case "$exact" in *" bytes, exact") ;; *) echo "$b: encode_grey16 says '$exact'"; exit 1 ;; esac
  header=$("$BUILD/$b/png_header" "$run/grey16-$b.png")
  [ "$header" = "512 x 128, bit depth 16, colour type 0" ] ||
    { echo "$b: png_header of the 16-bit grey says '$header'"; exit 1; }
  rows=$("$BUILD/$b/decode_rows" "$run/grey16-$b.png" "$run/grey16-$b.pgm")
  [ "$rows" = "512 x 128, 128 rows streamed" ] || { echo "$b: decode_rows says '$rows'"; exit 1; }
done
cmp "$run/gradient-example-cmake.ppm" "$run/gradient-example-pkg-config.ppm"
cmp "$run/grey16-example-cmake.png" "$run/grey16-example-pkg-config.png"
cmp "$run/grey16-example-cmake.pgm" "$run/grey16-example-pkg-config.pgm"
# Pixel (200, 3) of the PPM after its 15-byte header: red 200, green 3, blue 128.
[ "$(od -An -tu1 -j$((15 + (3 * 256 + 200) * 3)) -N3 "$run/gradient-example-cmake.ppm" | xargs)" = "200 3 128" ] ||
  { echo "decode_into did not give the encoded pixels"; exit 1; }
# Pixel (100, 10) of the PGM after its 15-byte header: the high byte of 100 * 112 + 10 * 64 + 7.
[ "$(od -An -tu1 -j$((15 + 10 * 512 + 100)) -N1 "$run/grey16-example-cmake.pgm" | xargs)" = "$(((100 * 112 + 10 * 64 + 7) >> 8))" ] ||
  { echo "decode_rows did not give the grey ramp's levels"; exit 1; }
echo "pixel-format examples: a padded buffer, a 16-bit grey encode and streamed rows agree in both builds"

# The Python module, where the build has it: installed into the prefix's site
# folder, imported from there alone, packing as the installed file2png.
if grep -q '^ZO_BUILD_PYTHON:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  site=$prefix/$(sed -n 's/^ZO_PYTHON_INSTALL_DIR:STRING=//p' "$BUILD/CMakeCache.txt")
  python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  PYTHONDONTWRITEBYTECODE=1 "$python" -I -c '
import sys
sys.path.insert(0, sys.argv[1])
import zoimage
assert zoimage.__file__.startswith(sys.argv[1]), zoimage.__file__
assert zoimage.pack(open(sys.argv[3], "rb").read()) == open(sys.argv[2], "rb").read()
' "$site" "$run/hello.png" "$ROOT/examples/hello.txt"
  echo "python module: imported from $site, packs as file2png"
fi
