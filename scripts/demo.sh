#!/usr/bin/env bash
# Builds the programs, packs the bundled example into a PNG and unpacks it again.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zo_build OFF

example=$ROOT/examples/hello.txt
out=$ROOT/out
mkdir -p "$out"
"$BUILD/tools/file2png" "$example" "$out/hello.png"
echo "Packed $example ($(stat -c %s "$example") bytes) into $out/hello.png"
"$BUILD/tools/png2file" "$out/hello.png" "$out/hello.txt"
if cmp -s "$example" "$out/hello.txt"; then
  echo "Unpacked $out/hello.png into $out/hello.txt: identical to the original"
else
  echo "Unpacked $out/hello.png into $out/hello.txt: DIFFERENT from the original"
  exit 1
fi
