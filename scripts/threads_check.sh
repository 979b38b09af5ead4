#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer, built with GCC at -O1 in
# build-tsan/ (ZO_TSAN_BUILD_DIR): GCC, because only its build takes the
# reader's direct rows and row bands, the threaded decode that clang's build
# leaves out. Not part of CI (it takes several times the plain run); run it
# after a change to anything that runs on threads.
#   scripts/threads_check.sh [extra cmake arguments...]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZO_BUILD_DIR=${ZO_TSAN_BUILD_DIR:-$ROOT/build-tsan}
source "$ROOT/scripts/setup.sh"

zo_install g++ libtsan2
# Reports stop the test that meets them; the history is the one a race
# between pool threads needs.
export TSAN_OPTIONS="halt_on_error=1 history_size=4 second_deadlock_stack=1"
# The Python module stays out: Debian's python3 is not built with the
# sanitizer's run time, so it cannot load a module that needs it.
zo_build ON -DZO_SANITIZE_THREAD=ON -DZO_BUILD_PYTHON=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" "$@"
# Left out: the corpus of other decoders' files, read on every processor at
# once, some into images of hundreds of megabytes (6 GB resident at once on
# 15 processors in the plain build): the sanitizer's shadow of them
# outgrows the machine.
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" -E '^ReaderRealWorld[.]'
