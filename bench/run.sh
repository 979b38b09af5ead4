#!/usr/bin/env bash
# The benchmark in one command: builds file2png, png2file and the floor
# programs in Release, then times them side by side with Pillow and netpbm,
# file2png also pinned to 2 cores and to 1, and checks that ours and the floor
# write the same bytes (exit 1 if not).
#
#   bench/run.sh           full run; writes docs/benchmarks.md and docs/benchmarks.png;
#                          also times cold runs (the page cache dropped, then idle)
#                          with huge pages and with 4 KiB pages (a second build)
#   bench/run.sh --smoke   tiny inputs, no size series, no chart, no installs
#                          beyond the build's own; only prints the tables
#   ... --before-png2file PATH   also times another png2file (an older build) beside ours
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZO_BUILD_DIR=${ZO_BUILD_DIR:-$ROOT/build-bench}
# shellcheck source=../scripts/setup.sh
source "$ROOT/scripts/setup.sh"

SMOKE=0
args=(--build "$BUILD" --docs "$ROOT/docs")
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) SMOKE=1; args+=(--smoke) ;;
    --before-png2file) args+=(--before-png2file "$(realpath "$2")"); shift ;;
    *) echo "usage: bench/run.sh [--smoke] [--before-png2file PATH]" >&2; exit 2 ;;
  esac
  shift
done

# libspng and libpng: the one-call decode to RGBA8 is timed beside theirs.
zo_install python3 util-linux libspng-dev libpng-dev pkg-config
# The competitors and the chart are optional: without root, the run goes on
# without them and notes what it skipped.
if [ "$SMOKE" = 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    zo_install python3-pil netpbm pigz python3-matplotlib
  else
    echo "Not root: python3-pil, netpbm, pigz and python3-matplotlib are used only if installed"
  fi
fi

zo_build OFF -DZO_BUILD_BENCH=ON
# The programs again with 4 KiB pages only, timed cold beside huge pages.
if [ "$SMOKE" = 0 ]; then
  BUILD_4K=$BUILD-4k
  zo_quiet cmake -S "$ROOT" -B "$BUILD_4K" -DCMAKE_BUILD_TYPE=Release -DZO_BUILD_TESTS=OFF \
    -DZO_HUGE_PAGES=OFF
  zo_quiet cmake --build "$BUILD_4K" -j"$(nproc)" --target file2png png2file
  args+=(--build-4k "$BUILD_4K")
fi
/usr/bin/python3 "$ROOT/bench/bench.py" "${args[@]}"
# The Python module beside Pillow and the programs, where the build has it
# (bench/python_bench.py; the smoke run on small inputs).
if grep -q '^ZO_BUILD_PYTHON:BOOL=ON' "$BUILD/CMakeCache.txt" && /usr/bin/python3 -c "import PIL" 2>/dev/null; then
  small=()
  [ "$SMOKE" = 1 ] && small=(--files 20 --side 256 --runs 1)
  /usr/bin/python3 "$ROOT/bench/python_bench.py" --build "$BUILD" "${small[@]}"
fi
