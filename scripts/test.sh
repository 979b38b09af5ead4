#!/usr/bin/env bash
# Builds everything with the tests and runs the whole test suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# The Python module and its pytest tests, for Debian's /usr/bin/python3.
zo_install python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-pil
zo_build ON -DZO_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 "$@"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" || status=$?
# The tests of the shared data skip where a folder of it is absent: say which.
shared=$(realpath -m "$(sed -n "s/^ZO_SHARED_DIR:PATH=//p" "$BUILD/CMakeCache.txt")")
for group in pngsuite realworld deflate-cases; do
  [ -d "$shared/$group" ] || echo "skipped: the tests that read $group, as $shared/$group is absent"
done
exit $status
