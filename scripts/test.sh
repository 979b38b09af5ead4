#!/usr/bin/env bash
# Builds everything with the tests and runs the whole test suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zo_build ON "$@"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" || status=$?
# The tests of the shared data skip where a folder of it is absent: say which.
shared=$(realpath -m "$(sed -n "s/^ZO_SHARED_DIR:PATH=//p" "$BUILD/CMakeCache.txt")")
for group in pngsuite realworld deflate-cases; do
  [ -d "$shared/$group" ] || echo "skipped: the tests that read $group, as $shared/$group is absent"
done
exit $status
