#!/usr/bin/env bash
# Builds the Debian packages (file2png, libzoimage-dev, python3-zoimage) with dpkg-buildpackage
# from a copy of the tree, checks them with lintian, unpacks them into a
# scratch root and uses what they installed: the programs round-trip a file,
# every program has its manual page, and the example builds with pkg-config
# and with find_package against the packaged library alone; the -dev package
# holds the guide and the examples, which build from where it puts them; and
# Debian's python3 imports the packaged module, which packs as file2png.
#   scripts/package.sh      (output in ZO_PACKAGE_DIR, by default build-package/)
# DEB_BUILD_OPTIONS=nocheck leaves the test suite out of the package build.
# The copy holds what git tracks and new files it does not ignore, so build
# folders never reach the package and the tree itself is never written to.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
OUT=${ZO_PACKAGE_DIR:-$ROOT/build-package}
JOBS=${ZO_JOBS:-$(nproc)}

pkgs=(debhelper lintian dpkg-dev cmake make g++ zlib1g-dev pkg-config git
  dh-python python3-dev pybind11-dev python3-numpy)
case " ${DEB_BUILD_OPTIONS:-} " in
  *" nocheck "*) export DEB_BUILD_PROFILES="nocheck ${DEB_BUILD_PROFILES:-}" ;;
  *) pkgs+=(libgtest-dev libpng-dev optipng imagemagick python3-pil python3-pytest) ;;
esac
zo_install "${pkgs[@]}"

version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
src=$OUT/src/file2png-$version
rm -rf "$OUT"
mkdir -p "$src"
(cd "$ROOT" && git ls-files -z --cached --others --exclude-standard) |
  while IFS= read -r -d '' f; do if [ -e "$ROOT/$f" ]; then printf '%s\0' "$f"; fi; done |
  tar -C "$ROOT" --null -T - -cf - | tar -C "$src" -xf -

# The shared test data is not beside the copy: its tests skip there.
echo "Building the packages of $version in $OUT (log: $OUT/build.log)"
if ! (cd "$src" && env -u ZO_REQUIRE_SHARED dpkg-buildpackage -b -uc -us -J"$JOBS") \
  >"$OUT/build.log" 2>&1; then
  tail -n 60 "$OUT/build.log"
  echo "dpkg-buildpackage failed"
  exit 1
fi
debs=("$OUT"/src/*.deb)
ls -l "${debs[@]}" | awk '{print $5, $9}'

lintian --fail-on error --tag-display-limit 0 "$OUT"/src/file2png_"$version"_*.changes
echo "lintian: no errors"

root=$OUT/root
for deb in "$OUT"/src/file2png_"$version"_*.deb "$OUT"/src/libzoimage-dev_"$version"_*.deb \
  "$OUT"/src/python3-zoimage_"$version"_*.deb; do
  dpkg -x "$deb" "$root"
done
programs=(file2png png2file grey2file)
for p in "${programs[@]}"; do
  [ -x "$root/usr/bin/$p" ] || { echo "the package has no program $p"; exit 1; }
  [ -f "$root/usr/share/man/man1/$p.1.gz" ] || { echo "the package has no manual page for $p"; exit 1; }
done

run=$OUT/run
mkdir -p "$run"
cd "$run"
head -c 300000 /dev/urandom >in
"$root/usr/bin/file2png" in in.png
"$root/usr/bin/png2file" in.png back
cmp in back
"$root/usr/bin/grey2file" in.png grey
cmp in grey
echo "installed programs: file2png, png2file and grey2file round-trip a file"

pcdir=$(dirname "$(find "$root" -name zoimage.pc)")
read -r -a pc <<<"$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs zoimage)"
c++ -std=c++20 "$src/examples/grey_png.cpp" "${pc[@]}" -o grey_png
cmake -S "$src/examples" -B example -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build example >/dev/null
./grey_png in.png grey.png
./example/grey_png in.png grey-cmake.png
cmp grey.png grey-cmake.png
"$root/usr/bin/png2file" grey.png grey.raw
[ "$(stat -c %s grey.raw)" = "$(stat -c %s in)" ] || { echo "the example's grey PNG lost pixels"; exit 1; }
echo "libzoimage-dev: the example builds with pkg-config and with find_package against the packaged library, and runs"

# The guide and the examples are the -dev package's documentation; the
# examples as shipped build against the packaged library.
doc=$root/usr/share/doc/libzoimage-dev
ls "$doc"/library.md* >/dev/null 2>&1 || { echo "libzoimage-dev has no guide in $doc"; exit 1; }
for f in CMakeLists.txt decode_into.cpp decode_rows.cpp encode_grey16.cpp decode_rgba8.cpp; do
  [ -f "$doc/examples/$f" ] || { echo "libzoimage-dev has no example $f in $doc/examples"; exit 1; }
done
cmake -S "$doc/examples" -B shipped -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build shipped >/dev/null
./shipped/encode_grey16 grey16.png >/dev/null
[ "$(./shipped/decode_rows grey16.png grey16.pgm)" = "512 x 128, 128 rows streamed" ] ||
  { echo "the shipped decode_rows example did not stream the 16-bit grey picture"; exit 1; }
echo "libzoimage-dev: the guide and the examples in $doc, which build against the packaged library and run"

site=$root/usr/lib/python3/dist-packages
[ -f "$site/zoimage/py.typed" ] || { echo "the package has no zoimage/py.typed"; exit 1; }
PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -I -c '
import sys
sys.path.insert(0, sys.argv[1])
import zoimage
assert zoimage.__file__.startswith(sys.argv[1]), zoimage.__file__
data = open("in", "rb").read()
assert zoimage.pack(data) == open("in.png", "rb").read()
assert zoimage.unpack(open("in.png", "rb").read()) == data
print("python3-zoimage", zoimage.__version__, "imports from", sys.argv[1])
' "$site"
echo "python3-zoimage: Debian's python3 imports the packaged module, which packs as file2png"
