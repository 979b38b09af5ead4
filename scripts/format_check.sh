#!/usr/bin/env bash
# Fails when a C++ source or header differs from what .clang-format makes of it.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
zo_install clang-format
cd "$ROOT"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "every C++ file is formatted"
