#!/usr/bin/env bash
# Builds everything with the tests and runs the whole test suite.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zo_build ON "$@"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
