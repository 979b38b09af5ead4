#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# built with Debian's clang at -O1 in build-asan/ (ZO_SANITIZE_BUILD_DIR):
# the same checks as GCC's sanitizers, in a fraction of GCC's build time.
#   scripts/sanitizers.sh [extra cmake arguments...]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZO_BUILD_DIR=${ZO_SANITIZE_BUILD_DIR:-$ROOT/build-asan}
source "$ROOT/scripts/setup.sh"

zo_install clang llvm libclang-rt-dev
CC=$(command -v clang)
CXX=$(command -v clang++)
# A build made with another compiler cannot be reconfigured in place.
if [ -f "$BUILD/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$CXX" "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
export ASAN_SYMBOLIZER_PATH UBSAN_OPTIONS=print_stacktrace=1
# The Python module stays out: Debian's python3 is not built with the
# sanitizers' run time, so it cannot load a module that needs it.
exec "$ROOT/scripts/test.sh" -DZO_SANITIZE=ON -DZO_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" "$@"
