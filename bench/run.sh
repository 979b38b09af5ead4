#!/usr/bin/env bash
# The benchmark in one command: builds file2png, png2file and the floor
# programs in Release, then times them side by side with Pillow and netpbm and
# checks that ours and the floor write the same bytes (exit 1 if not).
#
#   bench/run.sh           full run; writes docs/benchmarks.md and docs/benchmarks.png
#   bench/run.sh --smoke   tiny inputs, no size series, no chart, no installs
#                          beyond the build's own; only prints the tables
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build-bench
SMOKE=0
case "${1:-}" in
  "") ;;
  --smoke) SMOKE=1 ;;
  *) echo "usage: bench/run.sh [--smoke]" >&2; exit 2 ;;
esac

missing() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done
}

# install <required: 1|0> <packages...>: apt-get when root; otherwise stop
# (required) or carry on without them (the benchmark notes what it skipped).
install() {
  local required=$1
  shift
  local need
  need=$(missing "$@")
  [ -z "$need" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: $need"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need >/dev/null
  elif [ "$required" = 1 ]; then
    echo "Missing packages; install them with: sudo apt-get install" $need >&2
    exit 1
  else
    echo "Not root: skipping" $need
  fi
}

install 1 cmake make g++ zlib1g-dev python3
[ "$SMOKE" = 1 ] || install 0 python3-pil netpbm python3-matplotlib

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZO_BUILD_TESTS=OFF -DZO_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" \
  --target file2png png2file floor_file2png floor_png2file truecolour_png measure >/dev/null

args=(--build "$BUILD" --docs "$ROOT/docs")
[ "$SMOKE" = 1 ] && args+=(--smoke)
exec /usr/bin/python3 "$ROOT/bench/bench.py" "${args[@]}"
