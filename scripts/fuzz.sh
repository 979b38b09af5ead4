#!/usr/bin/env bash
# Fuzzes the PNG reader, the writer's round trip, the deflate engine against
# zlib and our inflater against zlib's inflate with libFuzzer (Debian's
# clang), all targets at once, for SECONDS each
# (default 600):
#   scripts/fuzz.sh [SECONDS]
# Installs clang, its fuzzer runtime and llvm-symbolizer, which gives a
# finding's stack its names, when missing (as root). The build is in
# build-fuzz (ZO_FUZZ_BUILD_DIR); the corpus grows there from run to run, seeded
# with the PNG conformance suite (when present) and with PNGs our writer makes.
# ZO_FUZZ_FORKS=N runs N worker processes per target. A crash, leak, hang,
# sanitizer report or broken round trip fails the run; its input is kept in
# build-fuzz/findings/ (fix it, then add it to tests/fuzz/corpus-regressions/).
set -euo pipefail

seconds=${1:-600}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZO_BUILD_DIR=${ZO_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
source "$ROOT/scripts/setup.sh"

# The unversioned packages follow the release's own clang and LLVM.
zo_install cmake make clang llvm libclang-rt-dev zlib1g-dev libgtest-dev libpng-dev pkg-config
CC=$(command -v clang)
CXX=$(command -v clang++)
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH
# A build made with another compiler cannot be reconfigured in place.
if [ -f "$BUILD/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$CXX" "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
echo "Building the fuzz targets in $BUILD with $("$CXX" --version | head -n1)"
zo_quiet cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DZO_SANITIZE=ON -DZO_FUZZ=ON -DZO_WERROR="${ZO_WERROR:-OFF}"
zo_quiet cmake --build "$BUILD" -j"$(nproc)" \
  --target read_png_fuzzer write_png_fuzzer deflate_engine_fuzzer inflate_fuzzer zo_fuzz_seeds

seeds=$BUILD/fuzz-seeds
findings=$BUILD/findings
rm -rf "$seeds"
mkdir -p "$seeds" "$findings" "$BUILD/corpus/read" "$BUILD/corpus/write" "$BUILD/corpus/deflate" \
  "$BUILD/corpus/inflate"
"$BUILD/tests/fuzz/zo_fuzz_seeds" "$seeds"
read_dirs=("$BUILD/corpus/read" "$seeds" "$ROOT/tests/fuzz/corpus-regressions/read")
suite=${ZO_PNGSUITE_DIR:-$ROOT/../shared/pngsuite}
[ -d "$suite" ] && read_dirs+=("$suite")
write_dirs=("$BUILD/corpus/write" "$ROOT/tests/fuzz/corpus-regressions/write")

options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1
  -artifact_prefix="$findings/")
forks=${ZO_FUZZ_FORKS:-1}
[ "$forks" -gt 1 ] && options+=(-fork="$forks")

# fuzz TARGET DIRS...: runs in the background, logging to build-fuzz/TARGET.log.
pids=()
fuzz() {
  local target=$1
  shift
  local dirs=()
  local d
  for d in "$@"; do [ -d "$d" ] && dirs+=("$d"); done
  "$BUILD/tests/fuzz/$target" "${options[@]}" "${dirs[@]}" >"$BUILD/$target.log" 2>&1 &
  pids+=($!)
}
fuzz read_png_fuzzer "${read_dirs[@]}"
fuzz write_png_fuzzer "${write_dirs[@]}"
fuzz deflate_engine_fuzzer "$BUILD/corpus/deflate"
fuzz inflate_fuzzer "$BUILD/corpus/inflate" "$ROOT/tests/fuzz/corpus-regressions/inflate"

status=0
total=0
targets=(read_png_fuzzer write_png_fuzzer deflate_engine_fuzzer inflate_fuzzer)
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$BUILD/$target.log
  result=ok
  wait "${pids[$i]}" || { result=FAILED; status=1; }
  # Executions: the final statistics, or the last progress line of a forked
  # run (whose final statistics count nothing).
  stat=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  last=$(sed -n 's/^#\([0-9][0-9]*\)[^0-9].*/\1/p' "$log" | tail -n1)
  runs=$(( ${stat:-0} > ${last:-0} ? ${stat:-0} : ${last:-0} ))
  total=$((total + runs))
  echo "fuzz $target: $runs executions in ${seconds}s: $result"
  if [ "$result" != ok ]; then
    tail -n 60 "$log"
    echo "inputs kept in $findings:"
    ls -l "$findings"
  fi
done
echo "fuzz: $total executions in total"
exit $status
